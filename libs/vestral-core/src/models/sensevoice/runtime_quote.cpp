/*
 * Computes peak and retained host bytes for a runtime from the pack's metadata and tensor index.
 * The weight quote walks the tensors in the order the weight reader loads them and feeds each step
 * to one tracker, which accumulates the peak and the retained total. The prepared-runtime quote
 * then adds the tokenizer, the CMVN copies and the graph handles. Sums made here go through
 * checked addition, and an overflow becomes an error. A change to what the reader loads or drops
 * has to be matched here, or the quote no longer describes the build.
 */
#include "models/sensevoice/runtime_quote.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/checked_math.h"
#include "models/sensevoice/encoder_runtime.h"
#include "models/sensevoice/weights.h"

namespace vestral::models::sensevoice {

namespace {

using decoding::RuntimeMemoryQuoteError;
constexpr std::string_view kFamily = "sensevoice";

// The flag says whether the tensor's values count towards the bytes. Tensors that stay in memory
// pass true; the CTC head is asked for both ways because its values are dropped after reading.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> named(const ggml_runtime::GgufTensorIndex& index, std::string_view name, bool values) {
    return decoding::quote_named_tensor_bytes(index, name, values, kFamily);
}

}  // namespace

// With 50 encoder and 20 transcription layers this is 70 layer records plus one encoder runtime
// record.
std::uint64_t quote_sensevoice_graph(std::uint64_t n_layers, std::uint64_t tp_layers) {
    return (n_layers + tp_layers) * sizeof(SenseVoiceGraphLayer) + sizeof(SenseVoiceEncoderRuntime);
}

