// The batched reuse graph: several sequences stepping together equal each one's host-history
// step; seeding puts each cache's written rows in its slot and zeros elsewhere; slot reset clears
// one slot only; the seeds' refusals, sizes a declared count overflows among them; and the
// batched step's bad input, one table.
#include <ggml-backend.h>

#include "decoder_fixture.h"
#include "models/qwen_decoder/resident_kv_seed.h"
#include "models/qwen_decoder/reuse_graph.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Runs the prompt through the decoder and stores the resulting keys and values at positions 0 to
// count - 1. The next step for this cache is therefore at position `count`, and `capacity` must
// leave room for the steps still to come.
QwenHostKvCache prefilled(QwenDecoderRuntime& rt, std::span<const float> rows, std::uint64_t count, std::uint64_t capacity) {
    QwenHostKvCache cache = empty_cache(rt, capacity);
    WholeDecoderStepOutput out = value_or_fail(prefill_whole_decoder_single(rt, rows, count, kRopeBase));
    EXPECT_TRUE(append_step_kv(cache, out, 0, count).has_value());
    return cache;
}

// Two sequences of different length are stepped in one graph and, from the same inputs, one by one
// through their host caches. Equal hidden rows show that a slot sees its own history and position
// and nothing of its neighbour's.
TEST(QwenBatchedReuse, SequencesSteppingTogetherEqualEachAlone) {
    for (KvElementType kv : {KvElementType::F32, KvElementType::Q8_0}) {
        SCOPED_TRACE(kv == KvElementType::F32 ? "f32 host, f16 planes" : "q8_0");
        QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, kv);
        const TinyWeights w = tiny_weights(kQwen2);
        // The longer sequence starts at 10 and takes 3 steps, ending at 13 positions, which fits
        // the span of 16.
        const std::uint64_t d = rt.geometry.d_model, span = 16;
        // Sequences of 10 and 6 prompt positions, each from its own part of the prompt rows.
        QwenHostKvCache caches[2] = {prefilled(rt, std::span(w.prompt).first(10 * d), 10, span),
                                     prefilled(rt, std::span(w.prompt).subspan(10 * d, 6 * d), 6, span)};
        // The seeds point at the live caches, which grow below. They are read at step 0 only,
        // before the first append, when they hold exactly the 10 and 6 prompt rows.
        const QwenHostKvCache* seeds[2] = {&caches[0], &caches[1]};
        std::uint64_t positions[2] = {10, 6};
        const WholeDecoderReuseGraph* built = nullptr;
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            // Two input rows for each step, one per sequence: rows 0 and 1, then 2 and 3, then 4
            // and 5. They are reused prompt rows, which is enough since both paths get the same
            // input.
            std::vector<float> rows(w.prompt.begin() + (step * 2) * d, w.prompt.begin() + (step * 2 + 2) * d);
            // After step 0 no history is passed in, so the later steps can match only if the graph
            // kept the seeded rows and added its own.
            auto seed = step == 0 ? std::optional<std::span<const QwenHostKvCache* const>>(seeds) : std::nullopt;
            WholeDecoderStepOutput batched =
                value_or_fail(decode_step_whole_decoder(rt, std::span<const float>(rows), positions, 2, kRopeBase, span, seed));
            ASSERT_EQ(batched.hidden.size(), 2 * d);
            EXPECT_FALSE(batched.logits.has_value());
            // The graph is built once, by the seeded step.
            if (built == nullptr) built = rt.reuse_graph.get();
            // A rebuilt graph would start without the history held in the planes, so the same
            // object must serve all the steps.
            EXPECT_EQ(rt.reuse_graph.get(), built);
            for (int s = 0; s < 2; ++s) {
                const std::span<const float> row(rows.data() + s * d, d);
                WholeDecoderStepOutput alone = value_or_fail(decode_step_whole_decoder_host(rt, row, positions[s], caches[s], kRopeBase));
                // The single path's cache has to grow before the next step, as the batched graph
                // has already stored this position in its planes.
                ASSERT_TRUE(append_step_kv(caches[s], alone, positions[s], 1).has_value());
                const std::vector<float> part(batched.hidden.begin() + s * d, batched.hidden.begin() + (s + 1) * d);
                // F32 host rows lose precision when stored in the f16 planes, so that pairing gets
                // the wider bound of 3e-3; Q8_0 is held to 1e-5.
                EXPECT_LE(relative_to_peak(part, alone.hidden), kv == KvElementType::F32 ? 3e-3 : 1e-5) << "sequence " << s;
                // Advanced only after both paths have used this position; after three steps the
                // values are 13 and 9.
                ++positions[s];
            }
        }
    }
}

