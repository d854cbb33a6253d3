/*
 * Derives the network's sizes from a checkpoint's config or a pack's metadata, and writes them as
 * metadata. Import goes from config to geometry to metadata; opening a pack reads the metadata
 * back. Both ways in end in the same check, so the graph code can divide widths, rows and strides
 * without testing them. The per-stage helpers rebuild channels, rows and time strides from the
 * stored strides, which keeps those derived values out of the pack.
 */
#include "models/redimnet/import/geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/first_failure.h"
#include "json/reader.h"
#include "packs/pack_metadata.h"

namespace vestral::models::redimnet {
namespace {

using json::Value;

// Large enough for every published size, small enough that no product of them overflows.
constexpr std::uint64_t kMaxDimension = 1u << 16;

// A missing key arrives as null and gets the same message as a wrong type. Zero is refused because
// several of these numbers are later used as divisors.
std::expected<std::uint64_t, std::string> count(const Value* v, std::string_view what) {
    const json::Number* n = v ? v->as_number() : nullptr;
    if (!n || n->kind() != json::Number::Kind::U64 || n->u64() == 0 || n->u64() > kMaxDimension) {
        return std::unexpected(fmt::format("'{}' must be a whole number from 1 to {}", what, kMaxDimension));
    }
    return n->u64();
}

// A key whose value must be this one: the engine runs only this block kind.
std::expected<void, std::string> fixed(const Value& config, std::string_view key, const Value& wanted) {
    // An absent key is refused like a different value; no default is assumed.
    const Value* v = config.find(key);
    if (!v || !(*v == wanted)) return std::unexpected(fmt::format("'{}' must be {} (the only kind this engine runs)", key, json::describe(wanted)));
    return {};
}

// Expects non-zero frequency strides and head count, since it takes remainders by them; both
// readers make sure of that before calling.
std::expected<void, std::string> check(const RedimnetGeometry& g) {
    FirstFailure<std::string> f;
    auto refuse = [&f](bool failed, std::string why) {
        if (failed) f.fail(std::move(why));
    };
    refuse(g.stages.empty(), "a network needs at least one stage");
    // Rows shrink stage by stage: 72 rows with strides 1, 2, 3 go 72, 36, 12. A stride of 5 at the
    // last step would be refused, as 36 does not divide by it.
    std::uint64_t rows = g.mel_bins, time = 1;
    for (std::size_t i = 0; i < g.stages.size(); ++i) {
        const RedimnetStage& s = g.stages[i];
        refuse(rows % s.freq_stride != 0, fmt::format("stage {} divides {} frequency rows by {}", i, rows, s.freq_stride));
        refuse(s.context_width % g.attention_heads != 0,
               fmt::format("stage {}'s context width {} does not split into {} heads", i, s.context_width, g.attention_heads));
        refuse(s.context_kernels.empty(), fmt::format("stage {} has no context kernels", i));
        // An odd kernel has a centre frame, so equal padding on both sides keeps the frame count.
        for (std::uint64_t k : s.context_kernels) refuse(k % 2 == 0, fmt::format("stage {} has an even context kernel {}", i, k));
        refuse(s.block_width == 0 || s.blocks == 0, fmt::format("stage {} has no 2-D blocks", i));
        rows /= s.freq_stride;
        // Each step stays within the bound, so the product cannot wrap past 64 bits back into it.
        time = std::min(time * s.time_stride, kMaxDimension + 1);
    }
    // Strides are at least 1, so a product once capped at 65537 stays over the limit: 65536 · 2 is
    // capped, and a further stride of 1 leaves it there.
    refuse(time > kMaxDimension, "the time strides multiply past the limit");
    return f.status();
}

}  // namespace

// Counts only the strides before `stage`, so the stage count itself is a valid argument and gives
// the channels at the head. With 16 channels and strides 2, 2 the results are 16, 32, 64.
std::uint64_t RedimnetGeometry::stage_channels(std::size_t stage) const {
    std::uint64_t c = channels;
    for (std::size_t i = 0; i < stage; ++i) c *= stages[i].freq_stride;
    return c;
}

// Channels times rows stays equal to the width, so a width of 1152 with 16, 32, 64 channels leaves
// 72, 36, 18 rows.
std::uint64_t RedimnetGeometry::stage_frequencies(std::size_t stage) const { return width() / stage_channels(stage); }

// Unlike stage_channels, this includes the stage's own stride, so `stage` must be an existing
// index.
std::uint64_t RedimnetGeometry::cumulative_time_stride(std::size_t stage) const {
    std::uint64_t t = 1;
    for (std::size_t i = 0; i <= stage; ++i) t *= stages[i].time_stride;
    return t;
}

std::expected<RedimnetGeometry, std::string> geometry_from_config(const Value& config) {
    auto fail = [](std::string text) { return std::unexpected("model_config: " + std::move(text)); };
    if (!config.as_object()) return fail("is not a JSON object");
    // These options change the network's structure, not its sizes. A differing value stops the
    // import here, before a geometry is built that the graph code could not run.
    for (const auto& [key, wanted] : std::initializer_list<std::pair<std::string_view, Value>>{
             {"block_1d_type", "conv+att"}, {"block_2d_type", "basic_resnet"}, {"causal", "none"}, {"compress_tconvs", true},
             {"fm_weigthing_type", "NC"}, {"group_divisor", 1}, {"dual_agg", false}, {"agg_gnorm", true}, {"return_2d_output", true},
             {"use_freq_pos_enc", false}, {"spec_in_channels", 1}, {"feat_type", "tf"}, {"pooling_func", "ASTP"},
             {"global_context_att", true}, {"emb_bn", false}}) {
        if (auto ok = fixed(config, key, wanted); !ok) return fail(ok.error());
    }
    const Value* spec = config.find("spec_params");
    for (const char* key : {"do_preemph", "norm_signal"}) {
        // A config without spec_params falls into the same refusal as one with a wrong value.
        const Value* v = spec ? spec->find(key) : nullptr;
        if (!v || !(*v == Value(true))) return fail(fmt::format("'spec_params.{}' must be true (the only kind this engine runs)", key));
    }
    RedimnetGeometry g;
    // Not read from the config: four heads are set here and written to the pack, so each context
    // width must be a multiple of four.
    g.attention_heads = 4;
    for (auto [field, key] : {std::pair{&RedimnetGeometry::mel_bins, "F"}, {&RedimnetGeometry::channels, "C"}, {&RedimnetGeometry::hop, "hop_length"},
                              {&RedimnetGeometry::head_channels, "out_channels"}, {&RedimnetGeometry::embedding, "embed_dim"}}) {
        auto n = count(config.find(key), key);
        if (!n) return fail(n.error());
        g.*field = *n;
    }
    const Value* setup = config.find("stages_setup");
    if (!setup || !setup->as_array()) return fail("'stages_setup' must be a list of stages");
    // Channels entering the current stage; needed because a block width is given as a factor of
    // them.
    std::uint64_t c = g.channels;
    for (std::size_t i = 0; i < setup->as_array()->size(); ++i) {
        const Value::Array* entry = (*setup->as_array())[i].as_array();
        const std::string at = fmt::format("stages_setup[{}]", i);
        // Stays null unless the entry is a list of five that starts with a list. The kernels and
        // the expansion are looked up only if it is set, so the one test below covers a malformed
        // entry of either sort.
        const Value::Array* strides = entry && entry->size() == 5 ? (*entry)[0].as_array() : nullptr;
        const Value::Array* kernels = strides ? (*entry)[3].as_array() : nullptr;
        const json::Number* exp = strides ? (*entry)[2].as_number() : nullptr;
        if (!strides || strides->size() != 2 || !kernels || !exp) {
            return fail(at + " must be [[frequency stride, time stride], blocks, expansion, [kernels], reduction]");
        }
        RedimnetStage s;
        auto sf = count(&(*strides)[0], at + " frequency stride");
        auto st = count(&(*strides)[1], at + " time stride");
        auto blocks = count(&(*entry)[1], at + " blocks");
        auto reduction = count(&(*entry)[4], at + " reduction");
        for (const auto* n : {&sf, &st, &blocks, &reduction}) {
            if (!*n) return fail(n->error());
        }
        s.freq_stride = *sf, s.time_stride = *st, s.blocks = *blocks;
        // Example: 32 channels, frequency stride 2 and expansion 1.5 give 64 · 1.5 = 96. An
        // expansion of 0.3 gives 19.2 and is refused.
        const double wide = double(s.freq_stride * c) * exp->to_f64();
        // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
        // The range also makes the cast to an integer below well defined.
        if (!(wide >= 1 && wide <= kMaxDimension) || wide != std::floor(wide)) {
            return fail(fmt::format("{} expansion {} does not give a whole block width", at, exp->to_f64()));
        }
        s.block_width = static_cast<std::uint64_t>(wide);
        // A width of 1152 with reduction 12 gives a context width of 96.
        if (g.width() % *reduction != 0) return fail(fmt::format("{} reduction {} does not divide the width {}", at, *reduction, g.width()));
        s.context_width = g.width() / *reduction;
        for (const Value& k : *kernels) {
            auto n = count(&k, at + " kernel");
            if (!n) return fail(n.error());
            s.context_kernels.push_back(*n);
        }
        // Only now, since the block width above needs the count before this stage's stride.
        c *= s.freq_stride;
        g.stages.push_back(std::move(s));
    }
    if (auto ok = check(g); !ok) return fail(ok.error());
    return g;
}

std::expected<RedimnetGeometry, std::string> geometry_from_config_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("model_config is not valid JSON: " + parsed.error().to_string());
    return geometry_from_config(*parsed);
}

