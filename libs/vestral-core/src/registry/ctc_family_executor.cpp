/*
 * Holds the parts of the family executor that do not depend on its key or runtime type. execute()
 * asks ctc_request_refusal before it checks an owner out, and hands the decode job's output to
 * ctc_transcription_result afterwards. A live session's closures first enter a
 * CtcSnapshotCallScope, then build a plan with ctc_snapshot_plan and run it through the same
 * executor. The family's traits decide which checks and output fields apply.
 */
#include "registry/ctc_family_executor.h"

#include <fmt/format.h>

#include "arch/registry_error.h"
#include "common/unicode_trim.h"
#include "execution/native_execution_scope.h"

namespace vestral::registry {

pools::RuntimeOwnerKeyA pack_lane_owner_key(const RequestExecutionPlan& plan) {
    return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, plan.lane);
}

std::span<const float> ctc_window_samples(const audio::AudioBuffer& audio) { return audio::audio_samples_slice(audio.samples); }

TranscriptionResult ctc_transcription_result(CtcJobOutput output, std::size_t window_samples, const CtcFamilyTraits& traits) {
    TranscriptionResult result;
    // Empty text gives a result without segments, and the word timings go with it; language and
    // stop are still reported.
    if (!output.text.empty()) {
        config::Segment segment;
        segment.start = 0;
        // Always 16 kHz: the window's own rate does not enter it.
        segment.end = static_cast<float>(window_samples) / 16000.0f;
        // Copied, because the full text is moved into the result further down.
        segment.text = output.text;
        if (traits.word_timings) segment.words = std::move(output.words);
        result.segments.push_back(std::move(segment));
    }
    result.text = std::move(output.text);
    if (traits.language) result.language = std::move(output.language);
    result.stop = output.stop;
    return result;
}

// The runtime is reported as not poisoned, so a policy refusal does not retire the owner's actor.
CtcJobError ctc_policy_job_error(const arch::BuiltinRegistryError& error) {
    return CtcJobError{arch::fmt_builtin_registry_error(error), false, arch::refuses_request(error)};
}

std::optional<ExecutorBindingError> ctc_request_refusal(const CtcFamilyTraits& traits, const RequestExecutionPlan& request) {
    auto failed = [&](std::string reason) {
        return ExecutorBindingError{ExecutorBindingError::ExecutorFailed{traits.executor_id, request.adapter_route.adapter_id, std::move(reason)}};
    };
    const std::string_view adapter = request.adapter_route.adapter_id;
    if (const auto& required = traits.required_adapter; required && adapter != required->adapter) {
        return failed(fmt::format("{} ggml executor requires adapter '{}', got '{}'", required->family, required->adapter, adapter));
    }
    if (!traits.refuses_phrase_bias) return std::nullopt;
    const auto& bias = request.options.hotwords;
    if (bias && !bias->empty()) {
        return ExecutorBindingError{ExecutorBindingError::PhraseBiasUnsupported{request.adapter_route.adapter_id,
                                                                                request.adapter_route.model_family}};
    }
    // A list that is present but empty is refused too, as a plain executor failure with a fixed
    // reason.
    if (bias) return failed(std::string(kZipformerPhraseBiasReason));
    return std::nullopt;
}

std::string strip_rich_tags(std::string_view text) {
    std::string out;
    for (;;) {
        const std::size_t open = text.find("<|");
        // The search starts past the opening mark, so the bar in "<|>" cannot serve as both
        // opening and closing.
        const std::size_t close = open == std::string_view::npos ? open : text.find("|>", open + 2);
        if (close == std::string_view::npos) break;  // an unterminated tag stays
        out += text.substr(0, open);
        text.remove_prefix(close + 2);
        // A tag between two blanks leaves only the one after it.
        if (trim_unicode_whitespace(text).data() != text.data()) {
            // Only the tail of the kept text is cut: "a <|x|> b" leaves "a" here, and the blank
            // before "b" makes it "a b".
            const std::string_view kept = trim_unicode_whitespace(out);
            out.resize(static_cast<std::size_t>(kept.data() + kept.size() - out.data()));
        }
    }
    out += text;
    return std::string(trim_unicode_whitespace(out));
}

// Members are set up in declaration order and undone in reverse, so the thread hint is put back
// before the lane and the execution scope.
CtcSnapshotCallScope::CtcSnapshotCallScope(const CtcSnapshotSession& session)
    : execution_scope_(execution::capture_and_enter_request_scope(*session.services)),
      request_scope_(session.lane_key),
      hint_(session.options.thread_hint) {}

// The session serves one window after another, so nothing is moved out of it and each plan gets
// its own clone of the pack handle.
RequestExecutionPlan ctc_snapshot_plan(const CtcSnapshotSession& session, const audio::AudioBuffer& window) {
    return {.options = session.options,
            .adapter_route = session.adapter_route,
            .pack = clone_pack_handle(session.pack),
            .services = session.services,
            .decoder_state_plan = nullptr,
            .audio = window,
            .placement = session.placement,
            .lane = session.lane_key};
}

}  // namespace vestral::registry
