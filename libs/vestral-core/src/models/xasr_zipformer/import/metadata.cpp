/*
 * Carries the model geometry between config.json, the pack's xasr.* keys and the in-memory
 * metadata, and decides which geometries are accepted. put_xasr_metadata writes the keys and
 * read_xasr_metadata reads them back, checking presence, ranges and sums; xasr_geometry_refusal
 * then judges how the values fit each other and the front end. check_xasr_config runs a config
 * through all three before a pack is written, so import and loading share one set of rules. Two
 * tables drive the per-stack lists and must stay in the same order, because the writer pairs them
 * by index.
 */
#include "models/xasr_zipformer/import/metadata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "host_memory/host_state_quote.h"
#include "pack_import/import_text_readers.h"
#include "packs/pack_metadata.h"

namespace vestral::models::xasr_zipformer {

namespace {

using ggml_runtime::MetadataEntryError;

MetadataEntryError invalid_entry(std::string_view key, std::string message) {
    return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)};
}

std::unexpected<MetadataEntryError> invalid(std::string_view key, std::string message) { return std::unexpected(invalid_entry(key, std::move(message))); }

// One per-stack list: its pack key, the member it is read into, the largest value an entry may
// have, and the label used when its memory is quoted.
struct ListKey {
    std::string_view key;
    std::vector<std::uint64_t> XasrZipformerMetadata::*list;
    std::uint64_t ceiling;
    std::string_view quote_label;
};

// Reading, ceiling checks, memory quotes and the key names used for writing all walk this table.
// Row i must describe the same list as row i of kConfigLists; a swap would store one list under
// another's key, and since the lists have equal lengths the length check would not notice.
constexpr ListKey kListKeys[] = {
    {"xasr.num_encoder_layers", &XasrZipformerMetadata::num_encoder_layers, 4096, "xasr metadata encoder layer counts"},
    {"xasr.encoder_dims", &XasrZipformerMetadata::encoder_dims, 65536, "xasr metadata encoder dims"},
    {"xasr.query_head_dims", &XasrZipformerMetadata::query_head_dims, 65536, "xasr metadata query head dims"},
    {"xasr.value_head_dims", &XasrZipformerMetadata::value_head_dims, 65536, "xasr metadata value head dims"},
    {"xasr.num_heads", &XasrZipformerMetadata::num_heads, 1024, "xasr metadata head counts"},
    {"xasr.cnn_module_kernels", &XasrZipformerMetadata::cnn_module_kernels, 4096, "xasr metadata convolution kernels"},
    {"xasr.left_context_len", &XasrZipformerMetadata::left_context_len, 65536, "xasr metadata left context"},
    {"xasr.downsampling_factors", &XasrZipformerMetadata::downsampling_factors, 1024, "xasr metadata downsampling factors"},
};

struct ConfigList {
    std::string_view field;
    std::vector<std::uint32_t> XasrZipformerConfigJson::*list;
};

// num_encoder_layers has to stay first: check_xasr_config skips row 0 and measures the other lists
// against it.
constexpr ConfigList kConfigLists[] = {
    {"num_encoder_layers", &XasrZipformerConfigJson::num_encoder_layers},
    {"encoder_dims", &XasrZipformerConfigJson::encoder_dims},
    {"query_head_dims", &XasrZipformerConfigJson::query_head_dims},
    {"value_head_dims", &XasrZipformerConfigJson::value_head_dims},
    {"num_heads", &XasrZipformerConfigJson::num_heads},
    {"cnn_module_kernels", &XasrZipformerConfigJson::cnn_module_kernels},
    {"left_context_len", &XasrZipformerConfigJson::left_context_len},
    {"downsampling_factors", &XasrZipformerConfigJson::downsampling_factors},
};

// The range test comes before the cast, since 4294967296 would otherwise wrap to blank id 0.
std::expected<std::uint32_t, MetadataEntryError> read_xasr_blank_id(const ggml_runtime::GgufMetadata& metadata) {
    auto value = ggml_runtime::require_import_u64_entry(metadata, "xasr.blank_id");
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value > 0xFFFF'FFFFull) return invalid("xasr.blank_id", "value does not fit target u32");
    return static_cast<std::uint32_t>(*value);
}

