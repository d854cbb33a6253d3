/*
 * Predicts the host bytes of a Parakeet runtime and later measures them. The quote looks up each
 * needed tensor in the index, keeps a running retained total and takes the peak as a maximum over
 * the construction steps; the CTC quote then adds the token table and turns both figures into a
 * host quote. One failure holder is passed by reference through the helpers, so the arithmetic
 * reads straight down and the first failure decides the result. The measure adds up the capacities
 * of finished records, so a change in how records are laid out or built has to reach both sides.
 */
#include "models/parakeet/runtime_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "common/first_failure.h"
#include "decoding/runtime_memory_quote.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::parakeet {

namespace {

using Quote = FirstFailure<StageFailure>;
constexpr std::string_view kOwner = "parakeet";
constexpr std::string_view kQuoteStage = "parakeet_runtime_memory";

StageFailure shared_failure(decoding::RuntimeMemoryQuoteError error) {
    // The shared routines have noted it already.
    return StageFailure{"model_runtime_memory", std::move(error.message)};
}

// The figures below take no step once one has failed: every failure notes itself.
std::uint64_t add(Quote& q, std::uint64_t a, std::uint64_t b, std::string_view label) {
    std::uint64_t out = 0;
    // After an earlier failure the sum is skipped and 0 comes back. On overflow the wrapped value
    // is returned, so a figure means nothing until q has been checked.
    if (q.ok() && __builtin_add_overflow(a, b, &out)) q.fail(parakeet_runtime_memory_overflow(label));
    return out;
}

std::uint64_t product(Quote& q, std::uint64_t count, std::uint64_t size, std::string_view label) {
    return q.then([&] { return decoding::quote_element_bytes_checked(count, size, kOwner, label); }, shared_failure);
}

// Without with_values the tensor's values are left out; that is for matrices whose f32 data is
// charged separately through f32_size.
std::uint64_t named(Quote& q, const ggml_runtime::GgufTensorIndex& index, std::string_view name, bool with_values) {
    return q.then([&] { return decoding::quote_named_tensor_bytes(index, name, with_values, kOwner); }, shared_failure);
}

std::uint64_t f32_size(Quote& q, const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    return q.then([&] { return decoding::quote_tensor_f32_bytes(index, name, kOwner); }, shared_failure);
}

// A bias the pack lacks still becomes a record: its name, one 8-byte dim and width f32 values. A
// 20-character name and width 512 give 20 + 8 + 2048 = 2076 bytes.
std::uint64_t synthetic_bias_bytes(Quote& q, std::string_view name, std::uint64_t width) {
    const std::uint64_t values = product(q, width, 4, "synthetic tensor values");
    return add(q, add(q, name.size(), 8, "synthetic parakeet tensor bytes"), values, "synthetic parakeet tensor bytes");
}

std::uint64_t subsampling_retained(Quote& q, const ggml_runtime::GgufTensorIndex& index, std::uint64_t& linear_f32) {
    std::uint64_t sum = 0, present = 0;
    for (int stage : {0, 2, 3, 5, 6}) {
        for (const char* part : {"weight", "bias"}) {
            const std::string name = fmt::format("enc.sub.layers.{}.{}", stage, part);
            if (ggml_runtime::find_gguf_tensor_entry(index, name) == nullptr) continue;
            sum = add(q, sum, named(q, index, name, true), "parakeet subsampling retained bytes");
            ++present;
        }
    }
    // The linear weight's values stay out of the retained sum; linear_f32 carries their size to
    // the caller, which adds it to the construction peak alone.
    const std::uint64_t linear = named(q, index, "enc.sub.linear.weight", false);
    linear_f32 = f32_size(q, index, "enc.sub.linear.weight");
    const std::uint64_t bias = named(q, index, "enc.sub.linear.bias", true);
    constexpr std::string_view kRetained = "parakeet subsampling retained bytes";
    const std::uint64_t with_bias = add(q, add(q, sum, linear, kRetained), bias, kRetained);
    // The two extra records are the linear weight and bias. Rounding up to a power of two allows
    // for a vector grown by doubling, since the measure counts capacity: with all ten tensors
    // above present, 12 records are charged as 16.
    const std::uint64_t descriptors = product(q, std::bit_ceil(present + 2), kHostWeightRecordBytes, "parakeet subsampling descriptors");
    return add(q, with_bias, descriptors, kRetained);
}

// One layer's retained bytes; `bound` gets its matrices' f32 size and `fold` the BatchNorm temporaries.
std::uint64_t layer_retained(Quote& q, const ggml_runtime::GgufTensorIndex& index, const EncoderQuoteInput& input, std::uint64_t n,
                             std::uint64_t& bound, std::uint64_t& fold) {
    std::uint64_t layer = 0;
    bound = 0;
    for (std::size_t slot = 0; slot < fastconformer::kLayerSlotCount && q.ok(); ++slot) {
        const std::string_view suffix = fastconformer::kLayerSlots[slot];
        const std::string name = fmt::format("enc.blk.{}.{}", n, suffix);
        if (ggml_runtime::find_gguf_tensor_entry(index, name) == nullptr) {
            // A missing tensor is accepted in one case: the slot is a linear bias and the input
            // says there are none. After a failure the rest of this pass adds nothing and the loop
            // condition ends the walk.
            if (input.linear_biases || !fastconformer::is_linear_bias_slot(slot)) {
                q.fail(host_memory::stage_failure_from_string(fmt::format("required parakeet tensor '{}' is missing from GGUF index", name), kQuoteStage));
            }
            const std::uint64_t width = fastconformer::linear_bias_width(slot, input.hidden_size, input.ffn_dim);
            layer = add(q, layer, synthetic_bias_bytes(q, name, width), "parakeet synthesized layer bias bytes");
            continue;
        }
        const bool matrix = fastconformer::is_matrix_slot(slot);
        // A matrix slot leaves its values out of layer and puts their f32 size in bound: a 1024 x
        // 4096 matrix adds 16777216 bytes to bound.
        layer = add(q, layer, named(q, index, name, !matrix), "parakeet layer retained bytes");
        if (matrix) bound = add(q, bound, f32_size(q, index, name), "parakeet layer bound construction bytes");
    }
    // The fold needs one f32 per channel beside its four source tensors, so hidden_size 1024
    // starts it at 4096 bytes. None of this enters the layer's retained bytes.
    fold = product(q, input.hidden_size, 4, "parakeet batchnorm scale temporary");
    for (const char* part : {"weight", "bias", "mean", "var"}) {
        fold = add(q, fold, named(q, index, fmt::format("enc.blk.{}.conv.bn.{}", n, part), true), "parakeet batchnorm fold temporary bytes");
    }
    return layer;
}

}  // namespace

