#pragma once
// A Parakeet-CTC runtime as an actor owns it, built from its pack, and one request on it: log-mel
// features, the encoder with its CTC head, the shared CTC decode with the pack's tokenizer (as
// phrase-bias encoder and token text), and words timed in proportion to the encoder frames.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/ctc_greedy.h"
#include "decoding/phrase_bias_encoding.h"
#include "host_memory/host_state_admission.h"
#include "models/fastconformer/encoder_runtime.h"
#include "models/parakeet/pack_contract.h"
#include "models/parakeet/quoted_pack.h"
#include "models/parakeet/tokenizer.h"
#include "models/parakeet/frontend.h"
#include "packs/runtime_source.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::parakeet_ctc {

inline constexpr const char* kParakeetCtcDecodePolicy = "parakeet-ctc.greedy.ctc.v0";
inline constexpr float kParakeetCtcPhraseBoost = 2.0f;

struct ParakeetCtcPreparedRuntime {
    host_memory::AdmittedHostReservation admission;  // first, so it is released last
    parakeet::ParakeetCtcRuntimeConfig config;
    parakeet::ParakeetTokenizer tokenizer;
    parakeet::ParakeetMelFrontend frontend;
    std::unique_ptr<fastconformer::FastConformerEncoderRuntime> encoder;
};

using QuotedParakeetCtcPack = parakeet::QuotedParakeetPack<parakeet::ParakeetCtcRuntimeConfig>;

// The pack opened, its metadata checked and the host bytes of its runtime quoted from its index and
// metadata.
std::expected<QuotedParakeetCtcPack, std::string> quote_parakeet_ctc_pack(const ggml_runtime::RuntimeSource& source);

// Admits the quote, then reads, checks and builds everything on the calling thread, which then
// owns the runtime and the host memory admitted for it.
std::expected<ParakeetCtcPreparedRuntime, std::string> build_parakeet_ctc_prepared_runtime(const QuotedParakeetCtcPack& quoted,
                                                                                           const ggml_runtime::RuntimeSource& source,
                                                                                           bool accelerated);

struct ParakeetRequestResult {
    std::string text;
    std::vector<config::WordTimestamp> words;
};

std::expected<ParakeetRequestResult, registry::CtcJobError> run_parakeet_ctc_request(ParakeetCtcPreparedRuntime& runtime,
                                                                           std::span<const float> samples,
                                                                           const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                           bool word_timestamps, const decoding::CtcProgress& progress);

}  // namespace vestral::models::parakeet_ctc
