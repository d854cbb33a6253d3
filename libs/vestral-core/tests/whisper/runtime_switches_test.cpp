// Whisper's environment switches: presence switches, the DISABLE/ENABLE pairs and the runner
// options of the decoder runtime and encoder prelude stages.
#include <gtest/gtest.h>

#include "ggml_runtime/runner_options.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "test_support.h"

namespace vestral::models::whisper {
namespace {

using ggml_runtime::GraphBackendKind;
using vestral::testing::ScopedEnv;

// The value is not parsed: an empty string and "0" both disable flash attention, and only an
// absent variable leaves it on. The inner blocks end each override before the next one begins.
TEST(WhisperSwitches, FlashAttentionActsOnPresence) {
    {
        ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", "");
        EXPECT_FALSE(whisper_decoder_cross_flash_attn_switch());
    }
    {
        ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", "0");
        EXPECT_FALSE(whisper_decoder_cross_flash_attn_switch());
    }
    // Unset explicitly, so the default is tested even when the variable is exported in the
    // environment that runs the tests.
    ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", std::nullopt);
    EXPECT_TRUE(whisper_decoder_cross_flash_attn_switch());
}

// Only the exact off spellings, trimmed of Unicode white space, turn residency off.
TEST(WhisperSwitches, ResidentEncoderWeightsOffOnlyForTheExactSpellings) {
    // Matching is by spelling, not by general case folding: "false" and "FALSE" turn residency
    // off, but "False" does not. Trimming covers the no-break space and the ideographic space too.
    // Inner spaces, other forms of zero and stray 0xFF bytes do not match, so the weights stay
    // resident, as they do for an empty value.
    const struct {
        std::optional<std::string> value;
        bool resident;
    } cases[] = {
        {std::nullopt, true}, {"", true},     {"0", false},        {"no", false},        {"off", false},
        {"false", false},     {"FALSE", false}, {" off ", false},  {"\t no\n", false},    {"\u00a0false\u3000", false},
        {"OFF", true},        {"Off", true},  {"False", true},     {"fAlse", true},      {"NO", true},
        {"1", true},          {"00", true},   {"-0", true},        {"0.0", true},        {"o ff", true},
        {"\xff", true},       {"0\xff", true}, {"\xff""off", true},
    };
    for (const auto& c : cases) {
        ScopedEnv resident("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS", c.value);
        // Printing "<unset>" separates the absent variable from the empty string in a failure
        // message.
        EXPECT_EQ(whisper_resident_encoder_weights_enabled(), c.resident) << '"' << c.value.value_or("<unset>") << '"';
    }
}

// A truthy disable wins over enable "on". With disable set to "no" and enable absent, the default
// applies: true on the CPU even with the flag set, but false on the GPU once the flag is set.
TEST(WhisperSwitches, ParallelStaticsPair) {
    const char* disable = "VESTRAL_WHISPER_GGML_DISABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
    const char* enable = "VESTRAL_WHISPER_GGML_ENABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
    {
        ScopedEnv d(disable, "yes");
        ScopedEnv e(enable, "on");
        EXPECT_FALSE(whisper_parallel_statics_switch(GraphBackendKind::Cpu, false));
    }
    ScopedEnv d(disable, "no");
    ScopedEnv e(enable, std::nullopt);
    EXPECT_TRUE(whisper_parallel_statics_switch(GraphBackendKind::Cpu, true));
    EXPECT_FALSE(whisper_parallel_statics_switch(GraphBackendKind::Gpu, true));
    EXPECT_TRUE(whisper_parallel_statics_switch(GraphBackendKind::Gpu, false));
    // Overrides the same variable as e for the rest of the test. The unrecognised value leaves the
    // default in force, which is false for Metal with the flag set. Locals are destroyed in
    // reverse order, so the overrides unwind from the newest to the oldest.
    ScopedEnv maybe(enable, "maybe");
    EXPECT_FALSE(whisper_parallel_statics_switch(GraphBackendKind::Metal, true));
    ScopedEnv off(enable, "off");
    EXPECT_FALSE(whisper_parallel_statics_switch(GraphBackendKind::Cpu, false));
}

using Env = std::optional<std::string>;

// One row type serves both stage tests, with first and second bound to different variables in
// each. The last two fields are the expected results. The prelude test does not read
// thread_backend_flag.
struct StageCase {
    GraphBackendKind placement;
    bool thread_backend_flag;
    Env first;   // decoder: ENABLE_DECODER_GPU; prelude: ENABLE_ENCODER_PRELUDE_METAL
    Env second;  // decoder: USE_DECODER_SCHEDULER; prelude: ENABLE_ENCODER_PRELUDE_GPU
    GraphBackendKind kind;
    bool scheduler;
};

TEST(WhisperStageConfig, DecoderRuntimePlacementAndScheduler) {
    // With the global scheduler switch on, a false in the scheduler column must come from the
    // stage's own rules. The thread variable is cleared so the default thread count is compared.
    ScopedEnv global_scheduler("VESTRAL_GGML_USE_SCHEDULER", "1");
    ScopedEnv threads("VESTRAL_GGML_CPU_THREADS", std::nullopt);
    // Turning the GPU off moves the stage to the CPU and drops the scheduler, even with the
    // scheduler variable "on". The thread backend flag drops it on the GPU unless that variable is
    // "on"; "maybe" does not count. On Metal the flag has no such effect, but "off" does.
    const StageCase cases[] = {
        {GraphBackendKind::Cpu, true, "off", "off", GraphBackendKind::Cpu, true},  // a CPU placement ignores both
        {GraphBackendKind::Gpu, false, "off", "on", GraphBackendKind::Cpu, false},
        {GraphBackendKind::Gpu, false, std::nullopt, "maybe", GraphBackendKind::Gpu, true},
        {GraphBackendKind::Gpu, true, std::nullopt, "maybe", GraphBackendKind::Gpu, false},
        {GraphBackendKind::Gpu, true, "yes", "on", GraphBackendKind::Gpu, true},
        {GraphBackendKind::Metal, true, std::nullopt, std::nullopt, GraphBackendKind::Metal, true},
        {GraphBackendKind::Metal, false, "1", "off", GraphBackendKind::Metal, false},
    };
    for (const auto& c : cases) {
        ScopedEnv gpu("VESTRAL_WHISPER_ENABLE_DECODER_GPU", c.first);
        ScopedEnv scheduler("VESTRAL_WHISPER_GGML_USE_DECODER_SCHEDULER", c.second);
        const auto o = whisper_runtime_graph_config(c.placement, c.thread_backend_flag);
        // Rows have no name, so the trace adds their inputs to every failure below it.
        SCOPED_TRACE(::testing::Message() << int(c.placement) << " " << c.thread_backend_flag << " " << c.first.value_or("-") << " "
                                        << c.second.value_or("-"));
        EXPECT_EQ(o.backend_kind, c.kind);
        EXPECT_EQ(o.use_scheduler, c.scheduler);
        EXPECT_EQ(o.context_bytes, 1048576u);
        EXPECT_EQ(o.node_capacity, 4096u);
        // The thread count follows the backend the stage ends up on, not the one requested, so a
        // GPU request moved to the CPU is checked against the CPU's count.
        EXPECT_EQ(o.cpu_threads, ggml_runtime::env_ggml_cpu_threads(c.kind, ggml_runtime::CpuThreadShare::Narrow));
    }
}

TEST(WhisperStageConfig, EncoderPreludePlacement) {
    ScopedEnv global_scheduler("VESTRAL_GGML_USE_SCHEDULER", "1");
    ScopedEnv threads("VESTRAL_GGML_CPU_THREADS", std::nullopt);
    // On Metal the GPU variable is consulted only when the Metal one is absent. An unrecognised
    // value differs between them: "maybe" in the Metal variable moves the stage to the CPU, but in
    // the GPU variable it changes nothing. Rows moved to the CPU lose the scheduler, while a stage
    // requested on the CPU keeps it.
    const StageCase cases[] = {
        {GraphBackendKind::Metal, false, "0", "1", GraphBackendKind::Cpu, false},  // the Metal variable wins on Metal
        {GraphBackendKind::Metal, false, "maybe", std::nullopt, GraphBackendKind::Cpu, false},
        {GraphBackendKind::Metal, false, "on", "off", GraphBackendKind::Metal, true},
        {GraphBackendKind::Metal, false, std::nullopt, "off", GraphBackendKind::Cpu, false},
        {GraphBackendKind::Metal, false, std::nullopt, "maybe", GraphBackendKind::Metal, true},
        {GraphBackendKind::Gpu, false, "0", std::nullopt, GraphBackendKind::Gpu, true},  // ignored off Metal
        {GraphBackendKind::Gpu, false, "on", "none", GraphBackendKind::Cpu, false},
        {GraphBackendKind::Cpu, false, "1", "1", GraphBackendKind::Cpu, true},
    };
    for (const auto& c : cases) {
        ScopedEnv metal("VESTRAL_WHISPER_GGML_ENABLE_ENCODER_PRELUDE_METAL", c.first);
        ScopedEnv gpu("VESTRAL_WHISPER_ENABLE_ENCODER_PRELUDE_GPU", c.second);
        const auto o = whisper_encoder_prelude_graph_config(c.placement);
        SCOPED_TRACE(::testing::Message() << int(c.placement) << " " << c.first.value_or("-") << " " << c.second.value_or("-"));
        EXPECT_EQ(o.backend_kind, c.kind);
        EXPECT_EQ(o.use_scheduler, c.scheduler);
        EXPECT_EQ(o.cpu_threads, ggml_runtime::env_ggml_cpu_threads(c.kind, ggml_runtime::CpuThreadShare::Wide));
    }
}

// Both stages are requested on the GPU and pushed to the CPU by their switches. The configured
// count of 3 must still appear in the final options, whether the stage takes the narrow or the
// wide share.
TEST(WhisperStageConfig, FixedThreadCountSurvivesTheMoveToCpu) {
    ScopedEnv threads("VESTRAL_GGML_CPU_THREADS", "3");
    ScopedEnv gpu("VESTRAL_WHISPER_ENABLE_DECODER_GPU", "off");
    ScopedEnv prelude("VESTRAL_WHISPER_ENABLE_ENCODER_PRELUDE_GPU", "off");
    const auto decoder = whisper_runtime_graph_config(GraphBackendKind::Gpu, false);
    EXPECT_EQ(decoder.backend_kind, GraphBackendKind::Cpu);
    EXPECT_EQ(decoder.cpu_threads, std::optional<std::uint64_t>(3));
    const auto encoder = whisper_encoder_prelude_graph_config(GraphBackendKind::Gpu);
    EXPECT_EQ(encoder.backend_kind, GraphBackendKind::Cpu);
    EXPECT_EQ(encoder.cpu_threads, std::optional<std::uint64_t>(3));
}

}  // namespace
}  // namespace vestral::models::whisper
