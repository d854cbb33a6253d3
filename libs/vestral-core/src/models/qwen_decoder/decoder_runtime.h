#pragma once
// A loaded Qwen-style decoder: the pack's layer weights in a static arena of the decoder's own
// graph runner (matrices in their stored type, norms and biases as f32), the decoder geometry,
// its key-value policy and the host logits head. Used by one thread at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_builder.h"
#include "models/qwen_decoder/decoder_contract.h"
#include "models/qwen_decoder/host_kv_cache.h"
#include "models/qwen_decoder/layer_plan.h"
#include "nn/llm_decoder.h"
#include "execution/loaded_weight_set.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"

namespace vestral::models::qwen_decoder {

inline constexpr float kQwenRmsEpsilon = 1e-6f;

// The native grouped-query switch (VESTRAL_QWEN_LLM_NATIVE_GQA, read on every call): off under a
// veto (a GPU placement, a config's gqa_off, a request's flag), else on unless the switch reads off.
bool qwen_llm_native_gqa_enabled(bool veto);
bool qwen_kv_cache_uses_q8_for_backend(BackendClass backend_class, std::uint64_t head_dim);
// Once-read VESTRAL_QWEN_DECODE_PROFILE.
bool qwen_decode_profile_enabled();

// VESTRAL_QWEN3_LLM_LOGITS_GGML: the logits head runs as a graph on the decoder's runner.
bool qwen3_llm_logits_ggml_enabled();

// The final RMSNorm and output matrix: on the host in f32 (rows of `output` are vocabulary
// entries), or as tensors of the decoder's weight arena (the matrix in its stored type).
struct QwenLogitsHead {
    std::vector<float> norm;
    std::vector<float> output;
    ggml_tensor* graph_norm = nullptr;
    ggml_tensor* graph_output = nullptr;
    std::uint64_t hidden = 0;
    std::uint64_t vocab = 0;
    float epsilon = kQwenRmsEpsilon;
};

// Vocabulary logits of one final hidden row (before the final norm) on the host.
std::expected<std::vector<float>, std::string> compute_qwen_logits(const QwenLogitsHead& head, std::span<const float> hidden);

// One low-rank adapter on a projection: A [input, rank] and B [rank, output] (B pre-scaled), f32
// values its owner keeps while the runtime loads.
struct QwenLoraTarget {
    std::string name;  // the projection's tensor name
    std::span<const float> a, b;
    std::uint64_t rank = 0, input_dim = 0, output_dim = 0;
};

struct QwenDecoderRuntimeOptions {
    std::uint64_t cpu_threads = 1;
    BackendClass backend = BackendClass::Cpu;
    float rms_epsilon = kQwenRmsEpsilon;
    bool graph_logits = qwen3_llm_logits_ggml_enabled();
    // Resident mode (the history in the decode graph's planes) is on unless the history stays on the host.
    bool host_only = false;
    // The token embedding in the weight arena for gathers inside graphs; always on a device class.
    bool device_token_embedding = false;
    // q, k and v of one stored type and input width in one matrix, so one product serves all three.
    bool fuse_qkv = true;
    // Adapters on the layer projections, uploaded beside them as "qwen_lora_a" and "qwen_lora_b".
    std::span<const QwenLoraTarget> lora_targets;
    // The pack whose weights the runner loads: the layer matrices, the token embedding and a
    // graph head's matrix are then those tensors, used in place; q and v adjacent in the pack
    // become one product. Without it every matrix is copied into the arena.
    const ggml_runtime::RuntimeSource* bind_native = nullptr;
    // Graphs are allocated through one backend scheduler the runner's graphs share.
    bool scheduled = false;
};

struct WholeDecoderReuseGraph;

struct QwenDecoderRuntime {
    ggml_runtime::GgmlGraphRunner runner;
    // The pack's weights on the runner when bound in place; outlives the arena's views of them.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    ggml_runtime::StaticTensorArena weights;
    std::vector<nn::LlmDecoderLayerWeights> layers;
    QwenDecoderContractGeometry geometry;
    std::uint64_t q_width = 0, kv_width = 0;
    float rms_epsilon = kQwenRmsEpsilon;
    KvElementType host_kv_element_type = KvElementType::F32;
    KvElementType resident_kv_element_type = KvElementType::F16;
    bool native_gqa_lane = true;
    bool flash_f32_precision = false;
    QwenLogitsHead logits_head;
    std::uint64_t layer_weight_bytes = 0;  // bytes of the layer matrices one step reads
    std::shared_ptr<WholeDecoderReuseGraph> reuse_graph;  // the installed decode graph, if any
    bool host_only = false;
    ggml_tensor* device_token_embedding = nullptr;  // [d_model, vocab] in its stored type
    std::uint64_t device_token_rows = 0;
    std::shared_ptr<const QwenLogitsHead> shared_logits_head;  // a prepared runtime's host head, when used in place
    // Which compute the last step's logits came from (output 0 of 1); none after a step that read
    // hidden rows.
    std::optional<ggml_runtime::GraphLifecycleEvidence> last_logits_evidence;
};

// Whether steps and prefills keep the history in the decode graph's resident planes.
bool qwen_resident_mode(const QwenDecoderRuntime& runtime);

// The type of a layer's fused q/k/v matrix, or none when they cannot share one or `forbid` is set.
std::optional<ggml_type> qwen_fused_qkv_type(const QwenLayerPlan& plan, bool forbid);

// Which step of loading failed: reading the pack's tensors, building the graph side, or the head.
struct QwenDecoderLoadError {
    enum class Kind : std::uint8_t { TensorRead, Graph, LogitsHead };
    Kind kind;
    std::string message;
};

// The tail's shape obligations against the pack; a failure is the obligation's own text
// (fmt_qwen_decoder_tail_error shows it).
std::expected<void, std::string> check_qwen_decoder_tail(const ggml_runtime::GgufTensorIndex& index, const QwenDecoderContract& contract);

// Checks the pack against the contract's obligations, then loads every layer and the tail.
std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_qwen_decoder_runtime(const ggml_runtime::GgufTensorReader& reader,
                                                                         const QwenDecoderContract& contract,
                                                                         const QwenDecoderRuntimeOptions& options);

// The runtime from pieces a prepared runtime already holds: the layer plans and the host logits
// head (used in place, or uploaded for the graph head; without one the head is the pack's, as
// in the load above). The options must name `selection`.
// Failures are graph or logits-head failures.
std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_qwen_decoder_runtime_prepared(
    const ggml_runtime::GgufTensorReader& reader, const QwenDecoderContract& contract,
    std::shared_ptr<const std::vector<QwenLayerPlan>> plans, std::shared_ptr<const QwenLogitsHead> head,
    const QwenDecoderRuntimeOptions& options, BackendClass selection);

// The final norm and the output matrix of the pack as host f32 copies.
std::expected<QwenLogitsHead, std::string> read_qwen_logits_head(const ggml_runtime::GgufTensorReader& reader,
                                                                 const QwenDecoderContract& contract, float epsilon);

// The graph head's logits [vocab, rows] of final hidden rows [d_model, rows] on the graph under construction.
ggml_tensor* build_fused_logits_output(ggml_runtime::GraphBuilder& b, const QwenLogitsHead& head, ggml_tensor* hidden, const char* label);

// Logits of one final hidden row through the runtime's head, host or graph.
std::expected<std::vector<float>, std::string> qwen_decoder_logits(QwenDecoderRuntime& runtime, std::span<const float> hidden);
// Logits of `rows` final hidden rows (d_model values each, row after row), vocab values a row: one
// graph whose matrix product reads the head once for all rows, or the host head row by row.
std::expected<std::vector<float>, std::string> qwen_decoder_logits_rows(QwenDecoderRuntime& runtime, std::span<const float> hidden,
                                                                        std::uint64_t rows);

// Applies the q8 decision: host q8_0 or f32, resident q8_0 or f16; an installed decode graph goes.
std::expected<void, std::string> apply_qwen_kv_cache_policy(QwenDecoderRuntime& runtime, bool use_q8);

}  // namespace vestral::models::qwen_decoder
