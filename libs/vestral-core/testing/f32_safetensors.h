#pragma once
// A safetensors file of f32 tensors, written in the order given, for the import tests that build
// checkpoints of their own.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vestral::testing {

struct CheckpointTensor {
    std::string name;
    std::vector<std::uint64_t> shape;  // outermost first
    std::vector<float> values;
};

inline void write_safetensors(const std::filesystem::path& path, const std::vector<CheckpointTensor>& tensors) {
    std::string header = "{", data;
    for (const auto& t : tensors) {
        if (header.size() > 1) header += ",";
        header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", t.name, fmt::join(t.shape, ","), data.size(),
                              data.size() + t.values.size() * 4);
        data.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
    }
    header += "}";
    std::string out(8, '\0');
    const std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    write_bytes(path, out + header + data);
}

}  // namespace vestral::testing
