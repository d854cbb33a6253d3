/*
 * Loads the predictor and joint weights from an open pack and checks each tensor's element count
 * against products of the config sizes. Both loaders feed size overflows and tensor reads into one
 * Reader, then ask it at the end for the filled struct or the first failure. They need no branch
 * after a failed step, because the Reader skips the reads that follow.
 */
#include "models/parakeet_tdt/weights.h"

#include <fmt/format.h>

#include <utility>

#include "common/first_failure.h"

namespace vestral::models::parakeet_tdt {

using fastconformer::FastConformerWeightError;
using fastconformer::ParakeetVariant;
using K = FastConformerWeightError::Kind;

namespace {

FastConformerWeightError overflow(const char* name, const char* product) {
    return FastConformerWeightError{ParakeetVariant::Tdt, K::ExpectationOverflow, {}, fmt::format("{}: {}", name, product)};
}

// Reads tensors and keeps their values when each holds its expected elements; after the first
// failure it reads nothing more and keeps that failure.
class Reader {
public:
    Reader(const ggml_runtime::GgufTensorReader& reader, const ParakeetTdtRuntimeConfig& c)
        : names_(registry::contract_tensor_names(parakeet::parakeet_tdt_tensor_obligations(c))),
          request_{ParakeetVariant::Tdt, reader, names_, 0, c.hidden_size, c.ffn_dim, false} {}

    std::vector<float> read(const std::string& name, std::uint64_t expected) {
        fastconformer::HostWeight weight = steps_.then([&] { return fastconformer::read_contract_weight(request_, name); });
        // A failed or skipped read has no values worth counting, so the size is compared only
        // while steps_ is ok.
        if (steps_.ok() && weight.values.size() != expected) {
            steps_.fail(FastConformerWeightError{ParakeetVariant::Tdt, K::ElementCount, name, {}, weight.values.size(), expected});
        }
        return std::move(weight.values);
    }
    void fail(FastConformerWeightError error) { steps_.fail(std::move(error)); }
    template <class T>
    std::expected<T, FastConformerWeightError> result(T value) const {
        return steps_.result(std::move(value));
    }

private:
    // Must stay declared before request_, which is built from it: members are initialized in
    // declaration order.
    registry::ContractNames names_;
    fastconformer::FastConformerReadRequest request_;
    FirstFailure<FastConformerWeightError> steps_;
};

}  // namespace

std::expected<TdtPredictorWeights, FastConformerWeightError> read_parakeet_tdt_predictor_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                               const ParakeetTdtRuntimeConfig& c) {
    Reader r(reader, c);
    const std::uint64_t p = c.pred_hidden;
    std::uint64_t embed = 0, square = 0, gates = 0, bias = 0;
    // On overflow embed holds the wrapped product, but it is not compared with anything, as the
    // noted failure makes the read below skip the tensor.
    if (__builtin_mul_overflow(c.vocab_size, p, &embed)) r.fail(overflow("dec.embed.weight", "vocab_size * pred_hidden overflows"));
    TdtPredictorWeights out;
    out.embedding = r.read("dec.embed.weight", embed);
    // A pred_hidden of 640 gives 4 * 640 * 640 = 1638400 values per gate weight and 4 * 640 = 2560
    // per bias.
    if (__builtin_mul_overflow(p, p, &square) || __builtin_mul_overflow(square, std::uint64_t{4}, &gates)) {
        r.fail(overflow("dec.lstm gate weight", "4 * pred_hidden * pred_hidden overflows"));
    }
    if (__builtin_mul_overflow(p, std::uint64_t{4}, &bias)) r.fail(overflow("dec.lstm gate bias", "4 * pred_hidden overflows"));
    // Reserving the full count avoids regrowth, which could leave spare capacity behind.
    out.layers.reserve(c.pred_layers);
    for (std::uint64_t n = 0; n < c.pred_layers; ++n) {
        TdtLstmLayer layer;
        std::vector<float>* slots[] = {&layer.w_ih, &layer.w_hh, &layer.b_ih, &layer.b_hh};
        const char* suffixes[] = {"w_ih", "w_hh", "b_ih", "b_hh"};
        // Slots and suffixes pair up by index: 0 and 1 are weights, 2 and 3 biases. w_ih has the
        // size of w_hh because a layer's input, the embedding row or the h below it, is also
        // pred_hidden wide.
        for (int i = 0; i < 4; ++i) *slots[i] = r.read(fmt::format("dec.lstm.{}.{}", n, suffixes[i]), i < 2 ? gates : bias);
        out.layers.push_back(std::move(layer));
    }
    out.pred_hidden = p;
    out.vocab_size = c.vocab_size;
    return r.result(std::move(out));
}

std::expected<TdtJointWeights, FastConformerWeightError> read_parakeet_tdt_joint_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                       const ParakeetTdtRuntimeConfig& c) {
    Reader r(reader, c);
    std::uint64_t pred = 0, rows = 0, out_w = 0;
    if (__builtin_mul_overflow(c.joint_hidden, c.pred_hidden, &pred)) r.fail(overflow("joint.pred.weight", "joint_hidden * pred_hidden overflows"));
    // Vocabulary entries and durations share one output matrix. With 8 entries, 3 durations and
    // joint_hidden 4 there are 11 rows, so 44 weights and 11 biases.
    if (__builtin_add_overflow(c.vocab_size, c.n_durations, &rows)) r.fail(overflow("joint.out.weight", "vocab_size + n_durations overflows"));
    if (__builtin_mul_overflow(rows, c.joint_hidden, &out_w)) r.fail(overflow("joint.out.weight", "(vocab_size + n_durations) * joint_hidden overflows"));
    TdtJointWeights out;
    out.joint_hidden = c.joint_hidden;
    const std::pair<const char*, std::uint64_t> tensors[] = {
        {"joint.pred.weight", pred}, {"joint.pred.bias", c.joint_hidden}, {"joint.out.weight", out_w}, {"joint.out.bias", rows}};
    // Paired with tensors by position, so both lists must change together. The count check would
    // notice a swap only where the two sizes differ.
    std::vector<float>* slots[] = {&out.pred_weight, &out.pred_bias, &out.out_weight, &out.out_bias};
    for (int i = 0; i < 4; ++i) *slots[i] = r.read(tensors[i].first, tensors[i].second);
    return r.result(std::move(out));
}

}  // namespace vestral::models::parakeet_tdt
