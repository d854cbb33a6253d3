// Properties that hold on any pack: chunked prefill equals one whole prefill, grouped-query
// attention by broadcasting equals repeated key/value heads, two sequences in one graph equal each
// alone, and the environment switches choose the cache storage and the attention lane.
#include <algorithm>
#include <cstdlib>

#include "decoder_fixture.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Two graph forms may sum in a different order and so round differently in float, which is why the
// tests bound the difference rather than ask for equal bits.
constexpr double kSame = 1e-5;

// Takes the final d floats of a row-major buffer: with 3 rows of 64 values it returns values 128
// to 191. The buffer must hold at least one row, or the start iterator would lie before its
// beginning.
std::vector<float> last_row(const std::vector<float>& rows, std::uint64_t d) {
    return {rows.end() - static_cast<std::ptrdiff_t>(d), rows.end()};
}

TEST(QwenDecoderInvariants, ChunkedPrefillEqualsWholePrefill) {
    for (KvElementType kv : {KvElementType::F32, KvElementType::Q8_0}) {
        QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, kv);
        const TinyWeights w = tiny_weights(kQwen3);
        const std::uint64_t d = rt.geometry.d_model;
        WholeDecoderStepOutput whole = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        // A q8_0 cache stores rounded keys and values, so a later chunk attends to slightly
        // different numbers than with a float cache. The bound widens from 1e-5 to 3e-2 for that
        // storage.
        const double tolerance = kv == KvElementType::Q8_0 ? 3e-2 : kSame;
        // Chunks of 8 split the prompt, so positions and cache offsets have to carry over from one
        // chunk to the next; the second size is the decoder's own constant.
        for (std::uint64_t chunk : {std::uint64_t{8}, kQwenPrefillChunkRows}) {
            SCOPED_TRACE(chunk);
            // The prefill advances written_positions, so each chunk size starts from an empty
            // cache. Its capacity, kPrompt, is also the distance in rows between two heads in the
            // storage read below.
            QwenHostKvCache cache = empty_cache(rt, kPrompt);
            auto last = prefill_whole_decoder_chunked(rt, w.prompt, kPrompt, cache, chunk, kRopeBase, [] { return false; });
            ASSERT_TRUE(last.has_value()) << last.error().to_string();
            // The chunked call hands back a single row, the last position's hidden state, so it is
            // held against the end of the whole pass's output.
            EXPECT_LE(relative_to_peak(*last, last_row(whole.hidden, d)), tolerance);
            ASSERT_EQ(cache[1].written_positions, kPrompt);
            // Float-by-float comparison needs f32 storage; q8_0 planes hold quantized blocks
            // instead.
            if (kv == KvElementType::F32) {
                auto view = qwen_host_kv_layer_storage(cache[1]);
                ASSERT_TRUE(view.has_value());
                // Head 1, position 13 of the last layer's keys: the whole prefill's row 13, second head.
                const std::uint64_t hd = rt.geometry.head_dim;
                // The cache stores a head's positions together, so head 1, position 13 starts at
                // (1 * kPrompt + 13) * head_dim. With chunks of 8, position 13 is row 5 of the
                // second chunk, so a chunk written at the wrong offset shows up here.
                const std::span<const float> got = view->f32_keys.subspan((kPrompt + 13) * hd, hd);
                // The step output is laid out the other way round, with the heads of one position
                // side by side: skip 13 rows of kv_width, then one head.
                const std::span<const float> want(whole.layer_kv[1].first.data() + 13 * rt.kv_width + hd, hd);
                EXPECT_LE(relative_to_peak({got.begin(), got.end()}, want), kSame);
            }
        }
    }
}

TEST(QwenDecoderInvariants, CancelBeforeTheSecondChunkStops) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    const TinyWeights w = tiny_weights(kQwen3);
    QwenHostKvCache cache = empty_cache(rt, kPrompt);
    int asked = 0;
    // The callback answers true the first time it is asked and false afterwards. A prefill that
    // ignored the first answer would ask again or finish, and the checks below would catch either.
    auto result = prefill_whole_decoder_chunked(rt, w.prompt, kPrompt, cache, 8, kRopeBase, [&] { return ++asked == 1; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ggml_runtime::GraphErrorKind::ComputeCanceled);
    EXPECT_EQ(asked, 1);
    // Eight written positions and a single question together show that the first chunk runs
    // without asking, and that its rows stay in the cache after the cancel.
    EXPECT_EQ(cache[0].written_positions, 8u);
}