// Splits comma-joined text such as \"2,2,3\" into one positive number per stack and refuses a list
// whose length is not `expected`.
std::expected<std::vector<std::uint64_t>, MetadataEntryError> read_xasr_stack_list(const ggml_runtime::GgufMetadata& metadata, std::string_view key,
                                                                                   std::uint64_t expected) {
    const std::string* text = ggml_runtime::metadata_string_value(metadata, key);
    if (!text) return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Missing, std::string(key), {}});
    const std::string_view whole = trim_unicode_whitespace(*text);
    if (whole.empty()) return invalid(key, "value must be non-empty");
    std::vector<std::uint64_t> out;
    // The loop ends at the piece that has no comma after it. A trailing comma still yields one
    // more, empty piece: `start` then equals the text's size, which substr accepts, and the entry
    // parser gets to judge it.
    for (std::size_t start = 0, entry = 0;; ++entry) {
        const std::size_t comma = whole.find(',', start);
        auto value = pack_import::parse_positive_entry(entry, whole.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!value) return invalid(key, value.error());
        out.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Callers index these lists by stack number, so this length check is what keeps such reads in
    // bounds.
    if (out.size() != expected) return invalid(key, fmt::format("expected {} entries, got {}", expected, out.size()));
    return out;
}

}  // namespace

// Only reads the fields; check_xasr_config judges their values.
json::Result<XasrZipformerConfigJson> parse_xasr_config_json(std::string_view bytes) { return json::from_text<XasrZipformerConfigJson>(bytes); }

std::expected<void, std::string> check_xasr_config(const XasrZipformerConfigJson& c) {
    FirstFailure<std::string> run;
    run.refuse_if(c.num_encoder_layers.empty(), [] { return std::string("xasr-zipformer config num_encoder_layers must not be empty"); });
    // Row 0 is the layer count list itself, whose length defines the number of stacks.
    for (const ConfigList& l : std::span(kConfigLists).subspan(1)) {
        const auto& list = c.*l.list;
        run.refuse_if(list.size() != c.num_encoder_layers.size(), [&] {
            return fmt::format("xasr-zipformer config '{}' has {} entries, expected {} (one per stack)", l.field, list.size(), c.num_encoder_layers.size());
        });
    }
    run.refuse_if(c.vocab_size == 0, [] { return std::string("xasr-zipformer config vocab_size must be > 0"); });
    // tokens.txt is read into a slot per id: a size the pack could never hold is refused first.
    run.refuse_if(c.vocab_size > decoding::kMaxGgufBpeTokens, [&] {
        return fmt::format("xasr-zipformer config vocab_size {} exceeds the token table limit {}", c.vocab_size, decoding::kMaxGgufBpeTokens);
    });
    // Ids run from 0 to vocab_size - 1, so with 5000 tokens a blank id of 4999 passes and 5000
    // does not.
    run.refuse_if(c.blank_id >= c.vocab_size,
                  [&] { return fmt::format("xasr-zipformer config blank_id {} is out of range for vocab_size {}", c.blank_id, c.vocab_size); });
    // The pack's reader has the last word: a config it would refuse writes no pack.
    const auto refused = [](std::string_view why) { return fmt::format("xasr-zipformer config gives pack metadata the runtime refuses: {}", why); };
    // The config is written to an in-memory map and read back through the loader's own reader, so
    // a rule added to read_xasr_metadata applies to imports as well.
    const auto read = run.value([&] {
        ggml_runtime::PackMetadataMap keys;
        put_xasr_metadata(keys, c);
        return read_xasr_metadata(ggml_runtime::pack_metadata_as_read(keys));
    }, [&](const MetadataEntryError& e) { return refused(e.to_string()); });
    // The geometry check indexes lists by stack and divides by downsampling factors, so it may run
    // only on values the reader has accepted.
    if (read) {
        const auto geometry = xasr_geometry_refusal(*read);
        run.refuse_if(geometry.has_value(), [&] { return refused(*geometry); });
    }
    return std::move(run).result();
}

// The plain sum cannot overflow for metadata from read_xasr_metadata, which caps the total at
// 4096.
std::uint64_t XasrZipformerMetadata::total_layers() const { return std::accumulate(num_encoder_layers.begin(), num_encoder_layers.end(), std::uint64_t{0}); }

// Needs at least one stack, as it dereferences the largest element; read_xasr_metadata refuses a
// stack count of zero.
std::uint64_t XasrZipformerMetadata::max_encoder_dim() const { return *std::ranges::max_element(encoder_dims); }