namespace {

constexpr const char* kMelBins = "redimnet.mel_bins";
constexpr const char* kChannels = "redimnet.stem_channels";
constexpr const char* kHop = "redimnet.hop_length";
constexpr const char* kHead = "redimnet.head_channels";
constexpr const char* kEmbedding = "redimnet.embedding_width";
constexpr const char* kHeads = "redimnet.attention_heads";
constexpr const char* kFreqStrides = "redimnet.stage_frequency_strides";
constexpr const char* kTimeStrides = "redimnet.stage_time_strides";
constexpr const char* kBlocks = "redimnet.stage_blocks";
constexpr const char* kBlockWidths = "redimnet.stage_block_widths";
constexpr const char* kContextWidths = "redimnet.stage_context_widths";
constexpr const char* kKernelCounts = "redimnet.stage_context_kernel_counts";
constexpr const char* kKernels = "redimnet.stage_context_kernels";

}  // namespace

void put_geometry_metadata(ggml_runtime::PackMetadataMap& m, const RedimnetGeometry& g) {
    // For a geometry read from the config these values are at most 65536, so the narrowing to 32
    // bits loses nothing.
    for (auto [key, value] : {std::pair{kMelBins, g.mel_bins}, {kChannels, g.channels}, {kHop, g.hop}, {kHead, g.head_channels},
                              {kEmbedding, g.embedding}, {kHeads, g.attention_heads}}) {
        ggml_runtime::put_pack_metadata_u32(m, key, static_cast<std::uint32_t>(value));
    }
    // Writes one list per field, indexed by stage, so the lists have equal length; the reader
    // insists on that.
    auto per_stage = [&](const char* key, auto field) {
        std::vector<std::uint32_t> values;
        for (const RedimnetStage& s : g.stages) values.push_back(static_cast<std::uint32_t>(field(s)));
        ggml_runtime::put_pack_metadata_u32_array(m, key, std::move(values));
    };
    per_stage(kFreqStrides, [](const RedimnetStage& s) { return s.freq_stride; });
    per_stage(kTimeStrides, [](const RedimnetStage& s) { return s.time_stride; });
    per_stage(kBlocks, [](const RedimnetStage& s) { return s.blocks; });
    per_stage(kBlockWidths, [](const RedimnetStage& s) { return s.block_width; });
    per_stage(kContextWidths, [](const RedimnetStage& s) { return s.context_width; });
    per_stage(kKernelCounts, [](const RedimnetStage& s) { return s.context_kernels.size(); });
    // Stages may have different numbers of kernels, so these are joined into one flat list and
    // split again by the counts: kernels {7} and {7, 9} give counts 1, 2 and the list 7, 7, 9.
    std::vector<std::uint32_t> kernels;
    for (const RedimnetStage& s : g.stages) {
        for (std::uint64_t k : s.context_kernels) kernels.push_back(static_cast<std::uint32_t>(k));
    }
    ggml_runtime::put_pack_metadata_u32_array(m, kKernels, std::move(kernels));
}