TEST(QwenDecoderInvariants, NativeGroupedQueryAttentionEqualsRepeatedHeads) {
    for (const TinyConfig* config : {&kQwen3, &kQwen2}) {
        SCOPED_TRACE(config->name);
        QwenDecoderRuntime rt = tiny_runtime(*config, WeightType::F32, KvElementType::F32);
        const TinyWeights w = tiny_weights(*config);
        WholeDecoderStepOutput native = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        // Room for the prompt plus the one position that the step decodes.
        QwenHostKvCache cache = empty_cache(rt, kPrompt + 1);
        // The step needs the prompt's keys and values as history, so they are appended at position
        // 0 before any step runs.
        ASSERT_TRUE(append_step_kv(cache, native, 0, kPrompt).has_value());
        // The first prompt row serves as the step's input. Its content does not matter, since both
        // lanes get the same one.
        const std::span<const float> row(w.prompt.data(), rt.geometry.d_model);
        WholeDecoderStepOutput native_step = value_or_fail(decode_step_whole_decoder_host(rt, row, kPrompt, cache, kRopeBase));
        // The lane is switched on the same runtime after the native results are taken, so weights
        // stay identical. Both steps also read the history made by the native prefill, so a
        // difference between the steps comes from the step's own attention and not from an earlier
        // pass.
        rt.native_gqa_lane = false;
        WholeDecoderStepOutput expanded = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        WholeDecoderStepOutput expanded_step = value_or_fail(decode_step_whole_decoder_host(rt, row, kPrompt, cache, kRopeBase));
        EXPECT_LE(relative_to_peak(expanded.hidden, native.hidden), kSame);
        EXPECT_LE(relative_to_peak(expanded_step.hidden, native_step.hidden), kSame);
    }
}

TEST(QwenDecoderInvariants, TwoSequencesInOneGraphEqualEachAlone) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const TinyWeights w = tiny_weights(kQwen2);
    // Both sequences get a history of the same length, so their new rows start at the same
    // position and the graph can treat them alike.
    const std::uint64_t d = rt.geometry.d_model, half = kPrompt / 2;
    // Sequence 0 continues the first half of the prompt with the second; sequence 1 the reverse.
    const std::span<const float> first(w.prompt.data(), half * d), second(w.prompt.data() + half * d, half * d);
    // Prefills half a prompt alone and stores its keys and values as the history of one sequence.
    // The check is an EXPECT because ASSERT returns without a value, which a lambda that returns a
    // cache cannot do.
    auto history_of = [&](std::span<const float> rows) {
        QwenHostKvCache cache = empty_cache(rt, kPrompt);
        WholeDecoderStepOutput out = value_or_fail(prefill_whole_decoder_single(rt, rows, half, kRopeBase));
        EXPECT_TRUE(append_step_kv(cache, out, 0, half).has_value());
        return cache;
    };
    // The histories are passed on as pointers, so these two caches have to live until the last run
    // below.
    const QwenHostKvCache h0 = history_of(first), h1 = history_of(second);
    // The batch is one flat buffer: sequence 0's new rows first, then sequence 1's. Each half is
    // the one that its own history has not seen.
    std::vector<float> both(second.begin(), second.end());
    both.insert(both.end(), first.begin(), first.end());
    const QwenHostKvCache* histories[2] = {&h0, &h1};
    WholeDecoderStepOutput batched =
        value_or_fail(run_whole_decoder_prefill(rt, {both, half, 2, half, kPrompt, histories, kRopeBase, false}));
    for (int s = 0; s < 2; ++s) {
        // The single runs use the same function with a sequence count of 1 and the same history,
        // so batching is the one thing that differs. Attention leaking from one sequence into the
        // other would change the batched rows.
        const QwenHostKvCache* one[1] = {histories[s]};
        WholeDecoderStepOutput alone = value_or_fail(
            run_whole_decoder_prefill(rt, {s == 0 ? second : first, half, 1, half, kPrompt, one, kRopeBase, false}));
        // Cuts sequence s out of the flat output: for s = 1 these are rows half to 2 * half - 1,
        // each d values wide.
        const std::vector<float> part(batched.hidden.begin() + static_cast<std::ptrdiff_t>(s * half * d),
                                      batched.hidden.begin() + static_cast<std::ptrdiff_t>((s + 1) * half * d));
        EXPECT_LE(relative_to_peak(part, alone.hidden), kSame) << "sequence " << s;
    }
}

