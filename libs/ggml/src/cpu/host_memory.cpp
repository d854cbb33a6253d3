#include "host_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace ggml_cpu {

namespace {

// Value of a "Key: N kB" line of /proc/meminfo, in bytes; 0 when absent.
uint64_t meminfo_bytes(const std::string & text, const std::string & key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
            return std::stoull(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

bool read_u64_file(const std::string & path, uint64_t * out) {
    std::ifstream f(path);
    std::string word;
    if (!(f >> word) || word == "max") {
        return false;
    }
    try {
        *out = std::stoull(word);
    } catch (...) {
        return false;
    }
    return true;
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

} // namespace

host_memory read_host_memory() {
    host_memory m{0, 0, 0};
    std::ifstream f("/proc/meminfo");
    std::stringstream buf;
    buf << f.rdbuf();
    const std::string text = buf.str();
    try {
        m.total = meminfo_bytes(text, "MemTotal");
        m.free = meminfo_bytes(text, "MemAvailable");
    } catch (...) {
        return m;
    }
    uint64_t limit = 0, usage = 0;
    const std::string dir = cgroup_v2_dir();
    bool have_limit = read_u64_file(dir + "/memory.max", &limit) && read_u64_file(dir + "/memory.current", &usage);
    if (!have_limit) {
        have_limit = read_u64_file("/sys/fs/cgroup/memory/memory.limit_in_bytes", &limit) &&
                     read_u64_file("/sys/fs/cgroup/memory/memory.usage_in_bytes", &usage);
    }
    if (have_limit && limit > 0 && limit < m.total) {
        m.budget = limit;
        m.total = limit;
        m.free = std::min(m.free, limit > usage ? limit - usage : 0);
    }
    return m;
}

} // namespace ggml_cpu
