#pragma once
// The checks and choices a Whisper batch request goes through before any model work: its
// decoder-state plan against the runtime, the generation budget and greedy schedule, and the
// route (one unified GPU owner, split encoder and decoder owners, or the serve-batch lane).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ggml_runtime/graph_error.h"
#include "memory_admission/device_lane.h"
#include "models/whisper/import/errors.h"
#include "registry/decoder_state.h"

namespace vestral::models::whisper {

// One axis of a decoder-state plan: positions the request uses, positions the cache holds, and
// the cache's hard cap.
struct PlanAxis {
    std::uint64_t logical = 0;
    std::uint64_t resident = 0;
    std::uint64_t hard_cap = 0;
};

struct EncoderDecoderPlanAxes {
    PlanAxis self;
    PlanAxis cross;
};

// Finds both named allocations and checks their kinds and spans; the error is the plan text.
std::expected<EncoderDecoderPlanAxes, std::string> check_encoder_decoder_plan(const registry::PlannedDecoderState* plan,
                                                                             std::string_view self_name,
                                                                             std::string_view cross_name);
// The plan against the runtime: the self cap within the decoder context, the cross axis sized
// for the encoder's frames (resident rounded up to 256).
std::expected<void, WhisperExecutorError> check_whisper_decoder_state_plan(std::uint64_t decoder_context,
                                                                           const EncoderDecoderPlanAxes& plan,
                                                                           std::uint64_t encoder_frames);

std::expected<std::uint64_t, WhisperExecutorError> whisper_generation_budget(std::uint64_t max_target_positions,
                                                                             std::uint64_t prompt_len);
std::expected<void, WhisperExecutorError> check_whisper_greedy_schedule(std::uint64_t self_logical_rows,
                                                                        std::uint64_t prompt_len,
                                                                        std::uint64_t max_new_tokens);

// The graph path a run is held to, if any.
enum class GraphPathOverride : std::uint8_t { None, DirectBackendPath, BackendScheduler };

// What the unified decision reads of the thread, the request and the pack.
struct UnifiedRouteInputs {
    std::uint8_t device_lane = execution::kNoProvider;  // the coarse lane: CUDA, HIP, Vulkan or none
    GraphPathOverride graph_path_override = GraphPathOverride::None;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;         // the request's
    ggml_runtime::GraphBackendKind runner_placement = ggml_runtime::GraphBackendKind::Cpu;  // the runner options'
    bool runner_uses_scheduler = false;
    ggml_runtime::GraphBackendKind graph_config_placement = ggml_runtime::GraphBackendKind::Cpu;
    bool graph_config_uses_scheduler = false;
    std::optional<std::uint64_t> tensor_bytes;  // none when the sum overflowed
    std::uint64_t decoder_blocks = 0;
    std::uint64_t decoder_embedding = 0;
    bool carry_settings = false;
};

// Reads VESTRAL_WHISPER_DISABLE_UNIFIED_GPU_RUNTIME and VESTRAL_WHISPER_ENABLE_UNIFIED_GPU_RUNTIME.
bool decide_unified_gpu_runtime(const UnifiedRouteInputs& inputs);

enum class WhisperRoute : std::uint8_t { Unified, Split, ServeBatch };

struct WhisperRouteChoice {
    WhisperRoute route = WhisperRoute::Split;
    std::uint64_t serve_batch_width = 0;  // capped at 8; 0 off the serve-batch route
};

// The serve-batch lane batches decoders on a GPU-class backend only: a CPU request that asks for
// it runs split instead.
WhisperRouteChoice choose_whisper_route(bool unified, bool gpu_class, bool serve_batch_enabled,
                                        std::uint64_t serve_batch_width, bool snapshot);

}  // namespace vestral::models::whisper
