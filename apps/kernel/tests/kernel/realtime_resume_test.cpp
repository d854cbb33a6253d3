// The realtime resume table when it is full: the device that holds the most ids forgets its own
// oldest, so one device opening session after session cannot push out another's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "realtime_resume.h"

namespace vestral::kernel {
namespace {

TEST(RealtimeResume, ADeviceOpeningManySessionsForgetsOnlyItsOwnIds) {
    RealtimeResumeTable table(4);
    const std::optional<std::string> quiet = "quiet", busy = "busy", local;
    table.begin(quiet, "kept");
    table.record(quiet, "kept", 7);
    table.begin(local, "local");
    table.record(local, "local", 3);
    for (int i = 0; i < 20; ++i) {
        table.begin(busy, "s" + std::to_string(i));
        table.record(busy, "s" + std::to_string(i), 100 + i);
    }
    const struct {
        std::optional<std::string> device;
        std::string session_id;
        uint64_t last_seq;
    } cases[] = {
        {quiet, "kept", 7},
        {local, "local", 3},
        {busy, "s19", 119},
        {busy, "s18", 118},
        {busy, "s0", 0},  // forgotten: a new id to the table
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device.value_or("none") + " " + k.session_id);
        const RealtimeResumeTable::Resumed resumed = table.begin(k.device, k.session_id);
        EXPECT_EQ(resumed.last_seq, k.last_seq);
        EXPECT_EQ(resumed.generation, k.last_seq == 0 ? 0u : 1u);
    }
}

}  // namespace
}  // namespace vestral::kernel
