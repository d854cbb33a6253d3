// Host memory figures: /proc/meminfo bounded by the cgroup limit of this process, with sysinfo(2)
// when /proc is unreadable.
#pragma once

#include "text_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ggml_cpu {

struct host_memory {
    uint64_t total;  // physical memory, or the cgroup limit when smaller
    uint64_t free;   // available memory within that bound
    uint64_t budget; // the cgroup limit, 0 when none
};

// The limit and usage files of one cgroup on the path from this process's up to the mount: v2
// memory.max and memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes.
struct cgroup_memory_texts {
    std::optional<std::string> limit, usage;
};

// The texts the figures come from; an unreadable file is absent.
struct host_memory_texts {
    std::optional<std::string> meminfo;
    std::vector<cgroup_memory_texts> cgroups; // every cgroup whose limit bounds this process
    // sysinfo(2) total and free bytes, used when meminfo gives no total.
    std::optional<std::pair<uint64_t, uint64_t>> sysinfo;
};

host_memory host_memory_from_texts(const host_memory_texts & texts);

// The files the figures come from, under `root` ("" for the real /proc and /sys): those of the
// process's cgroup and of its ancestors. The cgroups and which of their limit files exist do not
// change while it runs: they are opened once, and each reading reads the ones that opened.
class host_memory_files {
  public:
    explicit host_memory_files(const std::string & root);
    host_memory_texts read() const; // all but sysinfo

  private:
    struct kept_cgroup {
        kept_text_file limit, usage;
    };
    kept_text_file meminfo_;
    std::vector<kept_cgroup> cgroups_;
};

host_memory read_host_memory();

} // namespace ggml_cpu
