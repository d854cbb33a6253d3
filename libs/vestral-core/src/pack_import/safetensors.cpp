/*
 * Opens a safetensors checkpoint, checks its header in full before any tensor is used, then serves
 * the payloads by reads on one open descriptor. Opening reads the length word and the header, and
 * read_table turns them into a table whose ranges tile the data section. The tensor readers take
 * an entry, turn its offsets into a file range, check the dtype and decode chunk by chunk to f32
 * or f16. Their reads all go through MappedSafetensorsFile::read_payload, which compares the file
 * with its state at opening. The decoders of payloads already in memory share the same checks and
 * append helpers.
 */
#include "pack_import/safetensors.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_error.h"
#include "common/utf8_lossy.h"
#include "common/half_float.h"
#include "json/reader.h"
#include "json/value_text.h"

namespace vestral::pack_import {
namespace {



std::string list_text(std::span<const std::uint64_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// Bytes per element, or none for a dtype not listed, in which case read_table skips its size
// comparison instead of refusing the tensor. Case and surrounding whitespace are ignored for this
// lookup, so " f32 " gives 4, while the table keeps the dtype as written.
std::optional<std::uint64_t> element_size(std::string_view dtype) {
    std::string d(trim_unicode_whitespace(dtype));
    for (char& c : d) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (d == "BOOL" || d == "U8" || d == "I8" || d == "F8_E5M2" || d == "F8_E4M3") return 1;
    if (d == "I16" || d == "U16" || d == "F16" || d == "BF16") return 2;
    if (d == "I32" || d == "U32" || d == "F32") return 4;
    if (d == "I64" || d == "U64" || d == "F64") return 8;
    return std::nullopt;
}

// None when some of the dims multiply past 64 bits, wherever a zero dim stands and whatever the
// dtype: the readers of a shape form products of its dims in orders of their own.
std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) {
    // Zero dims stay out of the product so that they cannot hide an overflow: [0, 2^40, 2^40]
    // gives none, while [0, 3, 4] gives 0. An empty shape gives 1, the count of a scalar.
    std::uint64_t nonzero = 1;
    bool empty = false;
    for (std::uint64_t d : shape) {
        if (d == 0) {
            empty = true;
        } else if (__builtin_mul_overflow(nonzero, d, &nonzero)) {
            return std::nullopt;
        }
    }
    return empty ? 0 : nonzero;
}

// Requires the ranges to tile the data section: in sorted order each starts where the one before
// ended, and the last ends at `data_length`. [0, 8) and [8, 12) cover 12 bytes; [0, 8) and [9, 12)
// leave a gap at 8.
std::expected<void, LocalSourceImportError> check_safetensors_data_coverage(const std::vector<SafetensorsTensorEntry>& entries,
                                                                            std::uint64_t data_length) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, const std::string*>> ranges;
    for (const auto& e : entries) ranges.emplace_back(e.data_offsets[0], e.data_offsets[1], &e.name);
    // The end breaks ties so that an empty tensor at [8, 8) sorts before [8, 12). The other way
    // round, `expected` would already be 12 and the empty one would be refused as an overlap.
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::uint64_t expected = 0;
    for (const auto& [begin, end, name] : ranges) {
        if (begin > expected) return import_refusal(fmt::format("safetensors tensor '{}' data_offsets start ({}) leaves a gap before expected offset {}", *name, begin, expected));
        if (begin < expected) return import_refusal(fmt::format("safetensors tensor '{}' data_offsets start ({}) overlaps previous tensor range ending at {}", *name, begin, expected));
        expected = std::max(expected, end);
    }
    if (expected != data_length) {
        return import_refusal(fmt::format("safetensors tensor ranges must fully cover data section length {}; covered length is {}", data_length, expected));
    }
    return {};
}

// Low byte first and put together from single bytes, so `p` needs no alignment: 00 3C gives
// 0x3C00.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The metadata map read from its value's text as json::from_value reads the parsed value.
json::Result<std::map<std::string, std::string>> metadata_from_value_text(std::string_view text) {
    std::map<std::string, std::string> out;
    json::Reader r(text);
    // A value that is not an object goes to the map codec whole, so that the outcome and the error
    // text are the codec's own.
    if (r.peek_token() != '{') {
        if (auto d = json::decode_value_text<json::Codec<std::map<std::string, std::string>>>(text, out); !d) return std::unexpected(std::move(d.error()));
        return out;
    }
    auto members = json::sorted_members(text);
    if (!members) return std::unexpected(std::move(members.error()));
    // Values are decoded one by one from their text, and the first that fails ends the read with
    // its error.
    for (auto& [key, value] : *members) {
        std::string decoded;
        if (auto d = json::decode_value_text<json::Codec<std::string>>(value, decoded); !d) return std::unexpected(std::move(d.error()));
        out.insert_or_assign(std::move(key), std::move(decoded));
    }
    return out;
}

// A tensor entry whose data_offsets is a begin and an end.
template <class Entry>
json::Result<Entry> offset_pair_entry(json::Result<Entry> out) {
    // A failed parse passes through with its own error. read_table indexes data_offsets[0] and [1]
    // without asking again, so an entry has to come through here first.
    if (out && out->data_offsets.size() != 2) return std::unexpected(json::invalid_length(out->data_offsets.size(), "an array of length 2"));
    return out;
}

}  // namespace

