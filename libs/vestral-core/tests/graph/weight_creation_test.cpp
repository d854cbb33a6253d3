// Arena tensors shaped like pack weights, and the direct-GPU weight type check of a weight context.
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/backend_traits.h"
#include "ggml_runtime/checked_ops/weight_creation.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// Tensors are created in a static arena and in a step graph on a CPU runner, then compared by
// type, extents and refusal text. Creation comes first and storage allocation second, because
// allocation freezes the creators. The fixture's arena is built from its runner, so the runner has
// to be declared before it. Layout helpers share one metadata entry, which each new layout
// rewrites. The device tests at the end stand apart from the fixture: they give a test GPU a set
// of refused weight types and check both the single answer and the message for a whole context.
class WeightCreation : public ::testing::Test {
protected:
    GgmlGraphRunner runner = cpu_runner();
    StaticTensorArena arena = value_of(create_static_tensor_arena_context(runner, 1 << 16));
    GgufTensorMetadata entry{"blk.0.w", {}, 0, "f32", 0, 0};

    // The dims are copied into the entry and multiplied up before they are moved into the result,
    // so {8, 3} gives a count of 24 and an empty list gives 1. The result points at the shared
    // entry: a second call changes the dims an earlier layout sees through that pointer, so use
    // each layout before making the next.
    GgufTensorLayout layout(std::vector<uint64_t> dims, GgufStorageKind kind, int32_t type) {
        entry.dims = dims;
        uint64_t count = 1;
        for (uint64_t d : dims) count *= d;
        return GgufTensorLayout{std::move(dims), kind, type, &entry, {}, 0, count};
    }
    // Comparing this number before and after a call shows whether a refused creator left a tensor
    // behind.
    int count() const { return tensor_count(arena.context()); }
};

TEST_F(WeightCreation, PayloadLayoutsGiveTypedTensorsOfRankOneToThree) {
    struct Case {
        std::vector<uint64_t> dims;
        GgufStorageKind kind;
        int32_t type;
        ggml_type expected;
    };
    // Q8_0 packs a row in blocks of 32 values, so the quantized row length has to be a multiple of
    // 32; 64 gives two blocks.
    const Case cases[] = {{{7}, GgufStorageKind::F32, 0, GGML_TYPE_F32},
                          {{8, 3}, GgufStorageKind::F16, 1, GGML_TYPE_F16},
                          {{64, 2, 5}, GgufStorageKind::Quantized, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}};
    for (const Case& c : cases) {
        ggml_tensor* t = value_of(new_tensor_from_weight_payload(arena, layout(c.dims, c.kind, c.type)));
        EXPECT_EQ(t->type, c.expected);
        // A ggml tensor has four extents and the unused ones are 1, so dims {8, 3} must read back
        // as 8, 3, 1, 1.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], i < c.dims.size() ? static_cast<int64_t>(c.dims[i]) : 1);
    }
}

TEST_F(WeightCreation, RefusalsAddNothingAndLeaveTheArenaOpen) {
    const int before = count();
    auto rank4 = new_tensor_from_weight_payload(arena, layout({2, 2, 2, 2}, GgufStorageKind::F32, 0));
    EXPECT_EQ(rank4.error().to_string(),
              "ggml cpu graph cannot materialize weight tensor 'blk.0.w' with unsupported rank 4 (only 1d/2d/3d are supported)");
    // One zero dimension is enough for a refusal, even though the rank is allowed.
    auto zero = new_tensor_from_weight_payload(arena, layout({4, 0}, GgufStorageKind::F32, 0));
    EXPECT_EQ(zero.error().reason, std::string("tensor shape dimensions must be positive"));
    // The 120 values match 2 * 3 * 4 * 5, which leaves the rank as the sole reason to refuse. The
    // graph kind stays empty because this is a shape refusal, unlike the frozen case, where it is
    // set.
    auto shape = arena_new_tensor_from_shape(arena, NamedTensorValues{"pos", {2, 3, 4, 5}, std::vector<float>(120)});
    EXPECT_FALSE(shape.error().graph_kind);
    EXPECT_EQ(shape.error().to_string(), "tensor 'pos' has unsupported rank [2, 3, 4, 5]");
    // Rank 3 is fine for the general payload creator but not for this one, which insists on rank
    // 2.
    auto head = xasr_new_weight_tensor_checked(arena, layout({4, 4, 2}, GgufStorageKind::F16, 1), "joiner");
    EXPECT_EQ(head.error(), "xasr device head tensor 'blk.0.w' must be rank 2");
    EXPECT_EQ(count(), before);
    // A good layout must still succeed after the four refusals: a refusal may not freeze the
    // arena.
    EXPECT_TRUE(new_tensor_from_weight_payload(arena, layout({4}, GgufStorageKind::F32, 0)));
}

