// Resident key-value planes: zero-filled creation, the element-type rules on CPU and on a simulated
// accelerator, hand-over, session poisoning and the per-layer cross planes.
#include <set>

#include "nn/resident_kv.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

using K = KvElementType;

TEST(ResidentKv, F16PlanesAreCreatedZeroFilled) {
    GgmlGraphRunner runner = cpu_runner();
    // Two layers, head_dim 64, 448 rows, 8 heads and one sequence, with f32 on the host side and
    // f16 planes.
    auto cache = build_resident_kv_cache(runner, 2, 64, 448, 8, 1, "granite_resident_kv", K::F32, K::F16);
    ASSERT_TRUE(cache) << cache.error().to_string();
    ASSERT_EQ(cache->layers.size(), 2u);
    for (const ResidentKvLayer& layer : cache->layers) {
        for (ggml_tensor* t : {layer.key, layer.value}) {
            EXPECT_EQ(t->type, GGML_TYPE_F16);
            // 64 * 448 * 8 values of 2 bytes each.
            EXPECT_EQ(ggml_nbytes(t), 458752u);
            // Filled with a nonzero byte first, so a read that wrote nothing could not pass for
            // zeros.
            std::vector<uint8_t> bytes(ggml_nbytes(t), 0xAB);
            ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
            EXPECT_TRUE(std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; }));
        }
    }
    // The planes outlive the runner that filled them.
    ResidentKvCache kept = take_resident_kv_cache({std::move(runner), std::move(*cache)});
    // The runner was moved into the call above, so the kept planes must not depend on the local
    // one.
    EXPECT_EQ(kept.layers.size(), 2u);
    EXPECT_EQ(kept.layers[1].value->ne[1], 448);
}

TEST(ResidentKv, RefusalsInCheckOrder) {
    GgmlGraphRunner runner = cpu_runner();
    struct Case {
        uint64_t head_dim, n_seq;
        K host, resident;
        const char* text;
    };
    // The first case also has a head_dim that does not fit, so its text shows that n_seq is
    // checked first. q8_0 works in blocks of 32 values and 80 leaves a rest of 16; a head_dim of 0
    // is refused even for f16.
    const Case cases[] = {
        {80, 0, K::Q8_0, K::Q8_0, "resident KV n_seq must be positive"},
        {80, 1, K::Q8_0, K::Q8_0, "resident KV element type is incompatible with head_dim"},
        {80, 1, K::F32, K::Q8_0, "resident KV element type is incompatible with head_dim"},
        {0, 1, K::F32, K::F16, "resident KV element type is incompatible with head_dim"},
    };
    constexpr ResidentKvLabels kLabels{"arena", {"plane_k", "k_alloc"}, {"plane_v", "v_alloc"}, "storage", {"plane_k", "k_fill"}, {"plane_v", "v_fill"}};
    for (const Case& c : cases) {
        auto cache = build_resident_kv_cache(runner, 1, c.head_dim, 16, 2, c.n_seq, "qwen_llm_resident_kv", c.host, c.resident);
        ASSERT_FALSE(cache) << c.text;
        EXPECT_EQ(cache.error().to_string(), U(c.text));
        // The labelled form refuses the same, as its arena step.
        auto labelled = build_resident_kv_cache(runner, 1, c.head_dim, 16, 2, c.n_seq, "qwen_llm_resident_kv", c.host, c.resident, kLabels);
        ASSERT_FALSE(labelled) << c.text;
        EXPECT_STREQ(labelled.error().label, "arena");
        EXPECT_EQ(labelled.error().error.to_string(), U(c.text));
    }
    auto q8 = build_resident_kv_cache(runner, 2, 64, 16, 2, 2, "qwen_llm_resident_kv", K::Q8_0, K::Q8_0);
    ASSERT_TRUE(q8) << q8.error().to_string();
    // A head_dim of 64 takes two blocks, so a row has 68 bytes: 68 * 16 rows * 2 heads * 2
    // sequences = 4352.
    EXPECT_EQ(ggml_nbytes(q8->layers[0].key), 2u * 16 * 2 * 68) << "34 bytes per 32 values";
    // Zero layers are accepted and give an empty cache.
    auto none = build_resident_kv_cache(runner, 0, 64, 16, 2, 1, "moonshine_decoder_resident_kv", K::F32, K::F16);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->layers.empty());
}

TEST(ResidentKv, Q8PlanesAreRefusedOnAGpuClassBackend) {
    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        GgmlGraphRunner runner = gpu_runner();
        // A head_dim of 64 fits the block size, so the backend is what refuses it.
        auto q8 = build_resident_kv_cache(runner, 1, 64, 16, 2, 1, "qwen_llm_resident_kv", K::Q8_0, K::Q8_0);
        ASSERT_FALSE(q8);
        EXPECT_EQ(q8.error().to_string(), U("resident KV element type is unsupported on this backend"));
        // The same shape with f16 planes builds here, so the refusal above comes from the element
        // type.
        EXPECT_TRUE(build_resident_kv_cache(runner, 1, 64, 16, 2, 1, "qwen_llm_resident_kv", K::F32, K::F16));
    });
}

