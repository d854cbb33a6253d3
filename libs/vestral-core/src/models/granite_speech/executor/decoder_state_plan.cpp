#include "models/granite_speech/executor/decoder_state_plan.h"

#include "models/granite_speech/decoder/state_topology.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "models/granite_speech/text/prompt.h"

namespace vestral::models::granite_speech {

namespace {

using GraniteStateError = registry::DecoderStateError;
using GranitePlanError = registry::DecoderStatePlanningError;

constexpr std::string_view kGranitePlanFamily = "granite-speech";

}  // namespace

std::expected<registry::PlannedDecoderState, GranitePlanError> plan_granite_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                            const std::optional<std::vector<std::string>>& phrases,
                                                                            const registry::DecoderInvocation& invocation,
                                                                            const registry::DecoderInvocationEnvelope& envelope) {
    auto metadata_failed = [](const GraniteSpeechPackError& e) { return std::unexpected(GranitePlanError{GranitePlanError::MetadataUnavailable{kGranitePlanFamily, fmt_granite_pack_error(e)}}); };
    auto projector = read_granite_speech_metadata(metadata);
    if (!projector) return metadata_failed(projector.error());
    auto decoder = read_granite_decoder_metadata(metadata);
    if (!decoder) return metadata_failed(decoder.error());
    auto tokenizer = load_granite_tokenizer(metadata);
    if (!tokenizer) return std::unexpected(GranitePlanError{GranitePlanError::PromptTokenCountUnavailable{kGranitePlanFamily, tokenizer.error().to_string()}});
    const std::string text = granite_prompt_text(phrases ? std::span<const std::string>(*phrases) : std::span<const std::string>());
    auto prompt = tokenize_granite_prompt(*tokenizer, text, 1);
    if (!prompt) return std::unexpected(GranitePlanError{GranitePlanError::PromptTokenCountUnavailable{kGranitePlanFamily, prompt.error().to_string()}});
    const GraniteStateQuoteParams params{decoder->num_hidden_layers, decoder->num_key_value_heads, decoder->head_dim, projector->window_size,
                                         projector->downsample_rate, prompt->size() - 1, false};
    auto topology_failed = [](GraniteStateError e) { return std::unexpected(registry::topology_failed(kGranitePlanFamily, std::move(e))); };
    if (!registry::invocation_within_envelope(invocation, envelope)) return topology_failed(GraniteStateError{GraniteStateError::InvocationOutsideEnvelope{}});
    auto logical = granite_decoder_state_topology(params, {invocation.samples, invocation.sample_rate_hz, 1});
    if (!logical) return topology_failed(logical.error());
    auto reserve = granite_decoder_state_topology(params, {envelope.max_samples, envelope.sample_rate_hz, 1});
    if (!reserve) return topology_failed(reserve.error());
    auto planned = registry::state_footprint_sum(*logical, *reserve);
    if (!planned) return topology_failed(planned.error());
    return std::move(*planned);
}

}  // namespace vestral::models::granite_speech
