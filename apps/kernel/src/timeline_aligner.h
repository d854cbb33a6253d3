#pragma once
// What places a transcript's words on its audio, chosen in this order: an installed forced-aligner
// pack, the bound model when its family aligns (a CTC family with a character vocabulary), then
// each installed pack whose family aligns. A candidate whose vocabulary cannot spell the words
// gives way to the next.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/alignment_words.h"
#include "kernel_state.h"
#include "registry/execution_candidate.h"

namespace vestral::kernel {

inline constexpr std::string_view kNoAlignerText = "no forced aligner is installed: install a forced-aligner pack";

// Why no timeline came of a request, with the status it answers with.
struct TimelineFailure {
    unsigned status = 500;
    std::string message;
    bool too_little_audio = false;  // refused for too little audio for the words
};

class TimelineAligner {
public:
    // None when the kernel has no aligner.
    static std::optional<TimelineAligner> first(const KernelState& state);
    // The candidate after this one, none when there is no other.
    std::optional<TimelineAligner> next() const;

    // Resolves the device its requests run on; a target no device answers is refused (400).
    std::expected<void, TimelineFailure> place(const config::ExecutionTarget& target);
    // The words' places in the 16 kHz mono `samples`, in seconds from their start. Too little
    // audio for the words, or words or a language the aligner cannot take, is the request's fault (422).
    std::expected<decoding::WordAlignment, TimelineFailure> align(std::span<const decoding::AlignmentWord> words, std::vector<float> samples,
                                                                  std::optional<std::string_view> language) const;

    struct Held;

private:
    TimelineAligner(const KernelState& state, std::shared_ptr<const Held> held, std::size_t store_next)
        : state_(&state), held_(std::move(held)), store_next_(store_next) {}
    static std::optional<TimelineAligner> forced_from_store(const KernelState& state);
    static std::optional<TimelineAligner> ctc_first(const KernelState& state);
    static std::optional<TimelineAligner> from_store(const KernelState& state, std::size_t from);
    std::expected<decoding::WordAlignment, TimelineFailure> align_forced(std::span<const decoding::AlignmentWord> words,
                                                                         std::span<const float> samples,
                                                                         std::optional<std::string_view> language) const;
    std::expected<decoding::WordAlignment, TimelineFailure> align_ctc(std::span<const decoding::AlignmentWord> words,
                                                                      std::vector<float> samples) const;

    const KernelState* state_;
    std::shared_ptr<const Held> held_;  // the pack and what keeps it loaded
    std::size_t store_next_ = 0;        // the installed pack the next candidate is looked for from
    std::optional<registry::ExecutionCandidate> entry_;
};

}  // namespace vestral::kernel
