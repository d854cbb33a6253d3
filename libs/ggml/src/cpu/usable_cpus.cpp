#include "usable_cpus.h"
#include "cgroup_folders.h"
#include "text_file.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace ggml_cpu {

namespace {

// The whitespace-separated words of a small file; none when it cannot be read.
std::vector<std::string> words_of(const std::string & path) {
    std::vector<std::string> words;
    if (auto text = read_text(path)) {
        std::istringstream in(*text);
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
    }
    return words;
}

std::optional<uint64_t> positive_number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint64_t> whole_cpus(std::string_view quota, std::string_view period) {
    const auto q = positive_number(quota);
    const auto p = positive_number(period);
    if (!q || !p) {
        return std::nullopt;
    }
    return *q / *p + (*q % *p != 0);
}

// The quota set in one cgroup folder: "QUOTA PERIOD" in cpu.max for v2, two files for v1. "max" and
// -1 (no quota) fail the number parse as odd texts do.
std::optional<uint64_t> folder_limit(const std::string & dir, bool v2) {
    if (v2) {
        const auto w = words_of(dir + "/cpu.max");
        return w.size() == 2 ? whole_cpus(w[0], w[1]) : std::nullopt;
    }
    const auto quota = words_of(dir + "/cpu.cfs_quota_us");
    const auto period = words_of(dir + "/cpu.cfs_period_us");
    return quota.size() == 1 && period.size() == 1 ? whole_cpus(quota[0], period[0]) : std::nullopt;
}

// The tightest quota from the cgroup up to the hierarchy's root.
std::optional<uint64_t> hierarchy_limit(const cgroup_folder & cgroup) {
    std::optional<uint64_t> limit;
    for (const std::string & folder : folders_up_to_mount(cgroup)) {
        if (const auto here = folder_limit(folder, cgroup.v2)) {
            limit = std::min(limit.value_or(*here), *here);
        }
    }
    return limit;
}

uint64_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) {
            return static_cast<uint64_t>(n);
        }
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

} // namespace

std::optional<uint64_t> cgroup_cpu_limit(const std::string & root) {
    std::optional<uint64_t> limit;
    for (const cgroup_folder & cgroup : self_cgroup_folders(root, "cpu")) {
        if (const auto here = hierarchy_limit(cgroup)) {
            limit = std::min(limit.value_or(*here), *here);
        }
    }
    return limit;
}

uint64_t usable_cpus() {
    // The cgroup and its quota stay as they are while the process runs; the mask is cheap to read.
    static const std::optional<uint64_t> limit = cgroup_cpu_limit("");
    const uint64_t n = affinity_cpus();
    return limit ? std::min(n, *limit) : n;
}

} // namespace ggml_cpu