// Takes a parsed value where read_table takes the member's text; both end in offset_pair_entry, so
// one or three offsets are refused alike.
json::Result<RawSafetensorsTensorHeader> read_raw_safetensors_tensor_header(const json::Value& value) {
    return offset_pair_entry(json::from_value<RawSafetensorsTensorHeader>(value));
}

json::Result<TensorInfo> read_tensor_info_entry(const json::Value& value) { return offset_pair_entry(json::from_value<TensorInfo>(value)); }

json::Result<SafetensorsShardIndexJson> parse_safetensors_shard_index(std::string_view text) {
    return json::from_text<SafetensorsShardIndexJson>(text);
}

namespace {

// Extends the general refusal with the byte the read needed: a file of 100 bytes cut to 60 under a
// read ending at 80 "ends before byte 80 of the 100 it had".
std::unexpected<LocalSourceImportError> changed_while_imported(const std::filesystem::path& path, std::uint64_t end, std::uint64_t size) {
    return import_refusal(fmt::format("{}: it ends before byte {} of the {} it had", safetensors_changed_while_imported(path).error().message, end, size));
}

// The header check over the first bytes of a file of `file_size` bytes: `prefix` holds its
// declared header whenever the file is long enough to.
std::expected<SafetensorsTensorTable, LocalSourceImportError> read_table(const std::filesystem::path& path, std::span<const unsigned char> prefix,
                                                                         std::uint64_t file_size) {
    const std::string shown = utf8_lossy(path.native());
    // Must come before the copy below: a shorter file gives a prefix of fewer than 8 bytes.
    if (file_size < 8) return import_refusal(fmt::format("safetensors file '{}' is too short to contain its 8-byte header length", shown));
    std::uint64_t n = 0;
    std::memcpy(&n, prefix.data(), 8);
    // Besides limiting what is parsed, the cap keeps n + 8 from wrapping for a length near 2^64.
    if (n > kMaxHeaderLength) return import_refusal(fmt::format("safetensors header length {} exceeds max allowed {} bytes", n, kMaxHeaderLength));
    if (file_size < n + 8) {
        return import_refusal(fmt::format("safetensors file '{}' is smaller than its declared header ({} bytes needed, {} available)", shown, n + 8, file_size));
    }
    // The prefix holds n + 8 bytes by now: an in-memory image is the whole file, and
    // open_mapped_safetensors_at has grown its prefix under the same two conditions.
    const std::string_view header(reinterpret_cast<const char*>(prefix.data() + 8), static_cast<std::size_t>(n));
    if (auto e = utf8_error_description(header)) return import_refusal("safetensors header is not valid UTF-8 JSON: " + *e);
    // Names have to be unique because by_name_ keeps one entry for each name.
    if (auto d = json::check_unique_keys(header); !d) return import_refusal("safetensors header has duplicate JSON keys: " + d.error().to_string());
    // The duplicate pass read the text as the parser does, so it is well-formed from here on.
    if (json::Reader(header).peek_token() != '{') return import_refusal("safetensors header must be a JSON object");
    auto members = json::sorted_members(header);
    if (!members) return std::unexpected(LocalSourceImportError::json(path, members.error()));
    SafetensorsTensorTable table;
    table.header_length = n;
    table.data_start = n + 8;
    // Whatever follows the header is data: with a file of 100 bytes and n = 32, the data starts at
    // byte 40 and is 60 bytes long.
    table.data_length = file_size - (n + 8);
    for (auto& [key, item] : *members) {
        // The one key that is not a tensor. It adds no entry, so a header holding nothing else is
        // still refused as empty below.
        if (key == "__metadata__") {
            auto metadata = metadata_from_value_text(item);
            if (!metadata) return std::unexpected(LocalSourceImportError::json(path, metadata.error()));
            table.metadata = std::move(*metadata);
            continue;
        }
        auto raw = offset_pair_entry(json::record_from_value_text<RawSafetensorsTensorHeader>(item));
        if (!raw) return std::unexpected(LocalSourceImportError::json(path, raw.error()));
        const std::uint64_t begin = raw->data_offsets[0];
        const std::uint64_t end = raw->data_offsets[1];
        if (trim_unicode_whitespace(raw->dtype).empty()) return import_refusal(fmt::format("safetensors tensor '{}' dtype must not be empty", key));
        // Has to precede the end - begin below, which would wrap for an inverted pair. With begin
        // <= end settled, the bound on `end` covers both offsets.
        if (end < begin) return import_refusal(fmt::format("safetensors tensor '{}' has inverted offsets {}", key, list_text(raw->data_offsets)));
        if (end > table.data_length) {
            return import_refusal(fmt::format("safetensors tensor '{}' data_offsets end ({}) exceeds data section length ({})", key, end, table.data_length));
        }
        // Done for every dtype, including those of unknown size, so that safetensors_element_count
        // can later multiply the dims of a table entry without a check.
        const auto count = element_count(raw->shape);
        if (!count) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", key, list_text(raw->shape)));
        // F32 with shape [2, 3] must span 24 bytes. A dtype of unknown size is held only to the
        // bounds above and the coverage check below.
        if (auto size = element_size(raw->dtype)) {
            std::uint64_t expected = 0;
            if (__builtin_mul_overflow(*count, *size, &expected)) {
                return import_refusal(fmt::format("safetensors tensor '{}' expected byte size overflow from shape/dtype", key));
            }
            if (expected != end - begin) {
                return import_refusal(fmt::format("safetensors tensor '{}' byte range ({}) does not match expected bytes ({}) from dtype '{}' and shape {}",
                                                  key, end - begin, expected, raw->dtype, list_text(raw->shape)));
            }
        }
        // The key is moved only here because the refusals above still print it.
        table.tensors.push_back({std::move(key), std::move(raw->dtype), std::move(raw->shape), {begin, end}});
    }
    if (table.tensors.empty()) return import_refusal("safetensors header must include at least one tensor entry");
    // Gaps and overlaps show only between entries, so this runs once the table is complete. After
    // it, each data byte belongs to exactly one tensor.
    if (auto c = check_safetensors_data_coverage(table.tensors, table.data_length); !c) return std::unexpected(c.error());
    // Members were sorted in byte order of their keys.
    return table;
}

}  // namespace

