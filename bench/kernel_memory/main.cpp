// vestral-bench-kernel-memory: the kernel's resident memory per family. Each family's tiny
// checkpoint (the one the end-to-end tests import) is served by a fresh kernel that transcribes a
// long file of its clip repeated, and by another fresh kernel that transcribes the clip once; for
// each the resident set at rest before the request, its peak, and at rest after the request.
//
//   vestral-bench-kernel-memory [--seconds S] [family ...]    (S defaults to 115; all families)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;

struct Resident {
    std::uint64_t now_mib = 0, peak_mib = 0;
};

// VmRSS and VmHWM of the process.
Resident resident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Resident r;
    for (std::string line; std::getline(in, line);) {
        const auto kib = [&] { return std::stoull(line.substr(line.find(':') + 1)) / 1024; };
        if (line.rfind("VmRSS:", 0) == 0) r.now_mib = kib();
        if (line.rfind("VmHWM:", 0) == 0) r.peak_mib = kib();
    }
    return r;
}

// The clip's WAV with its data repeated to `seconds` (whole sample frames), in its own format.
bool write_repeated_wav(const fs::path& clip, const fs::path& out, double seconds) {
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::string fmt, data;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt ") fmt = bytes.substr(at, 8 + size);
        if (id == "data") data = bytes.substr(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    if (fmt.size() < 24 || data.empty()) return false;
    std::uint32_t rate = 0;
    std::uint16_t block = 0;
    std::memcpy(&rate, fmt.data() + 12, 4);
    std::memcpy(&block, fmt.data() + 20, 2);
    if (block == 0) return false;
    const std::size_t length = static_cast<std::size_t>(seconds * rate) * block;
    std::string repeated;
    repeated.reserve(length);
    while (repeated.size() < length) repeated += data.substr(0, std::min(data.size(), length - repeated.size()));
    auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::ofstream o(out, std::ios::binary);
    o << "RIFF" << le32(static_cast<std::uint32_t>(4 + fmt.size() + 8 + repeated.size())) << "WAVE" << fmt << "data"
      << le32(static_cast<std::uint32_t>(repeated.size())) << repeated;
    return static_cast<bool>(o);
}

struct Run {
    Resident before, after;
    double seconds = 0;
    std::string reply;  // status and the start of the body
};

// A fresh kernel on the pack transcribes `file`; the figures at rest are read once it has settled.
Run measure(const ImportedModel& model, const fs::path& home, const fs::path& file) {
    using namespace std::chrono;
    ServingKernel kernel = serve_kernel({"--model-pack", model.pack}, home.string(), (home / "kernel.log").string());
    Run run;
    std::this_thread::sleep_for(milliseconds(500));
    run.before = resident(kernel.child.pid);
    const auto started = steady_clock::now();
    Http h = curl(kernel.port, {"-F", "file=@" + file.string(), "-F", "model=" + model.model, "-F", "response_format=json"},
                  "/v1/audio/transcriptions", 1800);
    run.seconds = duration<double>(steady_clock::now() - started).count();
    std::this_thread::sleep_for(milliseconds(500));
    run.after = resident(kernel.child.pid);
    run.reply = std::to_string(h.status) + " " + h.body.substr(0, 40);
    for (char& c : run.reply) c = c == '\n' ? ' ' : c;
    stop(kernel.child);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 115;
    std::vector<std::string> families;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else {
            families.emplace_back(argv[i]);
        }
    }
    if (families.empty()) families = checkpoint_families();
    std::printf("%-15s %8s | %-28s | %-28s | %s\n", "family", "idle MiB", "clip: peak / after MiB", "long file: peak / after MiB", "long file");
    for (const std::string& family : families) {
        vestral::testing::TempDir home, scratch;
        const FamilyCheckpoint checkpoint = family_checkpoint(family, scratch.path());
        if (checkpoint.imported.empty()) {
            std::printf("%-15s not made (its script needs torch, or the family is unknown)\n", family.c_str());
            continue;
        }
        const fs::path long_file = scratch.path() / "long.wav";
        if (!write_repeated_wav(checkpoint.clip, long_file, seconds)) {
            std::printf("%-15s its clip %s is no WAV\n", family.c_str(), checkpoint.clip.c_str());
            continue;
        }
        const ImportedModel model = import_as_default(checkpoint.imported, home.path());
        if (model.pack.empty()) {
            std::printf("%-15s the import failed\n", family.c_str());
            continue;
        }
        const Run clip = measure(model, home.path(), checkpoint.clip);
        const Run long_run = measure(model, home.path(), long_file);
        std::printf("%-15s %8llu | %12llu / %-13llu | %12llu / %-13llu | %.0f s in %.1f s, %s\n", family.c_str(),
                    static_cast<unsigned long long>(long_run.before.now_mib), static_cast<unsigned long long>(clip.after.peak_mib),
                    static_cast<unsigned long long>(clip.after.now_mib), static_cast<unsigned long long>(long_run.after.peak_mib),
                    static_cast<unsigned long long>(long_run.after.now_mib), seconds, long_run.seconds, long_run.reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
