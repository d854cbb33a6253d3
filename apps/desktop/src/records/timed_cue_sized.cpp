#include "records/timed_cue_sized.h"

#include <algorithm>
#include <string>

namespace vestral::desktop {
namespace {

// One cue is small: its top-level pretty text is measured, and every line break inside it carries
// two more spaces per enclosing level. String values never hold a raw line break.
template <class Cue>
std::expected<void, IoError> count_pretty(const Cue& cue, std::size_t depth, SerializedSizeCounter& counter) {
    const std::string text = json::to_text(cue, json::Style::Pretty);
    const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (auto r = counter.add(text.size()); !r) return r;
    std::uint64_t indent = 0;
    if (__builtin_mul_overflow(breaks, std::uint64_t{2} * depth, &indent)) return std::unexpected(IoError::other("serialized size overflow"));
    return counter.add(indent);
}

}  // namespace

std::expected<void, IoError> SerializedSizeCounter::add(std::uint64_t n) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(bytes_, n, &sum)) return std::unexpected(IoError::other("serialized size overflow"));
    bytes_ = sum;
    return {};
}

std::expected<void, IoError> serialize_timed_translation_cue_sized(const TimedTranslationCue& cue, std::size_t depth,
                                                                   SerializedSizeCounter& counter) {
    return count_pretty(cue, depth, counter);
}

std::expected<void, IoError> serialize_timed_store_preflight_cue_sized(const TimedStorePreflightCue& cue,
                                                                       std::size_t depth,
                                                                       SerializedSizeCounter& counter) {
    return count_pretty(cue, depth, counter);
}

}  // namespace vestral::desktop