TEST(QwenDecoderInvariants, FusedQkvMatricesEqualSplitOnes) {
    // Quantized matrices are covered too: q8_0 encodes each row in its own blocks, so stacking
    // whole rows of q, k and v keeps their stored values.
    for (WeightType type : {WeightType::F32, WeightType::F16, WeightType::Q8_0}) {
        SCOPED_TRACE(weight_type_name(type));
        QwenDecoderRuntime fused = tiny_runtime(kQwen2, type, KvElementType::F32, true);
        QwenDecoderRuntime split = tiny_runtime(kQwen2, type, KvElementType::F32, false);
        // The layouts are asserted first, because two runtimes with the same layout would agree
        // and prove nothing.
        ASSERT_EQ(fused.layers[0].layout, nn::QkvLayout::FusedQkv);
        ASSERT_EQ(split.layers[0].layout, nn::QkvLayout::Split);
        const TinyWeights w = tiny_weights(kQwen2);
        WholeDecoderStepOutput a = value_or_fail(prefill_whole_decoder_single(fused, w.prompt, kPrompt, kRopeBase));
        WholeDecoderStepOutput b = value_or_fail(prefill_whole_decoder_single(split, w.prompt, kPrompt, kRopeBase));
        EXPECT_LE(relative_to_peak(a.hidden, b.hidden), kSame);
        // Keys come from the middle slice of the fused product, so a wrong slice offset shows here
        // directly instead of through the hidden state.
        EXPECT_LE(relative_to_peak(a.layer_kv[1].first, b.layer_kv[1].first), kSame);
    }
    // Matrices that cannot share one tensor stay apart.
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_tiny_pack(dir, kQwen2, WeightType::F16));
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    auto plans = plan_whole_decoder_layers(*reader->index, tiny_contract(kQwen2));
    ASSERT_TRUE(plans.has_value());
    // A copy, so the edits below leave the plans intact for the reset further down.
    QwenLayerPlan p = (*plans)[0];
    EXPECT_EQ(qwen_fused_qkv_type(p, false), GGML_TYPE_F16);
    // The same plan is refused when the second argument is true, although its three matrices have
    // matching types and widths.
    EXPECT_FALSE(qwen_fused_qkv_type(p, true).has_value());
    // A ggml tensor has one element type, so f16 queries and q8_0 keys cannot be rows of the same
    // tensor.
    p.k.ggml_type = GGML_TYPE_Q8_0;
    EXPECT_FALSE(qwen_fused_qkv_type(p, false).has_value());
    // Starts again from the untouched plan. Otherwise the key type changed above would cause the
    // refusal and the row length would go untested.
    p = (*plans)[0];
    // ne0 is the length of a row, and rows of different lengths cannot be stacked in one tensor.
    p.v.stored_ne0 = 32;
    EXPECT_FALSE(qwen_fused_qkv_type(p, false).has_value());
}

