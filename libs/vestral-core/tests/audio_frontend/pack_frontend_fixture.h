#pragma once
// Packs and audio for the front ends' tensor loaders.
#include <gtest/gtest.h>

#include <vector>

#include "audio/audio_buffer.h"
#include "tensor_pack.h"

namespace vestral::testing {

inline audio::AudioBuffer mono(std::vector<float> samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    return {audio::AudioSamples::shared(std::move(samples)), rate, channels};
}

}  // namespace vestral::testing
