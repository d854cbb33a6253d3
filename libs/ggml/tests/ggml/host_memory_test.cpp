/*
 * Checks the total, free and budget figures worked out from the texts of /proc and cgroup files.
 * The first table hands texts straight to host_memory_from_texts, so it covers parsing and
 * arithmetic alone. The other two put such texts into a temporary folder, have host_memory_files
 * find and read them, and pass the result to the same function, so they also cover which cgroup
 * folders are looked up. Where a cgroup limit applies, it becomes both the total and the budget;
 * otherwise the budget is 0.
 */
#include <gtest/gtest.h>

#include "cpu/host_memory.h"
#include "fake_system_root.h"

#include <map>
#include <string>

namespace {

using ggml_cpu::host_memory_from_texts;
using ggml_cpu::host_memory_texts;

// In bytes the total is 16777216000 and the available figure 8192000000. MemFree differs from
// MemAvailable, so a reader that took the wrong line would show. The fake-root tests use this text
// too, and their limits have to stay below its total to count.
const char * kMeminfo = "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";

TEST(HostMemoryFigures, FixtureTable) {
    struct Case {
        const char * name;
        // Fields a case leaves out keep their defaults, which stand for a text that could not be
        // read. Each cgroup pair is the limit and then the usage.
        host_memory_texts texts;
        // In bytes. A limit of 1073741824 with 1000000000 in use leaves 73741824 free, and a usage
        // of 200 above a limit of 100 gives 0, not a wrapped unsigned number.
        uint64_t total, free, budget;
    } cases[] = {
        {"meminfo only", {.meminfo = kMeminfo}, 16384000ull * 1024, 8000000ull * 1024, 0},
        {"no MemAvailable", {.meminfo = "MemTotal: 2048 kB\nMemFree: 1024 kB\n"}, 2048 * 1024, 1024 * 1024, 0},
        {"cgroup v2 limit", {.meminfo = kMeminfo, .cgroups = {{"1073741824\n", "1000000000\n"}}},
         1073741824, 73741824, 1073741824},
        {"cgroup v2 max", {.meminfo = kMeminfo, .cgroups = {{"max\n", "5\n"}}},
         16384000ull * 1024, 8000000ull * 1024, 0},
        {"cgroup v1", {.meminfo = kMeminfo, .cgroups = {{"2147483648\n", "2147483648\n"}}},
         2147483648, 0, 2147483648},
        {"cgroup v1 unlimited", {.meminfo = kMeminfo, .cgroups = {{"9223372036854771712", "1"}}},
         16384000ull * 1024, 8000000ull * 1024, 0},
        {"usage above limit", {.meminfo = kMeminfo, .cgroups = {{"100", "200"}}}, 100, 0, 100},
        {"unreadable proc", {.sysinfo = std::pair<uint64_t, uint64_t>{4096, 1024}}, 4096, 1024, 0},
        {"garbled proc", {.meminfo = "MemTotal: lots\n", .sysinfo = std::pair<uint64_t, uint64_t>{4096, 1024}}, 4096, 1024, 0},
        {"nothing readable", {}, 0, 0, 0},
    };
    // Version 1 of cgroups has no word for unlimited: 9223372036854771712 lies far above the
    // physical total and must be treated as no limit. The sysinfo pair steps in when meminfo is
    // missing or its total is not a number.
    for (const auto & c : cases) {
        const ggml_cpu::host_memory m = host_memory_from_texts(c.texts);
        EXPECT_EQ(m.total, c.total) << c.name;
        EXPECT_EQ(m.free, c.free) << c.name;
        EXPECT_EQ(m.budget, c.budget) << c.name;
    }
}

// The limit files are looked up where /proc/self/cgroup places this process; a container listing its
// cgroup's host path, missing inside, has its own cgroup as the hierarchy's root.
// The figures a reader finds in a fake system holding `files` and kMeminfo.
ggml_cpu::host_memory figures_of_fake_root(const char * self_cgroup, std::map<std::string, std::string> files) {
    // The map is taken by value, so this entry goes into a copy and the table stays as it is. The
    // names have no leading slash, since FakeSystemRoot puts one between its folder and the name.
    files["proc/meminfo"] = kMeminfo;
    // Must live until read() has returned, because its destructor deletes the folder. The returned
    // figures are worked out before that happens.
    const ggml_test::FakeSystemRoot root(self_cgroup, files);
    return host_memory_from_texts(ggml_cpu::host_memory_files(root.path()).read());
}

TEST(HostMemoryFigures, CgroupLimitFromAFakeRoot) {
    struct Case {
        const char * name;
        const char * self_cgroup;
        std::map<std::string, std::string> files;
        // The budget comes first here, unlike in the other two tables, where the order is total,
        // free, budget.
        uint64_t budget, free;
    } cases[] = {
        {"v2 host path, own cgroup mounted as root", "0::/host/job\n",
         {{"sys/fs/cgroup/memory.max", "1073741824\n"}, {"sys/fs/cgroup/memory.current", "73741824\n"}},
         1073741824, 1000000000},
        {"v2 listed cgroup, not the root's", "0::/ci/job\n",
         {{"sys/fs/cgroup/ci/job/memory.max", "2147483648\n"}, {"sys/fs/cgroup/ci/job/memory.current", "147483648\n"},
          {"sys/fs/cgroup/memory.max", "4294967296\n"}, {"sys/fs/cgroup/memory.current", "0\n"}},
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
    // The cases with a listed cgroup also put a different limit into the mount's root, so reading
    // the wrong folder changes the result. The right one gives 2147483648 - 147483648 = 2000000000
    // free.
    for (const auto & c : cases) {
        const ggml_cpu::host_memory m = figures_of_fake_root(c.self_cgroup, c.files);
        EXPECT_EQ(m.budget, c.budget) << c.name;
        // Each limit in this table is below the physical total, so the total has to equal the
        // budget.
        EXPECT_EQ(m.total, c.budget) << c.name;
        EXPECT_EQ(m.free, c.free) << c.name;
    }
}

// A limit on an ancestor bounds the process as its own does (systemd sets it on the slice): the
// tightest one along the path is the total, and the least room any of them leaves is the free figure.
TEST(HostMemoryFigures, TightestLimitAlongTheCgroupPath) {
    // The same figures as in kMeminfo, expected when no level sets a limit; a change there has to
    // be made here as well.
    const uint64_t physical = 16384000ull * 1024, available = 8000000ull * 1024;
    // Gives two levels to visit, app.slice and the service inside it.
    const char * kService = "0::/app.slice/app.service\n";
    // The memory line leads to the version 1 folders, with ci as the parent of job.
    const char * kJob = "4:memory:/ci/job\n0::/\n";
    struct Case {
        const char * name;
        const char * self_cgroup;
        std::map<std::string, std::string> files;
        // Total and free may come from different levels. In the case with siblings the leaf sets
        // the total of 1073741824 and has 1000000000 left, but the parent has 4294967296 -
        // 3794967296 = 500000000 left, so that is the free figure. With use_hierarchy at 0 a
        // version 1 parent does not bind its children: its 1073741824 is passed over and the
        // leaf's 2147483648 counts.
        uint64_t total, free, budget;
    } cases[] = {
        {"v2 parent tighter", kService,
         {{"sys/fs/cgroup/app.slice/memory.max", "1073741824\n"}, {"sys/fs/cgroup/app.slice/memory.current", "73741824\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.current", "47483648\n"}},
         1073741824, 1000000000, 1073741824},
        {"v2 leaf tighter", kService,
         {{"sys/fs/cgroup/app.slice/memory.max", "4294967296\n"}, {"sys/fs/cgroup/app.slice/memory.current", "73741824\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.current", "73741824\n"}},
         1073741824, 1000000000, 1073741824},
        {"v2 leaf tighter, siblings fill the parent", kService,
         {{"sys/fs/cgroup/app.slice/memory.max", "4294967296\n"}, {"sys/fs/cgroup/app.slice/memory.current", "3794967296\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.current", "73741824\n"}},
         1073741824, 500000000, 1073741824},
        {"v2 max at every level", kService,
         {{"sys/fs/cgroup/app.slice/memory.max", "max\n"}, {"sys/fs/cgroup/app.slice/memory.current", "5\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.max", "max\n"},
          {"sys/fs/cgroup/app.slice/app.service/memory.current", "5\n"}},
         physical, available, 0},
        {"v1 hierarchical parent tighter", kJob,
         {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/ci/memory.usage_in_bytes", "73741824\n"},
          {"sys/fs/cgroup/memory/ci/memory.use_hierarchy", "1\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.usage_in_bytes", "47483648\n"}},
         1073741824, 1000000000, 1073741824},
        {"v1 parent without hierarchy", kJob,
         {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/ci/memory.usage_in_bytes", "73741824\n"},
          {"sys/fs/cgroup/memory/ci/memory.use_hierarchy", "0\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.usage_in_bytes", "147483648\n"}},
         2147483648, 2000000000, 2147483648},
        {"v1 unlimited at every level", kJob,
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "5\n"},
          {"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/ci/memory.usage_in_bytes", "5\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/ci/job/memory.usage_in_bytes", "5\n"}},
         physical, available, 0},
    };
    for (const auto & c : cases) {
        const ggml_cpu::host_memory m = figures_of_fake_root(c.self_cgroup, c.files);
        // Total and budget are compared separately because they part ways when nothing is limited:
        // the total is then the physical memory and the budget 0.
        EXPECT_EQ(m.total, c.total) << c.name;
        EXPECT_EQ(m.free, c.free) << c.name;
        EXPECT_EQ(m.budget, c.budget) << c.name;
    }
}

} // namespace
