/*
 * Quotes, builds and measures the host side of a pack: tokenizer, stem kernels and geometry. The
 * quote needs only the metadata and the tensor index, so a pack can be sized before its weights
 * are read. The build validates the geometry and the tensor contract first, then loads the parts.
 * The measuring function counts the bytes of a finished runtime, for use as the registry's second
 * figure beside the quote.
 */
#include "models/moonshine/prepared_runtime.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/moonshine/tensor_contract.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::moonshine {

namespace {

using ggml_runtime::StageFailure;
using XE = MoonshineExecutorError;

// Full tensor names outside the layer blocks, each quoted as f32 values.
constexpr const char* kHostTopTensors[] = {"enc.conv1.weight",     "enc.conv2.weight",    "enc.conv2.bias", "enc.conv3.weight",
                                           "enc.conv3.bias",       "enc.groupnorm.weight", "enc.groupnorm.bias", "enc.out_norm.weight",
                                           "dec.emb.weight",       "dec.out_norm.weight"};
// Suffixes, not full names: quote_layers turns attn_norm.weight of encoder layer 3 into
// enc.blk.3.attn_norm.weight.
constexpr const char* kEncoderVectors[] = {"attn_norm.weight", "ffn_norm.weight", "ffn_up.bias", "ffn_down.bias"};
// Projections are quoted by name and dims only, so moving a name between this list and the vectors
// changes the quoted size.
constexpr const char* kEncoderProjections[] = {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight", "ffn_up.weight", "ffn_down.weight"};
// The decoder adds the cross-attention norm here and four cross projections below.
constexpr const char* kDecoderVectors[] = {"attn_norm.weight", "cross_norm.weight", "ffn_norm.weight", "ffn_up.bias", "ffn_down.bias"};
constexpr const char* kDecoderProjections[] = {"attn_q.weight",  "attn_k.weight",  "attn_v.weight",  "attn_o.weight", "cross_q.weight",
                                               "cross_k.weight", "cross_v.weight", "cross_o.weight", "ffn_up.weight", "ffn_down.weight"};

// Noted for the job as well, as the shared quote helpers note theirs.
std::unexpected<StageFailure> quote_failure(std::string detail) {
    return std::unexpected(host_memory::stage_failure_from_string(std::move(detail), kMoonshineQuoteStage));
}

// The layer count comes from the pack's metadata, so the product is checked before it is added.
// For 6 layers of a 200-byte record it adds 1,200 bytes under the label.
std::expected<void, StageFailure> quote_descriptors(registry::PreparedRuntimeQuote& quote, std::uint64_t layers, std::uint64_t record, const char* label) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(layers, record, &bytes)) return quote_failure(fmt::format("{} byte count overflowed", label));
    return registry::add_prepared_runtime_component(quote, bytes, label);
}

// One layer kind: its descriptors, then per layer its vectors as f32 and its projections' names and dims.
std::expected<void, StageFailure> quote_layers(registry::PreparedRuntimeQuote& quote, const ggml_runtime::GgufTensorIndex& index, const char* prefix,
                                               std::uint64_t layers, std::span<const char* const> vectors, std::span<const char* const> projections) {
    // Stops at the first tensor refused. An encoder layer takes 4 + 6 = 10 lookups and a decoder
    // layer 5 + 10 = 15, so a pack with 6 of each takes 150. With zero layers nothing is added and
    // the call succeeds.
    for (std::uint64_t n = 0; n < layers; ++n) {
        for (const char* v : vectors) {
            if (auto r = registry::require_prepared_runtime_tensor(quote, index, fmt::format("{}.blk.{}.{}", prefix, n, v), registry::TensorByteRule::F32Values); !r) {
                return r;
            }
        }
        for (const char* p : projections) {
            if (auto r = registry::require_prepared_runtime_tensor_meta(quote, index, fmt::format("{}.blk.{}.{}", prefix, n, p)); !r) return r;
        }
    }
    return {};
}

std::unexpected<XE> preparation_failure(std::string m) { return std::unexpected(XE{XE::Kind::RuntimePreparation, std::move(m)}); }

}  // namespace

