#pragma once
// Reference data written by scripts/audio_frontend_goldens.py (raw little-endian values).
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
    std::vector<T> out(size / sizeof(T));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

inline std::vector<float> golden_f32(const std::string& name) { return read_golden<float>(name); }
inline std::vector<double> golden_f64(const std::string& name) { return read_golden<double>(name); }

}  // namespace vestral::testing
