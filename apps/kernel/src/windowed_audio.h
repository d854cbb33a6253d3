#pragma once
// A media file's 16 kHz mono samples read as stretches in order of their starts: samples before
// the latest start are let go, so a long file is never held whole. A cancel stops a read between
// two decoder reads: a stretch far ahead, or the length, may decode hours of audio.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/job_cancel.h"
#include "media_decode.h"

namespace vestral::kernel {

// A read stopped by the cancel; the run that canceled answers with its own text.
inline constexpr std::string_view kAudioReadCanceledText = "the audio read was canceled";

class WindowedAudio {
public:
    static std::expected<WindowedAudio, std::string> open(std::string_view bytes, double max_seconds,
                                                          ggml_runtime::JobCancelToken cancel = nullptr);

    // The samples from `start` to `end` seconds, fewer where the audio ends first; `start` is
    // never before the last call's.
    std::expected<std::vector<float>, std::string> read(double start, double end);
    // The audio's length, decoding what is left of it; nothing is read after it.
    std::expected<double, std::string> seconds();
    // What the container declares; 0 when it declares nothing.
    double declared_seconds() const { return decoder_.declared_seconds(); }
    // The most samples held at once so far: at most a stretch and one read of the decoder.
    std::size_t most_held_samples() const { return most_held_; }

private:
    WindowedAudio(MediaDecoder decoder, ggml_runtime::JobCancelToken cancel) : decoder_(std::move(decoder)), cancel_(std::move(cancel)) {}
    std::expected<std::vector<float>, std::string> decode();
    std::expected<void, std::string> fill_to(std::size_t first, std::size_t last);
    void drop_before(std::size_t first);

    MediaDecoder decoder_;
    ggml_runtime::JobCancelToken cancel_;
    std::vector<float> kept_;     // the samples from `kept_from_` on
    std::size_t kept_from_ = 0;
    std::size_t most_held_ = 0;
    bool ended_ = false;
};

// The length of the file's audio, by decoding it through.
std::expected<double, std::string> media_seconds(std::string_view bytes, double max_seconds, ggml_runtime::JobCancelToken cancel = nullptr);

}  // namespace vestral::kernel
