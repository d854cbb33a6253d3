#pragma once
// A pack declares how often its blocks repeat ("whisper.decoder.block_count", "qwen3-asr.llm.n_layers",
// "xasr.num_encoder_layers" as one count per stack). Every repeat has tensors of its own, so no
// declared count may exceed the tensors the pack holds: checked on the metadata alone, before any
// family code builds per-layer state from a count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::ggml_runtime {

// A family's pack check lists tensors for every declared layer before it looks one up, and a pack
// of many tiny tensors passes the check below: each such count is held to this ceiling as well.
inline constexpr std::uint64_t kPackLayerCeiling = 512;

// Whether the metadata key counts repeated layers or blocks, by its last component.
bool names_layer_count(std::string_view key);

// None when every declared count fits the tensors; else the refusal. A value that is no count
// (another type, no decimal) is left to the family's own check.
std::optional<std::string> check_declared_layer_counts(const GgufMetadata& metadata, const GgufTensorIndex& index);

}  // namespace vestral::ggml_runtime