// Plane bytes of one layer's key plane.
std::vector<std::uint16_t> key_plane_bits(const QwenDecoderRuntime& rt, std::uint64_t layer) {
    // Reads the raw bits from the backend. The buffer has 2 bytes for each element, so this fits
    // f16 planes only, and the reuse graph must already be built.
    ggml_tensor* plane = rt.reuse_graph->planes.layers[layer].key;
    std::vector<std::uint16_t> bits(ggml_nelements(plane));
    ggml_backend_tensor_get(plane, bits.data(), 0, ggml_nbytes(plane));
    return bits;
}

// Fills the host caches with rows that name their sequence and position, then reads the planes bit
// by bit. This catches a row in the wrong slot, head or position, which a comparison of decoder
// output might show only as a small difference.
TEST(QwenBatchedReuse, SeedsFillEachSlotsWrittenRowsAndSlotResetClearsOneSlot) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads, width = hd * heads, span = 8;
    QwenHostKvCache caches[2] = {empty_cache(rt, span), empty_cache(rt, span)};
    for (int s = 0; s < 2; ++s) {
        for (std::uint64_t p = 0; p < 3; ++p) {
            // Three marks per head: element 0 overflows to infinity as a half, element 1
            // identifies the row (sequence 1, position 2 gives 12), and the others stay 1. All
            // heads get the same marks.
            std::vector<float> row(width, 1.0f);
            for (std::uint64_t h = 0; h < heads; ++h) {
                row[h * hd] = 65520.0f;  // above the largest half: infinity
                row[h * hd + 1] = float(s * 10 + p);
            }
            // Positions are appended in order to every layer, with the same row used for keys and
            // values.
            for (QwenHostKvLayer& layer : caches[s]) ASSERT_TRUE(append_qwen_host_kv_rows(layer, p, row, row).has_value());
        }
    }
    const QwenHostKvCache* seeds[2] = {&caches[0], &caches[1]};
    const ResidentKvSeed seed{{3, 3}, seeds};
    ASSERT_TRUE(build_whole_decoder_batched_reuse_graph(rt, 2, span, kRopeBase, &seed, false).has_value());
    auto check_slot = [&](const std::vector<std::uint16_t>& bits, int s, bool cleared) {
        for (std::uint64_t h = 0; h < heads; ++h) {
            for (std::uint64_t r = 0; r < span; ++r) {
                // The plane is ordered by slot, head, position and element. With 2 heads and a
                // span of 8, slot 1, head 0, position 2 starts at element (2 * 8 + 2) * hd = 18 *
                // hd.
                const std::uint16_t* row = bits.data() + ((s * heads + h) * span + r) * hd;
                // Positions 3 to 7 were not written and must be zero even in a seeded slot.
                const bool written = r < 3 && !cleared;
                // 0x7C00 is infinity as a half and 0x3C00 below is 1. These two tell a written row
                // from a cleared one even for sequence 0, position 0, whose identifying element is
                // itself 0.
                EXPECT_EQ(row[0], written ? 0x7C00 : 0) << s << " " << h << " " << r;
                EXPECT_EQ(row[1], written ? ggml_runtime::float_to_half(float(s * 10 + r)) : 0);
                EXPECT_EQ(row[hd - 1], written ? 0x3C00 : 0);
            }
        }
    };
    for (std::uint64_t layer = 0; layer < rt.geometry.n_layers; ++layer) {
        const auto bits = key_plane_bits(rt, layer);
        check_slot(bits, 0, false);
        check_slot(bits, 1, false);
    }
    ASSERT_TRUE(zero_batched_resident_kv_slot(rt, 1, span).has_value());
    const auto bits = key_plane_bits(rt, 1);
    // Slot 0 is checked again after the reset, since clearing too many bytes would show up here.
    check_slot(bits, 0, false);
    check_slot(bits, 1, true);
    const std::string U = "ggml cpu graph input tensors are unsupported: ";
    // The graph has two slots, so 2 is the first index out of range. The span passed in must equal
    // the one the graph was built with, as the next call shows.
    EXPECT_EQ(zero_batched_resident_kv_slot(rt, 2, span).error().to_string(), U + "whole-decoder batched reuse slot index out of range");
    EXPECT_EQ(zero_batched_resident_kv_slot(rt, 0, span + 1).error().to_string(), U + "whole-decoder batched reuse max-position mismatch");
    // Dropped last, because the two refusals above need a graph in place.
    rt.reuse_graph.reset();
    EXPECT_EQ(zero_batched_resident_kv_slot(rt, 0, span).error().to_string(), U + "whole-decoder batched reuse graph is not initialized");
}

