/*
 * Loads a Whisper pack into the state its owners share, under a memory quote.
 * whisper_prepared_runtime_for_pack passes the registry a content id, the pack and its index, and
 * WhisperPreparedFamily supplies the quote, the build and the errors. The quote is worked out from
 * the index and metadata before tensors are materialised; the built runtime is then measured by a
 * quote of its own. The first quote must agree with the build on which decoder tensors stay in the
 * pack's mapping, or admission weighs the wrong size.
 */
#include "models/whisper/runtime/prepared_runtime.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "models/whisper/import/hparams.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "registry/pack_handle.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::whisper {

namespace {

using EK = WhisperExecutorError::Kind;
using ggml_runtime::StageFailure;

WhisperExecutorError whisper_cache_slot_error() {
    return WhisperExecutorError::of(EK::TensorMaterialization,
                                    "whisper runtime cache slot unavailable (poisoned lock or a caught build panic); retry");
}

// Both members are references, so a value must not outlive the call that made it. The build takes
// what it keeps: a clone of the source and a share of the index.
struct PackCaptures {
    const ggml_runtime::RuntimeSource& pack;
    const std::shared_ptr<const ggml_runtime::GgufTensorIndex>& index;
};

struct WhisperPreparedFamily {
    using Runtime = WhisperPreparedRuntime;
    using Error = WhisperExecutorError;
    using Captures = PackCaptures;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        return quote_whisper_prepared_runtime(c.pack, *c.index, content_id);
    }

    static auto admit(const host_memory::HostStateQuote& quote, const Captures& c) {
        auto build = [&]() -> std::expected<Runtime, Error> {
            // Parsed again because the quote keeps nothing of its own parse. Unreadable metadata
            // is refused here, since the quote merely leaves the tokenizer tables out in that
            // case.
            auto metadata = ggml_runtime::parse_gguf_metadata_bounded(c.pack.path_text(), c.pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
            if (!metadata) return std::unexpected(WhisperExecutorError::of(EK::TensorMaterialization, metadata.error().message));
            LoadedWhisperPack loaded{registry::clone_runtime_source(c.pack), std::move(*metadata), c.index};
            auto runtime = materialize_whisper_runtime(loaded);
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            // Read only to build the runtime: its tables (the vocabulary most) are not kept twice.
            loaded.metadata = {};
            // The runtime lives on the heap, so moving the Runtime value moves a pointer and
            // leaves the tables at their address.
            return Runtime{std::move(loaded), std::make_unique<const MaterializedWhisperRuntime>(std::move(*runtime))};
        };
        // The last argument measures what the finished runtime retains, as opposed to the estimate
        // in `quote`.
        return registry::admit_prepared_runtime<Error>(quote, build, [](const Runtime& r) { return quote_whisper_materialized_runtime(*r.runtime); });
    }

    static Error stage_error(StageFailure failure) {
        return WhisperExecutorError::of(EK::TensorMaterialization, fmt::format("{}: {}", failure.stage, failure.detail));
    }
    static Error cache_slot_unavailable() { return whisper_cache_slot_error(); }
};

// The decoder tensors a mapped pack stores as f16: the runtime reads them in the mapping.
std::set<std::string, std::less<>> decoder_halves_left_in_pack(const ggml_runtime::RuntimeSource& pack, const ggml_runtime::GgufTensorIndex& index,
                                                               const ggml_runtime::GgufMetadata& metadata) {
    std::set<std::string, std::less<>> out;
    auto whisper = read_whisper_gguf_metadata(metadata);
    // An empty set makes the caller quote every tensor at its full size. That is the outcome for a
    // pack that is not mapped, and for metadata or a binding that cannot be read.
    if (!pack.mapping() || !whisper) return out;
    auto binding = bind_whisper_gguf_tensors(whisper_gguf_dims(*whisper), index);
    if (!binding) return out;
    const WhisperDecoderTensorBinding& d = binding->decoder;
    // A tied output projection is the token embedding's own tensor and so comes up twice; the set
    // keeps its name once.
    std::vector<const WhisperBoundTensor*> tensors{&d.token_embedding, &d.positional_embedding, &d.layer_norm_weight, &d.layer_norm_bias,
                                                   &d.output_projection};
    for (const WhisperDecoderLayerTensors& layer : d.layers) {
        for (const WhisperBoundTensor* t : decoder_layer_tensors(layer)) tensors.push_back(t);
    }
    for (const WhisperBoundTensor* t : tensors) {
        // Type 1 is ggml's f16. Decoder tensors of other types are not viewed as halves, so they
        // stay under the full-size rule.
        if (t->tensor.ggml_type == 1) out.insert(t->name);
    }
    return out;
}

}  // namespace

std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_whisper_prepared_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                      const ggml_runtime::GgufTensorIndex& index,
                                                                                      std::string_view content_id) {
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::Whisper, content_id)};
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    const std::set<std::string, std::less<>> viewed = metadata ? decoder_halves_left_in_pack(pack, index, *metadata) : std::set<std::string, std::less<>>{};
    for (const auto& tensor : index.tensors()) {
        // A viewed tensor adds no payload, as its halves are read in the mapping. Under the other
        // rule 1000 f16 elements count as 4000 bytes, their f32 size, rather than the 2000 stored.
        auto added = viewed.contains(tensor.name)
                         ? registry::require_prepared_runtime_tensor_meta(quote, index, tensor.name)
                         : registry::require_prepared_runtime_tensor(quote, index, tensor.name, registry::TensorByteRule::LargerOfF32AndStored);
        if (!added) return std::unexpected(std::move(added.error()));
    }
    if (metadata) {
        auto tables = registry::quote_prepared_bpe_tables(quote, *metadata);
        if (!tables) return std::unexpected(std::move(tables.error()));
    }
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

std::expected<SharedWhisperPrepared, WhisperExecutorError> whisper_prepared_runtime_for_pack(
    const std::shared_ptr<WhisperPreparedCache>& cache, const ggml_runtime::RuntimeSource& pack,
    const std::shared_ptr<const ggml_runtime::GgufTensorIndex>& index) {
    const std::string content_id = ggml_runtime::runtime_source_content_id(pack);
    return registry::prepared_runtime_for_pack<WhisperPreparedFamily>(cache, content_id, PackCaptures{pack, index});
}

}  // namespace vestral::models::whisper
