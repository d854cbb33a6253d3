#include "host_memory.h"
#include "text_file.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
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

// cgroup v2 directory of this process, from the "0::" line of /proc/self/cgroup.
std::string cgroup_v2_dir() {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 3, "0::") == 0) {
            return "/sys/fs/cgroup" + line.substr(3);
        }
    }
    return "/sys/fs/cgroup";
}

// The files the figures come from. The process's cgroup and which of its limit files exist do not
// change while it runs: they are opened once, and each reading reads the ones that opened.
struct figure_files {
    kept_text_file meminfo{"/proc/meminfo"};
    std::string v2_dir = cgroup_v2_dir();
    kept_text_file v2_max{v2_dir + "/memory.max"}, v2_current{v2_dir + "/memory.current"};
    kept_text_file v1_limit{"/sys/fs/cgroup/memory/memory.limit_in_bytes"};
    kept_text_file v1_usage{"/sys/fs/cgroup/memory/memory.usage_in_bytes"};
};

const figure_files & kept_files() {
    static const figure_files files;
    return files;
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

host_memory read_host_memory() {
    host_memory_texts texts;
    const figure_files & files = kept_files();
    texts.meminfo = files.meminfo.read();
    texts.cgroup_v2_max = files.v2_max.read();
    texts.cgroup_v2_current = files.v2_current.read();
    texts.cgroup_v1_limit = files.v1_limit.read();
    texts.cgroup_v1_usage = files.v1_usage.read();
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        texts.sysinfo = std::pair<uint64_t, uint64_t>{info.totalram * unit, (info.freeram + info.bufferram) * unit};
    }
    return host_memory_from_texts(texts);
}

} // namespace ggml_cpu