// A host cache of `capacity` positions whose first `rows` are written.
QwenHostKvCache written_cache(const QwenDecoderRuntime& rt, std::uint64_t capacity, std::uint64_t rows, KvElementType type) {
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads;
    auto cache = build_qwen_host_kv_cache(rt.geometry.n_layers, capacity, heads, hd, type, false);
    EXPECT_TRUE(cache.has_value());
    // EXPECT does not stop the function, so a failed build returns an empty cache here and is not
    // dereferenced.
    if (!cache) return {};
    const std::vector<float> row(hd * heads, 0.5f);
    for (std::uint64_t p = 0; p < rows; ++p) {
        for (QwenHostKvLayer& layer : *cache) EXPECT_TRUE(append_qwen_host_kv_rows(layer, p, row, row).has_value());
    }
    return std::move(*cache);
}

// Each case breaks one rule of a seed for a graph of two sequences. The same runtime is used
// throughout, so the state left by one case is what the next one meets.
TEST(QwenBatchedReuse, SeedRefusals) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    const std::uint64_t span = 8;
    const auto written = [&](std::uint64_t capacity, std::uint64_t rows, KvElementType type) { return written_cache(rt, capacity, rows, type); };
    const QwenHostKvCache four = written(span, 4, KvElementType::F32), dummy = written(1, 1, KvElementType::F32),
                          wide = written(span + 1, 2, KvElementType::F32), q8 = written(span, 2, KvElementType::Q8_0),
                          none = written(0, 0, KvElementType::F32);
    // A copy with its last layer removed, so that only the layer count is wrong.
    QwenHostKvCache short_cache = four;
    short_cache.pop_back();
    struct Case {
        const char* name;
        std::vector<const QwenHostKvCache*> caches;
        std::vector<std::uint64_t> prefixes;
        std::string text;  // empty: seeds
    };
    // The prefix is the number of rows to take. At prefix 0 a one-position cache is accepted as a
    // placeholder, though it holds a written row; at prefix 2 the same cache is too small. Prefix
    // 5 fits a capacity of 8 but not the 4 written rows, hence a different message.
    const Case cases[] = {
        {"dummy row at prefix 0", {&four, &dummy}, {4, 0}, ""},
        {"no sequences", {}, {}, "batched resident KV seed sequence count must be positive"},
        {"fewer caches", {&four}, {4, 0}, "batched resident KV seed sequence count mismatch"},
        {"one layer short", {&four, &short_cache}, {4, 2}, "batched resident KV seed layer count mismatch"},
        {"q8_0 beside f32", {&four, &q8}, {4, 2}, "batched resident KV seed host element type mismatch"},
        {"q8_0 into f16 planes", {&q8, &q8}, {2, 2}, "batched resident KV seed host/resident element type pair unsupported"},
        {"prefix past the capacity", {&four, &dummy}, {4, 2}, "batched resident KV seed host cache shape mismatch"},
        {"prefix past the written rows", {&four, &four}, {4, 5}, "batched resident KV seed written prefix mismatch"},
        {"capacity above the span", {&four, &wide}, {4, 2}, "batched resident KV seed host cache shape mismatch"},
        {"a cache without rows", {&four, &none}, {4, 0}, "batched resident KV seed missing f32 keys"},
        {"one sequence for two slots", {&four}, {4}, "ggml cpu graph input byte width mismatch for 'qwen_llm_resident_kv_seed_key'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResidentKvSeed seed{c.prefixes, c.caches};
        // The graph always has two slots. The last case gives one cache and one prefix, which
        // agree with each other, so it passes the seed's own checks and fails later, when the
        // bytes are copied to a larger input.
        auto built = build_whole_decoder_batched_reuse_graph(rt, 2, span, kRopeBase, &seed, false);
        if (c.text.empty()) {
            EXPECT_TRUE(built.has_value()) << built.error().to_string();
            continue;
        }
        ASSERT_FALSE(built.has_value());
        // A substring search, because the refusals come from different stages and do not share one
        // prefix.
        EXPECT_NE(built.error().to_string().find(c.text), std::string::npos) << built.error().to_string();
        // The first case leaves a graph installed, so the next one also shows that a refused build
        // does not keep the earlier graph.
        EXPECT_EQ(rt.reuse_graph, nullptr);
    }
}

