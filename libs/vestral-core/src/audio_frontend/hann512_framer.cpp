#include "audio_frontend/hann512_framer.h"

#include <cmath>

namespace vestral::audio_frontend {

std::vector<float> hann512_window() {
    std::vector<float> hann(HANN512_WIN_LENGTH);
    for (std::size_t n = 0; n < hann.size(); ++n) {
        hann[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * 6.2831855f) / static_cast<float>(HANN512_WIN_LENGTH));
    }
    return center_window(hann, HANN512_N_FFT);
}

StftFramer hann512_framer() {
    // The geometry is fixed and valid, so creation cannot fail.
    return *StftFramer::create(HANN512_N_FFT, HANN512_WIN_LENGTH, HANN512_HOP, PadMode::ReflectCenter, hann512_window());
}

}  // namespace vestral::audio_frontend