// Reads the entries first, then tests positive values, ceilings and finally relations between
// values. Failures are collected in `run`, and a value that could not be read is replaced by 0 or
// an empty list so that the code can go on to the single return at the end.
std::expected<XasrZipformerMetadata, MetadataEntryError> read_xasr_metadata(const ggml_runtime::GgufMetadata& metadata) {
    using ggml_runtime::check_metadata_value_ceiling;
    using ggml_runtime::require_positive_metadata_value;
    XasrZipformerMetadata m;
    FirstFailure<MetadataEntryError> run;
    // Read before the lists, because each of them must have exactly this many entries.
    m.num_stacks = run.value([&] { return ggml_runtime::require_import_u64_entry(metadata, "xasr.num_stacks"); }).value_or(0);
    run.then([&] { return require_positive_metadata_value(m.num_stacks, "xasr.num_stacks"); });
    for (const ListKey& l : kListKeys) {
        m.*l.list = run.value([&] { return read_xasr_stack_list(metadata, l.key, m.num_stacks); }).value_or(std::vector<std::uint64_t>{});
    }
    const std::pair<std::string_view, std::uint64_t XasrZipformerMetadata::*> scalars[] = {
        {"xasr.feature_dim", &XasrZipformerMetadata::feature_dim},
        {"xasr.decode_chunk_len", &XasrZipformerMetadata::decode_chunk_len},
        {"xasr.joiner_dim", &XasrZipformerMetadata::joiner_dim},
        {"xasr.decoder_context_size", &XasrZipformerMetadata::decoder_context_size},
        {"xasr.vocab_size", &XasrZipformerMetadata::vocab_size},
    };
    for (const auto& scalar : scalars) {
        m.*scalar.second = run.value([&] { return ggml_runtime::require_import_u64_entry(metadata, scalar.first); }).value_or(0);
    }
    m.blank_id = run.value([&] { return read_xasr_blank_id(metadata); }).value_or(0);
    for (const auto& scalar : scalars) run.then([&] { return require_positive_metadata_value(m.*scalar.second, scalar.first); });
    run.then([&] { return check_metadata_value_ceiling(m.num_stacks, 64, "xasr.num_stacks"); });
    for (const ListKey& l : kListKeys) {
        for (std::uint64_t v : m.*l.list) run.then([&] { return check_metadata_value_ceiling(v, l.ceiling, l.key); });
    }
    std::uint64_t total = 0;
    bool overflowed = false;
    // Stops adding after the first overflow, so a wrapped total is not built upon.
    for (std::uint64_t layers : m.num_encoder_layers) overflowed = overflowed || __builtin_add_overflow(total, layers, &total);
    run.refuse_if(overflowed, [] { return invalid_entry("xasr.num_encoder_layers", "total encoder layer count overflows"); });
    // The per-entry ceiling does not bound the sum: two stacks of 3000 layers each pass it, but
    // their total of 6000 is refused here.
    run.then([&] { return check_metadata_value_ceiling(total, 4096, "xasr.num_encoder_layers"); });
    const std::pair<std::string_view, std::uint64_t> ceilings[] = {
        {"xasr.feature_dim", 4096}, {"xasr.decode_chunk_len", 4096}, {"xasr.joiner_dim", 65536}, {"xasr.vocab_size", decoding::kMaxGgufBpeTokens}};
    // Paired with `ceilings` by index, so both arrays must keep the same order.
    // decoder_context_size has no ceiling because only the value 2 is accepted below.
    const std::uint64_t values[] = {m.feature_dim, m.decode_chunk_len, m.joiner_dim, m.vocab_size};
    for (std::size_t i = 0; i < std::size(ceilings); ++i) {
        run.then([&] { return check_metadata_value_ceiling(values[i], ceilings[i].second, ceilings[i].first); });
    }
    run.refuse_if(m.blank_id >= m.vocab_size,
                  [&] { return invalid_entry("xasr.blank_id", fmt::format("blank_id {} out of range for vocab_size {}", m.blank_id, m.vocab_size)); });
    run.refuse_if(m.decoder_context_size != 2, [&] {
        return invalid_entry("xasr.decoder_context_size", fmt::format("stateless X-ASR predictor expects context_size=2, got {}", m.decoder_context_size));
    });
    // A grouped convolution splits its channels evenly among the groups, so a remainder would
    // leave channels that belong to none.
    run.refuse_if(m.joiner_dim % kXasrDecoderConvGroups != 0, [&] {
        return invalid_entry("xasr.joiner_dim",
                             fmt::format("joiner_dim {} must be a multiple of the decoder conv group count {}", m.joiner_dim, kXasrDecoderConvGroups));
    });
    // The list reader refuses zeros already; the per-stack checks stay for the product.
    for (std::uint64_t s = 0; run && s < m.num_stacks; ++s) {
        std::uint64_t attention = 0;
        const bool product_overflows = __builtin_mul_overflow(m.num_heads[s], m.query_head_dims[s], &attention);
        run.refuse_if(product_overflows, [&] { return invalid_entry("xasr.query_head_dims", fmt::format("stack {} attention dim overflows", s)); });
    }
    return std::move(run).result([&] { return std::move(m); });
}

