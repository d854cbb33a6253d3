// The unified owner's lane rule: one unscheduled lane of the expected class for the encoder, the
// decoder and the logits head, and one loaded-weight context shared by encoder and decoder.
#include <gtest/gtest.h>

#include "models/qwen/unified_lanes.h"

namespace vestral::models::qwen {
namespace {

using ggml_runtime::GraphBackendKind;

// The messages are compared in full, so the wording, the order of the lanes and the None/Some
// forms are all fixed by this table. The "cpu" case shows that agreement with the expected class
// is not enough: all three lanes match Cpu and are still refused.
TEST(Qwen3AsrUnifiedLanes, OneDirectLaneOfTheExpectedClassAndOneWeightContext) {
    // The flag is true for a scheduled lane. `scheduled` differs from `gpu` in this flag alone, so
    // its case fails for that reason and not for the class.
    const QwenRunnerLane gpu{GraphBackendKind::Gpu, false}, cpu{GraphBackendKind::Cpu, false}, scheduled{GraphBackendKind::Gpu, true};
    // Both bindings have backend address 0x10 and differ only in the context, so a check that
    // compared backends alone would let "two contexts" pass.
    const QwenWeightBinding shared{0x10, 0x20}, other_context{0x10, 0x30};
    const std::string lanes = "unified runtime requires one direct GPU lane: ";
    const std::string coalesce = "unified runtime failed to coalesce its pack-wide loaded-weight binding: ";
    struct Case {
        std::string_view name;
        QwenUnifiedLanes lanes;
        GraphBackendKind expected;
        std::string error;
    } cases[] = {
        {"unified", {gpu, gpu, gpu, shared, shared}, GraphBackendKind::Gpu, ""},
        {"cpu", {cpu, cpu, cpu, shared, shared}, GraphBackendKind::Cpu,
         lanes + "expected=(Cpu, false), encoder=(Cpu, false), decoder=(Cpu, false), logits=Some((Cpu, false))"},
        {"no logits runner", {gpu, gpu, std::nullopt, shared, shared}, GraphBackendKind::Gpu,
         lanes + "expected=(Gpu, false), encoder=(Gpu, false), decoder=(Gpu, false), logits=None"},
        {"scheduled decoder", {gpu, scheduled, gpu, shared, shared}, GraphBackendKind::Gpu,
         lanes + "expected=(Gpu, false), encoder=(Gpu, false), decoder=(Gpu, true), logits=Some((Gpu, false))"},
        {"two contexts", {gpu, gpu, gpu, shared, other_context}, GraphBackendKind::Gpu,
         coalesce + "encoder=Some(LoadedWeightBinding { backend_address: 0x10, context_address: 0x20 }), "
                    "decoder=Some(LoadedWeightBinding { backend_address: 0x10, context_address: 0x30 })"},
        {"unbound encoder", {gpu, gpu, gpu, std::nullopt, shared}, GraphBackendKind::Gpu,
         coalesce + "encoder=None, decoder=Some(LoadedWeightBinding { backend_address: 0x10, context_address: 0x20 })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = validate_unified_runtime_lanes(c.lanes, c.expected);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            // Guards the read of got.error() below, which needs a refused result.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace vestral::models::qwen