TEST(QuantizedKvGeometry, PhaseOneRules) {
    using C = GraphBackendClass;
    struct Case {
        K host, resident;
        C backend;
        uint64_t head_dim;
        bool gqa, flash;
        const char* text;  // empty: accepted
    };
    // Plain f32 passes without GQA or flash attention, so those rules bind q8_0 alone. The f16 and
    // q8_0 pair with head_dim 80 also breaks the rule against mixed types, yet its text names the
    // head_dim: the block size is checked first.
    const Case cases[] = {
        {K::Q8_0, K::F32, C::Cpu, 64, true, true, "phase-1 q8_0 KV requires host and resident element types to both be q8_0"},
        {K::F32, K::F32, C::Gpu, 64, false, false, ""},
        {K::Q8_0, K::Q8_0, C::Metal, 64, true, false, "phase-1 q8_0 KV requires flash_attn_ext (naive attention path is unsupported)"},
        {K::Q8_0, K::Q8_0, C::Cpu, 64, false, true,
         "phase-1 q8_0 KV requires native GQA flash attention (manual GQA expand is unsupported)"},
        {K::Q8_0, K::Q8_0, C::Gpu, 64, true, true, "phase-1 q8_0 KV is only supported on CPU/Metal (backend=Gpu)"},
        {K::Q8_0, K::Q8_0, C::Cpu, 64, true, true, ""},
        {K::F16, K::Q8_0, C::Cpu, 80, true, true, "kv element type q8_0: head_dim=80 is not divisible by block_size=32"},
        {K::F16, K::F16, C::Cpu, 0, true, true, "kv element type f16: head_dim must be positive"},
    };
    for (const Case& c : cases) {
        auto result = check_quantized_kv_geometry(c.host, c.resident, c.backend, c.head_dim, c.gqa, c.flash);
        // An accepted case becomes an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(result ? std::string() : result.error(), c.text);
    }
}

TEST(PoisonGraphSession, RefusesLaterOpsAndRecordsOnce) {
    auto ledger = std::make_shared<ObservationLedger>(true, 3, 1);
    // The former observer is kept and put back at the end, so later tests in the process do not
    // report to this ledger. The inner block ends the graph and its runner before that.
    auto previous = set_graph_lifecycle_scope(GraphLifecycleObserver{ledger, 3, true});
    {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        poison_graph_session(g);
        // The second call must leave no further entry, which the count of one below checks.
        poison_graph_session(g);
        EXPECT_EQ(runner_new_tensor_1d(g, 4, "x").error().kind, GraphErrorKind::SessionPoisoned);
        auto entries = ledger->entries();
        EXPECT_EQ(std::ranges::count_if(entries, [](const LedgerEntry& e) { return e.tag == LedgerTag::ReadbackOrFailure; }),
                  1);
    }
    set_graph_lifecycle_observer(previous);
}

// Every layer gets its own f32 key and value planes with storage; a refused plane names its label.
TEST(ResidentCrossStore, EachLayerGetsItsOwnPlanesWithStorage) {
    GgmlGraphRunner runner = cpu_runner();
    constexpr ResidentCrossLabels labels{"x_arena", {"x_key", "x_key_new"}, {"x_value", "x_value_new"}, "x_storage"};
    ResidentCrossStore planes;
    // Three layers of planes shaped [24, 10, 2].
    auto built = planes.replace(runner, 3, 24, 10, 2, labels);
    ASSERT_TRUE(built) << built.error().error.to_string();
    ASSERT_EQ(planes.size(), 3u);
    // Collects the tensor pointers: three layers with a key and a value must give six different
    // ones, so a plane shared between layers would lower the count.
    std::set<ggml_tensor*> seen;
    for (size_t l = 0; l < planes.size(); ++l) {
        for (ggml_tensor* t : {planes[l].key, planes[l].value}) {
            EXPECT_EQ(t->type, GGML_TYPE_F32);
            EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + 4), (std::vector<int64_t>{24, 10, 2, 1}));
            EXPECT_NE(t->buffer, nullptr);
            seen.insert(t);
        }
    }
    EXPECT_EQ(seen.size(), 6u);
    // A width of 0 fails on the first tensor created, the key plane, so its creation label is
    // reported and not the arena's.
    auto refused = planes.replace(runner, 2, 0, 10, 1, labels);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().label, "x_key_new");
}

// A replacement holds only the new set and its rows; the old set is gone even when the new one is
// refused, and clearing leaves none.
TEST(ResidentCrossStore, ReplacingDropsTheOldSetAndClearingLeavesNone) {
    GgmlGraphRunner runner = cpu_runner();
    constexpr ResidentCrossLabels labels{"x_arena", {"x_key", "x_key_new"}, {"x_value", "x_value_new"}, "x_storage"};
    ResidentCrossStore planes;
    EXPECT_TRUE(planes.empty());
    EXPECT_EQ(planes.rows(), 0u);
    ASSERT_TRUE(planes.replace(runner, 2, 8, 4, 1, labels));
    // Goes from two layers of 4 rows to one layer of 6, so a store that added to the old set would
    // show in the size or the row count.
    ASSERT_TRUE(planes.replace(runner, 1, 8, 6, 1, labels));
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes.rows(), 6u);
    EXPECT_EQ(planes[0].key->ne[1], 6);
    // The refused set asked for 9 rows; the count must read 0 afterwards, neither 9 nor the former
    // 6.
    EXPECT_FALSE(planes.replace(runner, 2, 0, 9, 1, labels));
    EXPECT_TRUE(planes.empty());
    EXPECT_EQ(planes.rows(), 0u);
    // A refusal does not block the store, and this set gives clear() something to remove.
    ASSERT_TRUE(planes.replace(runner, 2, 8, 5, 1, labels));
    planes.clear();
    EXPECT_TRUE(planes.empty());
    EXPECT_EQ(planes.rows(), 0u);
}

}  // namespace
}  // namespace vestral::nn
