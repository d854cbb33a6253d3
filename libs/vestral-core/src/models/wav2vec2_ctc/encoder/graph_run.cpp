/*
 * Runs one encoder graph from start to read-back. The caller's build function declares inputs and
 * outputs on a GraphIo; the shared runner then asks for the destination buffers, places the graph
 * with its uploads and computes into those buffers. The two public entry points differ only in
 * where the buffers come from: fresh vectors, or one span the caller owns.
 */
#include "models/wav2vec2_ctc/encoder/graph_run.h"

#include "nn/graph_run.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

// The upload happens after the build function has returned, so callers keep the values alive until
// the whole run is over.
ggml_tensor* upload_input(nn::GraphBuilder& b, GraphIo& io, std::initializer_list<std::uint64_t> dims, std::span<const float> values, const char* name,
                          const char* create_label, const char* mark_label, const char* upload_label) {
    ggml_tensor* made = nn::declare_input(b, GGML_TYPE_F32, dims, name, create_label, mark_label);
    io.uploads.push_back({made, values, name, upload_label});
    return made;
}

namespace {

// Placed before the uploads, since the allocator reuses the memory of tensors no longer read.
std::expected<void, Wav2Vec2CtcEncoderError> place_encoder_graph(nn::GraphBuilder& b, const GraphIo& io) {
    // The builder carries its own status, so an error from any earlier build step surfaces here,
    // with the label of the step that failed.
    if (nn::place_outputs(b, io.outputs, {"set_output", "set_output", "prepare_outputs"}, io.uploads)) return {};
    return std::unexpected(Wav2Vec2CtcEncoderError::graph_build(b.status().error().label, b.status().error().error));
}

// Builds the graph, places it and computes it into the buffers `into` gives for its outputs.
std::expected<void, Wav2Vec2CtcEncoderError> run_graph(Wav2Vec2CtcRuntime& rt, const std::function<GraphIo(nn::GraphBuilder&)>& build,
                                                       const std::function<std::expected<std::vector<BufferRequest>, Wav2Vec2CtcEncoderError>(const GraphIo&)>& into) {
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(Wav2Vec2CtcEncoderError::execution(started.error()));
    nn::GraphBuilder b(*started);
    const GraphIo io = build(b);
    // The buffers are settled before placement, so an output that does not fit is refused before
    // anything is computed.
    auto requests = into(io);
    if (!requests) return std::unexpected(std::move(requests.error()));
    if (auto placed = place_encoder_graph(b, io); !placed) return placed;
    if (auto computed = build_compute_outputs(b.graph(), *requests); !computed) return std::unexpected(Wav2Vec2CtcEncoderError::execution(computed.error().to_string()));
    return {};
}

}  // namespace

std::expected<std::vector<std::vector<float>>, Wav2Vec2CtcEncoderError> run_encoder_graph(Wav2Vec2CtcRuntime& rt,
                                                                                        const std::function<ggml_runtime::GraphIo(nn::GraphBuilder&)>& build) {
    // Declared outside the lambda because the requests hold raw pointers into these vectors, which
    // must outlast the compute.
    std::vector<std::vector<float>> values;
    auto ran = run_graph(rt, build, [&](const GraphIo& io) {
        std::vector<BufferRequest> requests;
        values.reserve(io.outputs.size());
        for (const OutputRequest& r : io.outputs) requests.push_back({r.tensor, values.emplace_back(r.element_count).data(), r.element_count});
        return requests;
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return values;
}

std::expected<void, Wav2Vec2CtcEncoderError> run_encoder_graph_into(Wav2Vec2CtcRuntime& rt, const std::function<ggml_runtime::GraphIo(nn::GraphBuilder&)>& build,
                                                                    std::span<float> into) {
    return run_graph(rt, build, [&](const GraphIo& io) -> std::expected<std::vector<BufferRequest>, Wav2Vec2CtcEncoderError> {
        // Only a larger output is refused. A smaller one, such as the last chunk of a waveform,
        // fills the front and leaves the rest of the buffer as it was.
        if (io.outputs.size() != 1 || io.outputs.front().element_count > into.size()) {
            return std::unexpected(Wav2Vec2CtcEncoderError::shape("graph output does not fit its buffer"));
        }
        return std::vector<BufferRequest>{{io.outputs.front().tensor, into.data(), io.outputs.front().element_count}};
    });
}

}  // namespace vestral::models::wav2vec2_ctc
