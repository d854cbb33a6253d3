#pragma once
// The clusters each of a file's frames keeps, frame after frame: what a frame holds is at most the
// speakers talking at once, so the whole is as long as the file, however many clusters there are.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::diarization {

class FrameClusters {
public:
    // Room for that many frames and clusters in all, so that growing never holds two copies.
    void reserve(std::uint64_t frames, std::size_t clusters) {
        ends_.reserve(frames);
        clusters_.reserve(clusters);
    }
    // The next frame's clusters.
    void add_frame(std::span<const std::uint32_t> clusters) {
        clusters_.insert(clusters_.end(), clusters.begin(), clusters.end());
        ends_.push_back(clusters_.size());
    }
    std::uint64_t frames() const { return ends_.size(); }
    std::span<const std::uint32_t> of(std::uint64_t frame) const {
        const std::size_t first = frame == 0 ? 0 : ends_[frame - 1];
        return std::span<const std::uint32_t>(clusters_).subspan(first, ends_[frame] - first);
    }
    bool operator==(const FrameClusters&) const = default;

private:
    std::vector<std::size_t> ends_;  // per frame, where its clusters end
    std::vector<std::uint32_t> clusters_;
};

}  // namespace vestral::diarization