// Returns the first reason the geometry cannot run, or nullopt when it fits. Expects metadata that
// read_xasr_metadata accepted: at least one stack, one entry per stack in each list, and no zero
// factors.
std::optional<std::string> xasr_geometry_refusal(const XasrZipformerMetadata& m) {
    // The encoder takes the front end's rows, and stack 0 runs at the embed's frame rate; other
    // values fail every chunk, so the pack is refused.
    if (m.feature_dim != kXasrFbankBins) {
        return fmt::format("xasr-zipformer 'xasr.feature_dim' is {} but the front end gives rows of {} bins", m.feature_dim, kXasrFbankBins);
    }
    if (m.downsampling_factors[0] != 1) {
        return fmt::format("xasr-zipformer 'xasr.downsampling_factors' entry 0 is {} but stack 0 runs at the embed rate (1)", m.downsampling_factors[0]);
    }
    // The output stage widens a 256-wide last stack to 768 with channels 256..511 of stack 4 and
    // 512..767 of stack 3; narrower stacks there would fail every chunk, so the pack is refused.
    const auto& dims = m.encoder_dims;
    // This catches models too short to have the stacks the extra channels come from. Widths [768,
    // 512, 256] skip both index tests below, having only three stacks, yet end 256 wide under a
    // maximum of 768, so they are refused here.
    const bool tails_missing = dims.back() == 256 && m.max_encoder_dim() == 768 && m.num_stacks < 5;
    // The stack count is tested before each index, so dims[3] and dims[4] are read only when those
    // stacks exist. Widths [192, 256, 512, 768, 512, 256] pass; with 384 in place of the second
    // 512 they are refused.
    if ((m.num_stacks >= 4 && dims[3] < 768) || (m.num_stacks >= 5 && dims[4] < 512) || tails_missing) {
        return fmt::format("xasr-zipformer encoder widths [{}] do not fit the output stage (stack 3 at least 768 and stack 4 at least 512 wide "
                           "when present, and five stacks for a 256-wide last stack under a 768-wide output)",
                           fmt::join(dims, ","));
    }
    // Each chunk's valid left context is its window's rows at the stack's rate; a left context
    // shorter than that would fail every chunk, so the pack is refused.
    for (std::uint64_t s = 0; s < m.num_stacks; ++s) {
        const std::uint64_t f = m.downsampling_factors[s];
        // Rounds the division up, so a partly filled frame counts as a whole one. With a chunk
        // length of 32 there are 45 rows: factor 1 needs 45 frames, factor 2 needs 46 / 2 = 23 and
        // factor 4 needs 48 / 4 = 12. At factor 2 a left context of 22 is refused and 23 passes.
        const std::uint64_t needed = (m.decode_chunk_len + 13 + f - 1) / f;
        if (m.left_context_len[s] < needed) {
            return fmt::format("xasr-zipformer stack {} left context {} is shorter than the {} frames a chunk attends to", s, m.left_context_len[s], needed);
        }
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> quote_xasr_metadata(const XasrZipformerMetadata& metadata) {
    std::uint64_t sum = 0;
    FirstFailure<std::string> run;
    // Walking kListKeys means a list added to that table is counted here without further change.
    for (const ListKey& l : kListKeys) run.then([&] { return host_memory::add_retained_vec_bytes(sum, metadata.*l.list, l.quote_label); });
    return std::move(run).result([&] { return sum; });
}

// Writes the keys read_xasr_metadata expects; a key added or renamed on one side has to change on
// the other, or check_xasr_config will refuse each config.
void put_xasr_metadata(ggml_runtime::PackMetadataMap& map, const XasrZipformerConfigJson& c) {
    // The stack count is not a config field but the length of the layer list, which is why the
    // other lists are compared with that one.
    ggml_runtime::put_pack_metadata_u32(map, "xasr.num_stacks", static_cast<std::uint32_t>(c.num_encoder_layers.size()));
    for (std::size_t i = 0; i < std::size(kConfigLists); ++i) {
        // Lists are stored as text, {2, 2, 3} becoming \"2,2,3\", the form read_xasr_stack_list
        // splits again.
        ggml_runtime::put_pack_metadata_string(map, kListKeys[i].key, fmt::format("{}", fmt::join(c.*kConfigLists[i].list, ",")));
    }
    const std::pair<std::string_view, std::uint32_t> scalars[] = {
        {"xasr.feature_dim", c.feature_dim}, {"xasr.decode_chunk_len", c.decode_chunk_len}, {"xasr.joiner_dim", c.joiner_dim},
        {"xasr.decoder_context_size", c.decoder_context_size}, {"xasr.vocab_size", c.vocab_size}, {"xasr.blank_id", c.blank_id}};
    for (auto [key, value] : scalars) ggml_runtime::put_pack_metadata_u32(map, key, value);
}

}  // namespace vestral::models::xasr_zipformer
