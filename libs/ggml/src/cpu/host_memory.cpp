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

// The folder of this process's cgroup in one hierarchy; the mount's root when none is listed.
std::string cgroup_folder_of(const std::string & root, bool v2) {
    for (const cgroup_folder & cgroup : self_cgroup_folders(root, "memory")) {
        if (cgroup.v2 == v2) {
            return cgroup.mount + cgroup.path;
        }
    }
    return root + (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory");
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
    auto limit = cgroup_number(texts.cgroup_v2_max);
    auto usage = cgroup_number(texts.cgroup_v2_current);
    if (!limit || !usage) {
        limit = cgroup_number(texts.cgroup_v1_limit);
        usage = cgroup_number(texts.cgroup_v1_usage);
    }
    if (limit && usage && *limit > 0 && *limit < m.total) {
        m.budget = *limit;
        m.total = *limit;
        m.free = std::min(m.free, *limit > *usage ? *limit - *usage : 0);
    }
    return m;
}

host_memory_files::host_memory_files(const std::string & root)
    : host_memory_files(root, cgroup_folder_of(root, true), cgroup_folder_of(root, false)) {}

host_memory_files::host_memory_files(const std::string & root, const std::string & v2, const std::string & v1)
    : meminfo_(root + "/proc/meminfo"), v2_max_(v2 + "/memory.max"), v2_current_(v2 + "/memory.current"),
      v1_limit_(v1 + "/memory.limit_in_bytes"), v1_usage_(v1 + "/memory.usage_in_bytes") {}

host_memory_texts host_memory_files::read() const {
    host_memory_texts texts;
    texts.meminfo = meminfo_.read();
    texts.cgroup_v2_max = v2_max_.read();
    texts.cgroup_v2_current = v2_current_.read();
    texts.cgroup_v1_limit = v1_limit_.read();
    texts.cgroup_v1_usage = v1_usage_.read();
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