TEST(QwenDecoderInvariants, PackWeightsBoundInPlaceEqualArenaCopies) {
    const TinyWeights w = tiny_weights(kQwen3);
    QwenDecoderRuntime copied = tiny_runtime(kQwen3, WeightType::F16, KvElementType::F32);
    const WholeDecoderStepOutput want = value_or_fail(prefill_whole_decoder_single(copied, w.prompt, kPrompt, kRopeBase));
    // Stored q, k, v keep three products; q with v right behind it become one without a copy.
    auto v_after_q = [](TinyWeights& t) {
        // Reorders each layer's tensors before the pack is written: q, k, v becomes q, k once v is
        // taken out, then q, v, k when it goes back in behind q.
        for (std::uint64_t i = 0; i < kQwen3.geometry.n_layers; ++i) {
            const QwenLayerNameSet n = qwen::qwen3_asr_layer_name_set(i);
            // Looks the tensor up afresh on each use, because erase and insert invalidate
            // iterators into the vector. The name has to exist, since the result is dereferenced
            // without a check.
            auto at = [&](const std::string& name) {
                return std::ranges::find_if(t.tensors, [&](const TinyTensor& x) { return x.name == name; });
            };
            // Copied out before the erase, which destroys the element in the vector.
            TinyTensor v = *at(n.v_name);
            t.tensors.erase(at(n.v_name));
            t.tensors.insert(at(n.q_name) + 1, std::move(v));
        }
    };
    // Without an edit k lies between q and v, so the matrices stay split; with v directly behind q
    // the two are adjacent and can be seen as one matrix.
    const std::pair<std::function<void(TinyWeights&)>, nn::QkvLayout> cases[] = {{{}, nn::QkvLayout::Split}, {v_after_q, nn::QkvLayout::FusedQv}};
    for (const auto& [edit, layout] : cases) {
        SCOPED_TRACE(static_cast<int>(layout));
        testing::TempDir dir;
        auto source = ggml_runtime::open_runtime_source(write_tiny_pack(dir, kQwen3, WeightType::F16, "", "", edit));
        ASSERT_TRUE(source.has_value());
        QwenDecoderRuntimeOptions options;
        options.graph_logits = false;
        // The options keep a pointer to the local source. It is declared before the runtime and so
        // is destroyed after it, which the weights bound to it need.
        options.bind_native = &*source;
        auto rt = load_tiny_pack_with(source->path(), kQwen3, options);
        ASSERT_TRUE(rt.has_value()) << rt.error().message;
        // The pointer checks below dereference loaded, so the test stops here if the runtime does
        // not hold the pack's tensors.
        ASSERT_TRUE(rt->loaded);
        ASSERT_TRUE(apply_qwen_kv_cache_policy(*rt, false).has_value());
        EXPECT_EQ(rt->layers[1].layout, layout);
        // Equal pointers show that the layer uses the pack's own tensor and not a copy. The key
        // matrix is projection2 in both layouts, because FusedQv joins just q and v.
        EXPECT_EQ(rt->layers[1].projection2, rt->loaded->find("blk.1.attn_k.weight"));
        EXPECT_EQ(rt->layers[1].down, rt->loaded->find("blk.1.ffn_down.weight"));
        // The layer weights count the same number of bytes whether they are bound in place or
        // copied.
        EXPECT_EQ(rt->layer_weight_bytes, copied.layer_weight_bytes);
        const WholeDecoderStepOutput got = value_or_fail(prefill_whole_decoder_single(*rt, w.prompt, kPrompt, kRopeBase));
        EXPECT_LE(relative_to_peak(got.hidden, want.hidden), kSame);
        // Values are computed from the matrix that the edit moved, so a wrong view behind q shows
        // up in them first.
        EXPECT_LE(relative_to_peak(got.layer_kv[1].second, want.layer_kv[1].second), kSame);
    }
}

