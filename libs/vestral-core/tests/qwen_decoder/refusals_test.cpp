// Bad input to the loader and the whole-decoder graphs, one table per module, each case with the
// text it must give.
#include "decoder_fixture.h"
#include "models/qwen_decoder/layer_plan.h"
#include "models/qwen_decoder/layer_spec.h"
#include "models/qwen_decoder/output_weights.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Wraps a bare reason in the prefix that GgmlCpuGraphError::to_string() puts before it, so the
// graph tables below list the reason alone and still compare the complete text.
std::string U(const std::string& reason) { return "ggml cpu graph input tensors are unsupported: " + reason; }

// Writes a pack with one tensor left out or stored with its dimensions exchanged, loads it with
// the matching config, and checks that the load fails with a message naming that tensor.
TEST(QwenDecoderRefusals, LoaderNamesTheTensorThePackGetsWrong) {
    struct Case {
        const TinyConfig* config;
        // Name of the tensor to leave out of the pack; an empty string leaves nothing out.
        const char* skip;
        // Name of the tensor to store with its two dimensions exchanged, which is how a [64, 128]
        // matrix comes to be reported as [128, 64].
        const char* swap;
        std::string text;  // the message begins with it
        // An empty end asks for more, not less: the message must then equal text exactly. With an
        // end given, the part between text and end is left unchecked, so its wording can change
        // without touching this table.
        std::string end;   // and ends with it
    };
    const Case cases[] = {
        {&kQwen3, "output_norm.weight", "", "qwen decoder tail contract failed: required tail tensor 'output_norm.weight' is missing", ""},
        {&kQwen2, "blk.1.attn_v.bias", "", "qwen decoder layer contract failed: required tensor 'blk.1.attn_v.bias' is missing", ""},
        {&kQwen3, "", "blk.0.attn_q.weight", "qwen decoder layer contract failed: tensor 'blk.0.attn_q.weight' has invalid shape [128, 64]: ",
         "; the matrix is stored [out, in], re-pack it as [64, 128] (input first)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::TempDir dir;
        auto rt = load_tiny_pack(write_tiny_pack(dir, *c.config, WeightType::F16, c.skip, c.swap), *c.config);
        ASSERT_FALSE(rt.has_value());
        const std::string& text = rt.error().message;
        // Comparing a prefix of the message, not searching in it, keeps an outer wrapper from
        // slipping in unnoticed. A message shorter than c.text just yields a shorter substring and
        // a failed comparison.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        EXPECT_TRUE(text.ends_with(c.end)) << text;
        // ends_with("") holds for every string, so a case without an end would check nothing past
        // the prefix. This comparison closes that gap.
        if (c.end.empty()) {
            EXPECT_EQ(text, c.text);
        }
    }
}

// A weight that passes the contract but holds a non-finite value is refused by the stage that reads
// it: a layer's as a tensor read, the graph head's as the logits head.
TEST(QwenDecoderRefusals, ANonFiniteWeightIsRefusedByTheStageThatReadsIt) {
    using Kind = QwenDecoderLoadError::Kind;
    // Each row pairs a tensor with the error kind of the stage that reads it. Only the output norm
    // case turns graph_logits on, and that flag is handed to the loader below.
    const struct {
        std::string tensor;
        bool graph_logits;
        Kind kind;
    } cases[] = {
        {qwen::qwen3_asr_layer_name_set(0).ffn_norm_name, false, Kind::TensorRead},
        {"output_norm.weight", true, Kind::LogitsHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        testing::TempDir dir;
        // Runs on the generated weights before they are written. One NaN at index 1 is enough:
        // names and shapes stay correct, so the contract checks pass and the failure has to come
        // from looking at the values.
        auto poison = [&](TinyWeights& w) {
            for (TinyTensor& t : w.tensors) {
                if (t.name == c.tensor) t.values[1] = std::nanf("");
            }
        };
        // The two empty strings are the skip and swap names, so the pack is complete and well
        // shaped apart from the poisoned value.
        auto rt = load_tiny_pack(write_tiny_pack(dir, kQwen3, WeightType::F16, "", "", poison), kQwen3, c.graph_logits);
        ASSERT_FALSE(rt.has_value());
        // The message has the same form for both stages, so the kind is what tells a layer failure
        // from a logits head failure.
        EXPECT_EQ(rt.error().kind, c.kind);
        EXPECT_EQ(rt.error().message, "qwen decoder tensor '" + c.tensor + "' contains non-finite values");
    }
}

// Only an obligation failure gains the tail's words; the head's and the embedding's texts stand.
TEST(QwenDecoderRefusals, TheTailErrorShowsItsObligationFailureInTheTailsWords) {
    using Kind = QwenDecoderTailError::Kind;
    const struct {
        Kind kind;
        std::string text;
    } cases[] = {
        {Kind::TailContract, "qwen decoder tail contract failed: m"},
        {Kind::LogitsHead, "m"},
        {Kind::TokenEmbedding, "m"},
    };
    // The message is the single letter m, which makes any added words visible: TailContract must
    // put its prefix before it, and the other two kinds must return it unchanged.
    for (const auto& c : cases) EXPECT_EQ(fmt_qwen_decoder_tail_error({c.kind, "m"}), c.text);
    // The three fields are tensor name, shape text and reason, and the formatter places them in
    // that order in one sentence.
    EXPECT_EQ(fmt_qwen_llm_tensor_error({"blk.0.ffn_up.weight", "[3, 4]", "r"}), "qwen3-asr llm transformer tensor 'blk.0.ffn_up.weight' has invalid shape [3, 4]: r");
}

// Loads small packs through two family bindings. The expected text nests from the outside in: the
// family's name and stage, then the message of the shared decoder code underneath.
TEST(QwenDecoderRefusals, FamilyLoadersWrapFailuresInTheirOwnTexts) {
    testing::TempDir dir;
    const auto good = write_tiny_pack(dir, kQwen3, WeightType::F16);
    // A second directory keeps the incomplete pack apart from the good one, since both files must
    // exist while the table runs.
    testing::TempDir other;
    const auto no_norm = write_tiny_pack(other, kQwen3, WeightType::F16, "output_norm.weight");
    QwenDecoderContractGeometry no_layers = kQwen3.geometry;
    // Zero layers is tried against the good pack, so the refusal can only come from the geometry
    // and not from a tensor the file lacks.
    no_layers.n_layers = 0;
    struct Case {
        const QwenDecoderFamilyBinding* binding;
        std::filesystem::path pack;
        QwenDecoderContractGeometry geometry;
        std::string text;  // empty: loads
    };
    // The first and last cases load the same pack with the same geometry. The first binding
    // accepts it, while the other one demands blk.0.attn_q.bias, which this pack does not have. So
    // the outcome depends on the binding's own contract as well as on the file.
    const Case cases[] = {
        {&kFunAsrNanoDecoderBinding, good, kQwen3.geometry, ""},
        {&kFunAsrNanoDecoderBinding, good, no_layers,
         "funasr-nano decoder tensor read failed: funasr-nano decoder geometry rejected by shared Qwen contract: qwen decoder n_layers "
         "must be positive"},
        {&kFunAsrNanoDecoderBinding, no_norm, kQwen3.geometry,
         "funasr-nano decoder logits head failed: qwen decoder tail contract failed: required tail tensor 'output_norm.weight' is missing"},
        {&kMimoAsrDecoderBinding, good, kQwen3.geometry,
         "mimo-asr backbone tensor read failed: qwen decoder layer contract failed: required tensor 'blk.0.attn_q.bias' is missing"},
    };
    for (const Case& c : cases) {
        // The source is opened again for each case, so no load depends on what an earlier one did
        // to it. Opening must succeed even for the bad packs, because the refusal under test
        // belongs to the loader.
        auto source = ggml_runtime::open_runtime_source(c.pack);
        ASSERT_TRUE(source.has_value());
        auto rt = load_qwen_llm_decoder_runtime(*source, c.geometry, *c.binding, {});
        if (c.text.empty()) {
            EXPECT_TRUE(rt.has_value()) << rt.error().to_string();
        } else {
            ASSERT_FALSE(rt.has_value()) << c.text;
            EXPECT_EQ(rt.error().to_string(), c.text);
        }
    }
}

// Sends malformed step and prefill requests to one small runtime and compares the full error text.
// Most requests break one rule and are otherwise plausible, so the text also shows which check
// caught them.
TEST(QwenDecoderRefusals, WholeDecoderGraphsRefuseBadRequests) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    const TinyWeights w = tiny_weights(kQwen3);
    const std::uint64_t d = rt.geometry.d_model;
    // Exactly one hidden row, borrowed from w. The spans here own nothing, so w has to outlive the
    // calls.
    const std::span<const float> row(w.prompt.data(), d);
    // Room for 4 positions and none written. The unwritten prefix cases rely on this, so the cache
    // must stay empty until the table below has run.
    QwenHostKvCache cache = empty_cache(rt, 4);
    QwenHostKvCache short_cache = cache;
    // Dropping the last layer from a copy gives a cache whose remaining layers are well formed, so
    // only the layer count is wrong.
    short_cache.pop_back();
    const QwenHostKvCache* one[1] = {&cache};
    const QwenHostKvCache* short_one[1] = {&short_cache};
    const QwenHostKvCache* two[2] = {&cache, &cache};
    // Two rows' worth of values: too wide for a single step, but the right width for a prefill of
    // two tokens.
    const std::span<const float> two_rows(w.prompt.data(), 2 * d);
    // Same layers, capacity and head shape as the f32 cache. Only the element type differs, so the
    // shape checks have nothing to object to.
    auto q8_cache = build_qwen_host_kv_cache(rt.geometry.n_layers, 4, rt.geometry.n_kv_heads, rt.geometry.head_dim, KvElementType::Q8_0, false);
    ASSERT_TRUE(q8_cache.has_value());
    const QwenHostKvCache* q8_one[1] = {&*q8_cache};

    // The calls are stored as lambdas and run later in the loop. They capture by reference, so
    // they see the caches as they are at that time, not as they were when the table was built.
    struct Case {
        const char* name;
        std::function<std::expected<WholeDecoderStepOutput, GgmlCpuGraphError>()> call;
        std::string text;
    };
    // The braced prefill requests read: rows, token count, sequence count, history length, total
    // span, caches. So {two_rows, 2, 1, 0, 1, ...} asks for two tokens in a span of one. Of the
    // two large step positions, 2^31 fails the index check, while 2^31 - 1 still fits a signed
    // 32-bit int, passes that check and is stopped by the rope limit instead.
    const Case cases[] = {
        {"step hidden width", [&] { return decode_step_whole_decoder_host(rt, two_rows, 0, cache, kRopeBase); },
         U("whole-decoder hidden width mismatch")},
        {"step cache one layer short", [&] { return decode_step_whole_decoder_host(rt, row, 0, short_cache, kRopeBase); },
         U("whole-decoder layer/cache count mismatch")},
        {"step position 2^31", [&] { return decode_step_whole_decoder_host(rt, row, std::uint64_t{1} << 31, cache, kRopeBase); },
         U("whole-decoder cache index exceeds ggml int boundary")},
        {"step position 2^31 - 1",
         [&] { return decode_step_whole_decoder_host(rt, row, (std::uint64_t{1} << 31) - 1, cache, kRopeBase); },
         U("ggml_rope_ext n_ctx_orig exceeds ggml int boundary")},
        {"step past the written history", [&] { return decode_step_whole_decoder_host(rt, row, 2, cache, kRopeBase); },
         U("qwen kv-cache upload requested unwritten prefix")},
        {"prefill no tokens", [&] { return run_whole_decoder_prefill(rt, {{}, 0, 1, 0, 1, one, kRopeBase, false}); },
         U("whole-decoder prefill token count must be positive")},
        {"prefill span one short", [&] { return run_whole_decoder_prefill(rt, {two_rows, 2, 1, 0, 1, one, kRopeBase, false}); },
         U("whole-decoder prefill total span smaller than query span")},
        {"prefill history count", [&] { return run_whole_decoder_prefill(rt, {row, 1, 1, 1, 2, two, kRopeBase, false}); },
         U("whole-decoder prefill history sequence count mismatch")},
        {"prefill history one layer short",
         [&] { return run_whole_decoder_prefill(rt, {row, 1, 1, 1, 2, short_one, kRopeBase, false}); },
         U("whole-decoder prefill history layer/cache count mismatch")},
        {"prefill hidden width", [&] { return run_whole_decoder_prefill(rt, {row, 2, 1, 0, 2, one, kRopeBase, false}); },
         U("whole-decoder prefill hidden width mismatch")},
        {"prefill unwritten history", [&] { return run_whole_decoder_prefill(rt, {row, 1, 1, 2, 3, one, kRopeBase, false}); },
         U("whole-decoder prefill history requested unwritten prefix")},
        {"prefill q8_0 history into f32 planes", [&] { return run_whole_decoder_prefill(rt, {row, 1, 1, 1, 2, q8_one, kRopeBase, false}); },
         U("whole-decoder f32 prefill history helper requires host f32 KV")},
    };
    for (const Case& c : cases) {
        auto result = c.call();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    }
    // A q8_0 runtime's history planes are blocks: an f32 cache has none to copy.
    QwenDecoderRuntime q8_rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::Q8_0);
    // Confirms that the runtime really keeps q8_0 history. With f32 planes the next two refusals
    // would be testing another path.
    ASSERT_EQ(q8_rt.host_kv_element_type, KvElementType::Q8_0);
    // One position's keys or values across all heads. It serves both caches below, because two
    // heads of head_dim and one head of 2 * head_dim have the same total width.
    const std::vector<float> kv_row(rt.kv_width, 0.25f);
    // Writes position 0 in every layer, so a history of 1 is no longer an unwritten prefix and the
    // request gets as far as the storage type check.
    for (QwenHostKvLayer& layer : cache) ASSERT_TRUE(append_qwen_host_kv_rows(layer, 0, kv_row, kv_row).has_value());
    auto f32_into_q8 = run_whole_decoder_prefill(q8_rt, {row, 1, 1, 1, 2, one, kRopeBase, false});
    ASSERT_FALSE(f32_into_q8.has_value());
    EXPECT_EQ(f32_into_q8.error().to_string(), U("qwen kv-cache upload q8 storage missing"));
    // Blocks of one wide head where the runtime has two narrow ones.
    auto wide = build_qwen_host_kv_cache(rt.geometry.n_layers, 4, 1, 2 * rt.geometry.head_dim, KvElementType::Q8_0, false);
    ASSERT_TRUE(wide.has_value());
    // The rows are accepted because the total width matches. Nothing fails until the prefill
    // compares head count and head width with the runtime's.
    for (QwenHostKvLayer& layer : *wide) ASSERT_TRUE(append_qwen_host_kv_rows(layer, 0, kv_row, kv_row).has_value());
    const QwenHostKvCache* wide_one[1] = {&*wide};
    auto wide_into_q8 = run_whole_decoder_prefill(q8_rt, {row, 1, 1, 1, 2, wide_one, kRopeBase, false});
    ASSERT_FALSE(wide_into_q8.has_value());
    EXPECT_EQ(wide_into_q8.error().to_string(), U("whole-decoder prefill history host cache shape mismatch"));
    // Two sequences need the native lane, checked before anything else.
    rt.native_gqa_lane = false;
    // This request also has no tokens and a zero span, yet the lane is what gets reported, which
    // fixes the order of the checks. The flag is cleared last because the calls above use the same
    // runtime.
    auto result = run_whole_decoder_prefill(rt, {{}, 0, 2, 0, 0, two, kRopeBase, false});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), U("whole-decoder multi-sequence execution requires a validated native GQA lane"));
}

