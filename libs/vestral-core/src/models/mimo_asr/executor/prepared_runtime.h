#pragma once
// Everything one MiMo-ASR owner holds for its requests, built once on its actor: the records, the
// text tokenizer, the mel tensors, the audio tokenizer, the host codebooks and speech tables (CPU
// variant), the input-local runtime and the backbone. Quoted in host memory from the pack's
// metadata and tensor index before anything is built.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "models/mimo_asr/decoder/backbone.h"
#include "models/mimo_asr/encoder/audio_tokenizer.h"
#include "models/mimo_asr/encoder/input_local.h"
#include "models/mimo_asr/import/executor_error.h"
#include "models/mimo_asr/frontend/mel_frontend.h"
#include "models/mimo_asr/tokenizer/tokenizer.h"
#include "packs/runtime_source.h"

namespace vestral::models::mimo_asr {

struct MimoPreparedRuntime {
    MimoLlmConfig llm;
    MimoInputLocalConfig local;
    MimoAudioTokenizerConfig tok;
    MimoMelConfig mel;
    MimoTokenizer tokenizer;
    MimoMelFrontend mel_frontend;
    std::unique_ptr<MimoAudiotokRuntime> audio_tokenizer;
    std::optional<MimoHostRvqTables> codebooks;
    std::optional<MimoSpeechEmbeddingTables> speech_tables;
    std::unique_ptr<MimoInputLocalRuntime> input_local;
    std::unique_ptr<MimoBackbone> backbone;
};

struct MimoComponentQuote {
    std::uint64_t peak = 0, retained = 0;
};

// Peak: the most any component needs on top of what the earlier ones keep; retained: the sum.
std::expected<MimoComponentQuote, MimoExecutorError> combine_mimo_component_quotes(std::span<const MimoComponentQuote> components);

// The measured retained bytes of a built runtime's parts, summed.
std::expected<std::uint64_t, MimoExecutorError> sum_mimo_measured_retained_bytes(std::span<const std::uint64_t> counts);

std::expected<MimoComponentQuote, MimoExecutorError> quote_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident);

struct MimoBuiltRuntime {
    std::unique_ptr<MimoPreparedRuntime> runtime;
    std::uint64_t measured_retained = 0;
};
std::expected<MimoBuiltRuntime, MimoExecutorError> build_mimo_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool device_resident);

}  // namespace vestral::models::mimo_asr
