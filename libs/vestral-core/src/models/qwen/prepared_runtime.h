#pragma once
// What one Qwen3-ASR pack needs to transcribe. The host half (the validated configuration, the
// tokenizer (none when the pack's cannot load: ids then read as decimal text), the mel front end,
// the audio encoder's weights, the mapped token embedding, the host logits head and the decoder's
// layer plans) is built once and shared; the device half (the audio encoder's runner,
// new_qwen_audio_encoder_runner, and the language-model decoder) is built on the thread that then
// owns it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "arch/architecture_descriptor.h"
#include "decoding/mapped_token_embedding.h"
#include "models/qwen/audio_encoder.h"
#include "models/qwen/execution_error.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/layer_plan.h"
#include "packs/runtime_source.h"
#include "registry/builtin_prepared_runtime_error.h"

namespace vestral::models::qwen {

inline constexpr std::string_view kQwen3AsrArchitecture = "qwen3-asr-encoder-decoder";
extern const qwen_decoder::QwenDecoderFamilyBinding kQwen3AsrDecoderBinding;

struct Qwen3AsrHostRuntime {
    Qwen3AsrModelConfig config;
    std::optional<Qwen3AsrTokenizer> tokenizer;
    QwenMelFrontend frontend;
    QwenAudioEncoderConfig encoder_config;
    QwenAudioEncoderWeights encoder_weights;
    decoding::MappedTokenEmbedding embedding;
    std::shared_ptr<const qwen_decoder::QwenLogitsHead> logits_head;
    std::shared_ptr<const std::vector<qwen_decoder::QwenLayerPlan>> decoder_plans;  // one per layer, at least one
    qwen_decoder::QwenDecoderContract decoder_contract;
};
// Requests and owners hold the pack's host half, and with it its host-memory admission.
using SharedQwen3AsrHost = std::shared_ptr<const Qwen3AsrHostRuntime>;

// The weight stage of the build: the encoder's weights, the decoder's tail and its layer plans.
struct Qwen3AsrPreparedComponents {
    QwenAudioEncoderWeights encoder_weights;
    decoding::MappedTokenEmbedding embedding;
    std::shared_ptr<const qwen_decoder::QwenLogitsHead> logits_head;
    std::shared_ptr<const std::vector<qwen_decoder::QwenLayerPlan>> decoder_plans;
};
// Its failure: a runtime kept by its family is refused before any weight is read; otherwise the
// component that failed, by name, with that component's text.
struct Qwen3AsrWeightError {
    enum class Component : std::uint8_t { AudioEncoderWeights, DecoderTail, LogitsHead, TokenEmbedding, LayerAttentionProjections };
    struct FamilyOwned {};
    struct ComponentFailed {
        Component component;
        std::string message;
    };
    std::variant<FamilyOwned, ComponentFailed> kind;
    std::string to_string() const;
};
// The build's error for a weight failure: its component picks the kind, which carries the message
// alone; the family-owned refusal is a contract failure with its text.
Qwen3AsrExecutionError qwen3_asr_weight_build_error(Qwen3AsrWeightError error);
// Only the shared kind builds; the family-owned and Cohere kinds are refused.
std::expected<Qwen3AsrPreparedComponents, Qwen3AsrWeightError> qwen3_asr_prepared_components(arch::SharedPreparedRuntime kind,
                                                                                            const ggml_runtime::GgufTensorReader& reader,
                                                                                            const Qwen3AsrModelConfig& config,
                                                                                            const qwen_decoder::QwenDecoderContract& contract);

// Its failures are the registry's Qwen build failure around the failing stage's text.
std::expected<Qwen3AsrHostRuntime, registry::BuiltinPreparedRuntimeError> build_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& source);
// The decoder of the host half's layer plans multiplies the pack's own tensors, loaded on its
// runner; it shares the host half's logits head, or with `graph_logits` runs the pack's output
// matrix on that runner; `lora` adds an adapter's low-rank pairs to the projections.
std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError> build_qwen3_asr_decoder(
    const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host, ggml_runtime::GraphBackendKind placement,
    std::uint64_t cpu_threads, bool graph_logits, std::span<const qwen_decoder::QwenLoraTarget> lora = {});

// Bytes the host half keeps: the front end's tables (as reserved), the tokenizer, the encoder
// weights it copied, the token embedding, the logits head and the layer plans; an overflow names
// its term.
std::expected<std::uint64_t, std::string> qwen3_asr_host_runtime_retained_bytes(const Qwen3AsrHostRuntime& host);

}  // namespace vestral::models::qwen