TEST_F(WeightCreation, NamedRecordsOfRankZeroToThree) {
    // With no dims the length comes from the values: five floats become a 1-D tensor of 5, not a
    // one-element scalar.
    ggml_tensor* scalar = *arena_new_tensor_from_shape(arena, NamedTensorValues{"s", {}, std::vector<float>(5)});
    EXPECT_EQ(ggml_n_dims(scalar), 1);
    EXPECT_EQ(scalar->ne[0], 5);
    ggml_tensor* table = *arena_new_tensor_from_shape(arena, NamedTensorValues{"t", {3, 2, 4}, std::vector<float>(24)});
    EXPECT_EQ(table->type, GGML_TYPE_F32);
    EXPECT_EQ(table->ne[2], 4);
}

TEST_F(WeightCreation, AfterStorageEveryCreatorIsFrozen) {
    // Giving the arena its storage is what freezes it, so the refusals below mean nothing unless
    // this succeeds.
    ASSERT_TRUE(allocate_static_arena_tensor(arena));
    const std::string frozen = "ggml cpu graph cannot add new tensors or ops after backend allocation has started (";
    // The payload creator reports itself by its own label whatever the rank, while the shape
    // creator reports the ggml call for its rank, so {2, 2} ends in ggml_new_tensor_2d.
    EXPECT_EQ(new_tensor_from_weight_payload(arena, layout({4}, GgufStorageKind::F32, 0)).error().to_string(),
              frozen + "ggml_new_tensor_from_weight_payload)");
    auto shape = arena_new_tensor_from_shape(arena, NamedTensorValues{"p", {2, 2}, std::vector<float>(4)});
    EXPECT_EQ(shape.error().graph_kind, GraphErrorKind::GraphFrozen);
    EXPECT_EQ(shape.error().to_string(), frozen + "ggml_new_tensor_2d)");
}

