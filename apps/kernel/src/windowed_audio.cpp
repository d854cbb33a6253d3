#include "windowed_audio.h"

#include <algorithm>
#include <cmath>

namespace vestral::kernel {
namespace {

constexpr std::size_t kReadSamples = static_cast<std::size_t>(kDecodeSampleRate) * 10;

// Times past any audio (a client's transcript may hold them) stay within the sample count's range.
std::size_t sample_at(double seconds) {
    constexpr double kPastAnyAudio = 0x1p62;
    return static_cast<std::size_t>(std::llround(std::min(std::max(0.0, seconds) * kDecodeSampleRate, kPastAnyAudio)));
}

}  // namespace

std::expected<WindowedAudio, std::string> WindowedAudio::open(std::string_view bytes, double max_seconds,
                                                               ggml_runtime::JobCancelToken cancel) {
    auto decoder = MediaDecoder::open(bytes, max_seconds);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return WindowedAudio(std::move(*decoder), std::move(cancel));
}

std::expected<std::vector<float>, std::string> WindowedAudio::decode() {
    if (ggml_runtime::cancel_requested(cancel_)) return std::unexpected(std::string(kAudioReadCanceledText));
    return decoder_.read(kReadSamples);
}

// Samples before `first` are let go as they come: a stretch far past the last one holds no more
// than itself and one read.
std::expected<void, std::string> WindowedAudio::fill_to(std::size_t first, std::size_t last) {
    drop_before(first);
    while (!ended_ && kept_from_ + kept_.size() < last) {
        auto more = decode();
        if (!more) return std::unexpected(std::move(more.error()));
        if (more->empty()) ended_ = true;
        kept_.insert(kept_.end(), more->begin(), more->end());
        most_held_ = std::max(most_held_, kept_.size());
        drop_before(first);
    }
    return {};
}

void WindowedAudio::drop_before(std::size_t first) {
    const std::size_t drop = std::min(first - kept_from_, kept_.size());
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_from_ += drop;
}

std::expected<std::vector<float>, std::string> WindowedAudio::read(double start, double end) {
    const std::size_t first = std::max(sample_at(start), kept_from_);
    const std::size_t last = std::max(sample_at(end), first);
    if (auto filled = fill_to(first, last); !filled) return std::unexpected(std::move(filled.error()));
    // When the audio ended before the stretch starts nothing is kept, and the stretch is empty.
    const std::size_t count = std::min(last - first, kept_.size());
    return std::vector<float>(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::expected<double, std::string> WindowedAudio::seconds() {
    kept_from_ += kept_.size();
    kept_.clear();
    while (!ended_) {
        auto more = decode();
        if (!more) return std::unexpected(std::move(more.error()));
        if (more->empty()) ended_ = true;
        kept_from_ += more->size();
    }
    return static_cast<double>(kept_from_) / kDecodeSampleRate;
}

std::expected<double, std::string> media_seconds(std::string_view bytes, double max_seconds, ggml_runtime::JobCancelToken cancel) {
    auto audio = WindowedAudio::open(bytes, max_seconds, std::move(cancel));
    if (!audio) return std::unexpected(std::move(audio.error()));
    return audio->seconds();
}

}  // namespace vestral::kernel
