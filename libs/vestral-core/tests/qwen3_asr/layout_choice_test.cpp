// A request takes the unified owner only on a full-device GPU lane whose runners stay unscheduled,
// without an adapter or a live snapshot; every other request runs on the split owners.
#include <gtest/gtest.h>

#include "models/qwen/layout_choice.h"

namespace vestral::models::qwen {
namespace {

// The baseline is built once and each row applies one change to a copy of it, so a wrong answer
// points at a single input.
TEST(QwenLayoutChoice, OnlyAFullDeviceGpuLaneWithoutAdapterOrSnapshotIsUnified) {
    using registry::PlacementClass;
    // The two bare integers are positional and easy to swap. The hybrid row sets lane_placement to
    // 2 and expects a different answer from the unchanged first row, so the 2 here cannot be
    // lane_placement.
    const Qwen3AsrLayoutInputs unified{1, PlacementClass::Gpu, 2, {.backend_kind = ggml_runtime::GraphBackendKind::Gpu}, false, false};
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
        // capture would not convert to it.
        void (*change)(Qwen3AsrLayoutInputs&);
        bool expected;
    } cases[] = {
        {"full-device gpu lane", [](Qwen3AsrLayoutInputs&) {}, true},
        {"vulkan lane", [](Qwen3AsrLayoutInputs& in) { in.device_lane = 4; }, true},
        {"hybrid lane", [](Qwen3AsrLayoutInputs& in) { in.lane_placement = 2; }, false},
        {"no lane placement", [](Qwen3AsrLayoutInputs& in) { in.lane_placement = 3; }, false},
        {"cpu placement", [](Qwen3AsrLayoutInputs& in) { in.placement = PlacementClass::Cpu; }, false},
        {"metal placement", [](Qwen3AsrLayoutInputs& in) { in.placement = PlacementClass::Metal; }, false},
        {"no device lane", [](Qwen3AsrLayoutInputs& in) { in.device_lane = 7; }, false},
        {"scheduled runners", [](Qwen3AsrLayoutInputs& in) { in.gpu_options.use_scheduler = true; }, false},
        {"runners moved to the cpu", [](Qwen3AsrLayoutInputs& in) { in.gpu_options.backend_kind = ggml_runtime::GraphBackendKind::Cpu; }, false},
        {"adapter", [](Qwen3AsrLayoutInputs& in) { in.adapter = true; }, false},
        {"snapshot", [](Qwen3AsrLayoutInputs& in) { in.snapshot = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per row keeps changes from adding up, otherwise every row after the hybrid
        // one would also fail on its lane_placement.
        Qwen3AsrLayoutInputs inputs = unified;
        c.change(inputs);
        EXPECT_EQ(qwen3_asr_unified_layout(inputs), c.expected);
    }
}

}  // namespace
}  // namespace vestral::models::qwen
