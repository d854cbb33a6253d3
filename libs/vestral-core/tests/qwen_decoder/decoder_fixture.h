/*
 * Turns a TinyConfig into a working decoder in three steps: tiny_weights generates the named
 * tensors and the prompt, write_tiny_pack stores them in a GGUF file, and load_tiny_pack_with
 * opens that file and loads it against tiny_contract. tiny_runtime runs the whole chain, and
 * empty_cache then takes its shape and element type from the finished runtime. The expected
 * outputs come separately through reference(), so they match only while the generator draws the
 * same streams in the same order as the script. Loading errors are returned as values for tests
 * that expect a refusal, while tiny_runtime and empty_cache record a test failure instead.
 */
#pragma once
// Tiny Qwen3 (untied, q/k norm) and Qwen2 (tied, biases) decoders: the weights of make_decoder.py
// regenerated from the same counter-based streams, written as GGUF packs in f32, f16 or q8_0, and
// loaded into a decoder runtime; plus the script's reference outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "common/half_float.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "stored_weights.h"
#include "test_support.h"

namespace vestral::models::qwen_decoder::test {

using nn::test::GoldenTensor;
using nn::test::Goldens;
using nn::test::stream_values;

inline constexpr std::uint64_t kPrompt = 20, kSteps = 16;
inline constexpr float kRopeBase = 10000.0f;

struct TinyConfig {
    const char* name;
    QwenDecoderFamily family;
    QwenDecoderContractGeometry geometry;
    bool tied;
};

// The widths 32, 64, 96 and 128 are all multiples of 32, the q8_0 block length, so each matrix row
// can be stored as whole blocks.
inline const TinyConfig kQwen3{"qwen3", QwenDecoderFamily::Qwen3, {2, 64, 4, 2, 32, 96, 128}, false};
inline const TinyConfig kQwen2{"qwen2", QwenDecoderFamily::Qwen2, {2, 64, 4, 1, 64, 96, 128}, true};

using testing::WeightType;
inline const char* weight_type_name(WeightType t) { return t == WeightType::F32 ? "f32" : t == WeightType::F16 ? "f16" : "q8_0"; }

// One named tensor: torch shape [rows, cols] (row-major), ggml dims {cols, rows}.
struct TinyTensor {
    std::string name;
    // A tensor with one row has the single entry {cols}, so norms and biases are rank 1.
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
    // Passed to stored_tensor beside the pack's weight type; true for projections, embedding and
    // output, false for norms and biases.
    bool matrix;
};

// Both tiny_contract and tiny_weights take their Qwen2 names from here, so the pack and the
// contract it is loaded against agree.
inline QwenLayerNameSet qwen2_names(std::uint64_t layer) { return gguf_block_layer_names_qkv_bias(layer); }

// A tied config leaves output_weight empty, and tiny_weights likewise writes no separate output
// matrix for it; the two conditions must change together.
inline QwenDecoderContract tiny_contract(const TinyConfig& c) {
    QwenTailNames tail{"output_norm.weight", "token_embd.weight", std::nullopt};
    if (!c.tied) tail.output_weight = "output.weight";
    auto contract = build_qwen_decoder_contract(c.geometry, c.family == QwenDecoderFamily::Qwen3 ? qwen::qwen3_asr_layer_name_set : qwen2_names,
                                                tail, c.family);
    EXPECT_TRUE(contract.has_value()) << (contract ? "" : contract.error());
    return *contract;
}

// Every tensor in the script's stream order, then the prompt rows.
struct TinyWeights {
    std::vector<TinyTensor> tensors;
    std::vector<float> prompt;  // kPrompt rows of d_model
    // Linear search that returns null for an unknown name. The pointer refers into tensors and is
    // valid only until that vector changes.
    const TinyTensor* find(const std::string& name) const {
        for (const auto& t : tensors) if (t.name == name) return &t;
        return nullptr;
    }
};

// Every tensor uses up one stream number, starting at 1, so adding, dropping or moving a take call
// changes the values of everything after it. With two layers, Qwen3 makes 2 · 11 + 3 = 25 tensors
// and the prompt is stream 26; Qwen2 makes 2 · 12 + 2 = 26 and the prompt is stream 27.
inline TinyWeights tiny_weights(const TinyConfig& c) {
    const auto& g = c.geometry;
    const std::uint64_t d = g.d_model, qd = g.n_heads * g.head_dim, kvd = g.n_kv_heads * g.head_dim;
    TinyWeights w;
    std::uint64_t stream = 1;
    auto take = [&](std::string name, std::uint64_t rows, std::uint64_t cols, double scale, double offset, bool matrix) {
        const std::uint64_t n = rows * cols;
        std::vector<std::uint64_t> dims = rows == 1 ? std::vector<std::uint64_t>{cols} : std::vector<std::uint64_t>{cols, rows};
        w.tensors.push_back({std::move(name), dims, stream_values(stream++, n, scale, offset), matrix});
    };
    // Projections are scaled by their input width, the column count: 64 columns give 1/8. This
    // keeps outputs at roughly the size of the inputs.
    auto inv_sqrt = [](std::uint64_t n) { return 1.0 / std::sqrt(double(n)); };
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        const QwenLayerNameSet n = c.family == QwenDecoderFamily::Qwen3 ? qwen::qwen3_asr_layer_name_set(i) : qwen2_names(i);
        take(n.attn_norm_name, 1, d, 0.2, 1.0, false);
        take(n.q_name, qd, d, inv_sqrt(d), 0, true);
        take(n.k_name, kvd, d, inv_sqrt(d), 0, true);
        take(n.v_name, kvd, d, inv_sqrt(d), 0, true);
        take(n.o_name, d, qd, inv_sqrt(qd), 0, true);
        take(n.ffn_norm_name, 1, d, 0.2, 1.0, false);
        take(n.gate_name, g.ffn_dim, d, inv_sqrt(d), 0, true);
        take(n.up_name, g.ffn_dim, d, inv_sqrt(d), 0, true);
        take(n.down_name, d, g.ffn_dim, inv_sqrt(g.ffn_dim), 0, true);
        // The optional names are dereferenced only in the branch of the family that has them:
        // norms for Qwen3, biases for Qwen2.
        if (c.family == QwenDecoderFamily::Qwen3) {
            take(*n.q_norm_name, 1, g.head_dim, 0.2, 1.0, false);
            take(*n.k_norm_name, 1, g.head_dim, 0.2, 1.0, false);
        } else {
            take(*n.q_bias_name, 1, qd, 0.1, 0, false);
            take(*n.k_bias_name, 1, kvd, 0.1, 0, false);
            take(*n.v_bias_name, 1, kvd, 0.1, 0, false);
        }
    }
    take("output_norm.weight", 1, d, 0.2, 1.0, false);
    take("token_embd.weight", g.vocab_size, d, 1.0, 0, false);
    if (!c.tied) take("output.weight", g.vocab_size, d, 2.0, 0, false);
    w.prompt = stream_values(stream, kPrompt * d, 1.0, 0);
    return w;
}

