/*
 * Turns tensor values into the byte vectors a pack stores, in two ways. Values already in memory
 * are copied or rounded to halves in one go, while the quantizing path streams a tensor from its
 * file: a reader hands blocks of rows to a quantizer, which gives up the finished bytes at the
 * end. Refusals from either side reach the caller as one error type.
 */
#include "pack_import/tensor_bytes.h"

#include <fmt/format.h>

#include "common/half_float.h"

namespace vestral::pack_import {

namespace {

// A copy of the range, not memcpy: an empty tensor's data may be null, which memcpy may not be given
// even for no bytes.
std::vector<unsigned char> copy_bytes(std::span<const std::byte> bytes) {
    const auto* first = reinterpret_cast<const unsigned char*>(bytes.data());
    // Two pointers select the vector's range constructor; for an empty span they are equal, so
    // nothing is read.
    return {first, first + bytes.size()};
}

}  // namespace

std::vector<unsigned char> f32_bytes(std::span<const float> values) { return copy_bytes(std::as_bytes(values)); }

std::vector<unsigned char> f16_bytes(std::span<const float> values) {
    // Two bytes for each value, so 3 floats give 6 bytes, sized beforehand because the conversion
    // writes through the raw pointer.
    std::vector<unsigned char> bytes(values.size() * sizeof(std::uint16_t));
    ggml_runtime::floats_to_halves(values.data(), values.size(), bytes.data());
    return bytes;
}

std::vector<unsigned char> half_bytes(std::span<const std::uint16_t> halves) { return copy_bytes(std::as_bytes(halves)); }

namespace {

std::unexpected<LocalSourceImportError> quantization_refusal(std::string_view label, std::string_view source, std::string_view pack,
                                                            ggml_runtime::GgufPackTensorType type, const ggml_runtime::GgufWriteError& error) {
    const std::string names = pack.empty() ? fmt::format("'{}'", source) : fmt::format("'{}' -> '{}'", source, pack);
    return import_refusal(fmt::format("{} quantization failed for {} ({}): {}", label, names, ggml_runtime::pack_tensor_type_name(type), error.message));
}

}  // namespace

std::expected<std::vector<unsigned char>, LocalSourceImportError> quantize_entry(
    const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry, ggml_runtime::GgufPackTensorType type, std::span<const std::uint64_t> dims,
    const std::function<LocalSourceImportError(const ggml_runtime::GgufWriteError&)>& refuse) {
    const std::uint64_t count = safetensors_element_count(entry);
    // Started before the payload is read, so a type or shape the quantizer refuses costs no
    // reading.
    auto quantizer = ggml_runtime::RowBlockQuantizer::start(type, dims, count);
    if (!quantizer) return std::unexpected(refuse(quantizer.error()));
    // The row count follows from the quantizer's own row length: 4096 elements in rows of 1024
    // make 4 rows. An empty tensor skips the division and goes straight to finish.
    if (count > 0) {
        auto read = for_each_safetensors_f32_rows(file, entry, quantizer->row_length(), count / quantizer->row_length(),
                                                  [&](std::span<const float> rows) -> std::expected<void, LocalSourceImportError> {
                                                      // Put into `refuse`'s words here already, so
                                                      // whatever error the reading returns can be passed
                                                      // on unchanged below.
                                                      if (auto added = quantizer->add(rows); !added) return std::unexpected(refuse(added.error()));
                                                      return {};
                                                  });
        if (!read) return std::unexpected(std::move(read.error()));
    }
    auto bytes = std::move(*quantizer).finish();
    if (!bytes) return std::unexpected(refuse(bytes.error()));
    return std::move(*bytes);
}

std::expected<std::vector<unsigned char>, LocalSourceImportError> quantized_entry_bytes(std::string_view label, std::string_view source, std::string_view pack,
                                                                                        const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry,
                                                                                        ggml_runtime::GgufPackTensorType type,
                                                                                        std::span<const std::uint64_t> dims) {
    return quantize_entry(file, entry, type, dims, [&](const ggml_runtime::GgufWriteError& error) {
        // `refuse` must return the plain error, so it is taken out of its unexpected wrapper.
        return quantization_refusal(label, source, pack, type, error).error();
    });
}

}  // namespace vestral::pack_import
