/*
 * Loads the decoder's and the joiner's tensors from a GGUF reader into host structs and adds up
 * the bytes those structs hold. Both loaders find tensors by name under a contract map derived
 * from the metadata, and the quotes walk the same structs afterwards. Each function threads its
 * steps through a FirstFailure, which ends in either the finished value or an error.
 */
#include "models/xasr_zipformer/decoder/weights.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::xasr_zipformer {

XasrWeightResult<XasrDecoderWeights> load_xasr_decoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata) {
    const XasrContractMap contract = xasr_runtime_contract_map(metadata);
    const XasrWeightSource src{reader, contract};
    FirstFailure<XasrWeightError> run;
    auto embedding = run.value([&] { return read_xasr_pinned_matrix(src, "decoder.embedding.weight"); });
    // Read as a tensor that keeps its dims, since run_xasr_decoder takes the context length from
    // dims[0].
    auto conv = run.value([&] { return read_xasr_tensor(src, "decoder.conv.weight"); });
    // The group count is a constant, not read from the file; run_xasr_decoder checks that it
    // divides the embedding width.
    return std::move(run).result([&] { return XasrDecoderWeights{std::move(*embedding), std::move(*conv), kXasrDecoderConvGroups}; });
}

XasrWeightResult<XasrJoinerWeights> load_xasr_joiner_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata) {
    const XasrContractMap contract = xasr_runtime_contract_map(metadata);
    const XasrWeightSource src{reader, contract};
    XasrJoinerWeights joiner;
    FirstFailure<XasrWeightError> run;
    // Pointers into `joiner` let one loop body fill all three linears in place, each from its name
    // plus ".weight" and ".bias".
    for (auto [linear, name] : {std::pair{&joiner.encoder_proj, "joiner.encoder_proj"}, std::pair{&joiner.decoder_proj, "joiner.decoder_proj"},
                                std::pair{&joiner.output_linear, "joiner.output_linear"}}) {
        auto weight = run.value([&] { return read_xasr_pinned_matrix(src, fmt::format("{}.weight", name)); });
        auto bias = run.value([&] { return read_xasr_pinned_vector(src, fmt::format("{}.bias", name)); });
        // The results may be dereferenced only while no read has failed, in this round or an
        // earlier one.
        if (run) *linear = {std::move(*weight), std::move(*bias)};
    }
    return std::move(run).result([&] { return std::move(joiner); });
}

std::expected<std::uint64_t, std::string> quote_xasr_decoder_weights(const XasrDecoderWeights& decoder) {
    std::uint64_t sum = 0;
    FirstFailure<std::string> run;
    // Each step adds to `sum` by reference, so the total is complete only once both have
    // succeeded.
    run.then([&] { return quote_xasr_native_payload(decoder.embedding, sum, "xasr decoder embedding"); });
    run.then([&] { return quote_xasr_tensor_values(decoder.conv, sum, "xasr decoder conv"); });
    return std::move(run).result([&] { return sum; });
}

std::expected<std::uint64_t, std::string> quote_xasr_joiner_weights(const XasrJoinerWeights& joiner) {
    std::uint64_t sum = 0;
    const std::pair<const XasrLinear*, const char*> linears[] = {{&joiner.encoder_proj, "xasr joiner encoder projection"},
                                                                 {&joiner.decoder_proj, "xasr joiner decoder projection"},
                                                                 {&joiner.output_linear, "xasr joiner output projection"}};
    FirstFailure<std::string> run;
    for (auto [linear, label] : linears) {
        run.then([&] { return quote_xasr_native_payload(linear->weight, sum, label); });
        // The bias is counted apart from its matrix, under a label such as "xasr joiner output
        // projection bias", so an error can tell the two apart.
        run.then([&] { return host_memory::add_retained_vec_bytes(sum, linear->bias, fmt::format("{} bias", label)); });
    }
    return std::move(run).result([&] { return sum; });
}

}  // namespace vestral::models::xasr_zipformer
