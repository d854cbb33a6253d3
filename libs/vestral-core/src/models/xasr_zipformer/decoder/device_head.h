#pragma once
// The prediction side on an accelerated lane: the stateless decoder, the decoder projection and the
// joiner as small persistent graphs on the head's own runner, over its own copy of the eight pack
// tensors. The decoder projection stays on the device between calls; the token is chosen on the
// host from the read-back logits by the same contract as the host joiner. With speculation on, a
// second joiner graph scores a whole chunk of frames at once, so a run of blanks costs one
// computation. While the thread carries a correctness trace, every read-back keeps its evidence.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::xasr_zipformer {

// The joiner over a fixed number of frames: their values in, one logits row per frame out.
struct XasrHeadJoiner {
    ggml_runtime::PersistentGraphSession session;
    ggml_tensor* frames = nullptr;
    ggml_tensor* logits = nullptr;
    std::uint64_t count = 0;
};

// The pack's decoder and joiner tensors as the head's arena holds them.
struct XasrHeadTensors {
    ggml_tensor *embedding = nullptr, *conv = nullptr;
    ggml_tensor *encoder_proj = nullptr, *encoder_bias = nullptr;
    ggml_tensor *decoder_proj = nullptr, *decoder_bias = nullptr;
    ggml_tensor *output = nullptr, *output_bias = nullptr;
};

// One read-back of joiner rows as the correctness trace records it: a witness and a logits row per row.
struct XasrSelectionEvidence {
    std::vector<ggml_runtime::GraphLifecycleEvidence> witnesses;
    std::vector<float> logits;  // rows × vocabulary
    std::uint64_t vocab = 0, rows = 0;
};

// With a trace on the thread and evidence given, one trace step for `token` from row `row`.
void trace_xasr_selection(const XasrSelectionEvidence* evidence, std::uint64_t row, std::uint32_t token);

struct XasrDeviceHead {
    // Declared first, so the arena and the graphs go before it on teardown.
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::optional<ggml_runtime::StaticTensorArena> arena;  // the eight tensors and the resident projection
    XasrHeadTensors tensors;
    ggml_tensor* projection = nullptr;
    std::optional<ggml_runtime::PersistentGraphSession> context_graph;
    ggml_tensor* context = nullptr;
    std::optional<XasrHeadJoiner> frame, speculative;
    std::uint64_t context_size = 0, joiner_dim = 0, encoder_width = 0, vocab = 0;
    std::uint32_t blank_id = 0;
    // The last selection, whose probability the search asks for.
    std::optional<std::uint32_t> selected;
    float probability = 0.0f;
    // The last read-back's evidence, while a trace wants it; the search takes it.
    std::optional<XasrSelectionEvidence> evidence;
};

// Speculation is for a full-device request on a CUDA, HIP or Vulkan GPU lane, unless
// VESTRAL_XASR_SPECULATIVE_BLANK_BATCH switches it off. Asked on the requesting thread.
bool xasr_speculative_blank_batch_enabled(ggml_runtime::GraphBackendKind lane);

// A pack tensor's payload, once its compact name is in the contract and its dims satisfy it.
std::expected<ggml_runtime::GgufTensorLayout, std::string> load_xasr_head_tensor(const ggml_runtime::GgufTensorReader& reader,
                                                                                const XasrContractMap& contract, std::string_view long_name);

// Speculation on: the joiner graph of a chunk's encoder frames (decode_chunk_len / 4) besides the one-frame graph.
std::expected<XasrDeviceHead, std::string> build_xasr_device_head(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata,
                                                                  ggml_runtime::GraphBackendKind lane, bool speculative);

std::expected<void, std::string> project_xasr_head_context(XasrDeviceHead& head, std::span<const std::uint32_t> context);
std::expected<void, std::string> upload_xasr_head_frame(XasrDeviceHead& head, std::span<const float> frame);
// The token of the uploaded frame against the resident projection; the head keeps it and its probability.
std::expected<std::uint32_t, std::string> select_xasr_head_token(XasrDeviceHead& head);
// The head's probability of `token`, which must be its last selection.
std::expected<float, std::string> xasr_head_probability(const XasrDeviceHead& head, std::uint32_t token);

// How many of the next frames select blank, or none when the head does not speculate there (no
// speculative graph, fewer remaining frames than a batch, another width). Given a context, it is
// projected first.
std::expected<std::optional<std::uint64_t>, std::string> speculate_xasr_blank_prefix(XasrDeviceHead& head, std::optional<std::span<const std::uint32_t>> context,
                                                                                    std::span<const float> frames, std::uint64_t remaining,
                                                                                    std::uint64_t width);

}  // namespace vestral::models::xasr_zipformer
