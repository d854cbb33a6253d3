// Arena tensors shaped like pack weights, and the direct-GPU weight type check of a weight context.
#include <gtest/gtest.h>

#include <string>

#include "ggml_runtime/checked_ops/weight_creation.h"
#include "ggml_runtime/loaded_weight_set.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

class WeightCreation : public ::testing::Test {
protected:
    GgmlGraphRunner runner = cpu_runner();
    StaticTensorArena arena = value_of(create_static_tensor_arena_context(runner, 1 << 16));
    GgufTensorMetadata entry{"blk.0.w", {}, 0, "f32", 0, 0};

    GgufTensorLayout layout(std::vector<uint64_t> dims, GgufStorageKind kind, int32_t type) {
        entry.dims = dims;
        uint64_t count = 1;
        for (uint64_t d : dims) count *= d;
        return GgufTensorLayout{std::move(dims), kind, type, &entry, {}, 0, count};
    }
    int count() const { return tensor_count(arena.context()); }
};

TEST_F(WeightCreation, PayloadLayoutsGiveTypedTensorsOfRankOneToThree) {
    struct Case {
        std::vector<uint64_t> dims;
        GgufStorageKind kind;
        int32_t type;
        ggml_type expected;
    };
    const Case cases[] = {{{7}, GgufStorageKind::F32, 0, GGML_TYPE_F32},
                          {{8, 3}, GgufStorageKind::F16, 1, GGML_TYPE_F16},
                          {{64, 2, 5}, GgufStorageKind::Quantized, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}};
    for (const Case& c : cases) {
        ggml_tensor* t = value_of(new_tensor_from_weight_payload(arena, layout(c.dims, c.kind, c.type)));
        EXPECT_EQ(t->type, c.expected);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], i < c.dims.size() ? static_cast<int64_t>(c.dims[i]) : 1);
    }
}

TEST_F(WeightCreation, RefusalsAddNothingAndLeaveTheArenaOpen) {
    const int before = count();
    auto rank4 = new_tensor_from_weight_payload(arena, layout({2, 2, 2, 2}, GgufStorageKind::F32, 0));
    EXPECT_EQ(rank4.error().to_string(),
              "ggml cpu graph cannot materialize weight tensor 'blk.0.w' with unsupported rank 4 (only 1d/2d/3d are supported)");
    auto zero = new_tensor_from_weight_payload(arena, layout({4, 0}, GgufStorageKind::F32, 0));
    EXPECT_EQ(zero.error().reason, std::string("tensor shape dimensions must be positive"));
    auto shape = arena_new_tensor_from_shape(arena, NamedTensorValues{"pos", {2, 3, 4, 5}, std::vector<float>(120)});
    EXPECT_FALSE(shape.error().graph_kind);
    EXPECT_EQ(shape.error().to_string(), "tensor 'pos' has unsupported rank [2, 3, 4, 5]");
    auto head = xasr_new_weight_tensor_checked(arena, layout({4, 4, 2}, GgufStorageKind::F16, 1), "joiner");
    EXPECT_EQ(head.error(), "xasr device head tensor 'blk.0.w' must be rank 2");
    EXPECT_EQ(count(), before);
    EXPECT_TRUE(new_tensor_from_weight_payload(arena, layout({4}, GgufStorageKind::F32, 0)));
}

TEST_F(WeightCreation, NamedRecordsAndTransducerWeights) {
    ggml_tensor* scalar = *arena_new_tensor_from_shape(arena, NamedTensorValues{"s", {}, std::vector<float>(5)});
    EXPECT_EQ(ggml_n_dims(scalar), 1);
    EXPECT_EQ(scalar->ne[0], 5);
    ggml_tensor* table = *arena_new_tensor_from_shape(arena, NamedTensorValues{"t", {3, 2, 4}, std::vector<float>(24)});
    EXPECT_EQ(table->type, GGML_TYPE_F32);
    EXPECT_EQ(table->ne[2], 4);

    ggml_tensor* stored = value_of(xasr_new_weight_tensor_2d(arena, XasrWeightRecord{{64, 3}, GGML_TYPE_Q8_0}, "w"));
    EXPECT_EQ(stored->type, GGML_TYPE_Q8_0);
    ggml_tensor* host = value_of(xasr_new_weight_tensor_2d(arena, XasrWeightRecord{{5, 3}, std::nullopt}, "b"));
    EXPECT_EQ(host->type, GGML_TYPE_F32);
    ggml_tensor* head = *xasr_new_weight_tensor_checked(arena, layout({16, 4}, GgufStorageKind::F16, 1), "joiner");
    EXPECT_EQ(head->type, GGML_TYPE_F16);
    EXPECT_EQ(head->ne[1], 4);
}

TEST_F(WeightCreation, AfterStorageEveryCreatorIsFrozen) {
    ASSERT_TRUE(allocate_static_arena_tensor(arena));
    const std::string frozen = "ggml cpu graph cannot add new tensors or ops after backend allocation has started (";
    EXPECT_EQ(new_tensor_from_weight_payload(arena, layout({4}, GgufStorageKind::F32, 0)).error().to_string(),
              frozen + "ggml_new_tensor_from_weight_payload)");
    auto shape = arena_new_tensor_from_shape(arena, NamedTensorValues{"p", {2, 2}, std::vector<float>(4)});
    EXPECT_EQ(shape.error().graph_kind, GraphErrorKind::GraphFrozen);
    EXPECT_EQ(shape.error().to_string(), frozen + "ggml_new_tensor_2d)");
    EXPECT_EQ(xasr_new_weight_tensor_checked(arena, layout({4, 4}, GgufStorageKind::F32, 0), "h").error(),
              frozen + "ggml_new_tensor_2d)");
}

TEST(DirectGpuWeightTypes, ListsEvery2DWeightTheDeviceCannotMultiply) {
    TestDevice device = make_gpu_device("CUDA0");
    ggml_test_faults faults{};
    faults.refused_types = (uint64_t{1} << GGML_TYPE_Q4_K) | (uint64_t{1} << GGML_TYPE_Q5_0);
    ggml_test_device_set_faults(device.get(), &faults);
    on_own_thread([&] {
        GgmlGraphRunner runner = gpu_runner();
        std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{
            ggml_init(ggml_init_params{.mem_size = 1 << 16, .mem_buffer = nullptr, .no_alloc = true}), ggml_free};
        const auto add = [&](const char* name, ggml_type type, int64_t ne2) {
            ggml_set_name(ggml_new_tensor_3d(ctx.get(), type, 256, 4, ne2), name);
        };
        add("ok.f32", GGML_TYPE_F32, 1);
        ASSERT_TRUE(check_direct_gpu_weight_types(ctx.get(), runner.backend->get(), "p.gguf"));
        add("a.q4k", GGML_TYPE_Q4_K, 1);
        add("cube.q4k", GGML_TYPE_Q4_K, 2);   // 3-D: not probed
        add("never.q5_0", GGML_TYPE_Q5_0, 1);  // type outside the probed set
        add("b.q4k", GGML_TYPE_Q4_K, 1);
        auto refused = check_direct_gpu_weight_types(ctx.get(), runner.backend->get(), "p.gguf");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "ggml cpu graph could not create loaded weight context: direct GPU backend cannot mul_mat one or more 2-D "
                  "weight types in p.gguf; disable this model stage's GPU lane or enable a scheduler-backed fallback before "
                  "loading: a.q4k:q4_K, b.q4k:q4_K");
    });
}

}  // namespace
}  // namespace vestral::ggml_runtime
