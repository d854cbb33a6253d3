#pragma once
// A Whisper checkpoint folder of seeded random f16 weights at a released model's shape, beside the
// fixture's tokenizer and companion files: the kernel's memory is measured on it at the tiny and
// base sizes, whose weights the trained fixture (width 192) does not have.
#include <cstdint>
#include <filesystem>

namespace bench {

struct CheckpointShape {
    const char* name;
    std::uint64_t width, layers, heads;
};
inline constexpr CheckpointShape kTinyCheckpoint{"tiny", 384, 4, 6}, kBaseCheckpoint{"base", 512, 6, 8};

// Writes config.json, model.safetensors and the fixture's other files into `dir`; false when the
// fixture is missing or a file cannot be written.
bool write_random_whisper_checkpoint(const std::filesystem::path& dir, const CheckpointShape& shape);

}  // namespace bench
