/*
 * Loads a pack's tensors to host memory, checks their element counts and quotes what one layer
 * costs. Layers are read one at a time, and the values of tensors not flagged for keeping are
 * freed before the next layer starts. The quote uses the same suffix list and flags as the read,
 * so the two agree on names and on what stays. Failures are gathered in a first-failure runner
 * whose result is either the weights or the first error. A separate helper passes the family's
 * block stack declaration to the registry check.
 */
#include "models/sensevoice/weights.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/checked_math.h"
#include "common/overloaded.h"
#include "registry/block_stack_check.h"
#include "registry/model_keys.h"

namespace vestral::models::sensevoice {
namespace {

constexpr std::string_view kOwner = "sensevoice";

std::string tensor_name(SenseVoiceStack stack, std::uint64_t layer, std::string_view suffix) {
    return fmt::format("{}.{}", sensevoice_layer_prefix(stack, layer), suffix);
}

// Counts the values currently held, so it reads 0 once drop_values has run; count checks have to
// come before the drop.
std::uint64_t element_count(const NamedHostTensor& t) { return t.values.size(); }

// Swapping with an empty temporary releases the buffer, whereas clear() would keep its capacity
// and the memory with it. The tensor's other fields are untouched.
void drop_values(NamedHostTensor& t) { std::vector<float>().swap(t.values); }

std::expected<SenseVoiceLayerTensors, ggml_runtime::GgufTensorDataError> bind_sensevoice_layer_weights(
    const ggml_runtime::GgufTensorReader& reader, SenseVoiceStack stack, std::uint64_t layer) {
    const auto suffixes = registry::sensevoice_layer_tensor_suffixes();
    SenseVoiceLayerTensors out;
    FirstFailure<ggml_runtime::GgufTensorDataError> run;
    for (std::size_t i = 0; i < kSenseVoiceLayerTensorCount; ++i) {
        out.tensors[i] = run.take([&] { return ggml_runtime::read_named_gguf_tensor(reader, tensor_name(stack, layer, suffixes[i].suffix)); });
    }
    // The device binds the projections from the pack itself; holding one layer's at a time caps the peak.
    for (std::size_t i = 0; i < kSenseVoiceLayerTensorCount; ++i) {
        if (!suffixes[i].flag) drop_values(out.tensors[i]);
    }
    return std::move(run).result(std::move(out));
}

}  // namespace

std::string fmt_sensevoice_weight_error(const SenseVoiceWeightError& error) {
    return std::visit(Overloaded{
                          [](const ggml_runtime::GgufTensorDataError& e) { return "sensevoice encoder weight read failed: " + e.message; },
                          [](const SenseVoiceElementCountMismatch& e) {
                              return fmt::format("sensevoice encoder tensor '{}' has {} elements, expected {}", e.tensor, e.count, e.expected);
                          },
                      },
                      error);
}

// Covers more than the tails: both layer stacks come first, then the CTC head, prompt table, CMVN
// vectors and final norms. quote_sensevoice_weights models this order and these drops, so the two
// must change together. The geometry should already have passed the contract check, since
// feature_dim is used as a divisor here.
std::expected<SenseVoiceHostWeights, SenseVoiceWeightError> bind_sensevoice_tail_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                       const SenseVoiceGeometry& g) {
    SenseVoiceHostWeights w;
    FirstFailure<SenseVoiceWeightError> run;
    for (auto [stack, count, layers] : {std::tuple{SenseVoiceStack::Encoder, g.n_layers, &w.encoder_layers},
                                        std::tuple{SenseVoiceStack::Transcription, g.tp_layers, &w.tp_layers}}) {
        // Reserving the exact count avoids regrowth, which would briefly hold two arrays and
        // exceed the quoted descriptor bytes.
        layers->reserve(count);
        for (std::uint64_t n = 0; n < count && run; ++n) layers->push_back(run.take([&] { return bind_sensevoice_layer_weights(reader, stack, n); }));
    }
    auto read = [&](std::string_view name, NamedHostTensor& into) { into = run.take([&] { return ggml_runtime::read_named_gguf_tensor(reader, name); }); };
    // Tests run first so that a tensor whose read failed is not also judged by its count, and the
    // earlier error stays the one reported.
    auto expect_count = [&](const NamedHostTensor& t, bool matches, std::uint64_t expected) {
        if (run && !matches) run.fail(SenseVoiceWeightError{SenseVoiceElementCountMismatch{t.name, element_count(t), expected}});
    };
    read("ctc.head.weight", w.ctc_head_weight);
    // With d_model 4 and vocab_size 10 the head must hold 40 values. If the product overflows, no
    // count can match, and the error shows an expected count of 0.
    const auto head_count = checked_mul(g.d_model, g.vocab_size);
    expect_count(w.ctc_head_weight, head_count && element_count(w.ctc_head_weight) == *head_count, head_count.value_or(0));
    // The head's values were needed just for the count above; freeing them here keeps them from
    // adding to the tensors read next.
    drop_values(w.ctc_head_weight);
    read("ctc.head.bias", w.ctc_head_bias);
    read("embed.prompt.weight", w.prompt_embedding);
    // Accepts any whole number of rows: with feature_dim 560, 1120 values are two rows and pass,
    // while 1130 leave 10 over. The expected figure in the error is therefore the row width, not a
    // total.
    expect_count(w.prompt_embedding, run && element_count(w.prompt_embedding) % g.feature_dim == 0, g.feature_dim);
    read("frontend.cmvn.neg_mean", w.cmvn_neg_mean);
    read("frontend.cmvn.inv_stddev", w.cmvn_inv_stddev);
    // One value per feature in each vector.
    for (const auto* cmvn : {&w.cmvn_neg_mean, &w.cmvn_inv_stddev}) expect_count(*cmvn, element_count(*cmvn) == g.feature_dim, g.feature_dim);
    for (auto [name, into] : {std::pair{"enc.after_norm.weight", &w.after_norm_weight}, std::pair{"enc.after_norm.bias", &w.after_norm_bias},
                              std::pair{"tp.norm.weight", &w.tp_norm_weight}, std::pair{"tp.norm.bias", &w.tp_norm_bias}}) {
        read(name, *into);
    }
    return std::move(run).result(std::move(w));
}

