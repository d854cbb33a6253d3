#pragma once
// A Moonshine pack on one graph runner: the pack's weights bound in place from its loaded weight
// context (projections, norms, biases, the tied embedding), the stem's kernels as f16 in a static
// arena, the cross-attention caches of the current request and the resident self-attention planes.
// Built and used on one owner thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/moonshine/geometry.h"
#include "nn/linear.h"
#include "models/lora_adapter/lora_binding.h"
#include "nn/one_token_step.h"
#include "nn/resident_kv.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {

// A failed encoder or decoder step; the stage decides the display texts.
struct MoonshineGraphError {
    enum class Stage : std::uint8_t { Encoder, Decoder };
    enum class Kind : std::uint8_t { InvalidInput, Construction, Execution, ShapeOverflow };
    Stage stage;
    Kind kind;
    std::string label;  // Construction only
    std::string message;
    bool request_refused = false;  // the request's hot words or their weight, not the engine, are at fault
    std::string to_string() const;

    static MoonshineGraphError invalid(Stage s, std::string m) { return {s, Kind::InvalidInput, {}, std::move(m)}; }
    static MoonshineGraphError construction(Stage s, std::string label, const ggml_runtime::GgmlCpuGraphError& e) {
        return {s, Kind::Construction, std::move(label), e.to_string()};
    }
    static MoonshineGraphError execution(Stage s, std::string m) { return {s, Kind::Execution, {}, std::move(m)}; }
    static MoonshineGraphError overflow(Stage s) { return {s, Kind::ShapeOverflow, {}, {}}; }
};

struct MoonshineEncoderLayer {
    ggml_tensor *attn_norm, *q, *k, *v, *o, *ffn_norm, *ffn_up, *ffn_up_b, *ffn_down, *ffn_down_b;
    nn::LoraPair lora[6];  // q, k, v, o, ffn_up, ffn_down
};

struct MoonshineDecoderLayer {
    ggml_tensor *attn_q, *attn_k, *attn_v, *attn_o, *cross_q, *cross_k, *cross_v, *cross_o, *ffn_up, *ffn_down;
    ggml_tensor *attn_norm, *cross_norm, *ffn_norm, *ffn_up_b, *ffn_down_b;
    nn::LoraPair lora[10];  // in the projection order above
};

struct MoonshineRuntime {
    MoonshineGeometry geometry;
    // Declared before the runner: the runner goes first on teardown, then the caches, the loaded
    // weights and the arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::StaticTensorArena> lora_arena;  // an adapter's A and B factors, f32
    // Per layer f32 [d, resident, n_seq]: each slot head-major, [head_dim, frames, heads] packed.
    nn::ResidentCrossStore cross;
    std::uint64_t cross_frames = 0;    // the current request's frames, the first of each sequence's
    std::uint64_t cross_resident = 0;  // frames the caches hold per sequence: the plan's, or the request's
    std::uint64_t n_seq = 1;  // sequences the caches hold
    std::uint64_t cross_generation = 0;  // counts the changes of the cross caches or their frames
    // The self-attention span of the decoder's plan: the positions a decode may fill (its token
    // budget) and those the planes hold. Both max_ctx − 1 unless a plan says otherwise.
    std::uint64_t self_logical = 0, self_resident = 0;
    // Per layer, f16 keys and values, each [head_dim, self_resident, heads, n_seq].
    std::optional<nn::ResidentKvCache> self_kv;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    // The one-token step graph, marked with the cross generation it reads; goes first on teardown.
    std::optional<nn::OneTokenStep> reusable_step;
    // Single-sequence decode steps end in an argmax on the device and read back one id.
    bool device_top1 = false;

    ggml_tensor *conv1 = nullptr, *conv2 = nullptr, *conv3 = nullptr;  // f16 [width, in, out]
    ggml_tensor *conv2_b = nullptr, *conv3_b = nullptr, *gn_w = nullptr, *gn_b = nullptr, *enc_out_norm = nullptr;
    std::vector<MoonshineEncoderLayer> encoder;
    ggml_tensor *dec_emb = nullptr, *dec_out_norm = nullptr;  // [d, V] doubles as the head
    std::vector<MoonshineDecoderLayer> decoder;
};

// The stem's kernels as the pack holds them, f32, with their dims.
struct MoonshineStemKernels {
    std::vector<float> conv1, conv2, conv3;
    std::vector<std::uint64_t> conv1_dims, conv2_dims, conv3_dims;
};

std::expected<MoonshineStemKernels, std::string> read_moonshine_stem_kernels(const ggml_runtime::RuntimeSource& source);

// Which halves a runtime binds: an encoder owner's, a decoder owner's, or both on one runner.
enum class MoonshineStages : std::uint8_t { Encoder = 1, Decoder = 2, Both = 3 };

// The stem kernels are read only for a runtime with the encoder. The runner takes `options`, with
// at least the nodes the graphs need.
std::expected<std::unique_ptr<MoonshineRuntime>, MoonshineGraphError> build_moonshine_runtime(const MoonshineGeometry& geometry,
                                                                                            const MoonshineStemKernels& kernels,
                                                                                            const ggml_runtime::RuntimeSource& source,
                                                                                            ggml_runtime::GraphRunnerOptions options,
                                                                                            const lora::LoraAdapterBinding* adapter = nullptr,
                                                                                            MoonshineStages stages = MoonshineStages::Both);
// The same with the environment's runner options for `placement`.
std::expected<std::unique_ptr<MoonshineRuntime>, MoonshineGraphError> build_moonshine_runtime(const MoonshineGeometry& geometry,
                                                                                            const MoonshineStemKernels& kernels,
                                                                                            const ggml_runtime::RuntimeSource& source,
                                                                                            ggml_runtime::GraphBackendKind placement,
                                                                                            const lora::LoraAdapterBinding* adapter = nullptr,
                                                                                            MoonshineStages stages = MoonshineStages::Both);

}  // namespace vestral::models::moonshine
