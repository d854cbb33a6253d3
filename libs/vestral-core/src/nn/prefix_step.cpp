/*
 * Runs a whole token prefix through a graph built for this one call. The inputs are declared,
 * `chain` adds the layers, the output is allocated, and only then are values uploaded, since an
 * upload needs storage to write to. Builder failures are gathered and checked once before the
 * compute.
 */
#include "nn/prefix_step.h"

#include "nn/causal_mask_input.h"

namespace vestral::nn {

using namespace ggml_runtime;

std::expected<DeviceTop1Readback, PrefixStepFailure> run_prefix_step(GgmlGraphRunner& runner, const PrefixStepLabels& labels,
                                                                     std::span<const int32_t> ids, std::span<const int32_t> positions,
                                                                     const SharedMask& mask, bool top1, uint64_t vocab_size,
                                                                     const std::function<ggml_tensor*(GraphBuilder&, const PrefixStepInputs&)>& chain) {
    const uint64_t n = ids.size();
    auto started = start_graph(runner);
    if (!started) return std::unexpected(PrefixStepFailure{std::nullopt, std::move(started.error())});
    GraphBuilder b(*started);
    auto input = [&](ggml_type type, std::initializer_list<uint64_t> dims, const GraphInputNames& l) {
        return declare_input(b, type, dims, l.name, l.create, l.mark);
    };
    // A single token has no later key to hide, so `chain` gets a null mask for n = 1 and must cope
    // with it.
    const PrefixStepInputs in{input(GGML_TYPE_I32, {n}, labels.tokens), input(GGML_TYPE_I32, {n}, labels.positions),
                              n >= 2 ? input(GGML_TYPE_F16, {n, n, 1}, labels.mask) : nullptr};
    ggml_tensor* out = allocated_logits_output(b, chain(b, in), top1, labels.output);
    b.upload_i32(in.tokens, ids, labels.tokens.name, labels.tokens.upload);
    b.upload_i32(in.positions, positions, labels.positions.name, labels.positions.upload);
    // A mask from the caller must already be n × n.
    if (in.mask && mask) b.upload_f16(in.mask, *mask, labels.mask.name, labels.mask.upload);
    else if (in.mask) upload_causal_mask(b, in.mask, n, labels.mask_refused, labels.mask.name, labels.mask.upload);
    if (auto ok = b.status(); !ok) return std::unexpected(PrefixStepFailure{ok.error(), {}});
    // One vocabulary is read in both modes, because the output holds only the last token's logits.
    auto read = read_device_top1_token(*started, out, top1, vocab_size);
    if (!read) return std::unexpected(PrefixStepFailure{std::nullopt, read.error().to_string()});
    return std::move(*read);
}

}  // namespace vestral::nn