// Metadata is held to the same limits as a config, as a pack need not have been written by
// put_geometry_metadata.
std::expected<RedimnetGeometry, std::string> geometry_from_metadata(const ggml_runtime::GgufMetadata& metadata) {
    auto missing = [](const char* key) { return std::unexpected(fmt::format("redimnet pack metadata lacks '{}'", key)); };
    RedimnetGeometry g;
    for (auto [field, key] : {std::pair{&RedimnetGeometry::mel_bins, kMelBins}, {&RedimnetGeometry::channels, kChannels}, {&RedimnetGeometry::hop, kHop},
                              {&RedimnetGeometry::head_channels, kHead}, {&RedimnetGeometry::embedding, kEmbedding},
                              {&RedimnetGeometry::attention_heads, kHeads}}) {
        const std::uint32_t* v = ggml_runtime::find_metadata_value<std::uint32_t>(metadata, key);
        // A zero or oversized value is reported like a missing key.
        if (!v || *v == 0 || *v > kMaxDimension) return missing(key);
        g.*field = *v;
    }
    // In the order of the keys: the five per-stage lists, the kernel counts, the kernels.
    std::vector<const std::vector<std::uint32_t>*> lists;
    // The positions in this list are used as fixed indices below, so a new key must not shift
    // them. The stored pointers refer into `metadata`.
    for (const char* key : {kFreqStrides, kTimeStrides, kBlocks, kBlockWidths, kContextWidths, kKernelCounts, kKernels}) {
        const auto* v = ggml_runtime::find_metadata_value<std::vector<std::uint32_t>>(metadata, key);
        if (!v || std::ranges::any_of(*v, [](std::uint32_t x) { return x == 0 || x > kMaxDimension; })) return missing(key);
        lists.push_back(v);
    }
    const std::size_t n = lists[0]->size();
    // Only the first six lists have one entry per stage; the seventh, the flat kernel list, is
    // measured against the counts instead.
    for (std::size_t i = 1; i < 6; ++i) {
        if (lists[i]->size() != n) return std::unexpected(std::string("redimnet pack metadata lists a different number of stages per key"));
    }
    FirstFailure<std::string> f;
    const std::vector<std::uint32_t>& kernels = *lists[6];
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Filled by position, so the order of the lists must follow the order of the struct's
        // fields.
        RedimnetStage s{(*lists[0])[i], (*lists[1])[i], (*lists[2])[i], (*lists[3])[i], (*lists[4])[i], {}};
        // `at` runs on across stages and marks the next unread kernel. The loop ends at the first
        // failure, so a count larger than the list cannot read past its end.
        for (std::uint32_t k = 0; k < (*lists[5])[i] && f.ok(); ++k, ++at) {
            if (at >= kernels.size()) f.fail("redimnet pack metadata lists fewer context kernels than its stages need");
            if (f.ok()) s.context_kernels.push_back(kernels[at]);
        }
        g.stages.push_back(std::move(s));
    }
    // Counts 1 and 2 use three kernels; a list of four leaves `at` at 3 and is refused, since the
    // split into stages would be in doubt.
    if (f.ok() && at != kernels.size()) f.fail("redimnet pack metadata lists more context kernels than its stages need");
    f.then([&] { return check(g); }, [](const std::string& e) { return "redimnet pack metadata: " + e; });
    return f.result(std::move(g));
}

}  // namespace vestral::models::redimnet