// Writes the pack; `skip` leaves one tensor out, `swap` stores one matrix with its dims swapped,
// `edit` changes the weights first.
inline std::filesystem::path write_tiny_pack(const testing::TempDir& dir, const TinyConfig& c, WeightType type,
                                             const std::string& skip = "", const std::string& swap = "",
                                             const std::function<void(TinyWeights&)>& edit = {}) {
    TinyWeights w = tiny_weights(c);
    // Runs before skip and swap are applied, so those two are matched against the edited names.
    if (edit) edit(w);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    // With the capacity set up front, push_back does not move payloads already stored, so a tensor
    // entry that refers to one stays valid until the write.
    payloads.reserve(w.tensors.size());
    for (const TinyTensor& t : w.tensors) {
        if (t.name == skip) continue;
        std::vector<std::uint64_t> dims = t.dims;
        // Only the dims change, not the order of the values: {64, 128} becomes {128, 64} with the
        // same element count. The name must belong to a two-dimensional tensor.
        if (t.name == swap) std::swap(dims[0], dims[1]);
        auto stored = testing::stored_tensor(t.values, dims, t.matrix, type);
        payloads.push_back(std::move(stored.bytes));
        tensors.push_back({t.name, dims, payloads.back(), stored.type});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-qwen-decoder-test");
    // The name depends on config and type alone, so an edited pack and a plain one share a path
    // unless they get separate directories.
    const auto path = dir / (std::string(c.name) + "." + weight_type_name(type) + ".gguf");
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().to_string());
    return path;
}

// Failures to open the file are reported as TensorRead, so callers handle one error type for the
// whole path.
inline std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_tiny_pack_with(const std::filesystem::path& path, const TinyConfig& c,
                                                                          QwenDecoderRuntimeOptions options) {
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return std::unexpected(QwenDecoderLoadError{QwenDecoderLoadError::Kind::TensorRead, "runtime source failed"});
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) return std::unexpected(QwenDecoderLoadError{QwenDecoderLoadError::Kind::TensorRead, reader.error().to_string()});
    // Overrides whatever the caller chose; options is a copy, so the caller's own value stays as
    // it was.
    options.cpu_threads = 2;
    return load_qwen_decoder_runtime(*reader, tiny_contract(c), options);
}

inline std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_tiny_pack(const std::filesystem::path& path, const TinyConfig& c,
                                                                     bool graph_logits = false) {
    QwenDecoderRuntimeOptions options;
    options.graph_logits = graph_logits;
    return load_tiny_pack_with(path, c, options);
}

inline QwenDecoderRuntime tiny_runtime(const TinyConfig& c, WeightType type, KvElementType host_kv, bool fuse_qkv = true,
                                       bool scheduled = false) {
    testing::TempDir dir;
    QwenDecoderRuntimeOptions options;
    options.graph_logits = false;
    options.fuse_qkv = fuse_qkv;
    options.scheduled = scheduled;
    auto rt = load_tiny_pack_with(write_tiny_pack(dir, c, type), c, options);
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().message);
    // The flag is true for Q8_0 alone; any other type, F16 included, passes false. This comes
    // before the return because empty_cache reads the runtime's host_kv_element_type.
    auto ok = apply_qwen_kv_cache_policy(*rt, host_kv == KvElementType::Q8_0);
    EXPECT_TRUE(ok.has_value());
    return std::move(*rt);
}

// The final false allocates the planes at once. Deferred planes would make the first append fail
// inside a native execution scope.
inline QwenHostKvCache empty_cache(const QwenDecoderRuntime& rt, std::uint64_t positions) {
    auto cache = build_qwen_host_kv_cache(rt.geometry.n_layers, positions, rt.geometry.n_kv_heads, rt.geometry.head_dim,
                                          rt.host_kv_element_type, false);
    EXPECT_TRUE(cache.has_value());
    return std::move(*cache);
}

// Loaded on the first call and then shared by all tests in the process.
inline const Goldens& reference() {
    static const Goldens g = Goldens::load("decoder.bin");
    return g;
}

using testing::relative_to_peak;

// Takes the result by value so that a move-only T can be moved out, and uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
template <class T>
T value_or_fail(std::expected<T, ggml_runtime::GgmlCpuGraphError> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return std::move(*r);
}

}  // namespace vestral::models::qwen_decoder::test