// The image serves as prefix and as whole file, so its length is the file size the header is
// checked against.
std::expected<SafetensorsTensorTable, LocalSourceImportError> read_safetensors_tensors(const std::filesystem::path& path,
                                                                                       std::span<const unsigned char> image) {
    return read_table(path, image, image.size());
}

// A moved-from object holds -1, which leaves the descriptor to be closed once, by its last owner.
MappedSafetensorsFile::~MappedSafetensorsFile() {
    if (fd_ >= 0) ::close(fd_);
}

// by_name_ points at entries inside table_.tensors. Moving the vector hands over its buffer, so
// the entries keep their addresses and the moved map stays valid; a copied table would leave it
// pointing into the source.
MappedSafetensorsFile::MappedSafetensorsFile(MappedSafetensorsFile&& o) noexcept
    : path_(std::move(o.path_)), size_(std::exchange(o.size_, 0)), opened_(o.opened_), fd_(std::exchange(o.fd_, -1)), table_(std::move(o.table_)),
      by_name_(std::move(o.by_name_)) {}

// Size, generation, header and later payloads are all read through the one descriptor opened here,
// so another file renamed onto `path` during the import does not get mixed in.
std::expected<MappedSafetensorsFile, LocalSourceImportError> open_mapped_safetensors_at(const std::filesystem::path& path) {
    MappedSafetensorsFile file;
    file.path_ = path;
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(LocalSourceImportError::io(path, fd.error()));
    // `file` owns the descriptor from here on, and the early returns below close it through the
    // destructor.
    file.fd_ = fd->release();
    auto size = regular_file_size(file.fd_);
    if (!size) return std::unexpected(LocalSourceImportError::io(path, size.error()));
    file.size_ = *size;
    // Recorded before the header is read, so that a rewrite from this point on can be told at the
    // next payload read.
    auto opened = file_generation(file.fd_);
    if (!opened) return std::unexpected(LocalSourceImportError::io(path, opened.error()));
    file.opened_ = *opened;
    // The length word, then the header it declares when the file is long enough to hold it.
    std::vector<unsigned char> prefix(static_cast<std::size_t>(std::min<std::uint64_t>(file.size_, 8)));
    // Fills `prefix` from offset 0 at whatever size it has, which lets both passes share it; the
    // second reads the length word again along with the header. Fewer bytes than asked for mean
    // the file shrank after its size was taken.
    const auto read_prefix = [&]() -> std::expected<void, LocalSourceImportError> {
        auto got = read_at(file.fd_, 0, prefix);
        if (!got) return std::unexpected(LocalSourceImportError::io(path, got.error()));
        if (*got < prefix.size()) return changed_while_imported(path, prefix.size(), file.size_);
        return {};
    };
    if (auto read = read_prefix(); !read) return std::unexpected(read.error());
    std::uint64_t n = 0;
    if (prefix.size() == 8) std::memcpy(&n, prefix.data(), 8);
    // These are read_table's own limits, tested first so that a false length word never sizes the
    // buffer. When one fails, the prefix stays at 8 bytes and read_table words the refusal.
    if (prefix.size() == 8 && n <= kMaxHeaderLength && n + 8 <= file.size_) {
        prefix.resize(static_cast<std::size_t>(n + 8));
        if (auto read = read_prefix(); !read) return std::unexpected(read.error());
    }
    auto table = read_table(path, prefix, file.size_);
    if (!table) return std::unexpected(table.error());
    file.table_ = std::move(*table);
    // The pointers are taken once the table is in its final place. From here on the tensors must
    // not be added to, removed or reordered, or the lookups by name would go astray.
    for (const auto& e : file.table_.tensors) file.by_name_.insert_or_assign(e.name, &e);
    return file;
}

