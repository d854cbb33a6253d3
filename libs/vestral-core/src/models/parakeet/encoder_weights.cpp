/*
 * Reads a pack's encoder weights for either variant. Each entry point derives the tensor names
 * from its configuration's contract and describes its head; read_with_head then reads the shared
 * stack and that head, and checks the head's sizes. Failures gather in one FirstFailure, which
 * settles the result at the end.
 */
#include "models/parakeet/encoder_weights.h"

#include <optional>
#include <utility>

#include "common/first_failure.h"

namespace vestral::models::parakeet {

using fastconformer::FastConformerEncoderWeights;
using fastconformer::FastConformerWeightError;
using fastconformer::ParakeetVariant;
using K = FastConformerWeightError::Kind;

namespace {

// The head's tensors, the weight `rows` × `cols` values (their product's overflow refused as
// `overflow`), the bias `bias_values` long when given.
struct HeadCheck {
    const char* weight;
    const char* bias;
    std::uint64_t rows, cols;
    const char* overflow;
    std::optional<std::uint64_t> bias_values;
};

// Takes the found count from w.values, so for the head weight it has to run before read_with_head
// drops those values.
FastConformerWeightError count_error(ParakeetVariant v, const fastconformer::HostWeight& w, std::uint64_t expected) {
    return {v, K::ElementCount, w.name, {}, w.values.size(), expected};
}

// The shared stack, then the head checked by element count; the weight keeps no values, the
// device binds it from the pack.
std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_with_head(const fastconformer::FastConformerReadRequest& request,
                                                                                    const HeadCheck& head) {
    const ParakeetVariant v = request.variant;
    // The steps below run in sequence without testing each result; f carries any failure through
    // to the final result call.
    FirstFailure<FastConformerWeightError> f;
    auto out = f.then([&] { return fastconformer::read_fastconformer_stack(request); });
    out.head_weight = f.then([&] { return fastconformer::read_contract_weight(request, head.weight); });
    out.head_bias = f.then([&] { return fastconformer::read_contract_weight(request, head.bias); });
    std::uint64_t expected = 0;
    // The overflow check precedes the count comparison because the builtin stores the wrapped
    // product on overflow, and a wrapped number could match a wrong tensor by chance.
    f.refuse_if(__builtin_mul_overflow(head.rows, head.cols, &expected), [&] { return FastConformerWeightError{v, K::ExpectationOverflow, {}, head.overflow}; });
    // Only the total is compared, not the shape: joint_hidden 640 and hidden_size 1024 expect
    // 655360 values, and a transposed weight has just as many.
    f.refuse_if(out.head_weight.values.size() != expected, [&] { return count_error(v, out.head_weight, expected); });
    f.refuse_if(head.bias_values && out.head_bias.values.size() != *head.bias_values, [&] { return count_error(v, out.head_bias, *head.bias_values); });
    // Swapping with an empty temporary frees the buffer at once, whereas clear() would keep its
    // capacity. It must follow the count check, which needs the size; the weight's other fields
    // stay in place.
    std::vector<float>().swap(out.head_weight.values);
    return f.result(std::move(out));
}

}  // namespace

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_parakeet_ctc_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                                   const ParakeetCtcRuntimeConfig& c) {
    const auto names = registry::contract_tensor_names(parakeet_ctc_tensor_obligations(c));
    const fastconformer::FastConformerReadRequest request{ParakeetVariant::Ctc, reader, names, c.n_layers, c.hidden_size, c.ffn_dim, true};
    // Rows and columns serve only for their product, so their order here doesn't affect the check.
    return read_with_head(request, {"ctc.head.weight", "ctc.head.bias", c.hidden_size, c.vocab_size, "vocab_size * hidden_size overflows", std::nullopt});
}

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_parakeet_tdt_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                                   const ParakeetTdtRuntimeConfig& c) {
    const auto names = registry::contract_tensor_names(parakeet_tdt_tensor_obligations(c));
    const fastconformer::FastConformerReadRequest request{ParakeetVariant::Tdt, reader, names, c.n_layers, c.hidden_size, c.ffn_dim, false};
    // The projection's bias has one value per joint-space output, hence joint_hidden as its
    // expected length.
    return read_with_head(request, {"enc.proj.weight", "enc.proj.bias", c.joint_hidden, c.hidden_size, "enc.proj.weight: joint_hidden * hidden_size overflows",
                                    c.joint_hidden});
}

}  // namespace vestral::models::parakeet