// Sizes that a declared span, sequence count or row overflows are refused before any buffer is
// made, on fresh planes and on one row of installed planes (whose span and width are declared
// huge); a row holds exactly its prompt.
TEST(QwenBatchedReuse, SeedSizeRefusals) {
    constexpr std::uint64_t kSpan = 8, kMax = UINT64_MAX;
    QwenDecoderRuntime f16 = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32), q8 = tiny_runtime(kQwen2, WeightType::F32, KvElementType::Q8_0);
    // Plane elements of one position.
    const std::uint64_t k = f16.geometry.head_dim * f16.geometry.n_kv_heads;
    const QwenHostKvCache f32_cache = written_cache(f16, kSpan, 4, KvElementType::F32), q8_cache = written_cache(q8, kSpan, 4, KvElementType::Q8_0);
    struct Case {
        const char* name;
        bool q8;
        bool row;              // one installed row, else every slot of fresh planes
        std::uint64_t span;
        std::uint64_t count;   // the row, or the number of sequences
        std::uint64_t prefix;
        std::string text;
    };
    // Each size sits just past one limit and within those before it. With kMax / k the elements
    // fit 64 bits but 4 bytes for each do not. Five slots of nearly 2^62 elements pass 2^64,
    // though one slot's bytes fit. Two slots of just over 2^61 elements are about 2^62, which
    // fits, but four times that does not.
    const Case cases[] = {
        {"span past the slot's elements", false, false, 1ull << 63, 1, 0, "batched resident KV slot plane size overflow"},
        {"slot elements past their f32 bytes", false, false, kMax / k, 1, 0, "batched resident KV seed plane byte size overflow"},
        {"slot bytes past their q8_0 size", true, false, kMax / k, 1, 0, "batched resident KV seed plane byte size overflow"},
        {"five slots past the elements", false, false, ((1ull << 62) - 1) / k, 5, 0, "batched resident KV seed tensor size overflow"},
        {"two slots past the bytes", false, false, (1ull << 61) / k + 1, 2, 0, "batched resident KV seed tensor byte size overflow"},
        {"row span past its elements", false, true, 1ull << 63, 0, 4, "batched resident KV slot plane size overflow"},
        {"row span past its q8_0 size", true, true, 1ull << 63, 0, 4, "batched resident KV q8 slot plane size overflow"},
        {"row past the plane offset", false, true, kSpan, kMax - 1, 4, "batched resident KV slot seed offset overflow"},
        {"q8_0 row past the plane offset", true, true, kSpan, kMax - 1, 4, "batched resident KV q8 slot seed offset overflow"},
        {"row holding more than its prompt", false, true, kSpan, 0, 3, "batched resident KV slot seed written prefix mismatch"},
        {"q8_0 row holding more than its prompt", true, true, kSpan, 0, 3, "batched resident KV q8 slot seed written prefix mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QwenDecoderRuntime& rt = c.q8 ? q8 : f16;
        const QwenHostKvCache& cache = c.q8 ? q8_cache : f32_cache;
        // Rebuilt without a seed for every case, because the row cases overwrite fields of the
        // installed graph.
        ASSERT_TRUE(build_whole_decoder_batched_reuse_graph(rt, 2, kSpan, kRopeBase, nullptr, false).has_value());
        std::expected<void, GgmlCpuGraphError> seeded;
        if (c.row) {
            // The graph is made to agree with the declared span, and its sequence count is raised
            // so that row kMax - 1 counts as in range. The refusal then comes from the size
            // arithmetic and not from an earlier bounds check.
            rt.reuse_graph->fixed_kv_span = c.span;
            rt.reuse_graph->n_seq = kMax;
            // Here the written count must equal the prefix: 4 written rows are refused at prefix
            // 3, where they would cover a prefix of 3.
            seeded = seed_resident_kv_slot_from_host(rt, c.count, c.span, cache, c.prefix);
        } else {
            // The same cache is repeated for every sequence, as only the declared sizes matter
            // here.
            const std::vector<const QwenHostKvCache*> caches(c.count, &cache);
            seeded = seed_batched_resident_kv(rt, rt.reuse_graph->planes, c.span, {std::vector<std::uint64_t>(c.count, c.prefix), caches});
        }
        ASSERT_FALSE(seeded.has_value());
        EXPECT_EQ(seeded.error().to_string(), "ggml cpu graph input tensors are unsupported: " + c.text);
    }
}

