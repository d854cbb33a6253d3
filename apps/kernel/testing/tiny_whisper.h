#pragma once
// The trained tiny Whisper fixture as the kernel's end-to-end tests serve it, and its WAV samples.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel::testing {

struct ImportedModel {
    std::string model;  // the store's id
    std::string pack;   // the installed pack's path
};

// Imports the fixture's checkpoint folder on a kernel without a model, under `home`, and makes it
// the default; a kernel serving the pack is then started with "--model-pack" and the path.
ImportedModel import_as_default(const std::filesystem::path& fixture, const std::filesystem::path& home);

// The PCM16 samples of a WAV file's data chunk, as bytes.
std::string wav_pcm16(const std::filesystem::path& path);
// The samples of a float WAV file rounded to PCM16, as bytes.
std::string pcm16_of_float_wav(const std::filesystem::path& path);
// A mono PCM16 WAV file of `pcm` that declares `rate`.
void write_wav_pcm16(const std::filesystem::path& path, std::string_view pcm, std::uint32_t rate = 16000);
// A 16 kHz mono PCM16 WAV file of the clips in turn, each followed by `pause` seconds of silence, over
// and over until it is at least `seconds` long (made with sox); false when sox failed.
bool write_clips_repeated(const std::filesystem::path& path, const std::vector<std::filesystem::path>& clips, double pause, double seconds);

}  // namespace vestral::kernel::testing
