/*
 * Binds the adaptor's weights and runs encoder rows through it to get rows of the language model's
 * width. Binding looks each tensor up by its contract name in the loaded weight set and stores
 * plain pointers in the runtime, which holds that set so they stay valid. A run checks its input,
 * builds the graph, uploads the rows and the mask, and reads the result back as one float vector.
 * The runtime must be fully bound before a run, and the build functions return it only when no
 * step failed.
 */
#include "models/funasr_nano/encoder/adapter_graph.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "common/first_failure.h"
#include "decoding/row_scan.h"
#include "execution/weight_placement.h"
#include "models/funasr_nano/encoder/runner_options.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using AE = FunasrNanoAdapterError;

std::string FunasrNanoAdapterError::to_string() const {
    switch (kind) {
        case Kind::GraphStage: return fmt::format("funasr-nano adapter graph failed at '{}': {}", text, graph.to_string());
        case Kind::MissingTensor: return fmt::format("funasr-nano adapter is missing tensor '{}'", text);
        case Kind::NotInContract: return fmt::format("funasr-nano adapter tensor '{}' is not part of the runtime tensor contract", text);
        case Kind::EncoderRowsShape:
            return fmt::format("funasr-nano adapter encoder rows shape is invalid: frame_count={} encoder_d_model={} values_len={}", frames, width, values);
        case Kind::GraphExecution: return fmt::format("funasr-nano adapter graph execution failed: {}", text);
        case Kind::NonFinite: return "funasr-nano adapter output contains non-finite values";
        case Kind::ShapeOverflow: return "funasr-nano adapter shape overflowed";
    }
    // Reached only if kind holds a value outside the enumerators, since each of them returns
    // above.
    return {};
}

FunasrNanoAdapterError FunasrNanoAdapterError::graph_build(const char* label, GgmlCpuGraphError e) { return {Kind::GraphStage, label, std::move(e)}; }
FunasrNanoAdapterError FunasrNanoAdapterError::graph_execution(std::string text) { return {Kind::GraphExecution, std::move(text)}; }

namespace {

std::unexpected<AE> plain(AE::Kind kind) { return std::unexpected(AE{kind, {}}); }

// The encoder rows against the adapter: the output's value count, or the refusal.
std::expected<std::uint64_t, AE> check_adapter_rows(const FunasrNanoAdaptorMetadata& metadata, std::span<const float> values, std::uint64_t frames,
                                                    std::uint64_t width) {
    // The product is checked for overflow before it is compared, so a wrapped count can't pass as
    // the right size. For example, 100 frames of width 512 need exactly 51200 values.
    std::uint64_t count = 0;
    if (frames == 0 || __builtin_mul_overflow(frames, width, &count) || count != values.size()) {
        // The fields are filled by position: the two empty braces stand for the text and the graph
        // error, and the three sizes follow. Reordering the struct's members would change what the
        // message reports.
        return std::unexpected(AE{AE::Kind::EncoderRowsShape, {}, {}, frames, width, values.size()});
    }
    if (!decoding::row_all_finite(values)) return plain(AE::Kind::NonFinite);
    std::uint64_t out_count = 0;
    // This product sizes the read-back, so it is checked separately: llm_dim may be larger than
    // width, and the input count fitting says nothing about the output count.
    if (__builtin_mul_overflow(frames, metadata.llm_dim, &out_count)) return plain(AE::Kind::ShapeOverflow);
    return out_count;
}

// The order is part of the binding: entry s fills t[s], and the sixteen pointers then initialise
// TransformerBlockWeights by position. Moving a name here without moving the matching member would
// bind a tensor to the wrong role.
constexpr const char* kBlockSuffixes[16] = {"attn.norm.weight", "attn.norm.bias", "attn.q.weight", "attn.q.bias", "attn.k.weight", "attn.k.bias",
                                            "attn.v.weight",    "attn.v.bias",    "attn.out.weight", "attn.out.bias", "ffn.norm.weight", "ffn.norm.bias",
                                            "ffn.up.weight",    "ffn.up.bias",    "ffn.down.weight", "ffn.down.bias"};

}  // namespace

