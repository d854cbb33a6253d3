/*
 * Reads a pack's tensors into host memory as floats, and separately works out from the index alone
 * how many bytes that read needs at its peak and afterwards. The two walks mirror each other: same
 * names, same order, same choice of which values are kept, so a change to one must be made to the
 * other or the quote no longer describes the read. The projection, head and unflagged encoder
 * tensors are read and then emptied, while the other tensors keep their values. Both walks need a
 * configuration that has already been parsed and checked, and both report their first failure.
 */
#include "models/wav2vec2_ctc/runtime/host_weights.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "common/checked_math.h"
#include "models/wav2vec2_ctc/runtime/runtime.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using decoding::QuotedTensor;
using decoding::RuntimeMemoryQuoteError;
using WeightKind = Wav2Vec2CtcWeightError::Kind;

constexpr std::string_view kOwner = "wav2vec2-ctc";

// Swapping with an empty temporary frees the buffer, whereas clear() would keep its capacity
// allocated. The tensor's name stays usable.
void drop_values(NamedHostTensor& t) { std::vector<float>().swap(t.values); }

// Each batch of the read: its bytes folded into the ledger under its label, until the first failure.
struct Ledger {
    // Held by reference, so the index must outlive the ledger.
    const ggml_runtime::GgufTensorIndex& index;
    decoding::MaterializationTracker tracker{kOwner};
    FirstFailure<RuntimeMemoryQuoteError> run;
    // The flag in each QuotedTensor says whether the values remain after the batch. It is false
    // exactly for tensors that the reader passes to drop_values.
    void batch(std::vector<QuotedTensor> tensors, std::string_view label) {
        const auto bytes = run.take([&] { return decoding::quote_tensor_batch(index, tensors, kOwner); });
        run.take([&] { return decoding::check_materialized_tensor_bytes(tracker, bytes.materialized, bytes.retained, label); });
    }
    // Storage for a vector of structs. The same figure is given as materialized and retained
    // because the vector lives as long as the weights do.
    void descriptors(std::uint64_t count, std::uint64_t size, std::string_view what, std::string_view label) {
        const auto bytes = run.take([&] { return decoding::quote_element_bytes_checked(count, size, kOwner, what); });
        run.take([&] { return decoding::check_materialized_tensor_bytes(tracker, bytes, bytes, label); });
    }
};

}  // namespace

// The message field has two uses: the reader's error text for Read, and the tensor's name for a
// wrong element count.
std::string Wav2Vec2CtcWeightError::to_string() const {
    if (kind == WeightKind::Read) return fmt::format("wav2vec2-ctc encoder weight read failed: {}", message);
    return fmt::format("wav2vec2-ctc encoder tensor '{}' has {} elements, expected {}", message, actual, expected);
}