StageFailure parakeet_runtime_memory_overflow(std::string_view label) {
    return host_memory::stage_failure_from_string(fmt::format("{} overflowed", label), kQuoteStage);
}

std::expected<std::uint64_t, StageFailure> checked_sum_parakeet_bytes(std::initializer_list<std::uint64_t> parts, std::string_view label) {
    auto sum = decoding::sum_quote_parts_checked(std::span(parts.begin(), parts.size()), kOwner, label);
    if (!sum) return std::unexpected(shared_failure(std::move(sum.error())));
    return *sum;
}

std::string stage_failure_text(const StageFailure& failure) { return failure.stage + ": " + failure.detail; }

std::expected<EncoderWeightQuote, StageFailure> quote_fastconformer_encoder_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                    const EncoderQuoteInput& input) {
    Quote q;
    // Both products come before the tensor walk, so a layer count that overflows them fails here
    // and the layer loop does not start.
    const std::uint64_t layer_records = product(q, input.n_layers, kLayerRecordBytes, "parakeet encoder layer descriptors");
    const std::uint64_t graph_descriptors = product(q, input.n_layers, kGraphLayerDescriptorBytes, "parakeet graph layer descriptors");
    std::uint64_t linear_f32 = 0;
    const std::uint64_t subsampling = subsampling_retained(q, index, linear_f32);
    std::uint64_t retained = add(q, subsampling, layer_records, "parakeet encoder retained bytes");
    std::uint64_t peak = add(q, retained, linear_f32, "parakeet subsampling construction peak");
    for (std::uint64_t n = 0; n < input.n_layers && q.ok(); ++n) {
        std::uint64_t bound = 0, fold = 0;
        // This must run before the peak is taken, because layer_retained fills bound and fold.
        // Both are temporary to one layer, so they are not accumulated: from retained 100, two
        // layers of 10 with bound 50 and fold 5 give peaks of 165 and 175, not 230.
        retained = add(q, retained, layer_retained(q, index, input, n, bound, fold), "parakeet encoder retained bytes");
        peak = std::max(peak, add(q, add(q, retained, bound, "parakeet layer construction peak"), fold, "parakeet layer construction peak"));
    }
    const std::uint64_t head = named(q, index, input.head_weight, false);
    const std::uint64_t head_bias = named(q, index, input.head_bias, true);
    const std::uint64_t head_f32 = f32_size(q, index, input.head_weight);
    const std::uint64_t tail_retained = add(q, add(q, retained, head, "parakeet encoder tail retained bytes"), head_bias, "parakeet encoder tail retained bytes");
    // Two late moments compete with the layer peaks: the head matrix in f32 form, and the graph
    // descriptors beside all the weight records. They are not added together; the largest figure
    // wins.
    const std::uint64_t tail_peak = add(q, tail_retained, head_f32, "parakeet encoder tail construction peak");
    const std::uint64_t graph_peak = add(q, tail_retained, graph_descriptors, "parakeet graph construction peak");
    return q.result(EncoderWeightQuote{tail_retained, std::max({peak, tail_peak, graph_peak}), graph_descriptors});
}

