#pragma once
// A wav2vec2-ctc runtime as its owner's actor holds it, built from the pack, and one request on
// it: the normalised waveform through the encoder, the shared greedy CTC decode over the
// character vocabulary, and words timed in proportion to the encoder frames; or the forced
// alignment of given words on the same frames.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/alignment_words.h"
#include "decoding/ctc_greedy.h"
#include "decoding/phrase_bias_encoding.h"
#include "host_memory/host_state_admission.h"
#include "models/wav2vec2_ctc/runtime/runtime.h"
#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"
#include "packs/runtime_source.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::wav2vec2_ctc {

inline constexpr const char* kWav2Vec2DecodePolicy = "wav2vec2-ctc.greedy.ctc.v0";
inline constexpr float kWav2Vec2PhraseBoost = 2.0f;

struct Wav2Vec2CtcPreparedRuntime {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    Wav2Vec2CtcRuntimeConfig config;
    Wav2Vec2CtcTokenizer tokenizer;
    std::unique_ptr<Wav2Vec2CtcRuntime> runtime;
    std::uint64_t retained_host_bytes = 0;  // what the admission settled on, which weighs the owner
};

// The host state a runtime of the pack is admitted with, from its metadata and tensor index: it
// keeps its tokenizer and graph handle lists, and peaks while the host weights are read.
std::expected<host_memory::HostStateQuote, std::string> quote_wav2vec2_ctc_runtime(const ggml_runtime::RuntimeSource& source);
// What a built runtime keeps on the host: its tokenizer and its graph handle lists.
std::expected<std::uint64_t, std::string> measure_wav2vec2_ctc_runtime_retained(const Wav2Vec2CtcPreparedRuntime& runtime);

// Tokenizer, host weights, block-stack check, runtime build, in that order.
std::expected<Wav2Vec2CtcPreparedRuntime, std::string> build_wav2vec2_ctc_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated);

std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> run_wav2vec2_ctc_encoder(Wav2Vec2CtcPreparedRuntime& runtime, std::span<const float> samples,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias);

struct Wav2Vec2CtcTranscript {
    std::string text;
    std::vector<config::WordTimestamp> words;  // empty unless asked for
};

// The words' places on the samples, from the log-softmax of the head's logits.
std::expected<decoding::WordAlignment, registry::CtcJobError> align_wav2vec2_ctc_words(Wav2Vec2CtcPreparedRuntime& runtime,
                                                                                       std::span<const float> samples,
                                                                                       std::span<const decoding::AlignmentWord> words);

std::expected<Wav2Vec2CtcTranscript, registry::CtcJobError> execute_wav2vec2_ctc_request(Wav2Vec2CtcPreparedRuntime& runtime, std::span<const float> samples,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                               bool word_timings);

}  // namespace vestral::models::wav2vec2_ctc
