#pragma once
// Memory figures from a /proc/meminfo text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/memory_status.h"

namespace vestral::platform {

// The value of a "Name:   1234 kB" line in bytes; nothing when missing, malformed or overflowing.
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view name);

class ProcMeminfoStatus final : public MemoryStatus {
public:
    explicit ProcMeminfoStatus(std::filesystem::path path = "/proc/meminfo") : path_(std::move(path)) {}
    std::optional<uint64_t> total_physical_bytes() const override;      // MemTotal
    std::optional<uint64_t> available_physical_bytes() const override;  // MemAvailable

private:
    std::optional<uint64_t> read(std::string_view name) const;
    std::filesystem::path path_;
};

}  // namespace vestral::platform
