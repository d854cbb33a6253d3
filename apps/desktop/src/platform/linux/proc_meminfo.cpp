#include "platform/linux/proc_meminfo.h"

#include <charconv>

#include "common/checked_math.h"
#include "common/file_io.h"

namespace vestral::platform {

std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view name) {
    size_t pos = 0;
    while (pos < meminfo.size()) {
        size_t end = meminfo.find('\n', pos);
        if (end == std::string_view::npos) end = meminfo.size();
        std::string_view line = meminfo.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        uint64_t kib = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc() || std::string_view(rest, line.data() + line.size() - rest) != " kB") return std::nullopt;
        return checked_mul<uint64_t>(kib, 1024);
    }
    return std::nullopt;
}

std::optional<uint64_t> ProcMeminfoStatus::read(std::string_view name) const {
    auto text = read_file(path_);
    if (!text) return std::nullopt;
    return meminfo_bytes(*text, name);
}

std::optional<uint64_t> ProcMeminfoStatus::total_physical_bytes() const { return read("MemTotal"); }
std::optional<uint64_t> ProcMeminfoStatus::available_physical_bytes() const { return read("MemAvailable"); }

const MemoryStatus& system_memory_status() {
    static const ProcMeminfoStatus status;
    return status;
}

}  // namespace vestral::platform
