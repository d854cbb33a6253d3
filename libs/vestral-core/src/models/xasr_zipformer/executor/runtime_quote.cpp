/*
 * Estimates host bytes by walking what the runtime will allocate: the metadata lists, the token
 * table, the encoder's stack and layer descriptors, and then the tensors of the index. Each item
 * is added to one PreparedRuntimeQuote, and the first failure is returned instead of a partial
 * quote. The items mirror what the loaders keep, so a change in how weights, names or dims are
 * stored needs the same change here.
 */
#include "models/xasr_zipformer/executor/runtime_quote.h"

#include <string>
#include <vector>

#include "common/first_failure.h"
#include "models/xasr_zipformer/encoder/weights.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "models/xasr_zipformer/tokenizer/token_text.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::xasr_zipformer {

namespace {

using ggml_runtime::GgufTensorMetadata;
using ggml_runtime::StageFailure;
using registry::PreparedRuntimeQuote;
using Run = FirstFailure<StageFailure>;

// Has to follow the metadata type: a per-stack list added there without raising this count goes
// unquoted.
constexpr std::uint64_t kStackLists = 8;  // the per-stack metadata lists, num_stacks entries each

// Serves two choices: these tensors are never native, even as two-dimensional weights, and on a
// device lane they are not quoted. The dot is part of the prefix, so a name starting with
// "decoder_" does not match.
bool head_tensor(std::string_view name) { return name.starts_with("decoder.") || name.starts_with("joiner."); }

// The encoder's linear weights stay native in the mapped pack; everything else is f32 on the host.
bool native_weight(const GgufTensorMetadata& t) { return t.dims.size() == 2 && t.name.ends_with(".weight") && !head_tensor(t.name); }

// Adds one tensor's share. For a native weight that is only its descriptions, not its payload: a
// 30-byte name, a 4-byte type name and two dims add 60 + 4 + 16 + 16 = 96 bytes.
void quote_tensor(Run& run, PreparedRuntimeQuote& quote, const ggml_runtime::GgufTensorIndex& index, const GgufTensorMetadata& t) {
    const std::uint64_t rank = t.dims.size();
    if (native_weight(t)) {
        // The weight record and its owned tensor each keep a copy of the name.
        run.take([&] { return registry::quote_layer_table_elements(quote, t.name.size(), 2, "xasr native tensor names"); });
        run.take([&] { return registry::add_prepared_runtime_component(quote, t.type_name.size(), "xasr native tensor type name"); });
        run.take([&] { return registry::quote_u64_elements(quote, rank, "xasr native metadata dims"); });
        run.take([&] { return registry::quote_u64_elements(quote, rank, "xasr native payload dims"); });
        return;
    }
    // Looked up again by name, so that the index supplies the size under the f32 rule.
    run.take([&] { return registry::require_prepared_runtime_tensor(quote, index, t.name, registry::TensorByteRule::F32Values); });
    // Vectors keep their values alone, matrices their name as well, kernels also their dims.
    if (rank >= 2) run.take([&] { return registry::add_prepared_runtime_component(quote, t.name.size(), "xasr f32 tensor name"); });
    // A kernel of rank 3 adds three 8-byte dims, 24 bytes, on top of its name and values.
    if (rank >= 3) run.take([&] { return registry::quote_u64_elements(quote, rank, "xasr f32 tensor dims"); });
}

}  // namespace

// Geometry is read first because the list and descriptor counts below come from it; a pack whose
// metadata can't be read fails before anything is counted.
std::expected<host_memory::HostStateQuote, StageFailure> quote_xasr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                   const ggml_runtime::GgufTensorIndex& index,
                                                                                   std::string_view pack_path, bool device_lane) {
    auto geometry = read_xasr_metadata(metadata);
    if (!geometry) return std::unexpected(host_memory::stage_failure_from_string(geometry.error().to_string(), kXasrRuntimeQuoteStage));
    PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::XasrZipformer, pack_path)};
    Run run;
    // 16 per entry: the runtime's metadata and the encoder session's copy.
    for (std::uint64_t list = 0; list < kStackLists; ++list) {
        // With 6 stacks each list adds 6 x 16 = 96 bytes, and the eight lists 768.
        run.take([&] { return registry::quote_layer_table_elements(quote, geometry->num_stacks, 16, "xasr metadata vectors"); });
    }
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    // Refusing does not leave the function, so the block below still tests the pointer before
    // using it.
    run.refuse_if(tokens == nullptr, [] { return host_memory::stage_failure("xasr tokenizer metadata is missing", kXasrRuntimeQuoteStage); });
    if (tokens) {
        using Piece = decltype(XasrTokenTable::pieces)::value_type;
        // The table's fixed-size entries are counted here, and the text they hold token by token
        // below.
        run.take([&] { return registry::quote_layer_table_elements(quote, tokens->size(), sizeof(Piece), "xasr tokenizer descriptors"); });
        for (const std::string& token : *tokens) {
            run.take([&] { return registry::add_prepared_runtime_component(quote, token.size(), "xasr tokenizer token text"); });
        }
    }
    run.take([&] {
        return registry::quote_layer_table_elements(quote, geometry->num_stacks, sizeof(XasrEncoderStackWeights), "xasr encoder stack descriptors");
    });
    // One descriptor per layer over all stacks, apart from the per-stack descriptors above.
    run.take([&] {
        return registry::quote_layer_table_elements(quote, geometry->total_layers(), sizeof(XasrEncoderLayerWeights), "xasr encoder layer descriptors");
    });
    // Encoder tensors are quoted on both lanes, since their records stay on the host either way.
    for (const GgufTensorMetadata& t : index.tensors()) {
        if (!(device_lane && head_tensor(t.name))) quote_tensor(run, quote, index, t);
    }
    if (!run) return std::move(run).failure();
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

}  // namespace vestral::models::xasr_zipformer
