/*
 * Reads the encoder tensors of a CTC or TDT pack into host records, checking every name against
 * the runtime contract first. read_fastconformer_stack reads the subsampling tensors, then calls
 * read_fastconformer_layer per layer; both read through read_contract_weight and stop at the first
 * failure. A layer needs its four batch norm tensors only until fold_batch_norm has merged them
 * into the depthwise kernel and bias. Large matrices are emptied after reading, so callers must
 * not expect values in them.
 */
#include "models/fastconformer/weights.h"

#include <fmt/format.h>

#include <utility>

#include "common/first_failure.h"
#include "nn/depthwise_batch_norm.h"

namespace vestral::models::fastconformer {

namespace {

// Indices into kLayerSlots, so a reordering there must be repeated here. The depthwise kernel,
// slot 23, is left out on purpose: its folded values exist only in the host record.
constexpr std::size_t kMatrixSlots[] = {2, 4, 8, 10, 12, 14, 16, 21, 25, 29, 31};
// Slot 24, the depthwise bias, counts as a linear bias too. It starts as zeros when the pack has
// none and then receives the batch norm's shift.
constexpr std::size_t kBiasSlots[] = {3, 5, 9, 11, 13, 15, 22, 24, 26, 30, 32};

template <std::size_t N>
bool contains(const std::size_t (&list)[N], std::size_t slot) {
    for (std::size_t s : list)
        if (s == slot) return true;
    return false;
}

std::unexpected<FastConformerWeightError> fail(const FastConformerReadRequest& r, FastConformerWeightError::Kind kind, std::string name,
                                               std::string message) {
    return std::unexpected(FastConformerWeightError{r.variant, kind, std::move(name), std::move(message)});
}

// Swapping with an empty vector gives the memory back, which clear() would not do; name and dims
// stay.
void release(HostWeight& weight) { std::vector<float>().swap(weight.values); }

std::expected<FastConformerLayerWeights, FastConformerWeightError> read_fastconformer_layer(const FastConformerReadRequest& r,
                                                                                            std::uint64_t layer) {
    FastConformerLayerWeights out;
    FirstFailure<FastConformerWeightError> f;
    for (std::size_t slot = 0; slot < kLayerSlotCount; ++slot) {
        std::string name = fmt::format("enc.blk.{}.{}", layer, kLayerSlots[slot]);
        // A pack without linear biases gets zero vectors of the right width, so later code sees 35
        // filled slots for either variant. These names are never looked up in the pack.
        if (is_linear_bias_slot(slot) && !r.linear_biases) {
            const std::uint64_t n = linear_bias_width(slot, r.hidden_size, r.ffn_dim);
            out.slots[slot] = HostWeight{std::move(name), {n}, std::vector<float>(n, 0.0f)};
            continue;
        }
        out.slots[slot] = f.then([&] { return read_contract_weight(r, name); });
    }
    HostWeight bn[4];
    const char* bn_slots[] = {"conv.bn.weight", "conv.bn.bias", "conv.bn.mean", "conv.bn.var"};
    for (int i = 0; i < 4; ++i) bn[i] = f.then([&] { return read_contract_weight(r, fmt::format("enc.blk.{}.{}", layer, bn_slots[i])); });
    // The fold must not run on records left empty by a failed read, so the first read error leaves
    // here.
    if (!f.ok()) return f.failure();
    if (auto ok = fold_batch_norm(out.slots[kConvDwWeightSlot].values, out.slots[kConvDwBiasSlot].values, bn[0].values, bn[1].values,
                                  bn[2].values, bn[3].values);
        !ok) {
        return fail(r, FastConformerWeightError::Kind::BatchNormFold, {}, ok.error());
    }
    // Released only after the fold and once per layer, so the full matrices of at most one layer
    // are held at a time.
    for (std::size_t slot : kMatrixSlots) release(out.slots[slot]);
    return out;
}

}  // namespace

bool is_matrix_slot(std::size_t slot) { return contains(kMatrixSlots, slot); }
bool is_linear_bias_slot(std::size_t slot) { return contains(kBiasSlots, slot); }

// Takes a slot below kLayerSlotCount, with no range check. With hidden_size 512 and ffn_dim 2048,
// ff1.up.bias gives 2048, conv.pw1.bias gives 1024 and conv.pw2.bias gives 512.
std::uint64_t linear_bias_width(std::size_t slot, std::uint64_t hidden_size, std::uint64_t ffn_dim) {
    const std::string_view s = kLayerSlots[slot];
    if (s == "ff1.up.bias" || s == "ff2.up.bias") return ffn_dim;
    return s == "conv.pw1.bias" ? 2 * hidden_size : hidden_size;
}

const char* variant_word(ParakeetVariant variant) { return variant == ParakeetVariant::Ctc ? "parakeet-ctc" : "parakeet-tdt"; }

std::string FastConformerWeightError::to_string() const {
    const bool ctc = variant == ParakeetVariant::Ctc;
    switch (kind) {
        case Kind::Read: return fmt::format("{} read failed: {}", ctc ? "parakeet-ctc encoder weight" : "parakeet-tdt weight", message);
        case Kind::ElementCount:
            return fmt::format("{} tensor '{}' has {} elements, expected {}", ctc ? "parakeet-ctc encoder" : "parakeet-tdt", name, actual, expected);
        case Kind::BatchNormFold:
            return fmt::format("{} conv BatchNorm fold failed: {}", ctc ? "parakeet-ctc encoder" : "parakeet-tdt", message);
        case Kind::NotInContract: return fmt::format("{} tensor '{}' is not part of the runtime tensor contract", variant_word(variant), name);
        case Kind::ExpectationOverflow: return fmt::format("{} weight expectation overflowed: {}", variant_word(variant), message);
    }
    return {};
}

std::expected<HostWeight, FastConformerWeightError> read_contract_weight(const FastConformerReadRequest& r, std::string_view name) {
    using K = FastConformerWeightError::Kind;
    // Checked before the read, so a tensor that the pack holds but the contract does not list is
    // still refused.
    if (!r.contract.contains(name)) return fail(r, K::NotInContract, std::string(name), {});
    auto weight = ggml_runtime::read_named_gguf_tensor(r.reader, name);
    if (!weight) return fail(r, K::Read, std::string(name), weight.error().to_string());
    return std::move(*weight);
}

std::expected<void, std::string> fold_batch_norm(std::vector<float>& dw_weight, std::vector<float>& dw_bias, std::span<const float> gamma,
                                                 std::span<const float> beta, std::span<const float> mean, std::span<const float> var) {
    // The bias length sets the channel count that the four statistics must match.
    const std::size_t c = dw_bias.size();
    if (gamma.size() != c || beta.size() != c || mean.size() != c || var.size() != c) {
        return std::unexpected(fmt::format("per-channel sizes disagree: dw_bias={} gamma={} beta={} mean={} var={}", c, gamma.size(),
                                           beta.size(), mean.size(), var.size()));
    }
    // A depthwise bias without channels has nothing to scale.
    if (c == 0) return std::unexpected(fmt::format("depthwise bias has no channels (depthwise weight {})", dw_weight.size()));
    // The quotient is the number of taps per channel: 4608 weights over 512 channels give 9, while
    // 4600 leave a remainder and are refused.
    if (dw_weight.size() % c != 0) return std::unexpected(fmt::format("depthwise weight {} not divisible by channels {}", dw_weight.size(), c));
    nn::fold_depthwise_batch_norm(dw_weight, dw_bias, nn::depthwise_batch_norm_scale(gamma, var), beta, mean, dw_weight.size() / c);
    return {};
}

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_fastconformer_stack(const FastConformerReadRequest& r) {
    FastConformerEncoderWeights out;
    FirstFailure<FastConformerWeightError> f;
    // An entry is pushed even when an earlier read has failed, so the vector's length does not
    // depend on success.
    auto read = [&](const std::string& name) { out.subsampling.push_back(f.then([&] { return read_contract_weight(r, name); })); };
    for (std::uint64_t stage : kSubsamplingStages) {
        for (const char* suffix : {"weight", "bias"}) {
            const std::string name = fmt::format("enc.sub.layers.{}.{}", stage, suffix);
            // A convolution tensor missing from the pack's index is skipped without error. The
            // linear weight and bias below have no such test, so their absence fails the read.
            if (ggml_runtime::find_gguf_tensor_entry(*r.reader.index, name) != nullptr) read(name);
        }
    }
    for (const char* name : {"enc.sub.linear.weight", "enc.sub.linear.bias"}) read(name);
    // The linear weight and bias were pushed last, so the second entry from the end is the weight.
    release(out.subsampling[out.subsampling.size() - 2]);
    out.layers.reserve(r.n_layers);
    for (std::uint64_t layer = 0; layer < r.n_layers && f.ok(); ++layer) out.layers.push_back(f.then([&] { return read_fastconformer_layer(r, layer); }));
    return f.result(std::move(out));
}

}  // namespace vestral::models::fastconformer
