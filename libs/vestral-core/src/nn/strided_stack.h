#pragma once
// The frame arithmetic of a stack of unpadded strided layers (convolutions, poolings), layer i
// reading kernels[i] inputs every strides[i]: the wav2vec2 and WavLM extractors, SincNet.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vestral::nn {

struct StridedStack {
    std::span<const std::uint64_t> kernels, strides;  // of one length

    // Frames out of that many inputs; 0 when a layer gets fewer than its kernel.
    constexpr std::uint64_t frames(std::uint64_t inputs) const {
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            if (inputs < kernels[i]) return 0;
            inputs = (inputs - kernels[i]) / strides[i] + 1;
        }
        return inputs;
    }

    // Inputs between the starts of consecutive frames.
    constexpr std::uint64_t step() const {
        std::uint64_t step = 1;
        for (std::uint64_t s : strides) step *= s;
        return step;
    }

    // Inputs one frame sees.
    constexpr std::uint64_t receptive_field() const {
        std::uint64_t field = 1, jump = 1;
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            field += (kernels[i] - 1) * jump;
            jump *= strides[i];
        }
        return field;
    }
};

}  // namespace vestral::nn
