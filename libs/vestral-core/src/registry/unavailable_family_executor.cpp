/*
 * Stands in for a family whose runtime is absent from the build: questions about ids, adapter
 * binding, phrase bias and decoder state are answered from the descriptor and a static table,
 * while running or streaming a request fails with a stated reason.
 * make_unavailable_family_executor finds the table row by model architecture and builds one object
 * that implements both the ordinary and the streaming executor. Planning follows the same split:
 * families without declared decoder state get a null plan, the others an error.
 */
#include "registry/unavailable_family_executor.h"

#include <fmt/format.h>

#include "common/assert.h"

namespace vestral::registry {

namespace {

using StateKind = DecoderStateKind;

// These lists say which decoder states a family declares. Four pair a self-attention state with a
// cross-attention one, the other six have self-attention alone; decoder_state_planner hands them
// out as the planner's components.
constexpr DecoderStateComponent kCohereState[] = {{"cohere.decoder.self_kv", StateKind::SelfAttentionKv},
                                                  {"cohere.decoder.cross_kv", StateKind::CrossAttentionKv}};
constexpr DecoderStateComponent kWhisperState[] = {{"whisper.decoder.self_kv", StateKind::SelfAttentionKv},
                                                   {"whisper.decoder.cross_kv", StateKind::CrossAttentionKv}};
constexpr DecoderStateComponent kQwenState[] = {{"qwen3.decoder.self_kv", StateKind::SelfAttentionKv}};
constexpr DecoderStateComponent kMoonshineState[] = {{"moonshine.decoder.self_kv", StateKind::SelfAttentionKv},
                                                     {"moonshine.decoder.cross_kv", StateKind::CrossAttentionKv}};
constexpr DecoderStateComponent kFireRedAedState[] = {{"firered-aed.decoder.self_kv", StateKind::SelfAttentionKv},
                                                      {"firered-aed.decoder.cross_kv", StateKind::CrossAttentionKv}};
constexpr DecoderStateComponent kFireRedLlmState[] = {{"firered-llm.decoder.self_kv", StateKind::SelfAttentionKv}};
constexpr DecoderStateComponent kFunAsrState[] = {{"funasr-nano.decoder.self_kv", StateKind::SelfAttentionKv}};
constexpr DecoderStateComponent kMimoState[] = {{"mimo-asr.decoder.self_kv", StateKind::SelfAttentionKv}};
constexpr DecoderStateComponent kMossState[] = {{"moss-td.decoder.self_kv", StateKind::SelfAttentionKv}};
constexpr DecoderStateComponent kGraniteState[] = {{"granite-speech.decoder.self_kv", StateKind::SelfAttentionKv}};

// Each row holds the architecture to match, the streaming executor id and the declared states. An
// empty list is meaningful: it makes decoder_state_planner return no planner and
// plan_decoder_state a null plan. Lookup returns pointers into this table, so rows must keep
// static lifetime.
constexpr DeclaredExecutorAnswers kDeclared[] = {
    {"cohere-transcribe-conformer-transformer", "cohere-transcribe-ggml-snapshot-streaming-executor-v1", kCohereState},
    {"whisper-encoder-decoder", "whisper-ggml-snapshot-streaming-executor-v1", kWhisperState},
    {"qwen3-asr-encoder-decoder", "qwen3-asr-ggml-snapshot-streaming-executor-v1", kQwenState},
    {"parakeet-fastconformer-ctc", "parakeet-ctc-ggml-snapshot-streaming-executor-v1", {}},
    {"parakeet-fastconformer-tdt", "parakeet-tdt-ggml-redecode-streaming-executor-v1", {}},
    {"wav2vec2-ctc", "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1", {}},
    {"xasr-zipformer-transducer", "xasr-zipformer.ggml-streaming-executor.v0", {}},
    {"moonshine-encoder-decoder", "moonshine-ggml-snapshot-streaming-executor-v1", kMoonshineState},
    {"dolphin-ebranchformer-ctc-attention", "dolphin-ggml-snapshot-streaming-executor-v1", {}},
    {"sensevoice-sanm-ctc", "sensevoice-ggml-snapshot-streaming-executor-v1", {}},
    {"firered-conformer-aed", "firered-aed-ggml-snapshot-streaming-executor-v1", kFireRedAedState},
    {"firered-llm-conformer-adapter-qwen2", "firered-llm-ggml-snapshot-streaming-executor-v1", kFireRedLlmState},
    {"funasr-nano-sanm-adapter-qwen3", "funasr-nano-ggml-snapshot-streaming-executor-v1", kFunAsrState},
    {"mimo-asr", "mimo-asr-ggml-snapshot-streaming-executor-v1", kMimoState},
    {"moss-transcribe-diarize-whisper-qwen3", "moss-transcribe-diarize-ggml-snapshot-streaming-executor-v1", kMossState},
    {"granite-speech", "granite-speech-ggml-snapshot-streaming-executor-v1", kGraniteState},
};

class UnavailableFamilyExecutor final : public BuiltinExecutor, public BuiltinStreamingExecutor {
public:
    UnavailableFamilyExecutor(const arch::BuiltinArchitectureDescriptor& descriptor, const DeclaredExecutorAnswers& answers)
        : descriptor_(descriptor), answers_(answers), reason_(unavailable_runtime_reason(descriptor.model_family)) {}