std::expected<void, registry::BlockStackDescriptorError> check_sensevoice_block_stack(
    std::string_view architecture, const arch::BuiltinArchitectureDescriptor* descriptor, arch::StageRole role,
    arch::OrchestrationShape expected_shape, const arch::BlockStack& hook, std::uint64_t family_count, std::uint64_t resolved_count) {
    std::optional<registry::BlockStackDeclaration> declaration;
    // Without a descriptor the declaration stays empty and is passed on that way, leaving the
    // registry check to deal with its absence.
    if (descriptor) declaration = registry::BlockStackDeclaration{descriptor->orchestration_shape, descriptor->encoder_stack, descriptor->decoder_stack};
    // The layer count is always read from the family's own key, whatever the hook names.
    return registry::check_block_stack_descriptor(architecture, declaration, role, expected_shape,
                                                  {hook.tensor_scope, family_count, hook.block_kind, "sensevoice.n_layers"}, resolved_count);
}

// Prices one layer without reading it. The suffix flag tells the batch quote which tensors keep
// their values, matching what bind_sensevoice_layer_weights leaves in place.
std::expected<TensorBatchBytes, decoding::RuntimeMemoryQuoteError> quote_sensevoice_layers(const ggml_runtime::GgufTensorIndex& index,
                                                                                           SenseVoiceStack stack, std::uint64_t layer) {
    std::vector<decoding::QuotedTensor> batch;
    for (const auto& suffix : registry::sensevoice_layer_tensor_suffixes()) batch.push_back({tensor_name(stack, layer, suffix.suffix), suffix.flag});
    return decoding::quote_tensor_batch(index, batch, kOwner);
}

}  // namespace vestral::models::sensevoice
