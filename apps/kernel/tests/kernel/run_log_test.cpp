#include <gtest/gtest.h>

#include "run_log.h"

namespace vestral::kernel {
namespace {

TEST(RunLog, KeepsTheNewestRunsFirstUpToItsCapacityAndClears) {
    RunLog log(2);
    EXPECT_EQ(log.json(), R"({"data":[]})");
    log.record(kTranscriptionRun, true);
    log.record(kRealtimeRun, false);
    log.record(kTranscriptionRun, false);
    EXPECT_EQ(log.json(), R"({"data":[{"kind":"transcription","success":false},{"kind":"realtime","success":false}]})");
    log.clear();
    EXPECT_EQ(log.json(), R"({"data":[]})");
}

}  // namespace
}  // namespace vestral::kernel
