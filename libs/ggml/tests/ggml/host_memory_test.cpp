#include <gtest/gtest.h>

#include "cpu/host_memory.h"
#include "fake_system_root.h"

#include <map>
#include <string>

namespace {

using ggml_cpu::host_memory_from_texts;
using ggml_cpu::host_memory_texts;

const char * kMeminfo = "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";

TEST(HostMemoryFigures, FixtureTable) {
    struct Case {
        const char * name;
        host_memory_texts texts;
        uint64_t total, free, budget;
    } cases[] = {
        {"meminfo only", {.meminfo = kMeminfo}, 16384000ull * 1024, 8000000ull * 1024, 0},
        {"no MemAvailable", {.meminfo = "MemTotal: 2048 kB\nMemFree: 1024 kB\n"}, 2048 * 1024, 1024 * 1024, 0},
        {"cgroup v2 limit", {.meminfo = kMeminfo, .cgroup_v2_max = "1073741824\n", .cgroup_v2_current = "1000000000\n"},
         1073741824, 73741824, 1073741824},
        {"cgroup v2 max", {.meminfo = kMeminfo, .cgroup_v2_max = "max\n", .cgroup_v2_current = "5\n"},
         16384000ull * 1024, 8000000ull * 1024, 0},
        {"cgroup v1", {.meminfo = kMeminfo, .cgroup_v1_limit = "2147483648\n", .cgroup_v1_usage = "2147483648\n"},
         2147483648, 0, 2147483648},
        {"cgroup v1 unlimited", {.meminfo = kMeminfo, .cgroup_v1_limit = "9223372036854771712", .cgroup_v1_usage = "1"},
         16384000ull * 1024, 8000000ull * 1024, 0},
        {"usage above limit", {.meminfo = kMeminfo, .cgroup_v2_max = "100", .cgroup_v2_current = "200"}, 100, 0, 100},
        {"unreadable proc", {.sysinfo = std::pair<uint64_t, uint64_t>{4096, 1024}}, 4096, 1024, 0},
        {"garbled proc", {.meminfo = "MemTotal: lots\n", .sysinfo = std::pair<uint64_t, uint64_t>{4096, 1024}}, 4096, 1024, 0},
        {"nothing readable", {}, 0, 0, 0},
    };
    for (const auto & c : cases) {
        const ggml_cpu::host_memory m = host_memory_from_texts(c.texts);
        EXPECT_EQ(m.total, c.total) << c.name;
        EXPECT_EQ(m.free, c.free) << c.name;
        EXPECT_EQ(m.budget, c.budget) << c.name;
    }
}

// The limit files are looked up where /proc/self/cgroup places this process; a container listing its
// cgroup's host path, missing inside, has its own cgroup as the hierarchy's root.
TEST(HostMemoryFigures, CgroupLimitFromAFakeRoot) {
    struct Case {
        const char * name;
        const char * self_cgroup;
        std::map<std::string, std::string> files;
        uint64_t budget, free;
    } cases[] = {
        {"v2 host path, own cgroup mounted as root", "0::/host/job\n",
         {{"sys/fs/cgroup/memory.max", "1073741824\n"}, {"sys/fs/cgroup/memory.current", "73741824\n"}},
         1073741824, 1000000000},
        {"v2 listed cgroup, not the root's", "0::/ci/job\n",
         {{"sys/fs/cgroup/ci/job/memory.max", "2147483648\n"}, {"sys/fs/cgroup/ci/job/memory.current", "147483648\n"},
          {"sys/fs/cgroup/memory.max", "1073741824\n"}, {"sys/fs/cgroup/memory.current", "0\n"}},
         2147483648, 2000000000},
        {"v1 host path, own cgroup mounted as root", "4:memory:/host/job\n0::/\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "73741824\n"}},
         1073741824, 1000000000},
        {"v1 listed cgroup, not the root's", "4:cpu,memory:/ci/job\n0::/\n",
         {{"sys/fs/cgroup/memory/ci/job/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.usage_in_bytes", "147483648\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n"}},
         2147483648, 2000000000},
        {"no cgroup file: the mount's root", nullptr,
         {{"sys/fs/cgroup/memory.max", "1073741824\n"}, {"sys/fs/cgroup/memory.current", "73741824\n"}},
         1073741824, 1000000000},
    };
    for (const auto & c : cases) {
        auto files = c.files;
        files["proc/meminfo"] = kMeminfo;
        const ggml_test::FakeSystemRoot root(c.self_cgroup, files);
        const ggml_cpu::host_memory m = host_memory_from_texts(ggml_cpu::host_memory_files(root.path()).read());
        EXPECT_EQ(m.budget, c.budget) << c.name;
        EXPECT_EQ(m.total, c.budget) << c.name;
        EXPECT_EQ(m.free, c.free) << c.name;
    }
}

} // namespace
