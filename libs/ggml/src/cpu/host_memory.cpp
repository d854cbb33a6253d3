#include "host_memory.h"
#include "cgroup_folders.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace ggml_cpu {

namespace {

// Value of a "Key: N kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(const std::string & text, const std::string & key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
            try {
                return std::stoull(line.substr(key.size() + 1)) * 1024;
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// A number file of the cgroup tree; "max" means no limit.
std::optional<uint64_t> cgroup_number(const std::optional<std::string> & text) {
    if (!text) {
        return std::nullopt;
    }
    std::istringstream in(*text);
    std::string word;
    if (!(in >> word) || word == "max") {
        return std::nullopt;
    }
    try {
        return std::stoull(word);
    } catch (...) {
        return std::nullopt;
    }
}

// The memory cgroup folders of this process, its own first then its ancestors', in both
// hierarchies; a hierarchy it is not listed in counts its mount's root. A v1 ancestor bounds its
// descendants only with memory.use_hierarchy on, which then holds for every cgroup below it.
std::vector<std::pair<std::string, bool>> memory_cgroup_folders(const std::string & root) {
    const std::vector<cgroup_folder> listed = self_cgroup_folders(root, "memory");
    std::vector<std::pair<std::string, bool>> folders; // the folder, and whether it is in v2
    for (const bool v2 : {true, false}) {
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const cgroup_folder & c) { return c.v2 == v2; });
        const cgroup_folder cgroup =
            it != listed.end() ? *it : cgroup_folder{root + (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory"), "/", v2};
        const std::vector<std::string> path = folders_up_to_mount(cgroup);
        for (size_t i = 0; i < path.size(); ++i) {
            if (!v2 && i > 0 && read_text(path[i] + "/memory.use_hierarchy").value_or("1").starts_with('0')) {
                break;
            }
            folders.emplace_back(path[i], v2);
        }
    }
    return folders;
}

} // namespace

host_memory host_memory_from_texts(const host_memory_texts & texts) {
    host_memory m{0, 0, 0};
    std::optional<uint64_t> total = texts.meminfo ? meminfo_bytes(*texts.meminfo, "MemTotal") : std::nullopt;
    if (total) {
        m.total = *total;
        // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure.
        auto available = meminfo_bytes(*texts.meminfo, "MemAvailable");
        if (!available) {
            available = meminfo_bytes(*texts.meminfo, "MemFree");
        }
        m.free = available.value_or(0);
    } else if (texts.sysinfo) {
        m.total = texts.sysinfo->first;
        m.free = texts.sysinfo->second;
    } else {
        return m;
    }
    // The tightest limit is the total; the room left is the least of every limit's own room, as an
    // ancestor's usage counts its other children too and may leave less than the tightest limit.
    const uint64_t physical = m.total;
    for (const cgroup_memory_texts & cgroup : texts.cgroups) {
        const auto limit = cgroup_number(cgroup.limit);
        const auto usage = cgroup_number(cgroup.usage);
        if (limit && usage && *limit > 0 && *limit < physical) {
            m.budget = m.budget ? std::min(m.budget, *limit) : *limit;
            m.free = std::min(m.free, *limit > *usage ? *limit - *usage : 0);
        }
    }
    if (m.budget) {
        m.total = m.budget;
    }
    return m;
}

host_memory_files::host_memory_files(const std::string & root) : meminfo_(root + "/proc/meminfo") {
    for (const auto & [folder, v2] : memory_cgroup_folders(root)) {
        cgroups_.push_back({kept_text_file(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes")),
                            kept_text_file(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"))});
    }
}

host_memory_texts host_memory_files::read() const {
    host_memory_texts texts;
    texts.meminfo = meminfo_.read();
    texts.cgroups.reserve(cgroups_.size());
    for (const kept_cgroup & cgroup : cgroups_) {
        texts.cgroups.push_back({cgroup.limit.read(), cgroup.usage.read()});
    }
    return texts;
}

host_memory read_host_memory() {
    static const host_memory_files files("");
    host_memory_texts texts = files.read();
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        texts.sysinfo = std::pair<uint64_t, uint64_t>{info.totalram * unit, (info.freeram + info.bufferram) * unit};
    }
    return host_memory_from_texts(texts);
}

} // namespace ggml_cpu
