/*
 * Runs a file through segmentation and embedding window by window, then links the windows' local
 * speakers into speakers of the whole file. The walk gathers activity and embeddings in batches,
 * and the later steps work only on what it gathered: clusters are assigned, speakers counted per
 * frame, activity carried onto the file's frames and cut into turns. Cluster numbers are used
 * until the turns are known; only then do clusters become labelled speakers. Each stage can end
 * the run early with an error or a cancellation, and no partial result is returned.
 */
#include "diarization/diarize.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "diarization/aggregation.h"
#include "diarization/clean_speech.h"
#include "diarization/clustering.h"
#include "diarization/median_filter.h"
#include "diarization/powerset.h"
#include "diarization/window_clusters.h"

namespace vestral::diarization {
namespace {

std::unexpected<DiarizeError> segmenter_failure(const registry::SpeakerSegmenterError& e) {
    using K = registry::SpeakerSegmenterError::Kind;
    return std::unexpected(DiarizeError{e.kind == K::ModelUnavailable ? DiarizeError::Kind::ModelUnavailable : DiarizeError::Kind::BackendFailed, e.text});
}

std::unexpected<DiarizeError> embedder_failure(const speaker_packs::SpeakerEmbeddingError& e) {
    using K = speaker_packs::SpeakerEmbeddingError::Kind;
    return std::unexpected(DiarizeError{e.kind == K::ModelUnavailable ? DiarizeError::Kind::ModelUnavailable : DiarizeError::Kind::BackendFailed, e.to_string()});
}

std::unexpected<DiarizeError> stopped() { return std::unexpected(DiarizeError{DiarizeError::Kind::Canceled, "canceled"}); }

// The segmenter's results of the whole file: every window's activity and its local speakers' embeddings.
struct Heard {
    std::vector<WindowActivity> windows;
    std::vector<WindowEmbedding> embedded;
    std::uint64_t samples = 0;  // the file's
};

// Reads the audio and fills heard_ for one run. It keeps references to the segmenter, the embedder
// and the run, which must outlive it, and walk may be called once, since it moves the results out.
class WindowWalk {
public:
    WindowWalk(registry::SpeakerSegmenter& segmenter, registry::SpeakerEmbedder& embedder, const DiarizeRun& run)
        : segmenter_(segmenter), embedder_(embedder), run_(run), g_(segmenter.geometry()), powerset_(g_.speakers, g_.speakers_per_frame),
          grid_{g_.frame_step, g_.receptive_field, g_.sample_rate},
          min_frames_(static_cast<std::uint64_t>(std::ceil(kMinEmbeddingSeconds * g_.sample_rate / double(g_.frame_step)))) {}

    std::expected<Heard, DiarizeError> walk() {
        const std::uint64_t total = expected_windows();
        // Asked before the first batch too, so that a run paused already holds before any work.
        if (!goes_on(0, total)) return stopped();
        // Only a short read, an error or a stop ends the loop; the expected length plays no part,
        // as it may be unknown or wrong.
        for (std::uint64_t start = 0;; start += g_.step_samples) {
            auto audio = run_.audio(start, start + g_.window_samples);
            if (!audio) return std::unexpected(DiarizeError{DiarizeError::Kind::Audio, std::move(audio.error())});
            const std::uint64_t got = audio->size();
            heard_.samples = std::max(heard_.samples, start + got);
            // A short read adds a window only when it reaches past the window before it.
            const bool needed = got == g_.window_samples || (got > 0 && (start == 0 || got > g_.window_samples - g_.step_samples));
            // With windows of 160,000 samples and a step of 16,000, a final read of 144,000
            // samples lies wholly inside the window before and adds nothing, while 144,001 adds a
            // padded window. At the start there is no window before, so any audio counts.
            if (needed) {
                // Padded to full length because run_batch finds window w at w times the window
                // length.
                audio->resize(g_.window_samples, 0.0f);
                batch_.insert(batch_.end(), audio->begin(), audio->end());
                starts_.push_back(start);
            }
            // Audio that ends exactly with a window takes one more read to show it, and that read
            // comes back short.
            const bool last = got < g_.window_samples;
            // The end of the audio flushes a batch that is not full.
            if (starts_.size() == g_.batch_windows || (last && !starts_.empty())) {
                if (auto ok = run_batch(); !ok) return std::unexpected(std::move(ok.error()));
                // The total is raised when more windows turn up than expected, so progress never
                // reports more done than the total.
                if (!goes_on(heard_.windows.size(), std::max<std::uint64_t>(total, heard_.windows.size()))) return stopped();
            }
            if (last) return std::move(heard_);
        }
    }

