#pragma once
// The identity of one generation of one file: device, inode, length and modification time of
// an open file. Two identities are the same generation only when all five fields are equal.
#include <cstdint>
#include <optional>

#include "json/record.h"

namespace vestral::ggml_runtime {

struct StrongFileIdentity {
    std::uint32_t volume_serial_number = 0;  // the file's device
    std::uint64_t file_index = 0;            // the file's inode
    std::uint64_t len = 0;
    std::uint64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;

    friend bool operator==(const StrongFileIdentity&, const StrongFileIdentity&) = default;

    static constexpr auto json_record = json::record(
        "StrongFileIdentity", json::lenient, json::field("volume_serial_number", &StrongFileIdentity::volume_serial_number),
        json::field("file_index", &StrongFileIdentity::file_index), json::field("len", &StrongFileIdentity::len),
        json::field("mtime_secs", &StrongFileIdentity::mtime_secs),
        json::field("mtime_nanos", &StrongFileIdentity::mtime_nanos));
};

// From the open file `fd`; none when the file cannot be queried or was modified before 1970.
std::optional<StrongFileIdentity> capture_strong_file_identity(int fd);

}  // namespace vestral::ggml_runtime
