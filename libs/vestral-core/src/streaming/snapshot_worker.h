#pragma once
// Live transcription for models built for whole utterances: decode a snapshot of the recent
// audio again and again, commit text that has become stable at sentence boundaries, and drop
// the committed audio. Audio that no commit has let go for two windows is committed a window at
// a time, every such window at each poll, so a long utterance holds no more than two windows
// after a poll, however much audio came since the last one. A cut whose decode fails keeps its
// audio for the next poll until pushes take no more (see UtteranceWorker); then it is let go.
// A commit of stable text keeps its last 240 ms, decoded again so that the repeat is stripped; a
// cut or a let-go window keeps nothing, so the audio after it repeats nothing of the text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "arch/architecture_ids.h"
#include "registry/executor_interface.h"
#include "streaming/utterance_worker.h"

namespace vestral::streaming {

enum class SnapshotDecodeKind : uint8_t { Partial = 0, Final = 1, WarmUp = 2 };

// The family's decode of one audio buffer; the context goes after the request's own prompt.
using SnapshotDecodeCallback = std::function<std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>(
    const audio::AudioBuffer& audio, const std::optional<std::string>& context, SnapshotDecodeKind kind)>;

struct SnapshotWorkerSettings {
    WorkerIdentity identity;
    std::string session_id;
    SnapshotDecodeCallback decode;
    MonotonicClock clock;
    uint64_t min_interval_ms = 0;
    uint64_t first_partial_ms = 0;
    std::optional<uint64_t> context_words;
    std::optional<uint64_t> min_samples;
    uint64_t max_window_ms = 1;
    bool partials_enabled = true;
    arch::PartialGranularity granularity = arch::PartialGranularity::RevisableSnapshot;
};

class SnapshotStreamingWorker final : public UtteranceWorker {
public:
    explicit SnapshotStreamingWorker(SnapshotWorkerSettings settings);

    WorkerStatus warm_up() override;
    void reset() override;
    WorkerResult finish() override;

private:
    // The last partial decode, which finish reuses when nothing has changed since.
    struct TentativeFinal {
        std::optional<uint64_t> first_start_ms;
        std::optional<uint64_t> next_start_ms;
        uint64_t sample_count = 0;
        std::optional<std::string> context;
        std::string text;
    };

    WorkerResult partial_step() override;
    // While two windows are held, decodes the oldest one and commits it as a final: however long
    // an utterance runs without a commit, and however much audio came since the last poll, no
    // more than two windows of it are held after a poll.
    WorkerResult commit_past_windows();
    // Commits stable sentences as finals; returns the index of the first uncommitted character.
    size_t commit_stable(UpdateList& updates, const std::vector<std::string_view>& chars, uint64_t start, uint64_t span_ms,
                         uint64_t end);
    void commit_segment(UpdateList& updates, std::string segment, uint64_t start, uint64_t end);
    // Lets go of the held audio before the end of a cut window, keeping none of it to decode again.
    void drop_audio_before(uint64_t end_ms);
    // What a decode of the audio from `decoded_from_ms` on adds to the committed segment: its
    // repeat of the segment's end stripped, when the held audio starts by decoding that end again
    // and the decode reads some of it (a partial's window may start past it).
    std::string uncommitted_part(std::string_view text, uint64_t decoded_from_ms) const;
    uint64_t after_committed(uint64_t t_ms) const;
    // The audio a closing final covers: what is held, from the end of the last commit on.
    AudioSpan final_span() const;
    bool below_min_samples() const;

    SnapshotWorkerSettings settings_;
    std::optional<TentativeFinal> tentative_final_;
    std::string committed_text_;
    // Where the last committed final ended; the audio kept before it is decoded again only to
    // strip the overlap, so no later final starts earlier.
    std::optional<uint64_t> committed_end_ms_;
    // True while the held audio starts with the last 240 ms of the committed segment. After a cut
    // or a let-go window it starts at or past the segment's end, so a word that starts the next
    // text as the segment ends was spoken again.
    bool audio_repeats_commit_ = false;
    uint64_t utterance_counter_ = 1;
    uint64_t segment_counter_ = 1;
};

}  // namespace vestral::streaming
