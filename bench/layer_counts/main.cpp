// Timed run: each given pack rewritten to declare a million layers in one of its layer counts at a
// time, then refused by `vestral-pack verify` and by a kernel started on it. Prints, per count, the
// time to the refusal and the peak resident memory above the unmodified pack's verify and above an
// idle kernel's. A run that takes longer than the limit is stopped and shown as such.
//   vestral-bench-layer-counts [--tools <dir with vestral and vestral-pack>] [--limit <s>] <pack>...
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packs/declared_layer_counts.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "shared/scratch_path.h"

namespace {

namespace fs = std::filesystem;
using namespace vestral::ggml_runtime;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMillion = 1'000'000;

// Travels between processes as raw bytes through the Launcher's pipe, so it must stay trivially
// copyable: a string or pointer member would arrive meaningless on the other side.
struct Run {
    double seconds = 0;
    // In KiB from both sources: VmHWM in /proc and, on Linux, ru_maxrss.
    long peak_kib = 0;
    bool stopped = false;  // past the limit
};

// Returns the child's pid in the parent; the child itself never returns from here, ending in execv
// or _exit. The caller keeps its own copy of out_fd and has to close it.
pid_t spawn(const std::vector<std::string>& args, const fs::path& home, int out_fd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setenv("VESTRAL_HOME", home.c_str(), 1);
    ::dup2(out_fd, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    // The pointers refer into args, which stays alive until execv replaces the process. execv
    // needs the closing null and does no PATH search, so args[0] must be a path to the program.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Must be called before the process is reaped, since its /proc entry goes away then.
long peak_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For "VmHWM:   20480 kB" the text after the six-character label is parsed; stol skips the
        // blanks and stops at the unit, giving 20480.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0;
}

// `vestral-pack verify`: until it exits, with its peak from the kernel's accounting.
Run verify(const fs::path& tool, const fs::path& pack, const fs::path& home, double limit) {
    const int null = ::open("/dev/null", O_WRONLY);
    const auto start = Clock::now();
    const pid_t pid = spawn({tool.string(), "verify", pack.string()}, home, null);
    ::close(null);
    Run run;
    int status = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the child still runs; once it has ended, the call reaps
    // it and fills usage for that child alone. The 2 ms pause between polls bounds how finely the
    // time is resolved.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
            // Read while the child still lives, because after the kill and the wait there is no
            // status file left to read.
            run.peak_kib = peak_of(pid);
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            run.stopped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A stopped run keeps the figure taken just before its kill.
    if (!run.stopped) run.peak_kib = usage.ru_maxrss;
    return run;
}

// Runs the verifies from a process forked while this one was still small: a child's peak counts
// the peak of the process that forked it, which here maps and rewrites whole packs.
class Launcher {
public:
    Launcher() {
        // Requests go from parent to child, answers come back. Each side closes the two ends it
        // does not use; if the child kept the write end of requests, its read would never see the
        // end of input and the destructor would wait forever.
        int requests[2], answers[2];
        if (::pipe(requests) != 0 || ::pipe(answers) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(requests[1]);
            ::close(answers[0]);
            serve_requests(requests[0], answers[1]);
            ::_exit(0);
        }
        ::close(requests[0]);
        ::close(answers[1]);
        to_ = requests[1];
        from_ = answers[0];
    }
    ~Launcher() {
        ::close(to_);
        ::waitpid(pid_, nullptr, 0);
    }
    // Sends four newline-ended fields and blocks for the answer, so one request is under way at a
    // time. The paths must hold no newline. If the exchange fails, the result is an empty Run with
    // zero time and zero peak.
    Run verify(const fs::path& tool, const fs::path& pack, const fs::path& home, double limit) {
        const std::string request = tool.string() + '\n' + pack.string() + '\n' + home.string() + '\n' + std::to_string(limit) + '\n';
        if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        Run run;
        if (::read(from_, &run, sizeof run) != sizeof run) return {};
        return run;
    }

private:
    static void serve_requests(int in, int out) {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(n));
            std::vector<std::string> lines;
            for (std::size_t end; lines.size() < 4 && (end = pending.find('\n')) != std::string::npos;) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (lines.size() < 4) continue;
            // The leading :: picks the free function; a plain verify would find the member of the
            // same name, which needs an object and would send a request rather than run one.
            const Run run = ::verify(lines[0], lines[1], lines[2], std::stod(lines[3]));
            if (::write(out, &run, sizeof run) != sizeof run) return;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// A kernel serving `model` ("--no-model" or "--model-pack <pack>"): until its serving line, with
// its peak then. It verifies and loads a pack before it serves.
Run serve(const fs::path& kernel, const std::vector<std::string>& model, const fs::path& home, double limit) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    // Port 0 lets the system pick a free port, so a run does not clash with a kernel already
    // listening.
    std::vector<std::string> args{kernel.string(), "serve", "--addr", "127.0.0.1:0", "--backend", "native"};
    args.insert(args.end(), model.begin(), model.end());
    const auto start = Clock::now();
    const pid_t pid = spawn(args, home, pipe_fds[1]);
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    Run run;
    std::string out;
    // Output is gathered across reads because the word may arrive split, say "ser" and then
    // "ving".
    while (out.find("serving") == std::string::npos) {
        char buffer[256];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        // End of input can show up here because the parent closed its own write end right after
        // the spawn.
        if (n == 0) break;  // it ended without serving
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
            run.stopped = true;
            break;
        }
        // A negative result means that the non-blocking pipe has nothing yet; after real output
        // the loop reads again at once.
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // VmHWM belongs to the address space that exec creates anew, so the size of this process does
    // not count in it, unlike with ru_maxrss. That is why kernels can be started without the
    // Launcher.
    run.peak_kib = peak_of(pid);
    ::kill(pid, run.stopped ? SIGKILL : SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe_fds[0]);
    return run;
}

// Every alternative the parser's value can hold must be accepted by PackMetadataValue, or this
// does not compile.
PackMetadataValue as_pack_value(const GgufMetadataValue& value) {
    return std::visit([](const auto& v) { return PackMetadataValue{v}; }, value.v);
}

// The pack with `key` declaring a million layers, in the value's own form.
bool write_with_million(const RuntimeSource& source, const GgufMetadata& metadata, const GgufTensorIndex& index, const std::string& key,
                        const fs::path& out) {
    PackMetadataMap map;
    for (const auto& [k, v] : metadata.values) map.emplace(k, as_pack_value(v));
    // at throws on an absent key; main passes keys taken from this same metadata.
    PackMetadataValue& value = map.at(key);
    if (std::holds_alternative<std::string>(value.v)) {
        value.v = std::to_string(kMillion);
    } else if (std::holds_alternative<std::uint64_t>(value.v)) {
        value.v = std::uint64_t{kMillion};
    } else {
        // Any form other than string or 64-bit unsigned is written as a 32-bit unsigned.
        value.v = kMillion;
    }
    std::vector<GgufPackTensor> tensors;
    for (const auto& t : index.tensors()) {
        // The tensor data is a view into the source's bytes, not a copy, so source must outlive
        // the write below.
        tensors.push_back({t.name, t.dims, source.bytes().subspan(t.offset_bytes, t.size_bytes), static_cast<GgufPackTensorType>(t.ggml_type)});
    }
    // One output path serves all keys, so the previous rewrite is cleared first; on the first turn
    // nothing is there, which is no error.
    fs::remove(out);
    auto written = write_gguf_pack(out, map, tensors);
    if (!written) std::fprintf(stderr, "%s: %s\n", key.c_str(), written.error().message.c_str());
    return written.has_value();
}

// Shows the peak as a signed difference from the baseline: 30720 KiB against 20480 KiB prints as
// +10.0 MiB.
void print(const char* what, const Run& run, long baseline_kib, double limit) {
    if (run.stopped) {
        std::printf("  %-14s stopped after %.0f s at %+.0f MiB\n", what, limit, static_cast<double>(run.peak_kib - baseline_kib) / 1024);
    } else {
        std::printf("  %-14s %8.3f s  %+8.1f MiB\n", what, run.seconds, static_cast<double>(run.peak_kib - baseline_kib) / 1024);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to stay ahead of the pack loop: the helper must be forked before any pack is opened in
    // this process.
    Launcher launcher;
    fs::path tools = fs::path(argv[0]).parent_path();
    double limit = 60;
    std::vector<fs::path> packs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tools" && i + 1 < argc) {
            tools = argv[++i];
        } else if (arg == "--limit" && i + 1 < argc) {
            limit = std::stod(argv[++i]);
        } else {
            packs.emplace_back(arg);
        }
    }
    if (packs.empty()) {
        std::fputs("usage: vestral-bench-layer-counts [--tools <dir>] [--limit <s>] <pack>...\n", stderr);
        return 2;
    }
    const fs::path home = bench::scratch_path("layer-counts-home");
    fs::create_directories(home);
    const fs::path rewritten = bench::scratch_path("layer-counts.vstr");
    // Measured once and used as the baseline for the kernel starts of all packs, while each pack's
    // verify has its own baseline.
    const Run idle = serve(tools / "vestral", {"--no-model"}, home, limit);
    std::printf("idle kernel: %.1f MiB peak\n", static_cast<double>(idle.peak_kib) / 1024);
    for (const fs::path& pack : packs) {
        auto source = open_runtime_source(pack);
        if (!source) return std::fprintf(stderr, "%s: %s\n", pack.c_str(), source.error().message.c_str()), 1;
        auto probe = parse_gguf_runtime_source_bounded(*source);
        if (!probe) return std::fprintf(stderr, "%s: %s\n", pack.c_str(), probe.error().message.c_str()), 1;
        const auto& [metadata, index] = *probe;
        const Run plain = launcher.verify(tools / "vestral-pack", pack, home, limit);
        const auto architecture = metadata.values.find("general.architecture");
        // Null when the key is absent or does not hold a string; the heading then shows "?".
        const auto* name = architecture == metadata.values.end() ? nullptr : std::get_if<std::string>(&architecture->second.v);
        std::printf("%s (%s, %.1f MiB, %zu tensors): verify %.3f s at %.1f MiB\n", pack.filename().c_str(), name ? name->c_str() : "?",
                    static_cast<double>(fs::file_size(pack)) / (1 << 20), index.tensors().size(), plain.seconds,
                    static_cast<double>(plain.peak_kib) / 1024);
        for (const auto& [key, value] : metadata.values) {
            // The name test comes first, so a pack is rewritten just for the keys that count
            // layers; a failed rewrite has printed its reason and the key is skipped.
            if (!names_layer_count(key) || !write_with_million(*source, metadata, index, key, rewritten)) continue;
            std::printf(" %s = %u\n", key.c_str(), kMillion);
            print("verify", launcher.verify(tools / "vestral-pack", rewritten, home, limit), plain.peak_kib, limit);
            print("kernel start", serve(tools / "vestral", {"--model-pack", rewritten.string()}, home, limit), idle.peak_kib, limit);
            std::fflush(stdout);
        }
    }
    fs::remove(rewritten);
    fs::remove_all(home);
    return 0;
}
