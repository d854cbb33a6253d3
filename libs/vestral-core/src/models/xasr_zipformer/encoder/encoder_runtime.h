#pragma once
// The streaming encoder of a pack on a graph runner: one chunk window of feature rows through the
// convolution embed (with its three-frame cache), every stack of layers (with their six caches
// each) and the output downsample. The caches come from the stream and go back to it.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "models/xasr_zipformer/encoder/layer_graph.h"
#include "packs/runtime_source.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::uint64_t kXasrChunkLookahead = 13;  // feature rows a window reads past its chunk

// The chunk graph of one window shape, built once and computed again for every chunk of it: only
// the features and the caches change between chunks.
struct XasrEncoderGraph {
    ggml_runtime::PersistentGraphSession session;
    XasrGraphInputs inputs;  // the features first, the embed cache, then each layer's six caches
    std::vector<std::size_t> layer_caches;
    std::vector<ggml_runtime::OutputRequest> requests;  // output, embed cache, taps, each layer's caches
    std::vector<std::size_t> cache_requests;            // index of each layer's first cache request
    std::uint64_t rows = 0, frames = 0, width = 0;  // frames: of all its chunks
    bool taps = false;
    std::uint64_t chunks = 1;  // consecutive windows of one stream computed together
    // Tables, masks, scales and pads go up with the graph's first chunk; later chunks send only
    // the features and the caches that travel through the host.
    std::uint64_t static_uploads = 0;
    bool resident = false;  // its layers read and write a device bank's caches
};

// Every layer's six caches twice over, in two banks of one arena, so a chunk's graph reads one bank
// and writes the other.
struct XasrResidentCacheArena {
    ggml_runtime::StaticTensorArena arena;
    std::array<std::vector<XasrLayerCacheTensors>, 2> banks;  // one entry per layer, stack by stack
};

// The layer caches of the stream being decoded, kept on the device: the two banks and a chunk
// graph for each, graph b reading bank b and writing the other. A stream's chunks are its hops.
struct XasrResidentEncoderState {
    XasrResidentCacheArena caches;
    std::array<std::optional<XasrEncoderGraph>, 2> graphs;  // go first on teardown
    std::uint64_t rows = 0;                                 // the window shape they were built for
    bool generation_active = false;                         // a stream's caches are in the banks
    std::uint64_t generation = 0, active_bank = 0, expected_hop = 0;
};

struct XasrEncoderRuntime {
    XasrZipformerMetadata metadata;
    XasrEncoderWeights weights;  // host kernels, scales and shapes
    // Declared before the runner, so the runner goes first on teardown.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::optional<XasrEncoderGraph> graph;        // one chunk at a time; goes first on teardown
    std::optional<XasrEncoderGraph> batch_graph;  // several chunks of a stream at once
    std::uint64_t graph_builds = 0;
    // A GPU runner without a scheduler keeps the layer caches on the device.
    bool resident = false;
    std::optional<XasrResidentEncoderState> resident_state;
    std::uint64_t next_generation = 1;
    std::optional<std::thread::id> last_thread;  // device state belongs to the thread that made it
};

// What a stream carries from chunk to chunk; empty before its first. On the resident path the
// layer caches stay on the device and the stream holds its generation and the next hop instead.
struct XasrEncoderStreamState {
    std::vector<float> embed_cache;
    std::vector<XasrLayerCaches> layers;
    std::optional<std::uint64_t> generation, hop;
};

struct XasrEncoderChunk {
    std::vector<float> output;  // frames × width, frame-major, every chunk's frames after the one before
    std::uint64_t frames = 0, width = 0;
    XasrEncoderStreamState state;
    // Filled only when asked for: the embed rows, then each layer's output and six new caches.
    std::vector<std::vector<float>> taps;
};

// The options of the runtime's graph runner on `lane`: room for 16384 nodes and, on the CPU lane
// unless the count is fixed, half the logical processors: a chunk graph is a thousand small nodes,
// whose per-node hand-offs cost more than further threads win.
ggml_runtime::GraphRunnerOptions xasr_runtime_graph_options(ggml_runtime::GraphBackendKind lane);

std::expected<std::unique_ptr<XasrEncoderRuntime>, std::string> build_xasr_encoder_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                        const ggml_runtime::GgufTensorReader& reader,
                                                                                        const XasrZipformerMetadata& metadata,
                                                                                        ggml_runtime::GraphBackendKind placement);

// One window of rows × 80 features (decode_chunk_len + 13 rows), continuing `previous` (none: a stream's first chunk);
// or `chunks` consecutive windows, one after another in `window`, at once on the host runner: the
// output and state are those the windows one at a time would give.
std::expected<XasrEncoderChunk, std::string> run_xasr_encoder_chunk(XasrEncoderRuntime& runtime, std::span<const float> window, std::uint64_t rows,
                                                                   const XasrEncoderStreamState* previous, bool with_taps = false,
                                                                   std::uint64_t chunks = 1);

// A chunk run from `previous` whose output the stream did not keep: the device banks go back to
// the caches it read, so that it runs again from `previous`. The host path keeps nothing to undo.
void undo_xasr_encoder_chunk(XasrEncoderRuntime& runtime, const XasrEncoderStreamState* previous);

}  // namespace vestral::models::xasr_zipformer
