#pragma once
// A Parakeet-TDT runtime as an actor owns it, built from its pack, and one request on it: log-mel
// features, the encoder ending in the joint-space projection, greedy token-and-duration decoding
// on the host, token text and proportional word times.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "ggml_runtime/cpu_graph.h"
#include "host_memory/host_state_admission.h"
#include "models/fastconformer/encoder_runtime.h"
#include "models/parakeet/frontend.h"
#include "models/parakeet/pack_contract.h"
#include "models/parakeet/quoted_pack.h"
#include "models/parakeet/tokenizer.h"
#include "models/parakeet_tdt/device_decoder_graph.h"
#include "models/parakeet_tdt/greedy.h"
#include "packs/runtime_source.h"

namespace vestral::models::parakeet_tdt {

struct ParakeetTdtPreparedRuntime {
    host_memory::AdmittedHostReservation admission;  // first, so it is released last
    ParakeetTdtRuntimeConfig config;
    parakeet::ParakeetTokenizer tokenizer;
    parakeet::ParakeetMelFrontend frontend;
    std::unique_ptr<fastconformer::FastConformerEncoderRuntime> encoder;
    std::optional<ParakeetTdtDeviceDecoder> device_decoder;  // accelerated runtimes; released before the encoder
    TdtPredictorWeights predictor;                            // the host decoder's, otherwise
    TdtJointWeights joint;
};

using QuotedParakeetTdtPack = parakeet::QuotedParakeetPack<ParakeetTdtRuntimeConfig>;

// The pack opened, its metadata checked and the host bytes of its runtime quoted from its index and
// metadata (the device decoder's when accelerated, otherwise the host predictor and joint).
std::expected<QuotedParakeetTdtPack, std::string> quote_parakeet_tdt_pack(const ggml_runtime::RuntimeSource& source, bool accelerated,
                                                                         bool resident_predictor_state);

// Admits the quote, then reads and builds everything on the calling thread, which then owns the
// runtime and the host memory admitted for it; the flags are the quote's.
std::expected<ParakeetTdtPreparedRuntime, std::string> build_parakeet_tdt_prepared_runtime(const QuotedParakeetTdtPack& quoted,
                                                                                           const ggml_runtime::RuntimeSource& source,
                                                                                           bool accelerated, bool resident_predictor_state);

// Resident predictor state: runner options on the GPU placement without the scheduler, the
// full-device execution mode, the thread's backend a Vulkan device, and the switch
// VESTRAL_PARAKEET_TDT_RESIDENT_PREDICTOR_STATE not turned off.
bool use_tdt_resident_predictor_state(const ggml_runtime::GraphRunnerOptions& options);

struct ParakeetTdtRequestResult {
    std::string text;
    std::vector<config::WordTimestamp> words;
};

std::expected<ParakeetTdtRequestResult, std::string> run_parakeet_tdt_request(ParakeetTdtPreparedRuntime& runtime,
                                                                              std::span<const float> samples, bool word_timestamps,
                                                                              const TdtCancelQuery& cancelled, const TdtProgress& progress);

}  // namespace vestral::models::parakeet_tdt
