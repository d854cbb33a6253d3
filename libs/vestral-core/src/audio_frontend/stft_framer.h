#pragma once
// The short-time Fourier framer of the log-mel front ends: frames, analysis window, real FFT,
// power per bin.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_frontend/real_fft.h"

namespace vestral::audio_frontend {

enum class PadMode : std::uint8_t {
    ReflectCenter,        // whole buffer, n_fft/2 reflected samples at each end
    ZeroCenter,           // whole buffer, n_fft/2 zeros at each end
    KaldiSnipEdgesFalse,  // range entry only: frames centred on multiples of the hop
};

std::string_view pad_mode_name(PadMode mode);

struct StftError {
    enum class Kind : std::uint8_t { NoFrames, InvalidGeometry, PaddingOverflow, PadModeWithoutWholeBuffer, NonFiniteSample };
    Kind kind;
    std::size_t samples = 0;  // NoFrames, PaddingOverflow
    std::size_t n_fft = 0;    // InvalidGeometry
    std::size_t hop = 0;      // InvalidGeometry
    PadMode pad_mode = PadMode::ReflectCenter;  // PadModeWithoutWholeBuffer
    std::string to_string() const;
};

// Frame-major power: row t holds bins 0 .. n_bins-1 of frame t.
struct PowerSpectrogram {
    std::vector<float> values;
    std::size_t n_frames = 0;
    std::size_t n_bins = 0;
};

class StftFramer {
public:
    // Plans the FFT once (the plan of a length is shared process-wide). The whole-buffer modes
    // apply n_fft window values, so a shorter window is refused here rather than read past.
    static std::expected<StftFramer, StftError> create(std::size_t n_fft, std::size_t win_length, std::size_t hop,
                                                       PadMode pad_mode, std::vector<float> window);
    // The same with a pack's window of at most n_fft values centred in the frame; a longer window
    // is invalid geometry rather than a broken invariant, since the pack chose its length.
    static std::expected<StftFramer, StftError> create_centred(std::size_t n_fft, std::size_t win_length,
                                                               std::size_t hop, PadMode pad_mode,
                                                               std::span<const float> window);

    // Whole-buffer entry (ReflectCenter, ZeroCenter); a NaN or infinite sample is refused.
    std::expected<PowerSpectrogram, StftError> power_spectrogram(std::span<const float> samples) const;
    // The same into buffers the caller keeps across calls, so that a repeated front end reuses
    // their pages; `padded` is scratch, `out` is overwritten.
    std::expected<void, StftError> power_spectrogram_into(std::span<const float> samples, std::vector<float>& padded,
                                                          PowerSpectrogram& out) const;
    // The same in two steps, so that callers can share the frames among threads: the samples padded
    // and `out` sized (its rows as they were), then the rows of frames [begin, end) from that padded
    // buffer written.
    std::expected<void, StftError> pad_for_frames(std::span<const float> samples, std::vector<float>& padded,
                                                  PowerSpectrogram& out) const;
    void power_rows(std::span<const float> padded, std::size_t begin, std::size_t end, PowerSpectrogram& out) const;

    // Frames frame_begin .. frame_end-1 of a signal of total_len samples, of which `chunk` holds those
    // from chunk_start on. Fails with the absolute index of a frame that reaches before the chunk.
    std::expected<PowerSpectrogram, std::size_t> power_spectrogram_kaldi_snip_edges_false_range(
        std::span<const float> chunk, std::size_t chunk_start, std::size_t total_len, std::size_t frame_begin,
        std::size_t frame_end) const;

    std::size_t n_fft() const { return n_fft_; }
    std::size_t hop() const { return hop_; }
    PadMode pad_mode() const { return pad_mode_; }

private:
    StftFramer() = default;
    void power_row(RealFftBuffers& buffers, float* row, const char* failure_text) const;

    std::vector<float> window_;
    std::shared_ptr<const RealFft> fft_;
    std::size_t n_fft_ = 0;
    std::size_t win_length_ = 0;
    std::size_t hop_ = 0;
    PadMode pad_mode_ = PadMode::ReflectCenter;
};

// n_fft values: zeros with the window copied in at offset (n_fft - window length) / 2.
std::vector<float> center_window(std::span<const float> window, std::size_t n_fft);

}  // namespace vestral::audio_frontend
