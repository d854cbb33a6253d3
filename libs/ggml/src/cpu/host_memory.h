// Host memory figures: /proc/meminfo bounded by the cgroup limit of this process, with sysinfo(2)
// when /proc is unreadable.
#pragma once

#include "text_file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ggml_cpu {

struct host_memory {
    uint64_t total;  // physical memory, or the cgroup limit when smaller
    uint64_t free;   // available memory within that bound
    uint64_t budget; // the cgroup limit, 0 when none
};

// The texts the figures come from; an unreadable file is absent.
struct host_memory_texts {
    std::optional<std::string> meminfo;
    std::optional<std::string> cgroup_v2_max, cgroup_v2_current;
    std::optional<std::string> cgroup_v1_limit, cgroup_v1_usage;
    // sysinfo(2) total and free bytes, used when meminfo gives no total.
    std::optional<std::pair<uint64_t, uint64_t>> sysinfo;
};

host_memory host_memory_from_texts(const host_memory_texts & texts);

// The files the figures come from, under `root` ("" for the real /proc and /sys). The process's
// cgroup and which of its limit files exist do not change while it runs: they are opened once, and
// each reading reads the ones that opened.
class host_memory_files {
  public:
    explicit host_memory_files(const std::string & root);
    host_memory_texts read() const; // all but sysinfo

  private:
    host_memory_files(const std::string & root, const std::string & v2_folder, const std::string & v1_folder);
    kept_text_file meminfo_;
    kept_text_file v2_max_, v2_current_, v1_limit_, v1_usage_;
};

host_memory read_host_memory();

} // namespace ggml_cpu
