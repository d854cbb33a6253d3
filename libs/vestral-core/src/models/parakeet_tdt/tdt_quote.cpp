/*
 * Predicts from a pack's metadata and tensor index how many host bytes a TDT runtime needs, and
 * measures the predictor and joint once they are loaded. The quote adds the tokenizer, the
 * encoder's layer records and one decoder route, with the other route left at zero. Quote and
 * measures have to count the same things, layer records included, or a build would not agree with
 * its own quote. Additions are checked for overflow, and the first failure is the one returned.
 */
#include "models/parakeet_tdt/tdt_quote.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "decoding/runtime_memory_quote.h"
#include "models/parakeet_tdt/device_decoder_graph.h"

namespace vestral::models::parakeet_tdt {

namespace {

using parakeet::StageFailure;

// Handed to take and then as the error mapper, so failures of the shared decoding quote helpers
// all carry one stage name.
StageFailure memory(decoding::RuntimeMemoryQuoteError error) { return {"model_runtime_memory", std::move(error.message)}; }

// extra starts the sum with bytes that have no tensor in the index. A predictor of 2 layers sums
// its descriptors and 1 + 2 * 4 = 9 tensors. Once a lookup fails, the remaining lookups and the
// sum are skipped.
std::uint64_t named_sum(FirstFailure<StageFailure>& f, const ggml_runtime::GgufTensorIndex& index, const std::vector<std::string>& names,
                        std::uint64_t extra, std::string_view label) {
    std::vector<std::uint64_t> parts{extra};
    for (const auto& name : names) parts.push_back(f.then([&] { return decoding::quote_named_tensor_bytes(index, name, true, "parakeet"); }, memory));
    return f.then([&] { return decoding::sum_quote_parts_checked(parts, "parakeet", label); }, memory);
}

}  // namespace

std::expected<parakeet::ParakeetRuntimeQuote, StageFailure> quote_parakeet_tdt_prepared_runtime(
    const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index, const parakeet::ParakeetTdtRuntimeConfig& config,
    std::string_view content_id, bool use_device_decoder, bool resident_state) {
    FirstFailure<StageFailure> f;
    const std::uint64_t tokenizer = f.take(decoding::quote_tokenizer_metadata(metadata, "parakeet-tdt"), memory);
    const parakeet::EncoderWeightQuote encoder = f.then([&] {
        return parakeet::quote_fastconformer_encoder_weights(index, {"enc.proj.weight", "enc.proj.bias", config.n_layers, config.hidden_size, config.ffn_dim, false});
    });
    std::uint64_t predictor = 0, joint = 0, device = 0;
    if (use_device_decoder) {
        device = f.then([&] { return quote_tdt_device_decoder_bytes(config, resident_state); },
                        [](std::string e) { return host_memory::stage_failure_from_string(std::move(e), "parakeet_tdt_device_decoder_quote"); });
    } else {
        // The array of layer records costs sizeof(TdtLstmLayer) per layer on top of the tensor
        // values. The predictor measure counts the same array.
        const std::uint64_t descriptors = f.then(
            [&] { return decoding::quote_element_bytes_checked(config.pred_layers, kPredictorLayerRecordBytes, "parakeet", "parakeet-tdt predictor layer descriptors"); },
            memory);
        // These names must match the ones the weight reader asks for, or the quote would cover
        // other tensors than the build loads.
        std::vector<std::string> predictor_names{"dec.embed.weight"};
        for (std::uint64_t l = 0; l < config.pred_layers; ++l) {
            for (const char* gate : {"w_ih", "w_hh", "b_ih", "b_hh"}) predictor_names.push_back(fmt::format("dec.lstm.{}.{}", l, gate));
        }
        predictor = named_sum(f, index, predictor_names, descriptors, "parakeet-tdt quoted predictor bytes");
        joint = named_sum(f, index, {"joint.pred.weight", "joint.pred.bias", "joint.out.weight", "joint.out.bias"}, 0, "parakeet-tdt quoted joint bytes");
    }
    // Of the encoder only the layer descriptors enter retained; its weight bytes are returned
    // separately in the quote.
    std::uint64_t retained = 0, build_peak = 0;
    // The failures note themselves, so only the first is made.
    if (f.ok() && (__builtin_add_overflow(tokenizer, encoder.graph_layer_descriptor_bytes, &retained) ||
                   __builtin_add_overflow(retained, predictor, &retained) || __builtin_add_overflow(retained, joint, &retained) ||
                   __builtin_add_overflow(retained, device, &retained))) {
        f.fail(parakeet::parakeet_runtime_memory_overflow("parakeet-tdt quoted runtime retained bytes"));
    }
    if (f.ok() && __builtin_add_overflow(tokenizer, encoder.peak_bytes, &build_peak)) {
        f.fail(host_memory::stage_failure("parakeet-tdt quoted encoder build peak overflowed", "parakeet_tdt_runtime_quote"));
    }
    host_memory::HostStateQuote host = f.then([&] {
        // The peak is the larger of both totals, so it cannot fall below what is retained: 900 and
        // 300 give 900, while 200 and 300 give 300.
        return host_memory::new_host_state_quote(fmt::format("parakeet-tdt-prepared-runtime:{}", content_id), std::max(build_peak, retained), retained);
    });
    return f.result(parakeet::ParakeetRuntimeQuote{std::move(host), encoder.retained_bytes, encoder.peak_bytes, encoder.graph_layer_descriptor_bytes});
}

std::expected<std::uint64_t, std::string> measure_tdt_predictor_retained_bytes(const TdtPredictorWeights& predictor) {
    std::uint64_t sum = 0;
    FirstFailure<std::string> f;
    f.take(host_memory::add_retained_vec_bytes(sum, predictor.embedding, "parakeet-tdt predictor embedding"));
    // Covers just the array of records. The four vectors in each record own separate buffers,
    // which the loop below adds.
    f.take(host_memory::add_retained_vec_bytes(sum, predictor.layers, "parakeet-tdt predictor layer descriptors"));
    for (const TdtLstmLayer& layer : predictor.layers) {
        for (const auto* values : {&layer.w_ih, &layer.w_hh, &layer.b_ih, &layer.b_hh}) {
            f.then([&] { return host_memory::add_retained_vec_bytes(sum, *values, "parakeet-tdt predictor tensor"); });
        }
    }
    return f.result(sum);
}

std::expected<std::uint64_t, std::string> measure_tdt_joint_retained_bytes(const TdtJointWeights& joint) {
    std::uint64_t sum = 0;
    FirstFailure<std::string> f;
    // The joint holds its four vectors directly, so there is no record array to add as there is
    // for the predictor.
    for (const auto* values : {&joint.pred_weight, &joint.pred_bias, &joint.out_weight, &joint.out_bias}) {
        f.then([&] { return host_memory::add_retained_vec_bytes(sum, *values, "parakeet-tdt joint tensor"); });
    }
    return f.result(sum);
}

}  // namespace vestral::models::parakeet_tdt
