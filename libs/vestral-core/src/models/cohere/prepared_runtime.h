#pragma once
// The host-side model every request of a Cohere Transcribe pack shares: front-end plan,
// tokenizer, encoder and decoder weights and hyperparameters, built once per pack, with the host
// bytes it retains and the quote of those bytes made from the tensor index before the build.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "models/cohere/decoder_weights.h"
#include "models/cohere/encoder_weights.h"
#include "models/cohere/frontend.h"
#include "models/cohere/hyperparameters.h"
#include "models/cohere/tokenizer.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::cohere {

// One line per finished stage on stderr, "vestral cohere <kind>: stage=…", while
// VESTRAL_COHERE_DEBUG_TIMINGS is present; no clock is read otherwise.
class CohereStageClock {
public:
    explicit CohereStageClock(const char* kind = "timing");
    void done(const char* stage, const std::string& detail = {});

private:
    const char* kind_;
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

struct CoherePreparedRuntime {
    CohereFrontendPlan frontend;
    std::shared_ptr<const CohereTokenizer> tokenizer;
    std::shared_ptr<const CohereEncoderWeights> encoder;
    std::shared_ptr<const CohereDecoderWeights> decoder;
    CohereHyperparameters hparams;
};

struct CoherePreparedRuntimeError {
    enum class Kind : std::uint8_t { ContractCheck, TensorReader, Tokenizer, FrontendPlan, EncoderWeights, DecoderWeights };
    Kind kind;
    std::string message;
    std::string to_string() const;
};

struct CoherePackSource {
    const ggml_runtime::RuntimeSource& source;
    const ggml_runtime::GgufMetadata& metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

// Timing lines go to stderr under VESTRAL_COHERE_DEBUG_TIMINGS.
std::expected<CoherePreparedRuntime, CoherePreparedRuntimeError> build_cohere_prepared_runtime(const CoherePackSource& pack);
std::expected<std::uint64_t, std::string> quote_cohere_prepared_runtime(const CoherePreparedRuntime& runtime);

// Tensors whose payload the prepared runtime keeps on the host (the rest stay in the pack).
bool cohere_prepared_runtime_owns_tensor(std::string_view name);
// The quote before the build, from the tokenizer tables and the tensor index alone.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> cohere_owned_tensor_names(const ggml_runtime::GgufMetadata& metadata,
                                                                                              const ggml_runtime::GgufTensorIndex& index,
                                                                                              std::string_view label);

}  // namespace vestral::models::cohere