    const FrameGrid& grid() const { return grid_; }
    std::uint32_t speakers() const { return g_.speakers; }

private:
    bool goes_on(std::uint64_t done, std::uint64_t total) const { return !run_.progress || run_.progress(done, total); }
    std::uint64_t expected_windows() const {
        const std::uint64_t n = run_.expected_samples;
        // Also covers an unknown length of 0 and keeps the unsigned subtraction below from
        // wrapping.
        if (n <= g_.window_samples) return 1;
        // Rounded up for the padded window: 200,000 samples with windows of 160,000 and a step of
        // 16,000 give 3 steps, so 4 windows.
        return (n - g_.window_samples + g_.step_samples - 1) / g_.step_samples + 1;
    }

    // Scores the gathered windows in one call, then embeds their local speakers one at a time. The
    // first failure ends the whole run.
    std::expected<void, DiarizeError> run_batch() {
        auto scores = segmenter_.segment(batch_);
        if (!scores) return segmenter_failure(scores.error());
        const std::size_t per_window = g_.frames * powerset_.classes();
        // Checked before the scores are cut up per window, since a subspan past the end is
        // undefined behaviour.
        if (scores->size() != per_window * starts_.size()) {
            return std::unexpected(DiarizeError{DiarizeError::Kind::BackendFailed,
                                                fmt::format("the segmenter gave {} scores for {} windows of {}", scores->size(), starts_.size(), per_window)});
        }
        for (std::size_t w = 0; w < starts_.size(); ++w) {
            std::vector<std::uint8_t> active = powerset_.hard_activity(std::span<const float>(*scores).subspan(w * per_window, per_window));
            if (g_.median_filter > 1) active = median_filter(active, g_.speakers, g_.median_filter);
            const std::span<const float> window(batch_.data() + w * g_.window_samples, g_.window_samples);
            for (std::uint32_t k = 0; k < g_.speakers; ++k) {
                const std::vector<std::uint8_t> frames = speaker_frames(active, g_.speakers, k, min_frames_);
                // Even with overlapped frames let in, this speaker is heard too briefly to embed.
                // Its activity stays in the window, but no embedding stands for it.
                if (std::accumulate(frames.begin(), frames.end(), std::uint64_t{0}) < min_frames_) continue;
                auto embedding = embedder_.embed(frame_samples(window, frames, grid_), g_.sample_rate);
                if (!embedding) return embedder_failure(embedding.error());
                // A sound network gives finite numbers for any audio, silence too: such a vector is
                // the pack's damage, and left out it would pass for a file where no one speaks.
                if (!all_finite(*embedding)) return not_finite(starts_[w], frames);
                // The window is appended only after this loop, so the current count is its index.
                heard_.embedded.push_back({heard_.windows.size(), k, unit_vector(*embedding)});
            }
            heard_.windows.emplace_back(starts_[w], active);
        }
        // Cleared together: batch_ and starts_ describe the same windows and must stay in step.
        batch_.clear();
        starts_.clear();
        return {};
    }

    // The voice of the marked frames of the window at `start`, named by when it is first heard.
    std::unexpected<DiarizeError> not_finite(std::uint64_t start, std::span<const std::uint8_t> frames) const {
        // A marked frame is always found, as the caller has already counted at least min_frames_
        // of them.
        const auto first = static_cast<std::uint64_t>(std::ranges::find(frames, std::uint8_t{1}) - frames.begin());
        // The window's frame is shifted to a frame of the file. The first frame's stretch can
        // begin before the file, hence the floor at zero.
        const double at = std::max(0.0, grid_.start_seconds(grid_.window_offset(start) + first));
        return std::unexpected(DiarizeError{DiarizeError::Kind::NotFinite, voice_heard_at(at)});
    }

