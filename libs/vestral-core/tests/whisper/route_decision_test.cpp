// The checks a Whisper request passes before model work, and its route choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "models/whisper/executor/route_decision.h"
#include "models/whisper/serve_batch/serve_batch_route.h"

namespace vestral::models::whisper {
namespace {

using execution::kCudaProvider;
using execution::kHipProvider;
using execution::kNoProvider;
using execution::kVulkanProvider;
using ggml_runtime::GraphBackendKind;
using registry::DecoderStateAllocation;
using registry::DecoderStateKind;

// Sets or clears the two unified-runtime switches for one case and restores them after.
class UnifiedSwitches {
public:
    // A null argument means the variable is unset for this case. Both variables are written every
    // time, so a value exported in the shell or left by an earlier case cannot change the
    // decision.
    UnifiedSwitches(const char* enable, const char* disable) {
        set("VESTRAL_WHISPER_ENABLE_UNIFIED_GPU_RUNTIME", enable);
        set("VESTRAL_WHISPER_DISABLE_UNIFIED_GPU_RUNTIME", disable);
    }
    ~UnifiedSwitches() {
        unsetenv("VESTRAL_WHISPER_ENABLE_UNIFIED_GPU_RUNTIME");
        unsetenv("VESTRAL_WHISPER_DISABLE_UNIFIED_GPU_RUNTIME");
    }

private:
    static void set(const char* name, const char* value) {
        // Null and empty differ here: null removes the variable, while an empty string would be
        // stored as a present but empty value. The final 1 lets setenv replace a value that
        // already exists.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// Baseline in which all three placements agree on the GPU and the direct backend path is selected.
// Fields not listed, such as runner_uses_scheduler and carry_settings, keep their defaults, so a
// test can change one field and attribute the result to it.
UnifiedRouteInputs gpu_inputs(std::uint8_t lane, std::uint64_t bytes, std::uint64_t blocks, std::uint64_t embedding) {
    return {.device_lane = lane,
            .graph_path_override = GraphPathOverride::DirectBackendPath,
            .placement = GraphBackendKind::Gpu,
            .runner_placement = GraphBackendKind::Gpu,
            .graph_config_placement = GraphBackendKind::Gpu,
            .tensor_bytes = bytes,
            .decoder_blocks = blocks,
            .decoder_embedding = embedding};
}

TEST(WhisperRoute, UnifiedDecisionFollowsTheLaneTheModelSizeAndTheSwitches) {
    // 1.2 * 2^30 is 1288490188.8, rounded up to a whole byte. On CUDA this size gives no unified
    // route by default, while the 1.5 GiB pack with 32 blocks and an embedding of 1280 does.
    constexpr std::uint64_t kSmall = 1'288'490'189;  // 1.2 GiB
    constexpr std::uint64_t kLarge = 0x60000000;     // 1.5 GiB
    // Only the requested placement becomes CPU; the runner and graph config placements stay on the
    // GPU. The case therefore shows that the request alone rules the unified runtime out, even
    // with the enable switch set to "yes".
    UnifiedRouteInputs cpu_request = gpu_inputs(kVulkanProvider, kSmall, 24, 1024);
    cpu_request.placement = GraphBackendKind::Cpu;
    UnifiedRouteInputs scheduled = gpu_inputs(kVulkanProvider, kSmall, 24, 1024);
    scheduled.runner_uses_scheduler = true;
    // Block count and embedding match the large pack that qualifies, but the byte total is absent,
    // as when summing it overflowed. An unknown size must not count as a large one, so the
    // expected answer is false.
    UnifiedRouteInputs overflowed = gpu_inputs(kCudaProvider, kLarge, 32, 1280);
    overflowed.tensor_bytes = std::nullopt;
    // The same small CUDA pack is refused when no switch is set, so the true result in the table
    // comes from carry_settings alone.
    UnifiedRouteInputs carrying = gpu_inputs(kCudaProvider, kSmall, 24, 1024);
    carrying.carry_settings = true;
    // Without the direct backend path the answer is false although the table sets enable to "on":
    // the enable switch lifts the size condition but not this requirement.
    UnifiedRouteInputs no_direct_path = gpu_inputs(kVulkanProvider, kSmall, 24, 1024);
    no_direct_path.graph_path_override = GraphPathOverride::None;
    struct Case {
        const char* name;
        UnifiedRouteInputs inputs;
        const char* enable;
        const char* disable;
        bool unified;
    };
    // The rows fix the precedence. Disable "1" beats enable "yes"; enable " Off " is trimmed and
    // read without regard to case, and refuses even a large pack; "maybe" is ignored, so Vulkan
    // keeps its default of true. A missing device lane refuses the route whatever the switches
    // say. One block short of 32 is enough to lose the large-pack default.
    const Case cases[] = {
        {"cuda, small pack", gpu_inputs(kCudaProvider, kSmall, 24, 1024), nullptr, nullptr, false},
        {"cuda, small pack, enabled", gpu_inputs(kCudaProvider, kSmall, 24, 1024), "yes", nullptr, true},
        {"cuda, enabled and disabled", gpu_inputs(kCudaProvider, kSmall, 24, 1024), "yes", "1", false},
        {"cuda, large pack", gpu_inputs(kCudaProvider, kLarge, 32, 1280), nullptr, nullptr, true},
        {"hip, large pack, one block short", gpu_inputs(kHipProvider, kLarge, 31, 1280), nullptr, nullptr, false},
        {"cuda, overflowed size", overflowed, nullptr, nullptr, false},
        {"cuda, carried settings", carrying, nullptr, nullptr, true},
        {"cuda, large pack, enable off", gpu_inputs(kCudaProvider, kLarge, 32, 1280), " Off ", nullptr, false},
        {"vulkan", gpu_inputs(kVulkanProvider, kSmall, 24, 1024), nullptr, nullptr, true},
        {"vulkan, unrecognised enable", gpu_inputs(kVulkanProvider, kSmall, 24, 1024), "maybe", nullptr, true},
        {"vulkan, cpu request, enabled", cpu_request, "yes", nullptr, false},
        {"vulkan, runner on the scheduler", scheduled, nullptr, nullptr, false},
        {"vulkan, no direct backend path", no_direct_path, "on", nullptr, false},
        {"no device lane, enabled", gpu_inputs(kNoProvider, kLarge, 32, 1280), "true", nullptr, false},
    };
    for (const Case& c : cases) {
        // Must be constructed before the decision is made and stay alive until after it, because
        // the decision depends on the process environment. Its destructor runs at the end of each
        // iteration.
        UnifiedSwitches switches(c.enable, c.disable);
        EXPECT_EQ(decide_unified_gpu_runtime(c.inputs), c.unified) << c.name;
    }
}

TEST(WhisperRoute, ServeBatchOnlyOnAGpuClassBackendAndNeverForASnapshot) {
    struct Case {
        const char* name;
        bool unified, gpu_class, serve_batch;
        std::uint64_t width;
        bool snapshot;
        WhisperRoute route;
        std::uint64_t width_cap;
    };
    // Serve batch needs a GPU-class backend, its flag and a width of at least 2. The width is then
    // capped at 8, so 20 becomes 8 while 3 stays 3. When serve batch is ruled out on a non-GPU
    // backend, a unified request still gets Unified rather than Split. A snapshot forces Split
    // over both other routes.
    const Case cases[] = {
        {"plain cpu request", false, false, false, 0, false, WhisperRoute::Split, 0},
        {"cpu request asking for serve batch", false, false, true, 20, false, WhisperRoute::Split, 0},
        {"gpu, width 1", false, true, true, 1, false, WhisperRoute::Split, 0},
        {"gpu, width 20", false, true, true, 20, false, WhisperRoute::ServeBatch, 8},
        {"gpu, width 3", false, true, true, 3, false, WhisperRoute::ServeBatch, 3},
        {"gpu, flag off", false, true, false, 20, false, WhisperRoute::Split, 0},
        {"unified", true, true, false, 0, false, WhisperRoute::Unified, 0},
        {"unified loses to serve batch", true, true, true, 4, false, WhisperRoute::ServeBatch, 4},
        {"unified, cpu request asking for serve batch", true, false, true, 4, false, WhisperRoute::Unified, 0},
        {"snapshot, unified", true, true, false, 0, true, WhisperRoute::Split, 0},
        {"snapshot, serve batch", false, true, true, 20, true, WhisperRoute::Split, 0},
    };
    for (const Case& c : cases) {
        const WhisperRouteChoice choice = choose_whisper_route(c.unified, c.gpu_class, c.serve_batch, c.width, c.snapshot);
        EXPECT_EQ(choice.route, c.route) << c.name;
        // Routes other than ServeBatch must report a width of 0, so a leftover requested width,
        // such as 20 on a CPU request, does not reach the caller.
        EXPECT_EQ(choice.serve_batch_width, c.width_cap) << c.name;
    }
}

TEST(WhisperRoute, ServeBatchOverloadIsTheCallersToRetryAndEveryOtherFailureTheDecoders) {
    using serve_batch::ServeBatchError;
    struct Case {
        const char* name;
        ServeBatchError error;
        WhisperExecutorError::Kind kind;
        bool queue_full;
        std::string text;
    };
    // Transparent errors keep the serve batch text unchanged, whereas DecoderExecution errors gain
    // the executor's own prefix. Only QueueFull sets queue_full, which is how a caller tells
    // overload from a lost owner thread or a timed-out reply, since all three share the
    // Transparent kind.
    const Case cases[] = {
        {"queue full", {ServeBatchError::QueueFull{}}, WhisperExecutorError::Kind::Transparent, true, "whisper serve batch queue is full"},
        {"owner gone", {ServeBatchError::Disconnected{}}, WhisperExecutorError::Kind::Transparent, false,
         "whisper serve batch owner thread is disconnected"},
        {"no reply", {ServeBatchError::ReplyTimedOut{}}, WhisperExecutorError::Kind::Transparent, false,
         "whisper serve batch owner reply timed out"},
        {"decode failed", ServeBatchError::decode_failed("bad row"), WhisperExecutorError::Kind::DecoderExecution, false,
         "whisper ggml executor decoder graph execution failed: whisper serve batch decode failed: bad row"},
        {"narrow batch", {ServeBatchError::MaxBatchTooSmall{1}}, WhisperExecutorError::Kind::DecoderExecution, false,
         "whisper ggml executor decoder graph execution failed: whisper serve batch requires max batch >= 2 when enabled, got 1"},
    };
    for (const Case& c : cases) {
        const WhisperExecutorError mapped = map_whisper_serve_batch_error(c.error);
        EXPECT_EQ(mapped.kind, c.kind) << c.name;
        EXPECT_EQ(mapped.queue_full, c.queue_full) << c.name;
        EXPECT_EQ(mapped.to_string(), c.text) << c.name;
    }
}

TEST(WhisperRoute, GenerationBudgetAndGreedySchedule) {
    // 448 - 4 leaves 444 positions, but the budget is capped at 256. With a prompt of 400 the
    // remaining 48 positions are the tighter limit.
    auto budget = whisper_generation_budget(448, 4);
    ASSERT_TRUE(budget);
    EXPECT_EQ(*budget, 256u);
    auto near_end = whisper_generation_budget(448, 400);
    ASSERT_TRUE(near_end);
    EXPECT_EQ(*near_end, 48u);
    // A prompt of 448 leaves nothing, and 500 is already past the end. The second value guards the
    // unsigned subtraction: 448 - 500 would wrap to a huge number and look like ample room.
    for (std::uint64_t prompt : {448u, 500u}) {
        auto spent = whisper_generation_budget(448, prompt);
        ASSERT_FALSE(spent);
        EXPECT_EQ(spent.error().kind, WhisperExecutorError::Kind::DecoderGraphUnsupported);
        EXPECT_EQ(spent.error().to_string(), "whisper ggml executor decoder graph is unsupported: decoder initial prompt len " +
                                                 std::to_string(prompt) + " exhausts max_target_positions 448");
    }

    struct Case {
        std::uint64_t rows, prompt, budget;
        std::string error;  // empty: the schedule fits
    };
    // The rows needed are prompt + budget - 1: 4 + 256 - 1 = 259, so 259 rows fit and 258 do not.
    // A zero budget is refused by itself, although 100 rows would be plenty. In the last row the
    // sum would wrap to 0 and seem to fit, so overflow has to be detected before rows are
    // compared.
    const Case cases[] = {
        {259, 4, 256, ""},
        {258, 4, 256, "whisper greedy schedule requires 259 self-KV rows, planner supplied 258"},
        {100, 4, 0, "whisper decode schedule is invalid: greedy decode generation budget must contain at least one step"},
        {UINT64_MAX, UINT64_MAX, 2, "whisper decode schedule is invalid: decoder cache position count overflowed"},
    };
    for (const Case& c : cases) {
        auto checked = check_whisper_greedy_schedule(c.rows, c.prompt, c.budget);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.rows;
            continue;
        }
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error().kind, WhisperExecutorError::Kind::DecoderGraphUnsupported);
        // Compares the bare message in first, without the "decoder graph is unsupported" prefix
        // that to_string() adds.
        EXPECT_EQ(checked.error().first, c.error);
    }
}

DecoderStateAllocation allocation(std::string_view id, DecoderStateKind kind, std::uint64_t positions, std::uint64_t cap) {
    DecoderStateAllocation a;
    a.state_id = id;
    a.kind = kind;
    a.positions = positions;
    a.hard_cap = cap;
    return a;
}

// Each PlanAxis is written as logical, resident, hard cap. A state holds two allocations that
// share id, kind and cap and differ only in positions, logical first and resident second; swapping
// them would invert the coverage check. Passing another cross_kind gives the cross state a wrong
// kind under its correct id.
registry::PlannedDecoderState plan_of(PlanAxis self, PlanAxis cross, DecoderStateKind cross_kind = DecoderStateKind::CrossAttentionKv) {
    registry::PlannedDecoderState plan;
    plan.states.emplace_back(allocation("whisper.decoder.self_kv", DecoderStateKind::SelfAttentionKv, self.logical, self.hard_cap),
                             allocation("whisper.decoder.self_kv", DecoderStateKind::SelfAttentionKv, self.resident, self.hard_cap));
    plan.states.emplace_back(allocation("whisper.decoder.cross_kv", cross_kind, cross.logical, cross.hard_cap),
                             allocation("whisper.decoder.cross_kv", cross_kind, cross.resident, cross.hard_cap));
    return plan;
}

// The general check reports plain strings and covers what the plan says about itself: that it
// exists, that both ids are found, that kinds match and that resident covers logical. The table
// further down adds the limits of a particular run.
TEST(WhisperRoute, DecoderStatePlanChecks) {
    const std::string_view self = "whisper.decoder.self_kv", cross = "whisper.decoder.cross_kv";
    EXPECT_EQ(check_encoder_decoder_plan(nullptr, self, cross).error(), "encoder-decoder execution requires a planned decoder state");
    auto good = plan_of({260, 448, 448}, {1500, 1536, 1536});
    EXPECT_EQ(check_encoder_decoder_plan(&good, self, "whisper.decoder.other").error(),
              "encoder-decoder plan is missing allocation 'whisper.decoder.other' for the cross axis");
    auto wrong_kind = plan_of({260, 448, 448}, {1500, 1536, 1536}, DecoderStateKind::SelfAttentionKv);
    EXPECT_EQ(check_encoder_decoder_plan(&wrong_kind, self, cross).error(),
              "encoder-decoder allocation 'whisper.decoder.cross_kv' has kind SelfAttentionKv, expected CrossAttentionKv");
    // The resident span of 200 is smaller than the 260 logical positions, though both are under
    // the cap of 448.
    auto uncovered = plan_of({260, 200, 448}, {1500, 1536, 1536});
    EXPECT_EQ(check_encoder_decoder_plan(&uncovered, self, cross).error(),
              "encoder-decoder self resident span does not cover logical span: logical=260, resident=200");

    struct Case {
        const char* name;
        PlanAxis self, cross;
        std::uint64_t context, frames;
        std::string error;  // empty: fits
    };
    // Each failing row breaks one rule. For 1500 frames the cross axis must hold exactly 1500
    // logical and 1536 resident positions, so 1499 frames or an unpadded 1500 is a mismatch. A
    // self axis of 449 agrees with its own cap but exceeds the context of 448; a resident span of
    // 448 fits the context but exceeds a cap of 400.
    const Case cases[] = {
        {"fits", {260, 448, 448}, {1500, 1536, 1536}, 448, 1500, ""},
        {"resident not padded", {260, 448, 448}, {1500, 1500, 1536}, 448, 1500,
         "encoder-decoder cross resident shape mismatch: planned=1500, actual=1536"},
        {"self cap over the context", {260, 449, 449}, {1500, 1536, 1536}, 448, 1500,
         "encoder-decoder self plan exceeds runtime ceiling 448: logical=260, resident=449, planned hard cap=449"},
        {"frames differ", {260, 448, 448}, {1500, 1536, 1536}, 448, 1499,
         "encoder-decoder cross logical shape mismatch: planned=1500, actual=1499"},
        {"empty cross", {260, 448, 448}, {0, 1536, 1536}, 448, 1500, "encoder-decoder plan has an empty cross axis"},
        {"over the hard cap", {260, 448, 400}, {1500, 1536, 1536}, 448, 1500,
         "encoder-decoder self plan exceeds hard cap 400: logical=260, resident=448"},
    };
    for (const Case& c : cases) {
        auto checked = check_whisper_decoder_state_plan(c.context, {c.self, c.cross}, c.frames);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.name;
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        // Plan failures carry DecoderExecution, unlike the greedy schedule failures, which carry
        // DecoderGraphUnsupported.
        EXPECT_EQ(checked.error().kind, WhisperExecutorError::Kind::DecoderExecution) << c.name;
        EXPECT_EQ(checked.error().first, c.error) << c.name;
    }
}

}  // namespace
}  // namespace vestral::models::whisper