std::expected<host_memory::HostStateQuote, StageFailure> prepare_moonshine_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                 const ggml_runtime::GgufTensorIndex& index, std::string_view content_id) {
    // The geometry comes first because its layer counts drive the descriptor and layer quotes
    // below.
    auto geo = read_moonshine_geometry(metadata);
    if (!geo) return quote_failure(geo.error().to_string());
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::Moonshine, content_id)};
    // The steps run through one collector, so their order decides which failure is reported when
    // several would fail.
    FirstFailure<StageFailure> quoted;
    quoted.take([&] { return registry::quote_prepared_piece_tables(quote, metadata); });
    for (const char* name : kHostTopTensors) {
        quoted.take([&] { return registry::require_prepared_runtime_tensor(quote, index, name, registry::TensorByteRule::F32Values); });
    }
    quoted.take([&] { return quote_descriptors(quote, geo->encoder_layers, sizeof(MoonshineEncoderLayer), "moonshine encoder layer descriptors"); });
    quoted.take([&] { return quote_descriptors(quote, geo->decoder_layers, sizeof(MoonshineDecoderLayer), "moonshine decoder layer descriptors"); });
    quoted.take([&] { return quote_layers(quote, index, "enc", geo->encoder_layers, kEncoderVectors, kEncoderProjections); });
    quoted.take([&] { return quote_layers(quote, index, "dec", geo->decoder_layers, kDecoderVectors, kDecoderProjections); });
    // The quote is finished only if the steps above succeeded; a partial one is never returned.
    return and_then(std::move(quoted).result(), [&] { return registry::finish_prepared_runtime_quote(std::move(quote)); });
}

// Goes from cheap checks to real reading: a pack whose tensors break the contract is refused
// before the tokenizer or a kernel is loaded. The prefix of each message tells which step failed.
std::expected<MoonshinePreparedRuntime, XE> build_moonshine_prepared_runtime(const ggml_runtime::RuntimeSource& source, const ggml_runtime::GgufMetadata& metadata,
                                                                            const ggml_runtime::GgufTensorIndex& index) {
    auto geometry = read_moonshine_geometry(metadata);
    if (!geometry) return preparation_failure(fmt::format("moonshine runtime contract check failed: {}", geometry.error().to_string()));
    if (auto ok = check_moonshine_tensor_contract(index, *geometry); !ok) {
        return preparation_failure(fmt::format("moonshine runtime contract check failed: {}", ok.error().to_string()));
    }
    auto tokenizer = load_moonshine_tokenizer(metadata);
    if (!tokenizer) return preparation_failure(fmt::format("moonshine tokenizer materialization failed: {}", tokenizer.error()));
    // The one step that reads from the source itself; the others work on the parsed metadata and
    // index.
    auto kernels = read_moonshine_stem_kernels(source);
    if (!kernels) return preparation_failure(fmt::format("moonshine encoder weight build failed: {}", kernels.error()));
    return MoonshinePreparedRuntime{std::make_shared<const MoonshineTokenizer>(std::move(*tokenizer)), std::move(*kernels), *geometry};
}

// Counts the tokenizer, the struct itself and the heap contents of the kernel vectors, which
// sizeof does not include.
std::expected<std::uint64_t, std::string> quote_moonshine_prepared_runtime(const MoonshinePreparedRuntime& p) {
    auto bytes = quote_moonshine_tokenizer_bytes(*p.tokenizer);
    if (!bytes) return bytes;
    std::uint64_t total = *bytes + sizeof(MoonshinePreparedRuntime);
    const MoonshineStemKernels& k = p.kernels;
    // Kernel values take 4 bytes and dims 8. A conv1 of 1,000 values adds 4,000 bytes, and three
    // dims lists of 3 entries add 9 * 8 = 72.
    for (std::uint64_t part : {k.conv1.size() * 4, k.conv2.size() * 4, k.conv3.size() * 4, (k.conv1_dims.size() + k.conv2_dims.size() + k.conv3_dims.size()) * 8}) {
        if (__builtin_add_overflow(total, part, &total)) return std::unexpected(std::string("moonshine prepared runtime retained byte count overflowed"));
    }
    return total;
}

}  // namespace vestral::models::moonshine