std::expected<std::unique_ptr<FunasrNanoAdapterRuntime>, FunasrNanoAdapterError> funasr_adaptor_weights(const RuntimeSource& source,
                                                                                                     const FunasrNanoAdaptorMetadata& metadata,
                                                                                                     const GraphRunnerOptions& options) {
    auto rt = std::make_unique<FunasrNanoAdapterRuntime>();
    rt->metadata = metadata;
    FirstFailure<AE> run;
    // This must come before any lookup, because bind reads rt->loaded. If opening fails, bind sees
    // the recorded failure and returns before it touches that pointer.
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &AE::graph_build);
    const auto contract = collect_funasr_adaptor_obligations(metadata);
    // The first tensor that is not in the contract or not in the pack; later names are not looked up.
    auto bind = [&](const std::string& name) -> ggml_tensor* {
        if (!run) return nullptr;
        // The contract is consulted first, so a name outside it is reported as NotInContract even
        // when the pack holds such a tensor. MissingTensor therefore means that the name was
        // expected but the pack lacks it.
        ggml_tensor* t = contract.contains(name) ? rt->loaded->find(name) : nullptr;
        if (t == nullptr) run.fail(AE{contract.contains(name) ? AE::Kind::MissingTensor : AE::Kind::NotInContract, name});
        return t;
    };
    ggml_tensor** fixed[4] = {&rt->linear1_weight, &rt->linear1_bias, &rt->linear2_weight, &rt->linear2_bias};
    const char* fixed_names[4] = {"adaptor.linear1.weight", "adaptor.linear1.bias", "adaptor.linear2.weight", "adaptor.linear2.bias"};
    for (int i = 0; i < 4; ++i) *fixed[i] = bind(fixed_names[i]);
    rt->blocks.reserve(metadata.n_layers);
    // The loop ends at the first block with a failed lookup. That block is still pushed with null
    // pointers in it, but the recorded failure is returned in place of the runtime, so no graph is
    // built from them.
    for (std::uint64_t b = 0; b < metadata.n_layers && run; ++b) {
        ggml_tensor* t[16];
        for (int s = 0; s < 16; ++s) t[s] = bind(fmt::format("adaptor.blk.{}.{}", b, kBlockSuffixes[s]));
        rt->blocks.push_back({t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]});
    }
    return std::move(run).result(std::move(rt));
}

std::expected<std::unique_ptr<FunasrNanoAdapterRuntime>, FunasrNanoAdapterError> funasr_adaptor_weights(const RuntimeSource& source,
                                                                                                     const FunasrNanoAdaptorMetadata& metadata,
                                                                                                     GraphBackendKind placement) {
    return funasr_adaptor_weights(source, metadata, funasr_nano_stage_runner_options(placement));
}

std::expected<FunasrNanoAdapterOutput, FunasrNanoAdapterError> run_funasr_nano_adapter_graph(FunasrNanoAdapterRuntime& rt, std::span<const float> values,
                                                                                          std::uint64_t frames, std::uint64_t width) {
    // The blocks work at llm_dim, not at the encoder's width, so the size of a head comes from
    // llm_dim: 1024 with 8 heads would give 128.
    const std::uint64_t heads = rt.metadata.n_heads, hd = rt.metadata.llm_dim / heads;
    const auto out_count = check_adapter_rows(rt.metadata, values, frames, width);
    if (!out_count) return std::unexpected(out_count.error());
    // The mask has one entry for each pair of frames, so its size grows with the square of the
    // length: 667 frames take 444889 floats. It is created outside the builder lambda because the
    // upload list that names it is used after the lambda has returned.
    const std::vector<float> zeros(frames * frames, 0.0f);  // every frame attends to every frame
    auto computed = nn::read_back_once(*rt.runner, {"ggml_set_output(adapter)", nullptr, "ggml_prepare_outputs(adapter)"}, [&](nn::GraphBuilder& b) {
        // ggml puts the fastest-varying dimension first, so {width, frames} matches the row-major
        // input of one encoder row after another without a transpose.
        ggml_tensor* rows = nn::declare_input(b, GGML_TYPE_F32, {width, frames}, "funasr_nano_adapter_enc_rows", "ggml_new_tensor_2d(enc_rows)",
                                              "ggml_set_input(enc_rows)");
        ggml_tensor* mask =
            nn::declare_input(b, GGML_TYPE_F32, {frames, frames}, "funasr_nano_adapter_mask", "ggml_new_tensor_2d(mask)", "ggml_set_input(mask)");
        // The projection has to come before the blocks, since it brings the rows from the
        // encoder's width to the llm_dim that the block weights and the head size expect.
        ggml_tensor* x = nn::mlp(b, rows, {rt.linear1_weight, rt.linear1_bias, false, "ggml_mul_mat(linear1)", "ggml_add(linear1_bias)"},
                                 nn::FfnActivation::Relu, "ggml_relu(adapter)",
                                 {rt.linear2_weight, rt.linear2_bias, false, "ggml_mul_mat(linear2)", "ggml_add(linear2_bias)"});
        const nn::TransformerBlockConfig config{hd, heads, frames, 1e-5f, nn::FfnActivation::Relu, false};
        for (const nn::TransformerBlockWeights& block : rt.blocks) x = nn::transformer_block(b, x, mask, config, block);
        // The graph only declares its inputs, so both need an entry here to receive values. The
        // read-back count is frames × llm_dim, as computed by the input check.
        return nn::ReadBackGraph{{x, *out_count}, {}, 0, {{rows, values, "funasr_nano_adapter_enc_rows", "ggml_set_f32_slice(enc_rows)"},
                                                          {mask, zeros, "funasr_nano_adapter_mask", "ggml_set_f32_slice(mask)"}}};
    });
    if (!computed) return std::unexpected(nn::stage_error<AE>(computed.error()));
    // A run can succeed and still yield NaN or infinity, so the result is checked before it is
    // handed on.
    if (!decoding::row_all_finite(computed->result)) return plain(AE::Kind::NonFinite);
    // Neither the projection nor the blocks change the number of rows, so the output has as many
    // rows as the input has frames.
    return FunasrNanoAdapterOutput{std::move(computed->result), frames};
}

}  // namespace vestral::models::funasr_nano
