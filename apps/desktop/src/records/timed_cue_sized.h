#pragma once
// The sized form of the timed cue writers: the exact byte count the pretty form would write at a
// nesting depth, added to a counter, so the store learns a document's length without building it.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "common/io_error.h"
#include "records/derived_text_content.h"
#include "records/history_records.h"

namespace vestral::desktop {

// A 64-bit byte count; an addition past 2^64 - 1 fails with "serialized size overflow".
class SerializedSizeCounter {
public:
    explicit SerializedSizeCounter(std::uint64_t start = 0) : bytes_(start) {}
    std::expected<void, IoError> add(std::uint64_t n);
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

// `depth` is the number of containers open around the cue object in the pretty document.
std::expected<void, IoError> serialize_timed_translation_cue_sized(const TimedTranslationCue& cue, std::size_t depth,
                                                                   SerializedSizeCounter& counter);
std::expected<void, IoError> serialize_timed_store_preflight_cue_sized(const TimedStorePreflightCue& cue,
                                                                       std::size_t depth,
                                                                       SerializedSizeCounter& counter);

}  // namespace vestral::desktop
