// The engine side of the safetensors fuzz target, built with g++ and instrumented: the header check
// of a checkpoint's weights file, the same file mapped, the decoders of its tensors and the speaker
// embedders' own reader of raw weights on arbitrary bytes. What must hold:
//   - a refusal has a text;
//   - an admitted header lies inside the image: the data section follows the header and ends with
//     it, the tensors' ranges tile the data section, the product of any of a shape's dims fits 64
//     bits, and a tensor of a dtype of known width spans that width times its element count;
//   - the mapped file reads the same table and gives each tensor the same bytes;
//   - a tensor decoded to f32 or to f16 holds as many elements as its shape gives, f32 values are
//     finite, and its written bytes are four or two per element;
//   - a tensor the raw weights reader admits holds as many values as its shape gives.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "speaker_packs/embedder_weights.h"

namespace {

using namespace vestral::pack_import;

[[noreturn]] void broken() { __builtin_trap(); }

// The width of the dtypes as the format names them; other spellings are the reader's own business.
std::optional<std::uint64_t> width_of(std::string_view dtype) {
    for (std::string_view one : {"BOOL", "U8", "I8", "F8_E5M2", "F8_E4M3"}) {
        if (dtype == one) return 1;
    }
    for (std::string_view two : {"I16", "U16", "F16", "BF16"}) {
        if (dtype == two) return 2;
    }
    for (std::string_view four : {"I32", "U32", "F32"}) {
        if (dtype == four) return 4;
    }
    for (std::string_view eight : {"I64", "U64", "F64"}) {
        if (dtype == eight) return 8;
    }
    return std::nullopt;
}

// The element count; a product of its nonzero dims that overflows breaks the header's promise.
std::uint64_t element_count(const SafetensorsTensorEntry& t) {
    std::uint64_t nonzero = 1;
    bool empty = false;
    for (std::uint64_t d : t.shape) {
        if (d == 0) {
            empty = true;
        } else if (__builtin_mul_overflow(nonzero, d, &nonzero)) {
            broken();
        }
    }
    return empty ? 0 : nonzero;
}

void check_table(const SafetensorsTensorTable& table, std::size_t size) {
    if (table.data_start != table.header_length + 8 || table.data_start + table.data_length != size) broken();
    if (table.tensors.empty()) broken();
    std::vector<std::array<std::uint64_t, 2>> ranges;
    for (std::size_t i = 0; i < table.tensors.size(); ++i) {
        const SafetensorsTensorEntry& t = table.tensors[i];
        if (i > 0 && !(table.tensors[i - 1].name < t.name)) broken();
        const auto [begin, end] = t.data_offsets;
        if (begin > end || end > table.data_length) broken();
        const std::uint64_t count = element_count(t);
        if (auto width = width_of(t.dtype); width && count * *width != end - begin) broken();
        ranges.push_back(t.data_offsets);
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = 0;
    for (const auto& [begin, end] : ranges) {
        if (begin != covered) broken();
        covered = end;
    }
    if (covered != table.data_length) broken();
}

void check_decoded(const SafetensorsTensorEntry& t, std::span<const unsigned char> payload) {
    const std::uint64_t count = element_count(t);
    auto values = decode_safetensors_f32_values(t.name, t.dtype, payload);
    if (values) {
        if (values->size() != count || f32_bytes(*values).size() != 4 * count || f16_bytes(*values).size() != 2 * count) broken();
        for (float v : *values) {
            if (!std::isfinite(v)) broken();
        }
    } else if (values.error().message.empty()) {
        broken();
    }
    auto halves = decode_safetensors_f16_values(t.name, t.dtype, payload);
    if (halves) {
        if (halves->size() != count || half_bytes(*halves).size() != 2 * count) broken();
        const auto bytes = half_bytes(*halves);
        if (t.dtype == "F16" && !std::equal(bytes.begin(), bytes.end(), payload.begin())) broken();
    } else if (halves.error().message.empty()) {
        broken();
    }
}

// The image written to a memory file, or none.
std::optional<int> image_file(std::span<const unsigned char> image) {
    const int fd = ::memfd_create("safetensors-fuzz", 0);
    if (fd < 0) return std::nullopt;
    for (std::size_t at = 0; at < image.size();) {
        const ssize_t n = ::write(fd, image.data() + at, image.size() - at);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        at += static_cast<std::size_t>(n);
    }
    return fd;
}

// The mapped reader of the file must agree with the reader of the bytes in memory.
void check_mapped(const std::string& path, std::span<const unsigned char> image,
                  const std::expected<SafetensorsTensorTable, LocalSourceImportError>& read) {
    auto file = open_mapped_safetensors_at(path);
    if (file.has_value() != read.has_value()) broken();
    if (!file) {
        if (file.error().message != read.error().message) broken();
        return;
    }
    if (file->table().tensors.size() != read->tensors.size() || file->by_name().size() != read->tensors.size()) broken();
    for (const auto& t : read->tensors) {
        auto bytes = safetensors_tensor_byte_range(*file, t);
        if (!bytes || bytes->size() != t.data_offsets[1] - t.data_offsets[0] ||
            !std::equal(bytes->begin(), bytes->end(), image.begin() + static_cast<std::ptrdiff_t>(read->data_start + t.data_offsets[0]))) {
            broken();
        }
    }
}

void check_raw_weights(std::span<const unsigned char> image) {
    auto weights = vestral::speaker_packs::read_raw_safetensors_weights(image);
    if (!weights) {
        if (weights.error().message.empty()) broken();
        return;
    }
    for (const auto& [name, tensor] : *weights) {
        std::uint64_t count = 1;
        for (std::uint64_t d : tensor.shape) {
            if (__builtin_mul_overflow(count, d, &count)) broken();
        }
        if (tensor.values.size() != count) broken();
    }
}

}  // namespace

extern "C" void vestral_safetensors_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::span<const unsigned char> image(data, size);
    const std::optional<int> fd = image_file(image);
    const std::string path = fd ? "/proc/self/fd/" + std::to_string(*fd) : "fuzz.safetensors";
    check_raw_weights(image);
    auto read = read_safetensors_tensors(path, image);
    if (fd) {
        check_mapped(path, image, read);
        ::close(*fd);
    }
    if (!read) {
        if (read.error().message.empty()) broken();
        return;
    }
    check_table(*read, size);
    outcomes[0] = static_cast<std::uint32_t>(std::min<std::size_t>(read->tensors.size(), 64));
    for (const auto& t : read->tensors) {
        const auto payload = image.subspan(static_cast<std::size_t>(read->data_start + t.data_offsets[0]),
                                           static_cast<std::size_t>(t.data_offsets[1] - t.data_offsets[0]));
        check_decoded(t, payload);
    }
}
