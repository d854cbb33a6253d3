#pragma once
// Whisper's environment switches and the graph-runner options of its decoder runtime and
// encoder prelude stages, read afresh on every call. The flash-attention switches act on the
// presence of their DISABLE variable alone (any value, even empty or "0").
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::whisper {

bool whisper_encoder_flash_attn_switch();
bool whisper_decoder_self_flash_attn_switch();
bool whisper_decoder_cross_flash_attn_switch();
// DISABLE on wins; else ENABLE decides when set; else on unless both conditions hold.
bool whisper_parallel_statics_switch(ggml_runtime::GraphBackendKind placement, bool conditioning);

// `thread_backend_flag`: the calling thread's graph backend is one that runs the decoder without a
// scheduler by default.
ggml_runtime::GraphRunnerOptions whisper_runtime_graph_config(ggml_runtime::GraphBackendKind placement, bool thread_backend_flag);
ggml_runtime::GraphRunnerOptions whisper_encoder_prelude_graph_config(ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::whisper