// The reader's index pointer is dereferenced for the optional tensors, so it must be set. Matrices
// are read even when their values are dropped at once, so a tensor that cannot be read fails here.
std::expected<Wav2Vec2HostWeights, Wav2Vec2CtcWeightError> wav2vec2_weight_binding(const ggml_runtime::GgufTensorReader& reader,
                                                                                  const Wav2Vec2CtcRuntimeConfig& config) {
    Wav2Vec2HostWeights w;
    FirstFailure<Wav2Vec2CtcWeightError> run;
    auto read = [&](const std::string& name, NamedHostTensor& into) {
        into = run.take([&] { return ggml_runtime::read_named_gguf_tensor(reader, name); },
                        [](const auto& e) { return Wav2Vec2CtcWeightError{WeightKind::Read, e.to_string()}; });
    };
    // A tensor missing from the index leaves the optional empty and is no failure; one that is
    // listed but cannot be read still is.
    auto read_if_present = [&](const std::string& name, std::optional<NamedHostTensor>& into) {
        if (ggml_runtime::find_gguf_tensor_entry(*reader.index, name) == nullptr) return;
        read(name, into.emplace());
    };
    // Reserving the exact count keeps the storage in line with the quote, which counts this many
    // descriptors; growing step by step could allocate more.
    w.feature_extractor.reserve(kExtractorLayers);
    for (std::uint64_t i = 0; i < kExtractorLayers && run; ++i) {
        HostFeatureExtractorLayer& layer = w.feature_extractor.emplace_back();
        read(wav2vec2_extractor_name(i, "conv.weight"), layer.conv_weight);
        // What is read follows the index, not conv_bias or feat_extract_norm. The quote uses the
        // same presence test.
        read_if_present(wav2vec2_extractor_name(i, "conv.bias"), layer.conv_bias);
        read_if_present(wav2vec2_extractor_name(i, "gn.weight"), layer.norm_weight);
        read_if_present(wav2vec2_extractor_name(i, "gn.bias"), layer.norm_bias);
    }
    read("enc.fp.norm.weight", w.fp_norm_weight);
    read("enc.fp.norm.bias", w.fp_norm_bias);
    read("enc.fp.proj.weight", w.fp_proj_weight);
    read("enc.fp.proj.bias", w.fp_proj_bias);
    // Dropped only after the bias has been read, so both are in memory together, and the quote
    // puts them in one batch for that reason.
    drop_values(w.fp_proj_weight);
    const auto positional = wav2vec2_positional_names(config.pos_conv_depth);
    w.pos_conv.reserve(positional.size());
    for (const auto& [weight, bias] : positional) {
        HostPositionalConvLayer& layer = w.pos_conv.emplace_back();
        read(weight, layer.weight);
        read(bias, layer.bias);
    }
    read("enc.norm.weight", w.enc_norm_weight);
    read("enc.norm.bias", w.enc_norm_bias);
    const auto suffixes = registry::wav2vec2_layer_tensor_suffixes();
    // The layer count sizes this allocation, so it relies on the ceiling applied when the metadata
    // was parsed.
    w.layers.reserve(config.n_layers);
    for (std::uint64_t j = 0; j < config.n_layers && run; ++j) {
        HostEncoderLayer& layer = w.layers.emplace_back();
        // The position in the registry's suffix list is also the slot in layer.tensors, so code
        // that uses the slots depends on that order.
        for (std::size_t i = 0; i < suffixes.size(); ++i) read(wav2vec2_layer_name(j, suffixes[i].suffix), layer.tensors[i]);
        // One layer's matrices at a time: the build binds them from the pack.
        for (std::size_t i = 0; i < suffixes.size(); ++i) {
            // A set flag keeps the values. All of a layer's tensors are loaded before any is
            // dropped, so the peak includes one whole layer but not the matrices of earlier ones.
            if (!suffixes[i].flag) drop_values(layer.tensors[i]);
        }
    }
    read("ctc.head.weight", w.ctc_head_weight);
    read("ctc.head.bias", w.ctc_head_bias);
    // An overflowing product becomes 0, which no non-empty head can match, so it ends as a count
    // error. A hidden size of 768 with 32 tokens expects 24576 values.
    const std::uint64_t expected = checked_mul(config.hidden_size, config.vocab_size).value_or(0);
    // The count has to be taken before the values are dropped below, as the size is 0 afterwards.
    // Testing run first avoids judging a head that was never read.
    if (run && w.ctc_head_weight.values.size() != expected) {
        run.fail(Wav2Vec2CtcWeightError{WeightKind::ElementCount, w.ctc_head_weight.name, w.ctc_head_weight.values.size(), expected});
    }
    drop_values(w.ctc_head_weight);
    return std::move(run).result(std::move(w));
}

// Multiplies each list's length by the size of its handle struct and adds the three products. The
// first product that cannot be quoted ends the function with its label in the error, so labels
// must stay in the order of lists.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_wav2vec2_graph_handle_bytes(std::uint64_t extractor_layers, std::uint64_t positional_layers,
                                                                                        std::uint64_t encoder_layers) {
    const std::pair<std::uint64_t, std::uint64_t> lists[] = {{extractor_layers, sizeof(nn::Wav2Vec2ExtractorLayer)},
                                                             {positional_layers, sizeof(nn::Wav2Vec2PositionalConv)},
                                                             {encoder_layers, sizeof(nn::Wav2Vec2LayerWeights)}};
    const char* labels[] = {"graph feature extractor handles", "graph positional convolution handles", "graph layer handles"};
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        auto bytes = decoding::quote_element_bytes_checked(lists[i].first, lists[i].second, kOwner, labels[i]);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        parts[i] = *bytes;
    }
    return decoding::sum_quote_parts_checked(parts, kOwner, "graph retained bytes");
}

