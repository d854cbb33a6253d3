#pragma once
// Reading safetensors checkpoint files: the header check, the opened file with its name index,
// tensor payloads, the shard index document and the decoders that turn payloads into finite f32
// values or f16 halves.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "json/record.h"
#include "pack_import/local_source_import_error.h"

namespace vestral::pack_import {

// The longest header a safetensors file may declare: its JSON is parsed whole, in memory.
inline constexpr std::uint64_t kMaxHeaderLength = 134'217'728;

struct SafetensorsTensorEntry {
    std::string name;
    std::string dtype;  // as written
    std::vector<std::uint64_t> shape;
    std::array<std::uint64_t, 2> data_offsets{};
};

struct SafetensorsTensorTable {
    std::uint64_t data_start = 0;
    std::vector<SafetensorsTensorEntry> tensors;  // by name, byte order
    std::uint64_t header_length = 0;
    std::uint64_t data_length = 0;
    std::map<std::string, std::string> metadata;
};

// One header value other than __metadata__ (unknown keys refused).
struct RawSafetensorsTensorHeader {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> data_offsets;
    static constexpr auto json_record = json::record(
        "RawSafetensorsTensorHeader", json::strict, json::field("dtype", &RawSafetensorsTensorHeader::dtype),
        json::field("shape", &RawSafetensorsTensorHeader::shape), json::field("data_offsets", &RawSafetensorsTensorHeader::data_offsets));
};

// The same entry as the embedded voice-activity weights read it (unknown keys skipped).
struct TensorInfo {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> data_offsets;
    static constexpr auto json_record = json::record("TensorInfo", json::lenient, json::field("dtype", &TensorInfo::dtype),
                                                     json::field("shape", &TensorInfo::shape), json::field("data_offsets", &TensorInfo::data_offsets));
};

struct SafetensorsShardIndexJson {
    std::map<std::string, std::string> weight_map;
    static constexpr auto json_record =
        json::record("SafetensorsShardIndexJson", json::lenient, json::field("weight_map", &SafetensorsShardIndexJson::weight_map));
};

json::Result<RawSafetensorsTensorHeader> read_raw_safetensors_tensor_header(const json::Value& value);
json::Result<TensorInfo> read_tensor_info_entry(const json::Value& value);
json::Result<SafetensorsShardIndexJson> parse_safetensors_shard_index(std::string_view text);

std::expected<SafetensorsTensorTable, LocalSourceImportError> read_safetensors_tensors(const std::filesystem::path& path,
                                                                                       std::span<const unsigned char> image);

// The file is the user's: another program may cut it short while it is imported, so its bytes
// are read, never mapped (a mapped page past the new end would end the process).
class MappedSafetensorsFile {
public:
    ~MappedSafetensorsFile();
    MappedSafetensorsFile(const MappedSafetensorsFile&) = delete;
    MappedSafetensorsFile& operator=(const MappedSafetensorsFile&) = delete;
    MappedSafetensorsFile(MappedSafetensorsFile&&) noexcept;
    MappedSafetensorsFile& operator=(MappedSafetensorsFile&&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The length the file had when it was opened.
    std::uint64_t file_size() const { return size_; }
    const SafetensorsTensorTable& table() const { return table_; }
    // Names and entries are the table's: a header's shapes are held once.
    const std::map<std::string_view, const SafetensorsTensorEntry*, std::less<>>& by_name() const { return by_name_; }
    // Fills `out` with the entry's payload bytes from `at` on; a file cut short, or rewritten in
    // place, since it was opened is refused: the pack would mix two generations of its weights.
    std::expected<void, LocalSourceImportError> read_payload(const SafetensorsTensorEntry& entry, std::uint64_t at, std::span<unsigned char> out) const;

private:
    friend std::expected<MappedSafetensorsFile, LocalSourceImportError> open_mapped_safetensors_at(const std::filesystem::path&);
    MappedSafetensorsFile() = default;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    FileGeneration opened_;
    int fd_ = -1;
    SafetensorsTensorTable table_;
    std::map<std::string_view, const SafetensorsTensorEntry*, std::less<>> by_name_;
};

std::expected<MappedSafetensorsFile, LocalSourceImportError> open_mapped_safetensors_at(const std::filesystem::path& path);
// The refusal of a file that another program changed while it was read.
std::unexpected<LocalSourceImportError> safetensors_changed_while_imported(const std::filesystem::path& path);
// The entry's element count by its shape, which a checked header's payload holds (the header check
// refuses a count that overflows).
std::uint64_t safetensors_element_count(const SafetensorsTensorEntry& entry);
// The entry's payload, read from the file; a file cut short since it was opened is refused.
std::expected<std::vector<unsigned char>, LocalSourceImportError> safetensors_tensor_byte_range(const MappedSafetensorsFile& file,
                                                                                              const SafetensorsTensorEntry& entry);

std::expected<std::vector<float>, LocalSourceImportError> decode_safetensors_f32_values(std::string_view name, std::string_view dtype,
                                                                                      std::span<const unsigned char> payload);
std::expected<std::vector<std::uint16_t>, LocalSourceImportError> decode_safetensors_f16_values(std::string_view name, std::string_view dtype,
                                                                                              std::span<const unsigned char> payload);

// The entry's values in `file`, decoded as the decoders above do, read a small chunk at a time: the
// payload is never held whole beside its values. The f16 halves come as a pack tensor's bytes
// (little-endian), so that no second copy of them is made.
std::expected<std::vector<float>, LocalSourceImportError> read_safetensors_f32_values(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry);
std::expected<std::vector<unsigned char>, LocalSourceImportError> read_safetensors_f16_bytes(const MappedSafetensorsFile& file,
                                                                                           const SafetensorsTensorEntry& entry);
// The f32 values handed to `take` a block of whole rows of `row` values at a time (about a chunk,
// at least one row), for a payload of `rows` such rows: a conversion then holds no more of them.
std::expected<void, LocalSourceImportError> for_each_safetensors_f32_rows(const MappedSafetensorsFile& file, const SafetensorsTensorEntry& entry,
                                                                          std::uint64_t row, std::uint64_t rows,
                                                                          const std::function<std::expected<void, LocalSourceImportError>(std::span<const float>)>& take);

}  // namespace vestral::pack_import