std::unexpected<LocalSourceImportError> safetensors_changed_while_imported(const std::filesystem::path& path) {
    return import_refusal(fmt::format("safetensors file '{}' changed while it was being imported", utf8_lossy(path.native())));
}

// Multiplies without an overflow check because read_table has refused shapes whose nonzero dims
// pass 64 bits; an entry made by other means needs that check first. An empty shape gives 1, and a
// zero dim gives 0.
std::uint64_t safetensors_element_count(const SafetensorsTensorEntry& entry) {
    std::uint64_t count = 1;
    for (std::uint64_t d : entry.shape) count *= d;
    return count;
}

namespace {

// The entry's payload as a range of the file, which holds it unless the header lied.
std::expected<std::pair<std::uint64_t, std::uint64_t>, LocalSourceImportError> payload_range(const MappedSafetensorsFile& file,
                                                                                           const SafetensorsTensorEntry& entry) {
    // Header offsets count from the data section: with data_start 40, offsets [8, 20) become file
    // bytes 48 to 60. The entry comes from the caller and need not be this file's, so the sums and
    // bounds are checked again.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(file.table().data_start, entry.data_offsets[0], &start)) return import_refusal("safetensors absolute start offset overflow");
    if (__builtin_add_overflow(file.table().data_start, entry.data_offsets[1], &end)) return import_refusal("safetensors absolute end offset overflow");
    if (end < start || end > file.file_size()) {
        return import_refusal(fmt::format("safetensors tensor '{}' data range is out of bounds in '{}'", entry.name, utf8_lossy(file.path().native())));
    }
    return std::pair{start, end};
}

// The bytes a decoded chunk is read in: whole elements of any size, a small buffer beside the
// values, so that a tensor's payload is never held whole next to what it is decoded into.
constexpr std::size_t kDecodeChunkBytes = std::size_t{1} << 20;

// 0 marks a dtype the decoders do not read. Callers divide by this size, so check_f32_payload has
// to refuse such a dtype before they do.
std::size_t decodable_element_size(std::string_view dtype) { return dtype == "F32" ? 4 : dtype == "F16" || dtype == "BF16" ? 2 : 0; }

// A payload of `size` bytes that decodes to f32 values: a dtype read here, whole elements.
std::expected<void, LocalSourceImportError> check_f32_payload(std::string_view name, std::string_view dtype, std::uint64_t size) {
    const std::size_t element = decodable_element_size(dtype);
    if (element == 0) return import_refusal(fmt::format("safetensors tensor '{}' dtype '{}' is not supported for runtime import", name, dtype));
    // An F16 payload of 7 bytes ends here. The append helpers count on whole elements and do not
    // look for a torn one at the end.
    if (size % element != 0) {
        const std::string_view label = dtype == "F32" ? "f32" : dtype == "F16" ? "f16" : "bf16";
        return import_refusal(fmt::format("safetensors tensor '{}' {} payload length {} is not divisible by {}", name, label, size, element));
    }
    return {};
}

// Appends the values of whole elements `bytes` to `out`; a value that is not finite is refused.
std::expected<void, LocalSourceImportError> append_f32_values(std::string_view name, std::string_view dtype, std::span<const unsigned char> bytes,
                                                              std::vector<float>& out) {
    if (dtype == "F32") {
        const std::size_t first = out.size();
        out.resize(first + bytes.size() / 4);
        // Not memcpy: an empty tensor's vector and payload may both be null.
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<unsigned char*>(out.data() + first));
        // Starts at `first` because `out` may hold earlier chunks, whose values have passed
        // already.
        for (std::size_t i = first; i < out.size(); ++i) {
            if (!std::isfinite(out[i])) return import_refusal(fmt::format("safetensors tensor '{}' contains non-finite F32 value", name));
        }
        return {};
    }
    const bool half = dtype == "F16";
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint16_t bits = le16(bytes.data() + i);
        // A half with all five exponent bits set is an infinity or a NaN, so the bits alone
        // decide: 0x7C00 is refused, while 0x7BFF, the largest finite half (65504), passes.
        if (half && (bits & 0x7C00u) == 0x7C00u) return import_refusal(fmt::format("safetensors tensor '{}' contains non-finite F16 value", name));
        const float v = half ? ggml_runtime::half_to_float(bits) : ggml_runtime::bf16_to_float(bits);
        // BF16 has the exponent of an f32, so the test can wait until the value is widened: 0x7F80
        // becomes infinity and is refused.
        if (!half && !std::isfinite(v)) return import_refusal(fmt::format("safetensors tensor '{}' contains non-finite BF16 value", name));
        out.push_back(v);
    }
    return {};
}

