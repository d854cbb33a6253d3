/*
 * Turns environment variables and a requested placement into yes/no answers and graph-runner
 * options. Both option builders begin from the same one-thread, scheduler-on base, may move the
 * stage to the CPU, and settle the thread default last. The variables can only take a stage off
 * its backend or change its scheduler: one that resolves to the CPU stays there. Nothing is kept
 * between calls.
 */
#include "models/whisper/runtime/runtime_switches.h"


#include "common/env.h"
#include "common/text.h"
#include "ggml_runtime/runner_options.h"
#include "registry/env_switch.h"

namespace vestral::models::whisper {

namespace {

using ggml_runtime::GraphBackendKind;
using ggml_runtime::GraphRunnerOptions;
using registry::SwitchValue;

bool absent(const char* name) { return !env_var(name).has_value(); }

// Both stages start from the environment's options resolved with one thread and the scheduler on.
GraphRunnerOptions stage_start(GraphBackendKind placement) { return ggml_runtime::resolved_runner_options(placement, {.cpu_threads = 1, .use_scheduler = true}); }

// Clears the scheduler together with the backend; the thread count is left to the caller, which
// redefaults it afterwards.
void move_to_cpu(GraphRunnerOptions& o) {
    o.backend_kind = GraphBackendKind::Cpu;
    o.use_scheduler = false;
}

// DISABLE counts only when it reads On; Off there is the same as unset. With both unset, a = true
// and b = true give false, and any other pair gives true.
bool disable_enable_pair(const char* disable, const char* enable, bool a, bool b) {
    if (registry::read_env_switch(disable) == SwitchValue::On) return false;
    switch (registry::read_env_switch(enable)) {
        case SwitchValue::On: return true;
        case SwitchValue::Off: return false;
        case SwitchValue::Unset: break;
    }
    return !(a && b);
}

}  // namespace

bool whisper_encoder_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_ENCODER_FLASH_ATTN"); }
bool whisper_decoder_self_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_DECODER_SELF_FLASH_ATTN"); }
bool whisper_decoder_cross_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN"); }

bool whisper_parallel_statics_switch(GraphBackendKind placement, bool conditioning) {
    return disable_enable_pair(registry::kWhisperDisableParallelEncoderAndDecoderStatic, registry::kWhisperEnableParallelEncoderAndDecoderStatic,
                               placement != GraphBackendKind::Cpu, conditioning);
}

GraphRunnerOptions whisper_runtime_graph_config(GraphBackendKind placement, bool thread_backend_flag) {
    const SwitchValue decoder_gpu = registry::read_env_switch(registry::kWhisperEnableDecoderGpu);
    const SwitchValue scheduler = registry::read_env_switch(registry::kWhisperUseDecoderScheduler);
    GraphRunnerOptions o = stage_start(placement);
    if (o.backend_kind != GraphBackendKind::Cpu) {
        // Off is tested first, so it outranks the scheduler variable. On acts like unset here.
        if (decoder_gpu == SwitchValue::Off) {
            move_to_cpu(o);
        } else if (scheduler != SwitchValue::Unset) {
            o.use_scheduler = scheduler == SwitchValue::On;
        } else if (o.backend_kind == GraphBackendKind::Gpu && thread_backend_flag) {
            o.use_scheduler = false;
        }
    }
    ggml_runtime::redefault_cpu_threads(o, ggml_runtime::CpuThreadShare::Narrow);
    return o;
}

GraphRunnerOptions whisper_encoder_prelude_graph_config(GraphBackendKind placement) {
    GraphRunnerOptions o = stage_start(placement);
    if (o.backend_kind != GraphBackendKind::Cpu) {
        const auto metal = env_var(registry::kWhisperEnableEncoderPreludeMetal);
        // On Metal, a readable Metal variable decides alone and must read On to stay, even if the
        // GPU variable is On. Otherwise the stage stays unless the GPU variable reads Off.
        const bool stays = o.backend_kind == GraphBackendKind::Metal && metal && is_valid_utf8(*metal)
                               ? registry::read_env_switch(registry::kWhisperEnableEncoderPreludeMetal) == SwitchValue::On
                               : registry::read_env_switch(registry::kWhisperEnableEncoderPreludeGpu) != SwitchValue::Off;
        if (!stays) move_to_cpu(o);
    }
    ggml_runtime::redefault_cpu_threads(o, ggml_runtime::CpuThreadShare::Wide);
    return o;
}

}  // namespace vestral::models::whisper
