/*
 * Supplies the Cohere tests with a real pack and with audio to run through it. The first call of
 * overfit_source converts the checkpoint folder into a temporary directory and opens the result,
 * and later calls return the same source.
 */
#pragma once
// The overfit checkpoint folder imported into a pack once per test program, and PCM16 clips read
// as float samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "models/cohere/checkpoint_import.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::cohere::testing {

inline const std::filesystem::path kOverfitDir = std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "overfit";

inline audio::AudioBuffer wav_audio(const std::filesystem::path& path) {
    const std::string wav = vestral::testing::read_bytes(path);
    std::vector<float> samples;
    // Samples are taken to start after a 44-byte header, with no search for the data chunk. An odd
    // last byte is dropped.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
        // Little-endian: bytes 00 80 join to 0x8000, which is -32768 and scales to -1.0. Without
        // the unsigned casts a low byte of 0x80 or more would sign-extend over the high byte.
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
}

// Opened with the parser in process; the pack lives as long as the program.
inline const ggml_runtime::RuntimeSource& overfit_source() {
    // Declared before source, so it is destroyed after it.
    static const vestral::testing::TempDir dir;
    static const ggml_runtime::RuntimeSource source = [] {
        const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
        pack_import::LocalSourceConverterRequest import;
        import.package_id = "overfit-cohere";
        import.source_root = kOverfitDir;
        import.output_path = dir.path() / "overfit.vstr";
        import.source_name = "local:overfit-cohere";
        import.source_revision = import.license_name = import.license_source = "local";
        auto written = convert_local_cohere_source_to_runtime_pack(import);
        // A throw leaves the static uninitialised, so the next call tries the import again.
        if (!written) throw std::runtime_error(written.error().message);
        auto opened = ggml_runtime::open_runtime_source(import.output_path);
        if (!opened) throw std::runtime_error(opened.error().message);
        return std::move(*opened);
    }();
    return source;
}

}  // namespace vestral::models::cohere::testing
