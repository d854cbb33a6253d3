#pragma once
// The trained tiny checkpoint imported once per test binary and materialised, its sample clips
// read from their WAV files, and the whole request path (mel, prelude, encoder, decoder) run on
// the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "json/reader.h"
#include "json/value.h"
#include "execution_scope.h"
#include "models/whisper/import/checkpoint_import.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/executor/request_path.h"
#include "models/whisper/frontend/mel_seam.h"
#include "models/whisper/runtime/runner_options.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/executor/unified_run.h"
#include "test_support.h"
#include "whisper_fixture.h"

namespace vestral::models::whisper::testing {

// The prompt of an English transcription without timestamps (start of transcript, English,
// transcribe, no timestamps) and the size of the multilingual vocabulary.
inline const std::vector<std::uint32_t> kEnglishPrompt{50258, 50259, 50359, 50363};
inline constexpr std::uint64_t kMultilingualVocab = 51865;

// A checkpoint folder imported (without quantization unless asked) into the pack `out`.
inline bool import_pack(const std::filesystem::path& source, const std::filesystem::path& out,
                        pack_import::ImportQuantization quantization = pack_import::ImportQuantization::None) {
    auto imported = convert_local_whisper_hf_source_to_runtime_pack(import_request(source, out, quantization));
    EXPECT_TRUE(imported) << (imported ? "" : imported.error().message);
    return imported.has_value();
}

// A materialised runtime of the pack `path`.
inline std::unique_ptr<MaterializedWhisperRuntime> materialized_pack(const std::filesystem::path& path) {
    auto pack = load_whisper_pack(path);
    EXPECT_TRUE(pack) << (pack ? "" : pack.error());
    if (!pack) return nullptr;
    auto runtime = materialize_whisper_runtime(*pack);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().to_string());
    if (!runtime) return nullptr;
    return std::make_unique<MaterializedWhisperRuntime>(std::move(*runtime));
}

// A materialised runtime of a checkpoint folder, imported without quantization.
inline std::unique_ptr<MaterializedWhisperRuntime> import_runtime(const std::filesystem::path& source,
                                                                  const std::filesystem::path& out) {
    if (!import_pack(source, out)) return nullptr;
    return materialized_pack(out);
}

// The pack of the trained fixture, imported once for every process of this build of the test
// program; the tests read it and never write it.
inline std::filesystem::path tiny_pack_path() {
    static const std::filesystem::path folder =
        vestral::testing::folder_written_once("vestral-whisper-tiny-pack", {tiny_whisper_dir()}, [](const std::filesystem::path& made) {
            std::filesystem::create_directories(made);
            return import_pack(tiny_whisper_dir(), made / "tiny.vstr");
        });
    if (folder.empty()) std::abort();
    return folder / "tiny.vstr";
}

// The trained fixture, materialised once per process.
inline const MaterializedWhisperRuntime& tiny_runtime() {
    static std::unique_ptr<MaterializedWhisperRuntime> runtime = materialized_pack(tiny_pack_path());
    if (!runtime) std::abort();
    return *runtime;
}

// 16-bit PCM samples of a WAV file as floats in [-1, 1).
inline audio::AudioBuffer read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    audio::AudioBuffer buffer;
    std::size_t at = 12;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::vector<float> samples;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        const std::string id(&bytes[at], 4);
        if (id == "fmt ") {
            std::memcpy(&channels, &bytes[at + 10], 2);
            std::memcpy(&rate, &bytes[at + 12], 4);
            std::memcpy(&bits, &bytes[at + 22], 2);
        } else if (id == "data") {
            for (std::size_t i = 0; i + 1 < size && at + 8 + i + 1 < bytes.size(); i += 2) {
                std::int16_t s;
                std::memcpy(&s, &bytes[at + 8 + i], 2);
                samples.push_back(static_cast<float>(s) / 32768.0f);
            }
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_EQ(bits, 16) << path;
    buffer.samples = audio::AudioSamples::shared(std::move(samples));
    buffer.sample_rate_hz = rate;
    buffer.channels = channels;
    return buffer;
}

// Samples [start, start + 30 s) of the clip, the last window shorter.
inline audio::AudioBuffer window_of(const audio::AudioBuffer& clip, double start_seconds) {
    const auto& all = clip.samples.shared_vector();
    const std::size_t begin = static_cast<std::size_t>(start_seconds * clip.sample_rate_hz);
    const std::size_t end = std::min(all->size(), begin + 30 * static_cast<std::size_t>(clip.sample_rate_hz));
    return {audio::AudioSamples::shared_range(all, begin, end), clip.sample_rate_hz, clip.channels};
}

struct RequestRun {
    std::expected<WhisperTranscript, WhisperExecutorError> transcript;
    WhisperEncoderOutput encoder;
};

inline RequestRun run_request(const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio,
                              WhisperEncoderSession& session, WhisperPersistentDecoder& decoder,
                              const WhisperRequestOptions& options) {
    RequestRun run;
    run.transcript = run_whisper_request_path(runtime, audio, session, decoder, options, &run.encoder);
    return run;
}

// Largest difference relative to the largest reference magnitude.
inline double relative_error(std::span<const float> actual, std::span<const float> expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
        scale = std::max(scale, std::abs(double(expected[i])));
    }
    return worst / std::max(scale, 1e-30);
}

inline WhisperPersistentDecoder build_decoder(const MaterializedWhisperRuntime& runtime, std::uint64_t n_seq = 1) {
    auto decoder = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(runtime.decoder),
                                                   runtime.metadata.encoder_context_length,
                                                   whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu), {}, n_seq);
    EXPECT_TRUE(decoder) << (decoder ? "" : decoder.error().to_string());
    if (!decoder) std::abort();
    return std::move(*decoder);
}

// The recorded greedy transcripts of the sample clips, window by window.
struct Window {
    double start_seconds = 0;
    std::string text;
    std::vector<std::uint32_t> token_ids;
};

struct Expected {
    std::string file;
    std::string text;
    double seconds;
    std::vector<Window> windows;
};

inline std::vector<std::uint32_t> ids_of(const json::Value& v) {
    std::vector<std::uint32_t> out;
    for (const auto& id : *v.find("token_ids")->as_array()) out.push_back(static_cast<std::uint32_t>(id.as_number()->u64()));
    return out;
}

inline std::vector<Expected> transcripts() {
    std::ifstream in(tiny_whisper_dir() / "samples" / "transcripts.jsonl");
    std::vector<Expected> out;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        EXPECT_TRUE(v) << line;
        if (!v) continue;
        Expected e;
        e.file = *v->find("file")->as_string();
        e.text = *v->find("text")->as_string();
        e.seconds = v->find("seconds")->as_number()->to_f64();
        if (const json::Value* windows = v->find("windows")) {
            for (const auto& w : *windows->as_array()) {
                e.windows.push_back({w.find("start_seconds")->as_number()->to_f64(), *w.find("text")->as_string(), ids_of(w)});
            }
        } else {
            e.windows.push_back({0.0, e.text, ids_of(*v)});
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vestral::models::whisper::testing
