#pragma once
// The bytes an imported tensor is written as: f32 values as they are, f32 values rounded to f16,
// f16 bits as they are, or f32 values quantized.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "pack_import/local_source_import_error.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"

namespace vestral::pack_import {

std::vector<unsigned char> f32_bytes(std::span<const float> values);
std::vector<unsigned char> f16_bytes(std::span<const float> values);
std::vector<unsigned char> half_bytes(std::span<const std::uint16_t> halves);

// The entry's values quantized, read and quantized a block of rows at a time so that a large
// matrix is never held whole in f32: the bytes quantize_to_new_bytes gives for all of them, a
// reading's refusal as it is, and a quantizer's in `refuse`'s words.
std::expected<std::vector<unsigned char>, LocalSourceImportError> quantize_entry(
    const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry, ggml_runtime::GgufPackTensorType type, std::span<const std::uint64_t> dims,
    const std::function<LocalSourceImportError(const ggml_runtime::GgufWriteError&)>& refuse);
// The same, a quantizer's refusal as "{label} quantization failed for '{source}' ({type}): {reason}",
// the pack name after the source as " -> '{pack}'" when one is given.
std::expected<std::vector<unsigned char>, LocalSourceImportError> quantized_entry_bytes(std::string_view label, std::string_view source, std::string_view pack,
                                                                                        const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry,
                                                                                        ggml_runtime::GgufPackTensorType type,
                                                                                        std::span<const std::uint64_t> dims);

}  // namespace vestral::pack_import
