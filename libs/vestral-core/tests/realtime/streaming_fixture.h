/*
 * Lets a test run a streaming worker without a model or real time. The worker gets callbacks from
 * a DecodeScript, which records what each decode was asked and answers from one shared queue of
 * texts. Time moves only when a decode's cost is added or the test sets it. The callbacks and the
 * clock source point back to their objects, so script and clock must stay in place and outlive the
 * worker.
 */
#pragma once
// Scripted decode callbacks, a fake monotonic clock and a frame feeder for the streaming workers.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/ctc_worker.h"
#include "streaming/snapshot_worker.h"

namespace vestral::streaming::testing {

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    // Reads the field at each call, so a later change to it is seen by a worker that already holds
    // the source.
    MonotonicClock source() {
        return [this] { return now; };
    }
};

struct DecodeCall {
    size_t sample_count = 0;
    std::optional<std::string> context;
    SnapshotDecodeKind kind = SnapshotDecodeKind::Partial;
    // The value at the end of the decoded audio, which shows which frame a window reached when
    // frames carry different values. It is 0 for empty audio.
    float last_sample = 0;
};

// Answers each decode with the next scripted text (the last one repeats), after advancing the
// clock by the decode's scripted cost.
struct DecodeScript {
    std::deque<std::string> texts;
    std::vector<DecodeCall> calls;
    FakeClock* clock = nullptr;
    std::chrono::milliseconds cost{0};
    std::optional<std::string> failure;
    std::optional<size_t> fail_after;  // when set, `failure` spares this many calls

    std::expected<std::string, registry::ExecutorBindingError> answer(const audio::AudioBuffer& audio,
                                                                      const std::optional<std::string>& context,
                                                                      SnapshotDecodeKind kind) {
        const auto samples = audio::audio_samples_slice(audio.samples);
        // Recorded before the failure check, so failed decodes are counted and cost time as well.
        calls.push_back({samples.size(), context, kind, samples.empty() ? 0.0f : samples.back()});
        if (clock) clock->now += cost;
        // The current call is already in the count. With fail_after at 2, calls one and two
        // succeed and the third fails; when it is unset, the first call fails.
        if (failure && calls.size() > fail_after.value_or(0)) return std::unexpected(worker_error({"test-executor", "test-runtime"}, *failure));
        std::string text = texts.empty() ? std::string() : texts.front();
        // Popping stops at one text, which keeps the last answer in place. A script without texts
        // answers with an empty string.
        if (texts.size() > 1) texts.pop_front();
        return text;
    }

    SnapshotDecodeCallback snapshot_callback() {
        return [this](const audio::AudioBuffer& audio, const std::optional<std::string>& context, SnapshotDecodeKind kind)
                   -> std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> {
            auto text = answer(audio, context, kind);
            if (!text) return std::unexpected(text.error());
            return registry::TranscriptionResult{.text = *text, .segments = {}, .language = {}, .decode_detail = {}};
        };
    }

    // CTC decodes receive no context, so it is recorded as absent. Partial and final decodes draw
    // from the same queue, and only the recorded kind tells them apart.
    CtcPartialDecodeCallback ctc_partial_callback() {
        return [this](const audio::AudioBuffer& audio) -> std::expected<decoding::CtcDecodeOutput, registry::ExecutorBindingError> {
            auto text = answer(audio, std::nullopt, SnapshotDecodeKind::Partial);
            if (!text) return std::unexpected(text.error());
            return decoding::CtcDecodeOutput{.text = *text, .token_ids = {}, .token_spans = {}, .frame_count = 0};
        };
    }

    CtcFinalDecodeCallback ctc_final_callback() {
        return [this](const audio::AudioBuffer& audio) -> std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> {
            auto text = answer(audio, std::nullopt, SnapshotDecodeKind::Final);
            if (!text) return std::unexpected(text.error());
            return registry::TranscriptionResult{.text = *text, .segments = {}, .language = {}, .decode_detail = {}};
        };
    }
};

// Pushes 20 ms frames of a constant sample value, continuing the time line.
struct FrameFeeder {
    uint64_t seq = 0;
    uint64_t ms = 0;
    int16_t value = 1000;

    // 320 samples are 20 ms at 16 kHz. A duration that is not a multiple of 20 is rounded up, so
    // 30 feeds two frames. A failed assertion leaves only this function, after the sequence and
    // time have moved on; the caller keeps running.
    void feed(StreamingDecodeWorker& worker, uint64_t duration_ms) {
        for (uint64_t t = 0; t < duration_ms; t += 20) {
            realtime::RealtimeAudioFrame frame{.samples = std::vector<int16_t>(320, value), .seq = seq++, .start_ms = ms,
                                               .sample_rate_hz = 16000};
            ms += 20;
            ASSERT_TRUE(worker.push_frame(frame).has_value());
        }
    }
};

// Feeds `fed_ms` with a poll after every second, and returns the most audio the worker held;
// every frame must be taken, whatever the polls answer.
inline size_t most_held_polled_every_second(UtteranceWorker& worker, FrameFeeder& feeder, uint64_t fed_ms) {
    size_t most = 0;
    for (uint64_t fed = 0; fed < fed_ms; fed += 1000) {
        feeder.feed(worker, 1000);
        // Measured before the poll, so audio that the poll lets go still counts towards the peak.
        most = std::max(most, worker.held_samples());
        (void)worker.poll_partial();
    }
    return most;
}

inline std::vector<std::string> texts_of(const UpdateList& updates) {
    std::vector<std::string> out;
    // Every kind other than Final is marked "P:".
    for (const auto& u : updates)
        out.push_back((u.kind == realtime::TranscriptUpdateKind::Final ? "F:" : "P:") + u.update.text);
    return out;
}

}  // namespace vestral::streaming::testing