// Every creator gives its type and shape, and refuses once the storage exists, naming its rank.
TEST_F(WeightCreation, EveryCreatorGivesItsTypeAndShapeAndIsFrozenAfterStorage) {
    RunnerGraph g = begin(runner);
    using Made = std::expected<ggml_tensor*, GgmlCpuGraphError>;
    // The creators return a handle, a plain tensor pointer or a variant, and this brings them to
    // one type. Dereferencing the named result yields an lvalue, hence the reference types in the
    // comparisons. In the last branch std::get throws if the variant holds the unsupported-rank
    // alternative.
    auto made = [](auto result) -> Made {
        if (!result) return std::unexpected(result.error());
        if constexpr (std::is_same_v<decltype(*result), TensorHandle&>) {
            return result->tensor;
        } else if constexpr (std::is_same_v<decltype(*result), ggml_tensor*&>) {
            return *result;
        } else {
            return std::get<ggml_tensor*>(*result);
        }
    };
    struct Case {
        const char* name;
        // A stored call rather than a stored result, because each row runs twice: once while
        // creation is open and once after storage exists.
        std::function<Made()> create;
        ggml_type type;
        std::array<int64_t, 4> ne;
        const char* label;  // of the refusal once frozen
    };
    const uint64_t rank3[] = {2, 3, 4};
    const uint64_t rank4[] = {2, 3, 4, 5};
// The expression is both stringized, to name a failing row, and wrapped in a lambda, to delay it.
// The extents need parentheses at the call, since the preprocessor would split a braced list at
// its commas.
#define CASE(expr, type, ne, label) Case{#expr, [&] { return made(expr); }, type, ne, label}
    const Case cases[] = {
        CASE(runner_new_tensor_1d(g, 5, "t"), GGML_TYPE_F32, (std::array<int64_t, 4>{5, 1, 1, 1}), "ggml_new_tensor_1d"),
        CASE(runner_new_tensor_1d_i32(g, 5, "t"), GGML_TYPE_I32, (std::array<int64_t, 4>{5, 1, 1, 1}), "ggml_new_tensor_1d"),
        CASE(runner_new_tensor_2d_f16(g, 5, 2, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 1, 1}), "ggml_new_tensor_2d"),
        CASE(runner_new_tensor_3d_f16(g, 5, 2, 3, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 3, 1}), "ggml_new_tensor_3d"),
        CASE(runner_new_tensor_3d_f32(g, 5, 2, 3, "t"), GGML_TYPE_F32, (std::array<int64_t, 4>{5, 2, 3, 1}), "ggml_new_tensor_3d"),
        CASE(runner_new_tensor_4d(g, GGML_TYPE_I32, 5, 2, 3, 4, "t"), GGML_TYPE_I32, (std::array<int64_t, 4>{5, 2, 3, 4}),
             "ggml_new_tensor_4d"),
        CASE(checked_new_weight_tensor_2d(g, 64, 2, GGML_TYPE_Q8_0, "w"), GGML_TYPE_Q8_0, (std::array<int64_t, 4>{64, 2, 1, 1}),
             "ggml_new_tensor_2d"),
        CASE(arena_new_tensor_1d_f32(arena, 5, "t"), GGML_TYPE_F32, (std::array<int64_t, 4>{5, 1, 1, 1}), "ggml_new_tensor_1d"),
        CASE(arena_new_tensor_2d_f32(arena, 5, 2, "t"), GGML_TYPE_F32, (std::array<int64_t, 4>{5, 2, 1, 1}), "ggml_new_tensor_2d"),
        CASE(arena_new_tensor_2d(arena, GGML_TYPE_F16, 5, 2, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 1, 1}),
             "ggml_new_tensor_2d"),
        CASE(arena_new_tensor_3d(arena, GGML_TYPE_I32, 5, 2, 3, "t"), GGML_TYPE_I32, (std::array<int64_t, 4>{5, 2, 3, 1}),
             "ggml_new_tensor_3d"),
        CASE(arena_new_tensor_3d_f16(arena, 5, 2, 3, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 3, 1}), "ggml_new_tensor_3d"),
        CASE(arena_new_tensor_4d(arena, 5, 2, 3, 4, "t"), GGML_TYPE_F32, (std::array<int64_t, 4>{5, 2, 3, 4}), "ggml_new_tensor_4d"),
        CASE(arena_new_tensor_4d(arena, GGML_TYPE_F16, 5, 2, 3, 4, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 3, 4}),
             "ggml_new_tensor_4d"),
        CASE(arena_new_tensor_4d_f16(arena, 5, 2, 3, 4, "t"), GGML_TYPE_F16, (std::array<int64_t, 4>{5, 2, 3, 4}), "ggml_new_tensor_4d"),
        CASE(arena_new_weight_tensor_2d(arena, 64, 2, GGML_TYPE_Q8_0, "w"), GGML_TYPE_Q8_0, (std::array<int64_t, 4>{64, 2, 1, 1}),
             "ggml_new_tensor_2d"),
        CASE(arena_new_tensor_nd_f16(arena, rank3, "t", false), GGML_TYPE_F16, (std::array<int64_t, 4>{2, 3, 4, 1}), "ggml_new_tensor_3d"),
        CASE(arena_new_tensor_nd_f16(arena, rank4, "t", true), GGML_TYPE_F16, (std::array<int64_t, 4>{2, 3, 4, 5}), "ggml_new_tensor_4d"),
        CASE(arena_new_tensor_nd_f32(arena, rank3, 24, "t", false), GGML_TYPE_F32, (std::array<int64_t, 4>{2, 3, 4, 1}),
             "ggml_new_tensor_3d"),
    };
#undef CASE
    for (const Case& c : cases) {
        ggml_tensor* t = value_of(c.create());
        EXPECT_EQ(t->type, c.type) << c.name;
        EXPECT_EQ((std::array<int64_t, 4>{t->ne[0], t->ne[1], t->ne[2], t->ne[3]}), c.ne) << c.name;
    }
    // A rank the nd creators do not make is reported, not created.
    EXPECT_EQ(std::get<ArenaUnsupported>(*arena_new_tensor_nd_f16(arena, rank4, "t", false)).dims, (std::vector<uint64_t>{2, 3, 4, 5}));
    // The final flag adds rank 4 but not rank 2. An unsupported rank comes back as a successful
    // result holding the unsupported alternative, so callers must look inside the variant as well
    // as at the error.
    const uint64_t rank2[] = {2, 3};
    EXPECT_TRUE(std::holds_alternative<ArenaUnsupported>(*arena_new_tensor_nd_f16(arena, rank2, "t", true)));

    // Some rows create in the step graph and others in the arena, so both need storage before the
    // second pass.
    ASSERT_TRUE(allocate_step_buffer_tensors(g));
    ASSERT_TRUE(allocate_static_arena_tensor(arena));
    // The same calls now have to fail, with a label that gives the rank and not the creator: the
    // 2-D f16 and 2-D weight rows both end in ggml_new_tensor_2d.
    for (const Case& c : cases) {
        auto refused = c.create();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().to_string(),
                  std::string("ggml cpu graph cannot add new tensors or ops after backend allocation has started (") + c.label + ")")
            << c.name;
    }
}