// Follows bind_sensevoice_tail_weights step by step: the layer array of a stack, its layers one at
// a time, the CTC head, then the tensors kept whole.
std::expected<SenseVoiceWeightQuote, RuntimeMemoryQuoteError> quote_sensevoice_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                      const SenseVoiceGeometry& g) {
    decoding::MaterializationTracker tracker{kFamily};
    const struct {
        SenseVoiceStack stack;
        std::uint64_t layers;
        const char* descriptors;
        const char* storage;
        const char* batch;
    } stacks[] = {
        {SenseVoiceStack::Encoder, g.n_layers, "encoder layer descriptors", "encoder layer descriptor storage", "encoder layer dequantization batch"},
        {SenseVoiceStack::Transcription, g.tp_layers, "transcription layer descriptors", "transcription layer descriptor storage",
         "transcription layer dequantization batch"},
    };
    FirstFailure<RuntimeMemoryQuoteError> run;
    // Passes one step to the tracker: peak is what the step holds while it runs, retained what
    // remains after it. The calls must stay in load order, since the peak of a step comes on top
    // of what earlier steps retained.
    auto materialize = [&](std::uint64_t peak, std::uint64_t retained, const char* what) {
        run.take([&] { return decoding::check_materialized_tensor_bytes(tracker, peak, retained, what); });
    };
    for (const auto& s : stacks) {
        // The reader reserves the whole layer array up front and keeps it, so the same figure
        // serves as peak and retained.
        const auto descriptors = run.take([&] { return decoding::quote_element_bytes_checked(s.layers, sizeof(SenseVoiceLayerTensors), kFamily, s.descriptors); });
        materialize(descriptors, descriptors, s.storage);
        // Stops at the first failure, so a large layer count is not walked to the end for a quote
        // that is already lost.
        for (std::uint64_t layer = 0; layer < s.layers && run; ++layer) {
            const auto batch = run.take([&] { return quote_sensevoice_layers(index, s.stack, layer); });
            materialize(batch.materialized, batch.retained, s.batch);
        }
    }
    const auto head_full = run.take([&] { return named(index, "ctc.head.weight", true); });
    const auto head_kept = run.take([&] { return named(index, "ctc.head.weight", false); });
    const auto bias = run.take([&] { return named(index, "ctc.head.bias", true); });
    // The bias is in both sums because it is never dropped; only the weight differs between them.
    // If either sum overflows, the failure is recorded first and the zeros below are mere
    // placeholders.
    const auto head_m = checked_add(head_full, bias), head_r = checked_add(head_kept, bias);
    if (!head_m || !head_r) run.fail(decoding::quote_helper_overflow(kFamily, "CTC head dequantization batch"));
    materialize(head_m.value_or(0), head_r.value_or(0), "CTC head dequantization batch");
    // These are read and kept with their values, so peak equals retained for each.
    for (const char* name : {"embed.prompt.weight", "frontend.cmvn.neg_mean", "frontend.cmvn.inv_stddev", "enc.after_norm.weight",
                             "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) {
        const auto bytes = run.take([&] { return named(index, name, true); });
        materialize(bytes, bytes, "retained tail tensor");
    }
    // The last three fields start at zero and are filled through the pointers below with the f32
    // size of each tensor.
    SenseVoiceWeightQuote out{tracker.peak_bytes, tracker.retained_bytes, quote_sensevoice_graph(g.n_layers, g.tp_layers), 0, 0, 0};
    const std::pair<const char*, std::uint64_t*> copies[] = {{"embed.prompt.weight", &out.prompt_embedding_bytes},
                                                             {"frontend.cmvn.neg_mean", &out.cmvn_mean_bytes},
                                                             {"frontend.cmvn.inv_stddev", &out.cmvn_inv_stddev_bytes}};
    for (auto [name, into] : copies) *into = run.take([&] { return decoding::quote_tensor_f32_bytes(index, name, kFamily); });
    return std::move(run).result(out);
}

// Splits the cost into two figures. Retained covers what the finished runtime holds: graph
// handles, tokenizer and CMVN copies. The host weights are released by the end of the build, so
// they count towards the peak alone. Example: read peak 900, kept weights 300, CMVN copies 10,
// graph 50 and tokenizer 40 give a construction total of 360, a peak of max(900, 360) + 40 = 940
// and a retained total of 100.
std::expected<host_memory::HostStateQuote, std::string> quote_sensevoice_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                        const ggml_runtime::GgufTensorIndex& index,
                                                                                        const SenseVoiceGeometry& geometry,
                                                                                        std::string_view quote_name) {
    FirstFailure<std::string> run;
    const auto message = [](const auto& e) { return e.message; };
    const auto tokenizer = run.take([&] { return decoding::quote_tokenizer_metadata(metadata, kFamily); }, message);
    const auto w = run.take([&] { return quote_sensevoice_weights(index, geometry); }, message);
    // Leaves before the sums below, which need both the tokenizer and the weight figures to be
    // real.
    if (!run) return std::move(run).failure();
    auto overflow = [](std::string_view what) { return std::unexpected(fmt::format("{}: {} overflowed", kFamily, what)); };
    const auto clones = checked_add(w.cmvn_mean_bytes, w.cmvn_inv_stddev_bytes);
    if (!clones) return overflow("quoted frontend clones");
    const auto kept = checked_add(w.graph_handle_bytes, tokenizer);
    const auto retained = kept ? checked_add(*kept, *clones) : std::nullopt;
    if (!retained) return overflow("quoted runtime retained bytes");
    // The moment when the kept host weights, the CMVN copies and the graph handles exist together.
    // It can exceed the read peak when little was dropped during reading.
    const auto with_weights = checked_add(*clones, w.retained_bytes);
    const auto construction = with_weights ? checked_add(*with_weights, w.graph_handle_bytes) : std::nullopt;
    if (!construction) return overflow("quoted graph construction bytes");
    // The tokenizer is added outside the max because it is counted as alive in both phases.
    const auto peak = checked_add(std::max(w.peak_bytes, *construction), tokenizer);
    if (!peak) return std::unexpected(std::string("sensevoice_runtime_quote: quoted runtime peak overflowed"));
    return transform_error(host_memory::new_host_state_quote(fmt::format("sensevoice-prepared-runtime:{}", quote_name), *peak, *retained),
                           [](const auto& e) { return fmt::format("{}: {}", e.stage, e.detail); });
}

}  // namespace vestral::models::sensevoice
