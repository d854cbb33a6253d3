#pragma once
// The prediction side on an accelerated lane: the stateless decoder, the decoder projection and the
// joiner as small persistent graphs on the encoder's runner and pack weights. The decoder
// projection stays on the device between calls; the token is chosen on the host from the read-back
// logits by the same contract as the host joiner. With speculation on, a second joiner graph
// scores a whole chunk of frames at once, so a run of blanks costs one computation.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "ggml_runtime/cpu_graph.h"
#include "models/xasr_zipformer/encoder/encoder_runtime.h"

namespace vestral::models::xasr_zipformer {

// The joiner over a fixed number of frames: their values in, one logits row per frame out.
struct XasrHeadJoiner {
    ggml_runtime::PersistentGraphSession session;
    ggml_tensor* frames = nullptr;
    ggml_tensor* logits = nullptr;
    std::uint64_t count = 0;
};

struct XasrDeviceHead {
    ggml_runtime::StaticTensorArena arena;  // the resident decoder projection
    ggml_tensor* projection = nullptr;
    // Declared after the arena, so they go first on teardown.
    std::optional<ggml_runtime::PersistentGraphSession> context_graph;
    ggml_tensor* context = nullptr;
    std::optional<XasrHeadJoiner> frame, speculative;
    std::uint64_t context_size = 0, joiner_dim = 0, encoder_width = 0, vocab = 0;
    std::uint32_t blank_id = 0;
    // The last selection, whose probability the search asks for.
    std::optional<std::uint32_t> selected;
    float probability = 0.0f;
};

// Speculation is for the GPU lane, unless VESTRAL_XASR_SPECULATIVE_BLANK_BATCH switches it off.
bool xasr_speculative_blank_batch_enabled(ggml_runtime::GraphBackendKind lane);

// Speculation on: the joiner graph of a chunk's encoder frames (decode_chunk_len / 4) besides the one-frame graph.
std::expected<XasrDeviceHead, std::string> build_xasr_device_head(XasrEncoderRuntime& encoder, const XasrZipformerMetadata& metadata, bool speculative);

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
