#pragma once
// The Qwen3-ASR executors. A pack's host half (configuration, tokenizer, front end, encoder
// weights, token embedding) is admitted against host memory, built once and kept in a small host
// cache. On the CPU its audio encoder and its decoder run on pinned owner actors of two pools (two
// permits per pack each), so one request's decode and another's encoder pass overlap; on a
// full-device GPU lane one unified owner, admitted against host memory, holds encoder, decoder and
// logits head on one direct lane over one loaded copy of the pack, and a failed half ends it. A
// request's LoRA adapter rides on the split decoder. The self-attention cache is planned from the
// pack's metadata, and live sessions re-decode snapshots as requests.
#include "models/qwen/runtime_owners.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

registry::BuiltinExecutorPair new_qwen3_asr_executors();
registry::BuiltinExecutorPair new_qwen3_asr_executors(Qwen3AsrOwnerBuilds builds);

}  // namespace vestral::models::qwen