    registry::SpeakerSegmenter& segmenter_;
    registry::SpeakerEmbedder& embedder_;
    const DiarizeRun& run_;
    const registry::SegmenterGeometry& g_;
    Powerset powerset_;
    FrameGrid grid_;
    // A quarter of a second in frames, rounded up: at 16,000 Hz with a step of 270 samples, 14.8
    // becomes 15.
    std::uint64_t min_frames_;
    std::vector<float> batch_;
    std::vector<std::uint64_t> starts_;
    Heard heard_;
};

// Per cluster the longest run of frames it has alone, in seconds. None once `keep_going`, asked
// before each frame, says stop.
std::optional<std::vector<double>> longest_alone(const FrameClusters& active, std::size_t clusters, const FrameGrid& grid,
                                                 const std::function<bool()>& keep_going) {
    std::vector<std::uint64_t> best(clusters, 0), run(clusters, 0), last(clusters, 0);  // a run ends at frame `last`
    for (std::uint64_t f = 0; f < active.frames(); ++f) {
        if (!keep_going()) return std::nullopt;
        const std::span<const std::uint32_t> held = active.of(f);
        // A silent or shared frame touches no counter; the break shows when the cluster is next
        // alone and last is not the frame before.
        if (held.size() != 1) continue;
        const std::uint32_t c = held.front();
        // Alone in frames 5, 6, 7 and 9, a cluster counts 1, 2, 3 and then 1 again, so its best
        // stays 3.
        run[c] = run[c] > 0 && last[c] + 1 == f ? run[c] + 1 : 1;
        last[c] = f;
        best[c] = std::max(best[c], run[c]);
    }
    std::vector<double> out;
    for (std::uint64_t b : best) out.push_back(double(b * grid.step) / grid.sample_rate);
    return out;
}

}  // namespace

// Two digits are a minimum, so index 100 gives SPEAKER_100.
std::string speaker_label(std::size_t index) { return fmt::format("SPEAKER_{:02}", index); }

std::string voice_heard_at(double seconds) { return fmt::format("the voice heard at {:.1f} s", seconds); }

std::vector<std::string> Diarization::labels() const {
    std::vector<std::string> out;
    for (const auto& s : speakers) out.push_back(s.label);
    return out;
}

std::expected<Diarization, DiarizeError> diarize(registry::SpeakerSegmenter& segmenter, registry::SpeakerEmbedder& embedder, const DiarizeRun& run) {
    WindowWalk walk(segmenter, embedder, run);
    auto heard = walk.walk();
    if (!heard) return std::unexpected(std::move(heard.error()));
    Diarization out;
    // Nothing long enough to embed is a success with no turns and no speakers, not an error.
    if (heard->embedded.empty()) return out;
    const FrameGrid& grid = walk.grid();
    const std::uint32_t k = walk.speakers();
    const std::function<bool()> keep_going = [&] { return !run.keep_going || run.keep_going(); };
    std::vector<std::vector<float>> centroids;
    const auto assignment =
        assign_window_speakers(heard->embedded, heard->windows.size(), k, run.calibration.clustering_threshold, centroids, keep_going);
    if (!assignment) return stopped();
    // The assignment step hands back its centroids through the argument; their number is the range
    // of cluster numbers in all that follows.
    const std::size_t clusters = centroids.size();
    const std::uint64_t frames = grid.frames_of(heard->samples);
    const auto count = speaker_count(heard->windows, k, grid, frames, keep_going);
    if (!count) return stopped();
    const auto active = binarise(heard->windows, k, *assignment, grid, *count, keep_going);
    if (!active) return stopped();
    const auto turns = speaker_turns(*active, grid, double(heard->samples) / grid.sample_rate, keep_going);
    if (!turns) return stopped();
    const auto alone = longest_alone(*active, clusters, grid, keep_going);
    if (!alone) return stopped();

    // Clusters that hold a turn become speakers in order of their first turn.
    std::vector<int> speaker_of(clusters, -1);
    for (const SpeakerTurn& t : *turns) {
        if (speaker_of[t.speaker] >= 0) continue;
        speaker_of[t.speaker] = static_cast<int>(out.speakers.size());
        out.speakers.push_back({speaker_label(out.speakers.size()), {}, (*alone)[t.speaker]});
    }
    // Turns of clusters 4, 2, 4 become turns of speakers 0, 1, 0.
    for (SpeakerTurn t : *turns) {
        t.speaker = static_cast<std::uint32_t>(speaker_of[t.speaker]);
        out.turns.push_back(t);
    }
    // Moved: the walk's embeddings are not read again, and a long file holds many.
    for (WindowEmbedding& e : heard->embedded) {
        const int c = (*assignment)[e.window][e.speaker];
        // An embedding is dropped when its local speaker has no cluster or its cluster no turn.
        // The sign of c is tested first because it then serves as an index.
        if (c >= 0 && speaker_of[c] >= 0) out.speakers[speaker_of[c]].embeddings.push_back(std::move(e.unit));
    }
    return out;
}

}  // namespace vestral::diarization