TEST(DirectGpuWeightTypes, DeviceAnswersWhetherItMultipliesEachWeightType) {
    TestDevice device = make_gpu_device("CUDA0");
    ggml_test_faults faults{};
    // The mask has one bit per type id; shifting a 64-bit one keeps ids above 31 representable.
    faults.refused_types = uint64_t{1} << GGML_TYPE_Q4_K;
    ggml_test_device_set_faults(device.get(), &faults);
    ggml_backend_dev_t gpu = ggml_test_device_get(device.get());
    ggml_backend_dev_t cpu = ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0);
    struct Case {
        ggml_backend_dev_t device;
        ggml_type type;
        bool supported;
    };
    // Q4_K is accepted by the CPU and refused by the test GPU, so the answer must come from the
    // device and not from the type alone. A null device answers false.
    const Case cases[] = {{cpu, GGML_TYPE_Q4_K, true},  {gpu, GGML_TYPE_F32, true},  {gpu, GGML_TYPE_F16, true},
                          {gpu, GGML_TYPE_Q8_0, true},  {gpu, GGML_TYPE_Q4_K, false}, {nullptr, GGML_TYPE_F32, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(device_supports_mul_mat_type(c.device, c.type), c.supported)
            << ggml_type_name(c.type) << (c.device == gpu ? " on the refusing device" : "");
    }
}

TEST(DirectGpuWeightTypes, ListsEvery2DWeightTheDeviceCannotMultiply) {
    TestDevice device = make_gpu_device("CUDA0");
    ggml_test_faults faults{};
    // The device refuses Q5_0 too, yet the check below does not list it: a refusal counts just for
    // types the check probes.
    faults.refused_types = (uint64_t{1} << GGML_TYPE_Q4_K) | (uint64_t{1} << GGML_TYPE_Q5_0);
    ggml_test_device_set_faults(device.get(), &faults);
    on_own_thread([&] {
        GgmlGraphRunner runner = gpu_runner();
        // With no_alloc the context holds tensor descriptions without data, which is enough here
        // because the check goes by type and shape.
        std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{
            ggml_init(ggml_init_params{.mem_size = 1 << 16, .mem_buffer = nullptr, .no_alloc = true}), ggml_free};
        // A row of 256 is one whole Q4_K block and eight Q5_0 blocks. An ne2 of 1 leaves the
        // tensor 2-D for ggml, which ignores trailing ones, while 2 makes it 3-D.
        const auto add = [&](const char* name, ggml_type type, int64_t ne2) {
            ggml_set_name(ggml_new_tensor_3d(ctx.get(), type, 256, 4, ne2), name);
        };
        add("ok.f32", GGML_TYPE_F32, 1);
        // The check passes with just the f32 weight present, so the later refusal is due to the
        // tensors added after it. A failed ASSERT here returns from the lambda, not from the test
        // body.
        ASSERT_TRUE(check_direct_gpu_weight_types(ctx.get(), runner.backend->get(), "p.gguf"));
        add("a.q4k", GGML_TYPE_Q4_K, 1);
        add("cube.q4k", GGML_TYPE_Q4_K, 2);   // 3-D: not probed
        add("never.q5_0", GGML_TYPE_Q5_0, 1);  // type outside the probed set
        add("b.q4k", GGML_TYPE_Q4_K, 1);
        // One weight created for a direct lane is checked on its own.
        const std::string one_refused =
            "ggml cpu graph could not create loaded weight context: direct GPU backend cannot mul_mat tensor 'w' with ggml "
            "type q4_K; disable this model stage's GPU lane or use a supported quantization";
        RunnerGraph g = begin(runner);
        EXPECT_EQ(checked_new_weight_tensor_2d(g, 256, 2, GGML_TYPE_Q4_K, "w").error().to_string(), one_refused);
        // An accepted type still works in the same graph after the refusal.
        EXPECT_TRUE(checked_new_weight_tensor_2d(g, 256, 2, GGML_TYPE_Q8_0, "w"));
        // Both offending weights are gathered into one message, in creation order, instead of
        // stopping at the first.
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