// Looks only at index entries and struct sizes, so the cost can be known before any tensor data is
// loaded.
std::expected<Wav2Vec2BindingQuote, RuntimeMemoryQuoteError> quote_wav2vec2_weight_binding(const ggml_runtime::GgufTensorIndex& index,
                                                                                           const Wav2Vec2CtcRuntimeConfig& config) {
    Ledger ledger{index};
    auto present = [&](const std::string& name) { return ggml_runtime::find_gguf_tensor_entry(index, name) != nullptr; };
    ledger.descriptors(kExtractorLayers, sizeof(HostFeatureExtractorLayer), "feature extractor descriptors", "feature extractor descriptor storage");
    for (std::uint64_t i = 0; i < kExtractorLayers; ++i) {
        // The kernel is quoted unconditionally, so its absence is left to the batch quote to
        // handle, while the optional parts join only when present. All of them are kept after the
        // read.
        std::vector<QuotedTensor> batch{{wav2vec2_extractor_name(i, "conv.weight"), true}};
        for (const char* part : {"conv.bias", "gn.weight", "gn.bias"}) {
            if (present(wav2vec2_extractor_name(i, part))) batch.push_back({wav2vec2_extractor_name(i, part), true});
        }
        ledger.batch(std::move(batch), "feature extractor layer materialization");
    }
    for (const char* name : {"enc.fp.norm.weight", "enc.fp.norm.bias"}) ledger.batch({{name, true}}, "feature projection norm");
    // The projection matrix counts towards the peak but not towards the retained bytes; its bias
    // counts towards both.
    ledger.batch({{"enc.fp.proj.weight", false}, {"enc.fp.proj.bias", true}}, "feature projection materialization");
    const auto positional = wav2vec2_positional_names(config.pos_conv_depth);
    ledger.descriptors(positional.size(), sizeof(HostPositionalConvLayer), "positional convolution descriptors", "positional convolution descriptor storage");
    // Affects only the wording of the label; the batches are built the same way for one layer or
    // several.
    const char* positional_label = positional.size() > 1 ? "positional convolution layer materialization" : "positional convolution materialization";
    for (const auto& [weight, bias] : positional) ledger.batch({{weight, true}, {bias, true}}, positional_label);
    for (const char* name : {"enc.norm.weight", "enc.norm.bias"}) ledger.batch({{name, true}}, "encoder norm");
    ledger.descriptors(config.n_layers, sizeof(HostEncoderLayer), "encoder layer descriptors", "encoder layer descriptor storage");
    // Stops at the first failure, so no further names and batches are built for the remaining
    // layers.
    for (std::uint64_t j = 0; j < config.n_layers && ledger.run; ++j) {
        std::vector<QuotedTensor> batch;
        // The registry flag passed here is the one the reader tests before dropping a tensor,
        // which keeps the two in agreement.
        for (const auto& suffix : registry::wav2vec2_layer_tensor_suffixes()) batch.push_back({wav2vec2_layer_name(j, suffix.suffix), suffix.flag});
        ledger.batch(std::move(batch), "encoder layer dequantization batch");
    }
    ledger.batch({{"ctc.head.weight", false}, {"ctc.head.bias", true}}, "CTC head dequantization batch");
    // Graph handles are not folded into the tracker: their bytes go out in a field of their own,
    // and the peak and retained figures do not include them.
    const std::uint64_t graph = ledger.run.take([&] { return quote_wav2vec2_graph_handle_bytes(kExtractorLayers, positional.size(), config.n_layers); });
    return std::move(ledger.run).result(Wav2Vec2BindingQuote{ledger.tracker.peak_bytes, ledger.tracker.retained_bytes, graph});
}

}  // namespace vestral::models::wav2vec2_ctc
