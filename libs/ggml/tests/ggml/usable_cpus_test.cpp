/*
 * Checks how a CPU limit is derived from cgroup quota files, without depending on the machine that
 * runs the test. A table pairs the text of a process's cgroup file with quota files and the
 * expected limit. One loop lays each row out under a fake root and passes that root's path to the
 * function under test.
 */
#include <gtest/gtest.h>

#include "cpu/usable_cpus.h"
#include "fake_system_root.h"

#include <map>
#include <optional>
#include <string>

namespace {

const char * kV2 = "0::/ci/job\n";
// The cpu controller shares its line with cpuacct and isn't listed first, so finding its path
// takes splitting the controller list. The last line is the v2 entry, at the root.
const char * kV1 = "4:memory:/ci/job\n3:cpu,cpuacct:/ci/job\n0::/\n";

// A process's cgroup file and the cgroup files around it (their folders exist, no others), laid out
// under a fresh folder.
struct Case {
    const char * name;
    const char * self_cgroup; // nullptr: /proc/self/cgroup unreadable
    // Keys are paths relative to the fake root, without a leading slash. Which folders exist
    // matters: with sys/fs/cgroup/ci but no ci/job below it, the expected limit is the root's 4,
    // not the 1 found in ci.
    std::map<std::string, std::string> files;
    // Quota divided by period, rounded up: 250000 / 100000 = 2.5 gives 3, and 5000 / 100000 gives
    // 1, never 0. Empty stands both for no quota and for input that can't be read or parsed.
    std::optional<uint64_t> limit;
};

TEST(CgroupCpuLimit, QuotasOfBothHierarchiesFromAFakeRoot) {
    const Case cases[] = {
        {"v2 quota of two CPUs", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "200000 100000\n"}}, 2},
        {"v2 part of a CPU rounds up", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "150000 100000\n"}}, 2},
        {"v2 below one CPU", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "5000 100000\n"}}, 1},
        {"v2 max is no quota", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 tighter ancestor",
         kV2,
         {{"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/ci/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
         3},
        {"v2 host path, own cgroup mounted as root", kV2, {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
        {"v2 host path, a child cgroup of the same first name", kV2,
         {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/ci/cpu.max", "100000 100000\n"}}, 4},
        {"v1 quota", kV1,
         {{"sys/fs/cgroup/cpu/ci/job/cpu.cfs_quota_us", "250000\n"}, {"sys/fs/cgroup/cpu/ci/job/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 minus one is no quota", kV1,
         {{"sys/fs/cgroup/cpu/ci/job/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/ci/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 quota on the root, a v2 line without cpu.max", kV1,
         {{"sys/fs/cgroup/cpu/ci/job/cpu.shares", "1024\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"both hierarchies: the tighter", "2:cpu:/\n0::/\n",
         {{"sys/fs/cgroup/cpu.max", "600000 100000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 without a period", kV1, {{"sys/fs/cgroup/cpu/ci/job/cpu.cfs_quota_us", "100000\n"}}, std::nullopt},
        {"odd quota word", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "lots 100000\n"}}, std::nullopt},
        {"zero period", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "200000 0\n"}}, std::nullopt},
        {"one word only", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", "200000\n"}}, std::nullopt},
        {"empty file", kV2, {{"sys/fs/cgroup/ci/job/cpu.max", ""}}, std::nullopt},
        {"escaping path", "0::/ci/../..\n", {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, std::nullopt},
        {"garbled cgroup file", "nonsense\n\n::\n", {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, std::nullopt},
        {"no cgroup file", nullptr, {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, std::nullopt},
    };
    for (const Case & c : cases) {
        const ggml_test::FakeSystemRoot root(c.self_cgroup, c.files);
        // Both sides are optionals, so an empty result matches only an expected nullopt. A
        // mismatch doesn't stop the loop, and the name tells which row failed.
        EXPECT_EQ(ggml_cpu::cgroup_cpu_limit(root.path()), c.limit) << c.name;
    }
}

} // namespace