// Two sequences of one layer, two heads of two values: the written prefix of each head lands at
// its own [sequence][head][span] block, the rest stays zero.
TEST(QwenDecoderRefusals, TheHistoryGatherCopiesWrittenPrefixesAndRefusesTheRest) {
    const QwenDecoderContractGeometry geometry{1, 4, 2, 2, 2, 8, 16};
    // Builds a one-layer cache with room for 3 positions and writes the first 2, leaving the third
    // unwritten for the tests below. A key is base + 10 * position + column, and its value is the
    // negative. With base 100, position 1 and column 3 the key is 113.
    const auto cache_of = [](std::uint64_t heads, std::uint64_t head_dim, KvElementType type, bool deferred, float base) {
        auto cache = build_qwen_host_kv_cache(1, 3, heads, head_dim, type, deferred);
        EXPECT_TRUE(cache.has_value());
        // The loop condition also filters by kind: a deferred or q8_0 cache gets no rows, because
        // those are refused for their storage before any row matters.
        for (std::uint64_t p = 0; !deferred && type == KvElementType::F32 && p < 2; ++p) {
            std::vector<float> key(heads * head_dim), value(heads * head_dim);
            for (std::size_t j = 0; j < key.size(); ++j) {
                key[j] = base + float(10 * p + j);
                value[j] = -key[j];
            }
            EXPECT_TRUE(append_qwen_host_kv_rows((*cache)[0], p, key, value).has_value());
        }
        return std::move(*cache);
    };
    // Bases 0 and 100 keep the two sequences' numbers apart, so a row copied from the wrong cache
    // shows up in the comparison.
    const QwenHostKvCache a = cache_of(2, 2, KvElementType::F32, false, 0), b = cache_of(2, 2, KvElementType::F32, false, 100);
    const QwenHostKvCache* both[2] = {&a, &b};
    // A span of 3 with a prefix of 2 leaves one padding position at the end of each head's block.
    auto planes = gather_whole_decoder_prefill_history(geometry, 3, 2, 0, 2, both);
    ASSERT_TRUE(planes.has_value()) << planes.error().to_string();
    // Rows are stored by position in the cache but by head in the plane, so each row is split.
    // Position 0 of the first cache is 0, 1, 2, 3: head 0 takes 0, 1 and head 1 takes 2, 3 six
    // values later. The second sequence starts at index 2 * 3 * 2 = 12. Its head 1 at position 1
    // is at ((1 * 2 + 1) * 3 + 1) * 2 = 20, which holds 112.
    const std::vector<float> keys{0, 1, 10, 11, 0, 0, 2, 3, 12, 13, 0, 0, 100, 101, 110, 111, 0, 0, 102, 103, 112, 113, 0, 0};
    EXPECT_EQ(planes->first, keys);
    std::vector<float> values(keys);
    // Negating the padding gives -0.0f, which compares equal to 0.0f, so the zero positions still
    // match.
    for (float& v : values) v = -v;
    EXPECT_EQ(planes->second, values);
    // Without a prefix the caches are not looked at, however many there are.
    planes = gather_whole_decoder_prefill_history(geometry, 3, 3, 0, 0, both);
    ASSERT_TRUE(planes.has_value());
    // 3 sequences * 2 heads * 3 positions * 2 values = 36 zeros, although only two caches were
    // passed for the three sequences.
    EXPECT_EQ(planes->first, std::vector<float>(36, 0.0f));

    // q8_0 packs values in blocks of 32, hence the head width of 32 here instead of 2.
    const QwenHostKvCache q8 = cache_of(2, 32, KvElementType::Q8_0, false, 0);
    const QwenHostKvCache deferred = cache_of(2, 2, KvElementType::F32, true, 0);
    // One head of 4 is as wide in total as two heads of 2, so a check of the row width alone would
    // let it through.
    const QwenHostKvCache narrow = cache_of(1, 4, KvElementType::F32, false, 0);
    const QwenHostKvCache none;
    // The bad cache stands second in three of these pairs and first in with_narrow, so checking
    // just one end of the list would not be enough.
    const QwenHostKvCache* with_q8[2] = {&a, &q8};
    const QwenHostKvCache* with_deferred[2] = {&a, &deferred};
    const QwenHostKvCache* with_narrow[2] = {&narrow, &a};
    const QwenHostKvCache* with_none[2] = {&a, &none};
    // 2^62 is picked so that a small factor wraps 64 bits. The plane needs 2 heads * 2^62 * 2
    // values = 2^64. A normal plane of 12 values times 2^62 sequences overflows as well. The
    // prefix is doubled to 2^63, because 2^62 * 2 values would still fit.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    // The rows set span, sequence count and prefix. {3, 2, 3} asks for a third position that was
    // never written. {1, 2, 2} asks for two written ones, so it passes that check, but they would
    // run past the end of a span of 1.
    const struct {
        std::uint64_t span, n_seq, prefix;
        std::span<const QwenHostKvCache* const> caches;
        const char* text;
    } cases[] = {
        {huge, 1, 1, both, "whole-decoder prefill history plane size overflow"},
        {3, huge, 1, both, "whole-decoder prefill history tensor size overflow"},
        {3, 1, 2, both, "whole-decoder prefill history sequence count mismatch"},
        {3, 2, huge * 2, both, "whole-decoder prefill history prefix size overflow"},
        {3, 2, 1, with_none, "whole-decoder prefill history layer/cache count mismatch"},
        {3, 2, 1, with_q8, "whole-decoder f32 prefill history helper requires host f32 KV"},
        {3, 2, 1, with_deferred, "whole-decoder prefill history host cache storage invalid"},
        {3, 2, 1, with_narrow, "whole-decoder prefill history host cache shape mismatch"},
        {3, 2, 3, both, "whole-decoder prefill history requested unwritten prefix"},
        {1, 2, 2, both, "whole-decoder prefill history target end overflow"},
    };
    for (const auto& c : cases) {
        auto refused = gather_whole_decoder_prefill_history(geometry, c.span, c.n_seq, 0, c.prefix, c.caches);
        ASSERT_FALSE(refused.has_value()) << c.text;
        EXPECT_EQ(refused.error().to_string(), U(c.text));
    }
}