// Admits the same dtypes as check_f32_payload but words the refusal for f16, which is why callers
// run it first.
std::expected<void, LocalSourceImportError> check_f16_dtype(std::string_view name, std::string_view dtype) {
    if (dtype != "F16" && dtype != "BF16" && dtype != "F32") return import_refusal(fmt::format("safetensors tensor '{}' dtype '{}' cannot be converted to f16", name, dtype));
    return {};
}

// Appends whole elements `bytes` to `out` as little-endian f16 halves: f16 bits as they are,
// other values rounded.
std::expected<void, LocalSourceImportError> append_f16_bytes(std::string_view name, std::string_view dtype, std::span<const unsigned char> bytes,
                                                             std::vector<unsigned char>& out) {
    // Copied without decoding, so the finite check in append_f32_values applies only to the BF16
    // and F32 sources below.
    if (dtype == "F16") {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
    // The whole part is widened to f32 first, so the scratch vector is as large as the part passed
    // in; the file readers keep it small by passing chunks.
    std::vector<float> values;
    values.reserve(bytes.size() / decodable_element_size(dtype));
    if (auto decoded = append_f32_values(name, dtype, bytes, values); !decoded) return decoded;
    for (float v : values) {
        // The low byte goes first, as le16 reads it back: 1.0 is the half 0x3C00 and is stored as
        // 00 3C.
        const std::uint16_t half = ggml_runtime::float_to_half(v);
        out.push_back(static_cast<unsigned char>(half & 0xFF));
        out.push_back(static_cast<unsigned char>(half >> 8));
    }
    return {};
}

}  // namespace