    std::string_view executor_id() const override { return descriptor_.executor_id; }
    AdapterBindingStrategy adapter_binding_strategy() const override { return descriptor_.adapter_binding_strategy; }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute&) const override {
        return descriptor_.adapter_binding_strategy;
    }
    bool supports_phrase_bias() const override {
        return descriptor_.phrase_bias.kind != arch::PhraseBiasSupport::Kind::Unsupported;
    }
    std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute&) const override {
        // No planner is a valid answer, not an error: the family declares no decoder state to
        // plan.
        if (answers_.decoder_state_components.empty()) return std::nullopt;
        // There is no topology to evaluate without the family's runtime.
        auto plan = [family = descriptor_.model_family,
                     reason = reason_](const DecoderStatePlanRequest&) -> std::expected<SharedDecoderStatePlan, DecoderStatePlanningError> {
            // The lambda captures the family and the reason rather than this, so a planner that is
            // kept does not reach back into the executor.
            return std::unexpected(topology_failed(family, {DecoderStateError::Unavailable{reason}}));
        };
        // The declared components go along with the failing plan function, so a caller can still
        // see which states the family has.
        return DecoderStatePlanner{plan, {answers_.decoder_state_components.begin(), answers_.decoder_state_components.end()}};
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const AdapterRoute& route, const DecoderStatePlanRequest& request) const override {
        auto planner = decoder_state_planner(route);
        if (!planner) return std::unexpected(planner.error());
        // Null here is a success: wav2vec2-ctc lists no states and ends on this line, while
        // whisper-encoder-decoder goes on to its planner and gets the Unavailable error.
        if (!*planner) return nullptr;
        auto plan = (*planner)->plan(request);
        if (!plan) return std::unexpected(ExecutorBindingError{plan.error()});
        return *plan;
    }
    std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan& request) const override {
        return std::unexpected(
            ExecutorBindingError{ExecutorBindingError::ExecutorFailed{descriptor_.executor_id, request.adapter_route.adapter_id, reason_}});
    }
    // Nothing is loaded or cached by this executor, so the release calls have nothing to do.
    void release_pack(std::string_view) override {}
    void release_all() override {}

    std::string_view streaming_executor_id() const override { return answers_.streaming_executor_id; }
    std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest& request) const override {
        // Streaming failures carry the streaming id from the table, not descriptor_.executor_id as
        // in execute.
        return std::unexpected(ExecutorBindingError{
            ExecutorBindingError::ExecutorFailed{answers_.streaming_executor_id, request.adapter_route.adapter_id, reason_}});
    }
    void streaming_release_all() override {}

private:
    const arch::BuiltinArchitectureDescriptor descriptor_;
    // The descriptor is copied but the answers are held by reference, which works because
    // make_unavailable_family_executor passes a row of the static table; a temporary would dangle.
    const DeclaredExecutorAnswers& answers_;
    std::string reason_;
};

}  // namespace

// Returns null when no row has exactly this architecture, so callers must test before use.
const DeclaredExecutorAnswers* declared_executor_answers(std::string_view model_architecture) {
    for (const auto& answers : kDeclared) {
        if (answers.model_architecture == model_architecture) return &answers;
    }
    return nullptr;
}

std::string unavailable_runtime_reason(std::string_view model_family) {
    return fmt::format("{} runtime is not available in this build", model_family);
}

BuiltinExecutorPair make_unavailable_family_executor(const arch::BuiltinArchitectureDescriptor& descriptor) {
    const DeclaredExecutorAnswers* answers = declared_executor_answers(descriptor.model_architecture);
    // The reference passed below needs a row, so an architecture added to the builtin descriptors
    // also needs one in kDeclared.
    VESTRAL_ASSERT(answers != nullptr, "every builtin architecture declares its executor answers");
    return executor_pair(std::make_shared<UnavailableFamilyExecutor>(descriptor, *answers));
}

}  // namespace vestral::registry