std::expected<ParakeetRuntimeQuote, StageFailure> quote_parakeet_ctc_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                      const ggml_runtime::GgufTensorIndex& index,
                                                                                      const ParakeetCtcRuntimeConfig& config,
                                                                                      std::string_view content_id) {
    Quote q;
    const std::uint64_t tokenizer = q.take(decoding::quote_tokenizer_metadata(metadata, "parakeet-ctc"), shared_failure);
    const EncoderWeightQuote encoder = q.then([&] {
        // The final true demands linear biases, so a CTC pack without one fails the quote and no
        // bias is synthesized.
        return quote_fastconformer_encoder_weights(index, {"ctc.head.weight", "ctc.head.bias", config.n_layers, config.hidden_size, config.ffn_dim, true});
    });
    // Leaves out the weight records: with a 5 MB tokenizer, a 600 MB encoder peak and 1 MB of
    // descriptors, 6 MB is retained and the peak is 605 MB.
    const std::uint64_t retained = add(q, tokenizer, encoder.graph_layer_descriptor_bytes, "parakeet-ctc quoted runtime retained bytes");
    std::uint64_t peak = 0;
    // Checked here and not through add, so that an overflow is reported under the CTC quote's own
    // stage.
    if (q.ok() && __builtin_add_overflow(tokenizer, encoder.peak_bytes, &peak)) {
        q.fail(host_memory::stage_failure("parakeet-ctc quoted runtime peak overflowed", "parakeet_ctc_runtime_quote"));
    }
    host_memory::HostStateQuote host =
        q.then([&] { return host_memory::new_host_state_quote(fmt::format("parakeet-ctc-prepared-runtime:{}", content_id), peak, retained); });
    return q.result(ParakeetRuntimeQuote{std::move(host), encoder.retained_bytes, encoder.peak_bytes, encoder.graph_layer_descriptor_bytes});
}

std::expected<void, std::string> add_host_weight_bytes(const fastconformer::HostWeight& weight, std::uint64_t& sum, std::string_view label) {
    FirstFailure<std::string> f;
    // The arguments of take are evaluated even after a failure, so later steps still run while the
    // first error is kept. Bytes may already have gone into sum by then, so a caller must drop it
    // on failure.
    f.take(host_memory::add_retained_capacity_bytes(sum, weight.name.capacity(), 1, fmt::format("{} name", label)));
    f.take(host_memory::add_retained_capacity_bytes(sum, weight.dims.capacity(), 8, fmt::format("{} dims", label)));
    f.take(host_memory::add_retained_capacity_bytes(sum, weight.values.capacity(), 4, fmt::format("{} values", label)));
    return f.status();
}

std::expected<std::uint64_t, std::string> measure_fastconformer_weight_bytes(const fastconformer::FastConformerEncoderWeights& weights) {
    std::uint64_t total = 0;
    FirstFailure<std::string> f;
    f.take(host_memory::add_retained_vec_bytes(total, weights.subsampling, "parakeet subsampling descriptors"));
    for (const auto& w : weights.subsampling) f.take(add_host_weight_bytes(w, total, "parakeet subsampling tensor"));
    f.take(host_memory::add_retained_vec_bytes(total, weights.layers, "parakeet encoder layer descriptors"));
    for (const auto& layer : weights.layers) {
        for (const auto& w : layer.slots) f.take(add_host_weight_bytes(w, total, "parakeet encoder layer tensor"));
    }
    // The head records are members of weights itself, not vector elements, so just their buffers
    // are added.
    for (const auto* w : {&weights.head_weight, &weights.head_bias}) f.take(add_host_weight_bytes(*w, total, "parakeet encoder tail tensor"));
    return f.result(total);
}

// Measures the vector that the quote charged as n_layers times the descriptor size.
std::expected<std::uint64_t, std::string> layer_descriptor_bytes(const fastconformer::FastConformerEncoderRuntime& runtime) {
    std::uint64_t total = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(total, runtime.layers, "parakeet graph layer descriptors"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return total;
}

}  // namespace vestral::models::parakeet
