/*
 * Prepares a kernel home with an imported default model, and reads and writes the WAV files that
 * tests send. import_as_default() either imports straight into the caller's home or copies a
 * shared home that was built once; both ways run import_into(), which drives a kernel without a
 * model over HTTP. The WAV helpers pass samples around as raw bytes, and the float conversion
 * relies on wav_pcm16() to find the data chunk whatever its sample format.
 */
#include "tiny_whisper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <fmt/format.h>

#include "curl_exchange.h"
#include "kernel_process.h"
#include "test_support.h"

namespace vestral::kernel::testing {
namespace {

// Puts the lowest byte first: 16000 is 0x3e80, so two bytes of it come out as 0x80, 0x3e.
std::string little_endian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// Whether `path` lies in a test's own scratch folder, which no other test process imports.
bool in_scratch(const std::filesystem::path& path) {
    // Normalising resolves ".." in the text alone, so the prefix comparison is not misled by a
    // path that leaves the folder again.
    return path.lexically_normal().string().starts_with((std::filesystem::temp_directory_path() / "vestral-test-").string());
}

ImportedModel import_into(const std::filesystem::path& fixture, const std::filesystem::path& home) {
    ServingKernel bare = serve_kernel({"--no-model"}, home.string());
    ImportedModel out;
    Http imported = post_json(bare.port, "/v1/models/local/import", R"({"path":")" + fixture.string() + R"("})");
    EXPECT_EQ(imported.status, 200u) << imported.body;
    // The reply is kept in a variable because find() returns a pointer, which must not outlive the
    // value it was called on.
    const json::Value import_reply = imported.json();
    if (const json::Value* installed = import_reply.find("installed")) out.model = text_at(*installed, "model_id");
    Http chosen = post_json(bare.port, "/v1/models/default", R"({"id":")" + out.model + R"("})");
    EXPECT_EQ(chosen.status, 200u) << chosen.body;
    const json::Value default_reply = chosen.json();
    EXPECT_EQ(text_at(default_reply, "activation"), "committed");
    if (const json::Value* pack = default_reply.find("pack")) out.pack = text_at(*pack, "path");
    EXPECT_TRUE(std::filesystem::exists(home / "default-selection.json"));
    // The kernel is stopped before the return, so the caller can copy this home or start another
    // kernel on it.
    stop(bare.child);
    return out;
}

}  // namespace

// ctest runs each test in a process of its own, and an import converts the whole checkpoint and
// loads it to commit the default: the home it leaves is made once per fixture and kernel build, and
// each test takes a copy of its own.
ImportedModel import_as_default(const std::filesystem::path& fixture, const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // is_empty() also returns false on an error, so a home that does not exist yet takes the
    // direct import, as does one that already holds files. Only an existing, empty home receives
    // the shared copy.
    if (in_scratch(fixture) || !fs::is_empty(home, ec)) return import_into(fixture, home);
    // The hash of the normalised absolute path gives each fixture its own folder name, however the
    // path to it was spelled.
    const std::string prefix = fmt::format("vestral-imported-{:016x}", std::hash<std::string>{}(fs::absolute(fixture).lexically_normal().string()));
    const fs::path made = vestral::testing::folder_written_once(prefix, {fixture, VESTRAL_KERNEL_EXE}, [&](const fs::path& written) {
        fs::create_directories(written / "home");
        const ImportedModel imported = import_into(fixture, written / "home");
        if (imported.model.empty() || imported.pack.empty()) return false;
        // The pack's path is stored relative to the home it was built in, because that home is
        // copied elsewhere. A pack at home/a/b is stored as a/b and joined to the caller's home
        // below.
        vestral::testing::write_bytes(written / "imported", imported.model + "\n" + fs::path(imported.pack).lexically_relative(written / "home").string() + "\n");
        return true;
    });
    // A failed build gives two empty strings, and the caller's home stays untouched.
    if (made.empty()) return {};
    std::istringstream lines(vestral::testing::read_bytes(made / "imported"));
    ImportedModel out;
    std::string pack;  // below the home
    std::getline(lines, out.model);
    std::getline(lines, pack);
    // The store reads its packs' paths from its own folder, not from the references it wrote.
    fs::copy(made / "home", home, fs::copy_options::recursive);
    out.pack = (home / pack).string();
    return out;
}

std::string wav_pcm16(const std::filesystem::path& path) {
    const std::string file = vestral::testing::read_bytes(path);
    // Chunks start at byte 12, after "RIFF", the size and "WAVE". Each has an 8-byte head, and a
    // chunk of odd size is followed by a padding byte: a size of 5 moves on by 8 + 5 + 1 = 14.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::string id = file.substr(at, 4);
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(file[at + 4 + static_cast<std::size_t>(i)]);
        // substr() cuts at the end of the file, so a data chunk that declares more than is there
        // gives the bytes present.
        if (id == "data") return file.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

std::string pcm16_of_float_wav(const std::filesystem::path& path) {
    const std::string data = wav_pcm16(path);
    std::string pcm;
    // The format chunk is not looked at, so the file must hold 32-bit floats. A last group of
    // fewer than four bytes is dropped.
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        float v = 0;
        std::memcpy(&v, data.data() + at, 4);
        // Scaling by 32768 turns 0.5 into 16384 and -1.0 into -32768.
        const auto s = static_cast<std::int16_t>(std::lround(v * 32768.0f));
        pcm += static_cast<char>(s & 0xff);
        pcm += static_cast<char>((s >> 8) & 0xff);
    }
    return pcm;
}

void write_wav_pcm16(const std::filesystem::path& path, std::string_view pcm, std::uint32_t rate) {
    const auto size = static_cast<std::uint32_t>(pcm.size());
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk,
    // 8 of the data head and the samples. For 32000 bytes of samples it is 32036. One channel of
    // two bytes makes the byte rate twice the sample rate.
    std::string wav = "RIFF" + little_endian(36 + size, 4) + "WAVEfmt " + little_endian(16, 4) + little_endian(1, 2) +
                      little_endian(1, 2) + little_endian(rate, 4) + little_endian(rate * 2, 4) + little_endian(2, 2) +
                      little_endian(16, 2) + "data" + little_endian(size, 4);
    wav += pcm;
    vestral::testing::write_bytes(path, wav);
}

bool write_clips_repeated(const std::filesystem::path& path, const std::vector<std::filesystem::path>& clips, double pause, double seconds) {
    std::vector<std::string> padded;
    std::vector<double> lengths;
    for (const std::filesystem::path& clip : clips) {
        // The padded clips are written beside the result and stay there: out.wav gets out.0.wav,
        // out.1.wav and so on.
        padded.push_back((path.parent_path() / fmt::format("{}.{}.wav", path.stem().string(), padded.size())).string());
        // All clips get the same rate, channel count and sample format, so that sox can join them
        // below; -D turns off dithering, which would add noise to the samples.
        const Ran made = run_program({"sox", "-D", clip.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", padded.back(), "pad", "0",
                                      fmt::format("{}", pause)});
        const Ran seen = run_program({"soxi", "-D", padded.back()});
        if (made.exit_code != 0 || seen.exit_code != 0) return false;
        lengths.push_back(std::stod(seen.out));
    }
    std::vector<std::string> argv{"sox", "-D"};
    for (double length = 0; length < seconds && !padded.empty();) {
        // argv begins with two entries that are not clips, so its size minus two is the number of
        // clips added so far, and the remainder starts the list over. Clips of 2 and 3 seconds
        // with 6 wanted give first, second, first: 7 seconds.
        const std::size_t i = (argv.size() - 2) % padded.size();
        argv.push_back(padded[i]);
        length += lengths[i];
    }
    argv.push_back(path.string());
    return run_program(argv).exit_code == 0;
}

}  // namespace vestral::kernel::testing
