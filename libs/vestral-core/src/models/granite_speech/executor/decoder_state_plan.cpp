/*
 * Plans the decoder state of a request before it runs, and reads the planned cache spans back when
 * it does. The quote takes the model's sizes from the pack's metadata, tokenizes the prompt to
 * count its positions, and hands the envelope planner a function that turns an amount of audio
 * into a state topology. The span check finds the self-attention cache in a carried plan and
 * refuses spans the decoder could not use. The quote fails with typed planning errors, the span
 * check with text.
 */
#include "models/granite_speech/executor/decoder_state_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"

#include "models/granite_speech/decoder/state_topology.h"
#include "models/granite_speech/executor/request.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "models/granite_speech/text/prompt.h"

namespace vestral::models::granite_speech {

namespace {

using GraniteStateError = registry::DecoderStateError;
using GranitePlanError = registry::DecoderStatePlanningError;

constexpr std::string_view kGranitePlanFamily = "granite-speech";

}  // namespace

std::expected<registry::PlannedDecoderState, GranitePlanError> quote_granite_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                            const std::optional<std::vector<std::string>>& phrases,
                                                                            const registry::DecoderInvocation& invocation,
                                                                            const registry::DecoderInvocationEnvelope& envelope) {
    auto metadata_failed = [](const GraniteSpeechPackError& e) { return std::unexpected(GranitePlanError{GranitePlanError::MetadataUnavailable{kGranitePlanFamily, fmt_granite_pack_error(e)}}); };
    auto projector = read_granite_speech_metadata(metadata);
    if (!projector) return metadata_failed(projector.error());
    auto decoder = read_granite_decoder_metadata(metadata);
    if (!decoder) return metadata_failed(decoder.error());
    // Keywords are part of the prompt and so of its token count; the quote has to see the same
    // phrases the request will decode with. No phrases and an empty list give the same prompt.
    const std::string text = granite_prompt_text(phrases ? std::span<const std::string>(*phrases) : std::span<const std::string>());
    const auto count_unavailable = [](const auto& e) { return e.to_string(); };
    // The tokenizer is loaded just for this count and dropped with it. One audio row is asked for,
    // so the prompt holds a single placeholder whatever the length of the audio.
    auto prompt = and_then(transform_error(load_granite_tokenizer(metadata), count_unavailable), [&](const GraniteTokenizer& tokenizer) {
        return transform_error(tokenize_granite_prompt(tokenizer, text, 1), count_unavailable);
    });
    if (!prompt) return std::unexpected(GranitePlanError{GranitePlanError::PromptTokenCountUnavailable{kGranitePlanFamily, std::move(prompt.error())}});
    // The one placeholder is a prompt position the count below takes away.
    if (prompt->empty()) {
        // With an empty prompt the size() - 1 below would wrap round to a huge position count.
        return std::unexpected(
            GranitePlanError{GranitePlanError::PromptTokenCountUnavailable{kGranitePlanFamily, "granite prompt did not contain its one dummy audio token"}});
    }
    // A prompt of 20 tokens passes on 19 here; the audio's share depends on the sample count and
    // is left to the topology.
    const GraniteStateQuoteParams params{decoder->num_hidden_layers, decoder->num_key_value_heads, decoder->head_dim, projector->window_size,
                                         projector->downsample_rate, prompt->size() - 1, false};
    // Each ask brings its own sample count and rate, while params stays fixed, so the metadata and
    // the prompt are read once however many asks the planner makes.
    return registry::plan_within_envelope(kGranitePlanFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return granite_decoder_state_topology(params, {ask.samples, ask.sample_rate_hz, 1});
    });
}

std::string granite_capacity_failure(std::string_view text) { return fmt::format("granite-speech decoder-state capacity contract failed: {}", text); }

std::expected<GranitePlannedSpans, std::string> granite_planned_spans(const registry::DecoderStatePlan& plan) {
    auto refused = [](std::string text) { return std::unexpected(granite_capacity_failure(text)); };
    // A plan object can be carried without planned states in it, so its presence alone proves
    // nothing about the cache.
    if (!plan.planned) return refused("granite-speech request carries no planned persistent decoder state");
    const auto& states = plan.planned->states;
    // The search goes by id alone. A state with this id but another kind then gets its own message
    // instead of being reported as absent.
    const auto found = std::ranges::find_if(states, [](const auto& state) { return state.first.state_id == kGraniteSelfKvState; });
    if (found == states.end()) {
        return refused(fmt::format("granite-speech decoder state axis is invalid: decoder-state plan is missing required allocation '{}'", kGraniteSelfKvState));
    }
    const auto& [logical, resident] = *found;
    if (logical.kind != registry::DecoderStateKind::SelfAttentionKv) {
        return refused(fmt::format("granite-speech decoder state axis is invalid: decoder-state allocation '{}' has kind {}, expected {}", kGraniteSelfKvState,
                                   registry::decoder_state_kind_name(logical.kind), registry::decoder_state_kind_name(registry::DecoderStateKind::SelfAttentionKv)));
    }
    if (logical.positions == 0) return refused("granite-speech logical KV span must be positive");
    if (resident.positions < logical.positions) {
        return refused(fmt::format("granite-speech resident KV span {} does not cover logical span {}", resident.positions, logical.positions));
    }
    // The logical span needs no cap test of its own, since it is already known to be no larger
    // than the resident one. Under the cap of 4096, logical 700 with resident 1024 passes,
    // resident 512 fails the test above, and resident 5000 fails here.
    if (resident.positions > kGranitePositionCap) {
        return refused(fmt::format("granite-speech resident KV span {} exceeds decoder hard cap {}", resident.positions, kGranitePositionCap));
    }
    return GranitePlannedSpans{logical.positions, resident.positions};
}

}  // namespace vestral::models::granite_speech
