/*
 * Loads raw reference arrays from the golden directory under the test source tree and measures how
 * far a computed series strays from one. The typed readers share one template that reinterprets
 * the file's bytes, so element type and host byte order must match what was written.
 */
#pragma once
// Reference data written by scripts/audio_frontend_goldens.py (raw little-endian values).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestral::testing {

inline std::filesystem::path golden_dir() { return std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "golden"; }

template <class T>
std::vector<T> read_golden(const std::string& name) {
    std::ifstream in(golden_dir() / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    auto size = std::filesystem::exists(golden_dir() / name) ? std::filesystem::file_size(golden_dir() / name) : 0;
    // Integer division drops a trailing partial element. An absent file has size 0 here, so the
    // caller gets an empty vector after the recorded failure.
    std::vector<T> out(size / sizeof(T));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

inline std::vector<float> golden_f32(const std::string& name) { return read_golden<float>(name); }
inline std::vector<double> golden_f64(const std::string& name) { return read_golden<double>(name); }

// The largest absolute difference between two series of the same length.
inline float worst_difference(const std::vector<float>& got, const std::vector<float>& expected) {
    // Unequal lengths fail the test, yet the loop stays within the shorter series.
    EXPECT_EQ(got.size(), expected.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
    return worst;
}

}  // namespace vestral::testing