// Fills all of `out` from byte `at` of the entry's payload or fails; on failure `out` may have
// been written in part and must not be used.
std::expected<void, LocalSourceImportError> MappedSafetensorsFile::read_payload(const SafetensorsTensorEntry& entry, std::uint64_t at,
                                                                                std::span<unsigned char> out) const {
    auto range = payload_range(*this, entry);
    if (!range) return std::unexpected(range.error());
    const auto [start, end] = *range;
    // The first test keeps end - start - at from wrapping in the second. In a payload of 12 bytes,
    // `at` = 8 leaves room for 4 bytes at most.
    if (at > end - start || out.size() > end - start - at) {
        return import_refusal(fmt::format("safetensors tensor '{}' data range is out of bounds in '{}'", entry.name, utf8_lossy(path_.native())));
    }
    auto got = read_at(fd_, start + at, out);
    if (!got) return std::unexpected(LocalSourceImportError::io(path_, got.error()));
    if (*got < out.size()) return changed_while_imported(path_, start + at + out.size(), size_);
    // A rewrite in place need not change the length; its modification time tells it once the read
    // is done. A file cut short is refused where its reads fall short, as above.
    auto now = file_generation(fd_);
    if (!now) return std::unexpected(LocalSourceImportError::io(path_, now.error()));
    // A file of 100 bytes that grew to 120, or was rewritten at 100, is refused here. One cut to
    // 90 gets past if this read still had its bytes, and fails at the first read beyond byte 90.
    if (now->size >= size_ && *now != opened_) return safetensors_changed_while_imported(path_);
    return {};
}

