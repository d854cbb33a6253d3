/*
 * Checks that meminfo text is looked up by exact key and converted to bytes, and that bad,
 * oversized or absent input gives no value.
 */
#include <gtest/gtest.h>

#include "platform/linux/proc_meminfo.h"
#include "test_support.h"

namespace vestral::platform {
namespace {

TEST(ProcMeminfo, ReadsKibibyteLinesAsBytes) {
    // Huge is 2^54, and times 1024 that makes 2^64, one more than 64 bits can hold.
    const std::string text = "MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    8192 kB\nBad: x kB\nHuge: 18014398509481984 kB\n";
    EXPECT_EQ(meminfo_bytes(text, "MemTotal"), 16384u * 1024);
    EXPECT_EQ(meminfo_bytes(text, "MemAvailable"), 8192u * 1024);
    // "Mem" begins three of the keys but equals none of them.
    EXPECT_EQ(meminfo_bytes(text, "Mem"), std::nullopt);
    EXPECT_EQ(meminfo_bytes(text, "Bad"), std::nullopt);
    EXPECT_EQ(meminfo_bytes(text, "Huge"), std::nullopt) << "overflows 64 bits";

    testing::TempDir dir;
    testing::write_bytes(dir / "meminfo", text);
    ProcMeminfoStatus status(dir / "meminfo");
    EXPECT_EQ(status.total_physical_bytes(), 16384u * 1024);
    EXPECT_EQ(ProcMeminfoStatus(dir / "missing").available_physical_bytes(), std::nullopt);
    EXPECT_GT(system_memory_status().total_physical_bytes().value_or(0), 0u);
}

}  // namespace
}  // namespace vestral::platform
