#include "models/parakeet_tdt/tdt_quote.h"

#include <fmt/format.h>

#include "decoding/runtime_memory_quote.h"
#include "models/parakeet_tdt/device_decoder_graph.h"

namespace vestral::models::parakeet_tdt {

namespace {

using parakeet::StageFailure;

std::expected<std::uint64_t, StageFailure> named_sum(const ggml_runtime::GgufTensorIndex& index, const std::vector<std::string>& names,
                                                     std::uint64_t extra, std::string_view label) {
    std::vector<std::uint64_t> parts{extra};
    for (const auto& name : names) {
        auto bytes = decoding::quote_named_tensor_bytes(index, name, true, "parakeet");
        if (!bytes) return std::unexpected(StageFailure{"model_runtime_memory", std::move(bytes.error().message)});
        parts.push_back(*bytes);
    }
    auto sum = decoding::sum_quote_parts_checked(parts, "parakeet", label);
    if (!sum) return std::unexpected(StageFailure{"model_runtime_memory", std::move(sum.error().message)});
    return *sum;
}

}  // namespace

std::expected<parakeet::ParakeetRuntimeQuote, StageFailure> quote_parakeet_tdt_prepared_runtime(
    const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index, const parakeet::ParakeetTdtRuntimeConfig& config,
    std::string_view content_id, bool use_device_decoder, bool resident_state) {
    auto tokenizer = decoding::quote_tokenizer_metadata(metadata, "parakeet-tdt");
    if (!tokenizer) return std::unexpected(StageFailure{"model_runtime_memory", std::move(tokenizer.error().message)});
    auto encoder = parakeet::quote_fastconformer_encoder_weights(
        index, {"enc.proj.weight", "enc.proj.bias", config.n_layers, config.hidden_size, config.ffn_dim, false});
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    std::uint64_t predictor = 0, joint = 0, device = 0;
    if (use_device_decoder) {
        auto quoted = quote_tdt_device_decoder_bytes(config, resident_state);
        if (!quoted) return std::unexpected(host_memory::stage_failure_from_string(std::move(quoted.error()), "parakeet_tdt_device_decoder_quote"));
        device = *quoted;
    } else {
        auto descriptors = decoding::quote_element_bytes_checked(config.pred_layers, kPredictorLayerRecordBytes, "parakeet",
                                                                 "parakeet-tdt predictor layer descriptors");
        if (!descriptors) return std::unexpected(StageFailure{"model_runtime_memory", std::move(descriptors.error().message)});
        std::vector<std::string> predictor_names{"dec.embed.weight"};
        for (std::uint64_t l = 0; l < config.pred_layers; ++l) {
            for (const char* gate : {"w_ih", "w_hh", "b_ih", "b_hh"}) predictor_names.push_back(fmt::format("dec.lstm.{}.{}", l, gate));
        }
        auto p = named_sum(index, predictor_names, *descriptors, "parakeet-tdt quoted predictor bytes");
        if (!p) return std::unexpected(std::move(p.error()));
        auto j = named_sum(index, {"joint.pred.weight", "joint.pred.bias", "joint.out.weight", "joint.out.bias"}, 0,
                           "parakeet-tdt quoted joint bytes");
        if (!j) return std::unexpected(std::move(j.error()));
        predictor = *p;
        joint = *j;
    }
    std::uint64_t retained = 0;
    if (__builtin_add_overflow(*tokenizer, encoder->graph_layer_descriptor_bytes, &retained) ||
        __builtin_add_overflow(retained, predictor, &retained) || __builtin_add_overflow(retained, joint, &retained) ||
        __builtin_add_overflow(retained, device, &retained)) {
        return std::unexpected(parakeet::parakeet_runtime_memory_overflow("parakeet-tdt quoted runtime retained bytes"));
    }
    std::uint64_t build_peak = 0;
    if (__builtin_add_overflow(*tokenizer, encoder->peak_bytes, &build_peak)) {
        return std::unexpected(host_memory::stage_failure("parakeet-tdt quoted encoder build peak overflowed", "parakeet_tdt_runtime_quote"));
    }
    auto host = host_memory::new_host_state_quote(fmt::format("parakeet-tdt-prepared-runtime:{}", content_id), std::max(build_peak, retained),
                                                  retained);
    if (!host) return std::unexpected(std::move(host.error()));
    return parakeet::ParakeetRuntimeQuote{std::move(*host), encoder->retained_bytes, encoder->peak_bytes,
                                          encoder->graph_layer_descriptor_bytes};
}

std::expected<std::uint64_t, std::string> measure_tdt_predictor_retained_bytes(const TdtPredictorWeights& predictor) {
    std::uint64_t sum = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(sum, predictor.embedding, "parakeet-tdt predictor embedding"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = host_memory::add_retained_vec_bytes(sum, predictor.layers, "parakeet-tdt predictor layer descriptors"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    for (const TdtLstmLayer& layer : predictor.layers) {
        for (const auto* values : {&layer.w_ih, &layer.w_hh, &layer.b_ih, &layer.b_hh}) {
            if (auto ok = host_memory::add_retained_vec_bytes(sum, *values, "parakeet-tdt predictor tensor"); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
    }
    return sum;
}

std::expected<std::uint64_t, std::string> measure_tdt_joint_retained_bytes(const TdtJointWeights& joint) {
    std::uint64_t sum = 0;
    for (const auto* values : {&joint.pred_weight, &joint.pred_bias, &joint.out_weight, &joint.out_bias}) {
        if (auto ok = host_memory::add_retained_vec_bytes(sum, *values, "parakeet-tdt joint tensor"); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    return sum;
}

}  // namespace vestral::models::parakeet_tdt