// Returns the payload undecoded, whatever its dtype, and holds all of it at once. payload_range
// runs before the allocation, so an entry cannot ask for more memory than the file is long.
std::expected<std::vector<unsigned char>, LocalSourceImportError> safetensors_tensor_byte_range(const MappedSafetensorsFile& file,
                                                                                              const SafetensorsTensorEntry& entry) {
    auto range = payload_range(file, entry);
    if (!range) return std::unexpected(range.error());
    std::vector<unsigned char> bytes(static_cast<std::size_t>(range->second - range->first));
    if (auto read = file.read_payload(entry, 0, bytes); !read) return std::unexpected(std::move(read.error()));
    return bytes;
}

namespace {

// Reads the entry's payload of `size` bytes a chunk at a time into `each`: whole units of `unit`
// bytes, as many as fit the chunk and at least one.
template <class Each>
std::expected<void, LocalSourceImportError> read_in_chunks(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry, std::uint64_t size,
                                                           std::uint64_t unit, Each each) {
    // Rounds the chunk down to whole units: with units of 3000 bytes, 349 fit into 1 MiB and a
    // chunk is 1,047,000 bytes. A unit larger than 1 MiB gets a chunk of its own size. `unit` must
    // not be 0.
    const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kDecodeChunkBytes / unit) * unit;
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, per_chunk)));
    // The step is the full chunk even after a shorter last part, which carries `at` to `size` or
    // past it and ends the loop. A payload of 0 bytes never enters it, so `each` is not called.
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
        const std::span<unsigned char> part(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at)));
        if (auto read = file.read_payload(entry, at, part); !read) return std::unexpected(std::move(read.error()));
        // `part` views a buffer the next round overwrites, so `each` has to use or copy the bytes
        // before it returns.
        if (auto done = each(std::span<const unsigned char>(part)); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

// Decodes the entry's payload of `size` bytes, whole elements, into `reserve` values a chunk at a
// time through `append`: every chunk but the last is a multiple of any element size.
template <class Values, class Append>
std::expected<Values, LocalSourceImportError> decode_in_chunks(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry, std::uint64_t size,
                                                               std::uint64_t reserve, Append append) {
    Values out;
    // Counted in elements of Values: floats for the f32 reader, bytes for the f16 one. With the
    // exact count reserved, appending never has to move what is already decoded.
    out.reserve(static_cast<std::size_t>(reserve));
    // A unit of 1 makes each full chunk exactly 1 MiB, which elements of 2 and 4 bytes divide. The
    // last chunk comes out whole only because the callers have run check_f32_payload on `size`.
    auto read = read_in_chunks(file, entry, size, 1, [&](std::span<const unsigned char> part) { return append(part, out); });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

}  // namespace

std::expected<std::vector<float>, LocalSourceImportError> decode_safetensors_f32_values(std::string_view name, std::string_view dtype,
                                                                                      std::span<const unsigned char> payload) {
    // Has to precede the reserve, which would divide by 0 for a dtype that is not decodable.
    if (auto checked = check_f32_payload(name, dtype, payload.size()); !checked) return std::unexpected(std::move(checked.error()));
    std::vector<float> out;
    out.reserve(payload.size() / decodable_element_size(dtype));
    if (auto decoded = append_f32_values(name, dtype, payload, out); !decoded) return std::unexpected(std::move(decoded.error()));
    return out;
}

std::expected<std::vector<std::uint16_t>, LocalSourceImportError> decode_safetensors_f16_values(std::string_view name, std::string_view dtype,
                                                                                              std::span<const unsigned char> payload) {
    if (auto checked = check_f16_dtype(name, dtype); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = check_f32_payload(name, dtype, payload.size()); !checked) return std::unexpected(std::move(checked.error()));
    std::vector<unsigned char> bytes;
    // Two bytes for each source element: an F32 payload of 8 bytes becomes 4 bytes here and 2
    // values below.
    bytes.reserve(payload.size() / decodable_element_size(dtype) * 2);
    if (auto decoded = append_f16_bytes(name, dtype, payload, bytes); !decoded) return std::unexpected(std::move(decoded.error()));
    std::vector<std::uint16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = le16(bytes.data() + 2 * i);
    return out;
}

// Memory peaks at the decoded values plus one chunk. An F16 tensor of 4 MiB takes 8 MiB of floats
// and a 1 MiB buffer, and its payload is never held whole.
std::expected<std::vector<float>, LocalSourceImportError> read_safetensors_f32_values(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry) {
    auto range = payload_range(file, entry);
    if (!range) return std::unexpected(range.error());
    const std::uint64_t size = range->second - range->first;
    if (auto checked = check_f32_payload(entry.name, entry.dtype, size); !checked) return std::unexpected(std::move(checked.error()));
    return decode_in_chunks<std::vector<float>>(file, entry, size, size / decodable_element_size(entry.dtype),
                                                [&](std::span<const unsigned char> part, std::vector<float>& out) {
                                                    return append_f32_values(entry.name, entry.dtype, part, out);
                                                });
}

// Hands the tensor to `take` in file order, in blocks of whole rows, so `take` can tell the number
// of rows from the span's length. A refusal from `take` stops the reading and is returned; an
// empty payload never calls it.
std::expected<void, LocalSourceImportError> for_each_safetensors_f32_rows(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry,
                                                                          std::uint64_t row, std::uint64_t rows,
                                                                          const std::function<std::expected<void, LocalSourceImportError>(std::span<const float>)>& take) {
    auto range = payload_range(file, entry);
    if (!range) return std::unexpected(range.error());
    const std::uint64_t size = range->second - range->first;
    if (auto checked = check_f32_payload(entry.name, entry.dtype, size); !checked) return std::unexpected(std::move(checked.error()));
    const std::uint64_t element = decodable_element_size(entry.dtype);
    // Wrong row counts are a mistake of the caller, not of the checkpoint, hence an assertion.
    // `row` > 0 is tested first because the rest divides by it. An F32 payload of 24 bytes with
    // `row` 3 holds 6 values, so `rows` must be 2.
    VESTRAL_ASSERT(row > 0 && size / element % row == 0 && size / element / row == rows, "the rows cover the payload");
    // Shared by the chunks to save allocations; the span `take` receives is valid only during that
    // call, as the next chunk clears the block.
    std::vector<float> block;
    return read_in_chunks(file, entry, size, row * element, [&](std::span<const unsigned char> part) -> std::expected<void, LocalSourceImportError> {
        block.clear();
        block.reserve(part.size() / element);  // once: the first chunk is the largest
        if (auto decoded = append_f32_values(entry.name, entry.dtype, part, block); !decoded) return decoded;
        return take(block);
    });
}

// Gives two bytes per element with the low byte first, whatever the source dtype: an F32 tensor of
// 6 elements reads 24 bytes and returns 12.
std::expected<std::vector<unsigned char>, LocalSourceImportError> read_safetensors_f16_bytes(const MappedSafetensorsFile& file,
                                                                                           const SafetensorsTensorEntry& entry) {
    if (auto checked = check_f16_dtype(entry.name, entry.dtype); !checked) return std::unexpected(std::move(checked.error()));
    auto range = payload_range(file, entry);
    if (!range) return std::unexpected(range.error());
    const std::uint64_t size = range->second - range->first;
    if (auto checked = check_f32_payload(entry.name, entry.dtype, size); !checked) return std::unexpected(std::move(checked.error()));
    return decode_in_chunks<std::vector<unsigned char>>(file, entry, size, size / decodable_element_size(entry.dtype) * 2,
                                                        [&](std::span<const unsigned char> part, std::vector<unsigned char>& out) {
                                                            return append_f16_bytes(entry.name, entry.dtype, part, out);
                                                        });
}

}  // namespace vestral::pack_import
