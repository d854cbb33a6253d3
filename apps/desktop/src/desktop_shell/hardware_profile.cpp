/*
 * Describes the computer from the CPUID instruction, the os-release files and a memory status. The
 * brand string feeds both device_label and the diagnostics line, with a different fallback in
 * each. hardware_profile works from its arguments alone, and desktop_hardware_profile supplies
 * them from the running system. Values that cannot be read become placeholder words or fixed
 * defaults in the label, the line and the profile.
 */
#include "desktop_shell/hardware_profile.h"

#include <cpuid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/file_io.h"

namespace vestral::desktop {

namespace {

std::string trim(std::string s) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && space(s[start])) ++start;
    return s.substr(start);
}

// The shift gives whole mebibytes, rounded down: 1,572,864 bytes print as 1. The diagnostics line
// sets zero_is_unknown for available memory but not for the total, so a total of 0 prints as 0.
std::string mib_text(std::optional<std::uint64_t> bytes, bool zero_is_unknown) {
    if (!bytes || (zero_is_unknown && *bytes == 0)) return "unknown";
    return std::to_string(*bytes >> 20);
}

// os-release values may be quoted.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // The key must start the line and be followed directly by '=', so asking for NAME matches
        // neither PRETTY_NAME= nor a longer key that begins with NAME.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view v = line.substr(key.size() + 1);
        // Strips one matching pair of quotes. The size check keeps a lone quote from serving as
        // both ends; escapes inside the value stay as written.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> cpuid_brand_string() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 returns the highest extended leaf in eax. The brand takes leaves up to
    // 0x80000004, so a lower maximum means there is none to read.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax <= 0x80000003u) return std::nullopt;
    // The brand fills at most 48 bytes; the 49th stays zero so that strlen stops even then.
    std::array<char, 49> brand{};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        std::array<unsigned, 4> regs{};
        __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(brand.data() + leaf * 16, regs.data(), 16);
    }
    std::string text = trim(std::string(brand.data(), std::strlen(brand.data())));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string device_label() { return cpuid_brand_string().value_or("This computer"); }

std::string operating_system_name() {
    // A file that can be read but has neither name filled in does not end the search; the next
    // path is tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto text = read_file(path);
        if (!text) continue;
        if (auto pretty = os_release_value(*text, "PRETTY_NAME"); pretty && !pretty->empty()) return *pretty;
        if (auto name = os_release_value(*text, "NAME"); name && !name->empty()) return *name;
    }
    return "Linux";
}

std::string system_diagnostics_line(const platform::MemoryStatus& memory) {
    return fmt::format("system: os={} cpu={} ram_total_mib={} ram_available_mib={}", operating_system_name(),
                       cpuid_brand_string().value_or("unknown"), mib_text(memory.total_physical_bytes(), false),
                       mib_text(memory.available_physical_bytes(), true));
}

ComputeDeviceView compute_device_entry(const std::string& id, const std::string& label) {
    return ComputeDeviceView{id, label, id == "auto" ? "best available backend" : "local CPU backend", id, id, "cpu",
                             std::nullopt};
}

HardwareProfileView hardware_profile(const platform::MemoryStatus& memory, const std::string& label) {
    std::optional<std::uint64_t> total = memory.total_physical_bytes();
    HardwareProfileView profile;
    profile.compute_devices = {compute_device_entry("auto", label), compute_device_entry("cpu", label)};
    profile.name = label;
    if (total && *total != 0) {
        double gib = static_cast<double>(*total) * std::ldexp(1.0, -30);
        // For 15.5 GiB the text says 16 GB, while fit_gb is 15.5 * 0.75 = 11.625 rounded down to
        // 11. Below 4/3 GiB that would round down to 0, so it is raised to 1.
        profile.memory = fmt::format("{} GB system memory", static_cast<long long>(std::round(gib)));
        profile.fit_gb = std::max(std::floor(gib * 0.75), 1.0);
    } else {
        // An unknown total and a total of 0 share these defaults, but total_memory_bytes below
        // still tells them apart.
        profile.memory = "system memory";
        profile.fit_gb = 12;
    }
    profile.total_memory_bytes = total;
    profile.default_execution_target = "cpu";
    return profile;
}

HardwareProfileView desktop_hardware_profile() { return hardware_profile(platform::system_memory_status(), device_label()); }

}  // namespace vestral::desktop