// Changes one good row step by step, undoing each fault before adding the next, so each message
// has a single cause.
TEST(QwenDecoderRefusals, LogitsHeadRefusesBadRows) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    std::vector<float> row(rt.geometry.d_model, 0.5f);
    // The unchanged row must be accepted first; otherwise the refusals below could have some other
    // cause.
    EXPECT_TRUE(compute_qwen_logits(rt.logits_head, row).has_value());
    row.push_back(1.0f);
    EXPECT_EQ(compute_qwen_logits(rt.logits_head, row).error(), "qwen3-asr llm logits head hidden state has invalid shape: got 65, expected hidden_size=64");
    // The same 65 values are now declared as 2 rows, which would need 2 * 64 = 128. This message
    // gives the row count as well.
    EXPECT_EQ(qwen_decoder_logits_rows(rt, row, 2).error(),
              "qwen3-asr llm logits head hidden rows have invalid shape: got 65 values for 2 row(s) of hidden_size=64");
    // Back to 64 values, so the width check passes and the NaN is the only thing left to refuse.
    row.pop_back();
    row[3] = NAN;
    EXPECT_EQ(compute_qwen_logits(rt.logits_head, row).error(), "qwen3-asr llm logits head inputs contain non-finite values");
    // Finite rows whose scores overflow are refused as outputs.
    row[3] = 0.5f;
    // A copy, so that the runtime's own head keeps its weights.
    QwenLogitsHead huge = rt.logits_head;
    // 3e38 is finite, just under the float maximum of about 3.4e38, so the weights themselves are
    // valid. The sum of products is what leaves the range: 3e38 + 3e38 is already infinite.
    std::ranges::fill(huge.output, 3e38f);
    auto overflowed = compute_qwen_logits(huge, row);
    ASSERT_FALSE(overflowed.has_value());
    EXPECT_EQ(overflowed.error(), "qwen3-asr llm logits head outputs contain non-finite values");
}

TEST(QwenDecoderRefusals, GraphIndicesStopAtTheI32Range) {
    const std::uint64_t top = (std::uint64_t{1} << 31) - 1;
    // Both ends of the accepted range: zero, and 2^31 - 1 = 2147483647, the largest signed 32-bit
    // value.
    const std::uint64_t fits[] = {0, 7, top};
    const auto converted = graph_i32_values(std::span<const std::uint64_t>(fits), "index exceeds i32");
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(*converted, (std::vector<std::int32_t>{0, 7, 2147483647}));
    // The bad index sits between two good ones, so a single value out of range must refuse the
    // whole list wherever it stands.
    const std::uint64_t past[] = {3, top + 1, 5};
    EXPECT_EQ(graph_i32_values(std::span<const std::uint64_t>(past), "index exceeds i32").error().to_string(), U("index exceeds i32"));
    // 2^31 fits the unsigned 32-bit token id but not the signed graph index, where a plain cast
    // would turn it into -2147483648. The reason text is the one passed in by the caller.
    const std::uint32_t ids[] = {1, std::uint32_t{1} << 31};
    EXPECT_EQ(graph_i32_values(std::span<const std::uint32_t>(ids), "token id exceeds i32").error().to_string(), U("token id exceeds i32"));
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
