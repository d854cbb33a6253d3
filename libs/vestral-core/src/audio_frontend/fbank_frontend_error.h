#pragma once
// The failure shape shared by the fbank-based family front ends; each family words it with its own texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "audio_frontend/kaldi_fbank.h"

namespace vestral::audio_frontend {

struct FbankFrontendError {
    enum class Kind : std::uint8_t { NonFiniteSample, TooShort, CmvnLength, FeatureShape };
    Kind kind;
    std::uint64_t samples = 0;   // TooShort
    std::string_view name;       // CmvnLength
    std::uint64_t got = 0;       // CmvnLength
    std::uint64_t expected = 0;  // CmvnLength
    std::uint64_t rows = 0;      // FeatureShape
    std::uint64_t cols = 0;      // FeatureShape
    std::uint64_t dim = 0;       // FeatureShape

    static FbankFrontendError from_fbank(const KaldiFbankError& error);
};

// The fbank of a family front end's samples. Finite samples far past full scale overflow the
// f32 energies into infinite rows that no encoder can take: those are refused as non-finite.
std::expected<FeatureMatrix, FbankFrontendError> compute_family_fbank(const KaldiFbank& fbank, std::span<const float> samples);

// FeatureShape unless `width` is non-zero and divides `count`.
std::optional<FbankFrontendError> check_feature_shape(std::uint64_t count, std::uint64_t width);

}  // namespace vestral::audio_frontend