// One runtime serves the whole table, with token ids or hidden rows as input. The single accepted
// case puts the last usable position beside the first refused one.
TEST(QwenBatchedReuse, StepRefusals) {
    testing::TempDir dir;
    QwenDecoderRuntimeOptions options;
    // Some cases step from token ids instead of hidden rows, so the token embedding is loaded on
    // the device.
    options.device_token_embedding = true;
    auto loaded = load_tiny_pack_with(write_tiny_pack(dir, kQwen3, WeightType::F32), kQwen3, options);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    QwenDecoderRuntime& rt = *loaded;
    const std::uint64_t d = rt.geometry.d_model;
    const std::vector<float> one(d, 0.1f), two(2 * d, 0.1f);
    const std::uint32_t vocab_id[1] = {128}, ids_two[2] = {1, 2}, id[1] = {5};
    // 2147483648 is 2^31, one more than a signed 32-bit int can hold. UINT64_MAX wraps to 0 when
    // the current token is added, so without an overflow check it would look like an empty
    // history.
    const std::uint64_t at0[1] = {0}, at_span[1] = {8}, at_last[1] = {7}, at_big[1] = {2147483648ull}, at_max[1] = {UINT64_MAX},
                        at_two[2] = {0, 0};
    using Input = WholeDecoderStepInput;
    const QwenHostKvCache cache = empty_cache(rt, 8);
    const QwenHostKvCache* one_seed[1] = {&cache};
    struct Case {
        const char* name;
        // The inputs, positions and seeds view the arrays above, which must therefore outlive the
        // table.
        Input input;
        std::span<const std::uint64_t> positions;
        std::uint64_t n_seq, span;
        bool native;
        std::optional<std::span<const QwenHostKvCache* const>> seed;
        std::string text;  // empty: steps
    };
    // A step at position p needs p + 1 positions: 7 fits a span of 8, and 8 needs 9 and is
    // refused. The i32 case declares a span of 2147483660, larger than its position, so that the
    // span check passes and the int limit is what refuses it.
    const Case cases[] = {
        {"two sequences without the native lane", Input(std::span<const float>(two)), {}, 2, 8, false, std::nullopt,
         "whole-decoder multi-sequence execution requires a validated native GQA lane"},
        {"no sequences", Input(std::span<const float>(one)), at0, 0, 8, true, std::nullopt, "whole-decoder n_seq must be positive"},
        {"hidden short", Input(std::span<const float>(one)), at_two, 2, 8, true, std::nullopt, "whole-decoder hidden width mismatch"},
        {"ids short", Input(std::span<const std::uint32_t>(id)), at_two, 2, 8, true, std::nullopt, "whole-decoder token-id batch width mismatch"},
        {"id past vocabulary", Input(std::span<const std::uint32_t>(vocab_id)), at0, 1, 8, true, std::nullopt,
         "whole-decoder token id is outside the embedding vocabulary"},
        {"last position", Input(std::span<const std::uint32_t>(id)), at_last, 1, 8, true, std::nullopt, ""},
        {"position at the span", Input(std::span<const float>(one)), at_span, 1, 8, true, std::nullopt,
         "whole-decoder fixed KV span smaller than current token count"},
        {"position past i32", Input(std::span<const float>(one)), at_big, 1, 2147483660ull, true, std::nullopt,
         "whole-decoder cache index exceeds ggml int boundary"},
        {"position overflows", Input(std::span<const float>(one)), at_max, 1, 8, true, std::nullopt, "whole-decoder token count overflow"},
        {"seed count", Input(std::span<const std::uint32_t>(ids_two)), at_two, 2, 8, true, std::span<const QwenHostKvCache* const>(one_seed),
         "whole-decoder batched KV seed sequence count mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, because the first one turns the lane off and the runtime is shared.
        rt.native_gqa_lane = c.native;
        auto r = decode_step_whole_decoder(rt, c.input, c.positions, c.n_seq, kRopeBase, c.span, c.seed);
        if (c.text.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value());
            // The full text is compared, so a case that fails at another check than the intended
            // one is caught.
            EXPECT_EQ(r.error().to_string(), "ggml cpu graph input tensors are unsupported: " + c.text);
        }
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