// The geometry reads as 64 layers, model width 32, 2 heads, 1 key/value head, head width 32,
// feed-forward width 32 and 16 tokens of vocabulary. The query width, 2 * 32 = 64, therefore
// differs from the model width.
TEST(QwenDecoderInvariants, ASixtyFourLayerDecoderLoadsAndRuns) {
    // The static arena is sized from the layer count, not clamped.
    const TinyConfig deep{"deep", QwenDecoderFamily::Qwen3, {64, 32, 2, 1, 32, 32, 16}, false};
    testing::TempDir dir;
    auto rt = load_tiny_pack(write_tiny_pack(dir, deep, WeightType::F16), deep);
    ASSERT_TRUE(rt.has_value()) << rt.error().message;
    ASSERT_EQ(rt->layers.size(), 64u);
    const std::vector<float> rows = stream_values(99, 3 * 32, 1.0, 0);
    WholeDecoderStepOutput out = value_or_fail(prefill_whole_decoder_single(*rt, rows, 3, kRopeBase));
    ASSERT_EQ(out.hidden.size(), 3u * 32);
    // There is no reference result for this shape, so the test asks for finite numbers: a NaN or
    // infinity from any layer would normally carry through to the end.
    EXPECT_TRUE(std::ranges::all_of(out.hidden, [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(out.layer_kv.size(), 64u);
}

TEST(QwenDecoderInvariants, GraphLogitsHeadEqualsTheHostHead) {
    for (const TinyConfig* config : {&kQwen3, &kQwen2}) {
        testing::TempDir dir;
        const auto path = write_tiny_pack(dir, *config, WeightType::F32);
        // Both runtimes read the same file and differ just in the graph-logits flag, so the logits
        // can differ only by the head that computes them.
        auto host = load_tiny_pack(path, *config, false);
        auto graph = load_tiny_pack(path, *config, true);
        ASSERT_TRUE(host.has_value() && graph.has_value());
        // Proves that the second runtime has a head in the graph; without it both calls could take
        // the host path and agree for no good reason.
        ASSERT_NE(graph->logits_head.graph_output, nullptr);
        const std::vector<float> row = stream_values(7, config->geometry.d_model, 1.5, 0);
        auto a = qwen_decoder_logits(*host, row);
        auto b = qwen_decoder_logits(*graph, row);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_LE(relative_to_peak(*b, *a), 1e-5) << config->name;
    }
}

TEST(QwenDecoderInvariants, FusedLogitsStepsRecordTheirComputeAndHiddenStepsClearIt) {
    // Computes carry evidence while an observer watches the thread's graphs.
    using namespace ggml_runtime;
    const auto previous = set_graph_lifecycle_scope(GraphLifecycleObserver{std::make_shared<ObservationLedger>(true, 3, 1), 3, true});
    // Puts the earlier observer back from a destructor, because a failing ASSERT leaves the test
    // early and the observer would otherwise stay on this thread for later tests.
    struct Restore {
        std::optional<GraphLifecycleObserver> observer;
        ~Restore() { set_graph_lifecycle_observer(observer); }
    } restore{previous};
    testing::TempDir dir;
    QwenDecoderRuntimeOptions options;
    // The steps below start from token ids and expect logits, so both the output head and the
    // token embedding are asked for on the graph's side.
    options.graph_logits = true;
    options.device_token_embedding = true;
    auto rt = load_tiny_pack_with(write_tiny_pack(dir, kQwen3, WeightType::F32), kQwen3, options);
    ASSERT_TRUE(rt.has_value()) << rt.error().message;
    const std::uint32_t one[1] = {5}, three[3] = {5, 6, 7};
    // Each sequence starts at position 0, so the steps need no earlier history.
    const std::uint64_t at_one[1] = {0}, at_three[3] = {0, 0, 0};
    auto single = decode_step_whole_decoder(*rt, std::span<const std::uint32_t>(one), at_one, 1, kRopeBase, 8, std::nullopt);
    ASSERT_TRUE(single.has_value()) << single.error().to_string();
    ASSERT_TRUE(single->logits.has_value());
    // A single sequence returns its logits in place of the hidden row; the batch of three further
    // down returns hidden rows and no logits.
    EXPECT_TRUE(single->hidden.empty());
    ASSERT_TRUE(rt->last_logits_evidence.has_value());
    EXPECT_EQ(rt->last_logits_evidence->output_count, 1u);
    // Copied, because the next step replaces the runtime's record.
    const GraphLifecycleEvidence first = *rt->last_logits_evidence;
    ASSERT_TRUE(decode_step_whole_decoder(*rt, std::span<const std::uint32_t>(one), at_one, 1, kRopeBase, 8, std::nullopt).has_value());
    ASSERT_TRUE(rt->last_logits_evidence.has_value());
    // The second step repeats the same token and position, so a differing record can come only
    // from its own compute and not from its input.
    EXPECT_FALSE(*rt->last_logits_evidence == first);
    auto batched = decode_step_whole_decoder(*rt, std::span<const std::uint32_t>(three), at_three, 3, kRopeBase, 8, std::nullopt);
    ASSERT_TRUE(batched.has_value()) << batched.error().to_string();
    EXPECT_FALSE(batched->logits.has_value());
    EXPECT_EQ(batched->hidden.size(), 3 * kQwen3.geometry.d_model);
    // A step that returns hidden rows leaves no logits record behind; otherwise the previous
    // step's evidence could be taken for this one's.
    EXPECT_FALSE(rt->last_logits_evidence.has_value());
}


// Sets a variable for one scope and removes it at the end, rather than putting back an earlier
// value. The environment belongs to the whole process, so no other thread should read or change it
// meanwhile. The name is kept as a pointer and must outlive the object, as string literals do.
struct ScopedEnv {
    const char* name;
    ScopedEnv(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
    ~ScopedEnv() { ::unsetenv(name); }
};

TEST(QwenDecoderInvariants, AllocationProfileLineFollowsItsSwitchOnEveryCall) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const TinyWeights w = tiny_weights(kQwen2);
    // One runtime serves both values, which shows that the switch is read at each prefill and not
    // remembered from loading.
    for (const char* value : {"on", "0"}) {
        ScopedEnv env("VESTRAL_QWEN_PREFILL_ALLOCATION_PROFILE", value);
        ::testing::internal::CaptureStderr();
        // Three rows of the prompt go in, which is where token_count=3 in the expected line comes
        // from.
        value_or_fail(prefill_whole_decoder_single(rt, std::span(w.prompt).first(3 * rt.geometry.d_model), 3, kRopeBase));
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // The first character tells the letter o of "on" from the digit in "0". The whole captured
        // text is compared, so any other output on stderr would fail the test as well.
        EXPECT_EQ(printed, value[0] == 'o' ? "vestral-qwen-prefill-allocation token_count=3 materialize_layer_kv=true direct_graph_bytes=None\n" : "");
    }
}

TEST(QwenDecoderInvariants, SwitchesChooseCacheStorageAndAttentionLane) {
    testing::TempDir dir;
    const auto path = write_tiny_pack(dir, kQwen3, WeightType::F32);
    struct Case {
        const char* name;
        const char* value;
        KvElementType host;
        bool native;
    };
    // Values are trimmed and compared without regard to case: " True " and "TRUE" both select f32.
    // Unknown words such as "2" or "maybe" leave the default, a q8_0 cache with the native lane.
    // Turning the native lane off also moves the cache to f32, as q8_0 is used only together with
    // that lane.
    const Case cases[] = {
        {"VESTRAL_QWEN_KV_CACHE_F32", "", KvElementType::Q8_0, true},
        {"VESTRAL_QWEN_KV_CACHE_F32", " True ", KvElementType::F32, true},
        {"VESTRAL_QWEN_KV_CACHE_F32", "2", KvElementType::Q8_0, true},
        {"VESTRAL_QWEN_KV_CACHE_F32", "off", KvElementType::Q8_0, true},
        {"VESTRAL_QWEN_LLM_NATIVE_GQA", "0", KvElementType::F32, false},
        {"VESTRAL_QWEN_LLM_NATIVE_GQA", " Off ", KvElementType::F32, false},
        {"VESTRAL_QWEN_LLM_NATIVE_GQA", "maybe", KvElementType::Q8_0, true},
        {"VESTRAL_QWEN_KV_CACHE_F32", "TRUE", KvElementType::F32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The variable must be set before the pack is loaded, since the choice is made then. It is
        // gone at the end of the round, so one case's switch does not reach the next.
        ScopedEnv env(c.name, c.value);
        auto rt = load_tiny_pack(path, kQwen3);
        ASSERT_TRUE(rt.has_value()) << rt.error().message;
        EXPECT_EQ(rt->host_kv_element_type, c.host);
        // The two storages are chosen as a pair: q8_0 on the host goes with q8_0 resident, f32
        // with f16. The layer stack refuses a q8_0 host type beside an f16 resident one.
        EXPECT_EQ(rt->resident_kv_element_type, c.host == KvElementType::Q8_0 ? KvElementType::Q8_0 : KvElementType::F16);
        EXPECT_EQ(rt->native_gqa_lane, c.native);
        // A GPU placement vetoes the native lane, and with it the q8_0 cache, whatever the switch says.
        EXPECT_FALSE(qwen_llm_native_gqa_enabled(true));
        EXPECT_FALSE(qwen_kv_cache_uses_q8_for_backend(BackendClass::Gpu, 128));
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
