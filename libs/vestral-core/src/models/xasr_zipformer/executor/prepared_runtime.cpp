/*
 * Takes a pack to a running model in three steps: the quote opens and checks the pack and
 * estimates its host bytes, the build loads the runtime through the reader that the quote opened,
 * and the measure counts what the built runtime really keeps. The placement decides the prediction
 * side, a device head or host decoder and joiner weights. Within each function the steps share one
 * FirstFailure, and later steps dereference earlier results, so they rely on being skipped once a
 * step has failed.
 */
#include "models/xasr_zipformer/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "common/checked_math.h"
#include "common/first_failure.h"
#include "models/xasr_zipformer/executor/runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::xasr_zipformer {

namespace {

constexpr auto message = [](const auto& error) { return error.message; };
constexpr auto weight_text = [](const XasrWeightError& error) { return fmt_xasr_weight_error(error); };

}  // namespace

std::expected<XasrOpenedPack, std::string> quote_xasr_pack(const ggml_runtime::RuntimeSource& source, ggml_runtime::GraphBackendKind lane) {
    FirstFailure<std::string> run;
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, [](const auto& error) { return error.to_string(); });
    auto metadata = run.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                              message);
    // Validation dereferences both results outside a run step, so it needs its own test of `run`;
    // after a failed open or parse it is passed over and the first error stands.
    const std::optional<std::string> refused = run ? validate_xasr_runtime_pack(*metadata, *reader->index) : std::nullopt;
    run.refuse_if(refused.has_value(), [&] { return *refused; });
    // Every lane but the CPU counts as a device lane, for which the quote leaves out the decoder
    // and joiner tensors.
    auto quote = run.value([&] { return quote_xasr_prepared_runtime(*metadata, *reader->index, source.path_text(), lane != ggml_runtime::GraphBackendKind::Cpu); },
                           [](const ggml_runtime::StageFailure& f) { return fmt::format("{}: {}", f.stage, f.detail); });
    auto geometry = run.value([&] { return read_xasr_metadata(*metadata); });
    if (!run) return std::move(run).failure();
    // The blank batch flag keeps its false default here; whoever wants it sets it on the result
    // before the build.
    return XasrOpenedPack{std::move(*metadata), std::move(*reader), std::move(*geometry), std::move(*quote)};
}

// The placement must lie on the same side of the CPU/device split as the lane given to the quote,
// or the quote will have counted the wrong prediction tensors.
std::expected<XasrZipformerPreparedRuntime, std::string> build_xasr_prepared_runtime(const XasrOpenedPack& opened, const ggml_runtime::RuntimeSource& source,
                                                                                     ggml_runtime::GraphBackendKind placement) {
    FirstFailure<std::string> run;
    const ggml_runtime::GgufTensorReader& reader = opened.reader;
    auto tokens = run.value([&] { return load_xasr_token_table(opened.metadata, opened.geometry.blank_id); });
    auto encoder = run.value([&] { return build_xasr_encoder_runtime(source, reader, opened.geometry, placement); });
    // The initializer below dereferences both results, so a failure has to leave here.
    if (!run) return std::move(run).failure();
    XasrZipformerPreparedRuntime runtime{.metadata = opened.geometry, .tokens = std::move(*tokens), .encoder = std::move(*encoder)};
    if (placement != ggml_runtime::GraphBackendKind::Cpu) {
        auto head = run.value([&] { return build_xasr_device_head(reader, opened.geometry, placement, opened.speculative_blank_batch); });
        // A head that failed to build leaves the pointer null, and the error stays in `run` for
        // the return below to report.
        if (head) runtime.head = std::make_unique<XasrDeviceHead>(std::move(*head));
    } else {
        auto decoder = run.value([&] { return load_xasr_decoder_weights(reader, opened.geometry); }, weight_text);
        auto joiner = run.value([&] { return load_xasr_joiner_weights(reader, opened.geometry); }, weight_text);
        // Host decoding is set only when both weight sets have loaded, never with one of them.
        if (run) runtime.decoding = XasrHostDecoding{std::move(*decoder), std::move(*joiner), opened.geometry.decoder_context_size, opened.geometry.blank_id};
    }
    return std::move(run).result([&] { return std::move(runtime); });
}

// Sums the parts under one running total. A part whose own count fails is not added, and its error
// is returned in place of a partial sum.
std::expected<std::uint64_t, std::string> measure_xasr_prepared_runtime_retained(const XasrZipformerPreparedRuntime& runtime) {
    std::uint64_t sum = 0;
    FirstFailure<std::string> run;
    auto add = [&](std::expected<std::uint64_t, std::string> bytes, std::string_view label) {
        const std::uint64_t item = run.take(std::move(bytes));
        run.then([&] { return host_memory::add_retained_system_bytes(sum, item, label); });
    };
    // Counted twice for the runtime's metadata and the encoder's copy: 500 bytes of metadata add
    // 1000.
    const std::optional<std::uint64_t> duplicated = checked_mul(run.take(quote_xasr_metadata(runtime.metadata)), std::uint64_t{2});
    run.refuse_if(!duplicated, [] { return std::string("xasr duplicated metadata byte count overflowed"); });
    // After an overflow `run` has already failed, so the zero is only a placeholder and never
    // reaches a returned sum.
    add(duplicated.value_or(0), "xasr duplicated metadata");
    add(quote_xasr_token_table(runtime.tokens), "xasr tokenizer");
    add(quote_xasr_encoder_weights(runtime.encoder->weights), "xasr encoder weights");
    // Empty on a device lane, where the sum ends with the encoder weights.
    if (runtime.decoding) {
        add(quote_xasr_decoder_weights(runtime.decoding->decoder), "xasr decoder weights");
        add(quote_xasr_joiner_weights(runtime.decoding->joiner), "xasr joiner weights");
    }
    return std::move(run).result([&] { return sum; });
}

}  // namespace vestral::models::xasr_zipformer
