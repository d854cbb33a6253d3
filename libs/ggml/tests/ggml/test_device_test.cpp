// The test device: an accelerator identity computing with the CPU kernels, the scheduler across it
// and the CPU, and fault injection.
#include "ggml-test-hooks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ggml_test;

namespace {

// A baseline GPU identity with a 64 MiB heap that tests adjust before creating the device. Value
// initialization leaves the options not named here at zero or false. The name is stored as a
// pointer, so the string has to live as long as the config is used.
ggml_test_device_config gpu_config(const char * name) {
    ggml_test_device_config c{};
    c.name = name;
    c.type = GGML_BACKEND_DEVICE_TYPE_GPU;
    c.memory_total = 64u << 20;
    c.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
    // The bytes run from 1 to 16, so the identifier differs from the all-zero one of system
    // memory, and a test can recognise it by its first byte.
    for (int i = 0; i < 16; ++i) {
        c.device_uuid[i] = (uint8_t)(i + 1);
    }
    c.pci_vendor_id = 0x10DE;
    c.device_id = "0000:01:00.0";
    return c;
}

ggml_test_device * make_gpu(const char * name) {
    const ggml_test_device_config c = gpu_config(name);
    return ggml_test_device_create(&c);
}

// Lets unique_ptr destroy the device at the end of a test. Tests declare the device before its
// backends and buffers, so these are released first, in reverse order of declaration.
struct DeviceDeleter {
    void operator()(ggml_test_device * d) const { ggml_test_device_destroy(d); }
};
using Device = std::unique_ptr<ggml_test_device, DeviceDeleter>;

// Reads a whole tensor back through the backend interface, since device memory is not host memory.
// It assumes four-byte floats, so it fits F32 tensors. A failed read is reported with EXPECT
// because the function returns a value.
std::vector<float> read_device_values(const ggml_tensor * t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    EXPECT_EQ(ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4), GGML_STATUS_SUCCESS);
    return v;
}

TEST(TestDevice, ReportsItsConfiguredIdentity) {
    Device dev(make_gpu("Vulkan0"));
    ggml_backend_dev_t d = ggml_backend_dev_by_name("Vulkan0");
    // The lookup by name and the handle from the hook have to be the same pointer, which shows
    // that creating the device also registered it.
    ASSERT_EQ(d, ggml_test_device_get(dev.get()));
    EXPECT_EQ(ggml_backend_dev_type(d), GGML_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_EQ(ggml_backend_dev_pci_vendor_id(d), 0x10DEu);
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(d, &props);
    EXPECT_STREQ(props.device_id, "0000:01:00.0");
    EXPECT_EQ(props.memory_total, 64u << 20);
    // Adding a GPU leaves the search for a CPU device unchanged: it still finds the built-in one.
    EXPECT_EQ(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0));
    Backend b(ggml_backend_dev_init(d, nullptr));
    EXPECT_STREQ(ggml_backend_name(b.get()), "Vulkan0");
    EXPECT_FALSE(ggml_backend_buft_is_host(ggml_backend_get_default_buffer_type(b.get())));
    // The backend goes first, so nothing holds the device any more when it is destroyed on the
    // next line.
    b.reset();
    dev.reset();
    EXPECT_EQ(ggml_backend_dev_by_name("Vulkan0"), nullptr) << "destroy unregisters";
}

TEST(TestDevice, HeapLimitsAllocationsAndStatsFollowThem) {
    ggml_test_device_config c = gpu_config("CUDA0");
    // The heap is cut to 1 MiB. The first buffer takes 768 KiB and leaves 256 KiB, so the 512 KiB
    // asked for next cannot fit.
    c.memory_total = 1 << 20;
    Device dev(ggml_test_device_create(&c));
    Backend b(ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr));
    Buffer first(ggml_backend_alloc_buffer(b.get(), 768 << 10));
    ASSERT_NE(first, nullptr);
    // The refused allocation returns null, and the used and free figures below show that it did
    // not count against the heap.
    EXPECT_EQ(ggml_backend_alloc_buffer(b.get(), 512 << 10), nullptr) << "beyond the device heap";
    const ggml_backend_memory_api_v1 * api = ggml_backend_memory_api_for_backend_v1(b.get(), ggml_backend_get_device(b.get()));
    ASSERT_NE(api, nullptr);
    ggml_backend_memory_stats_v1 stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.struct_size = sizeof(stats);
    uint32_t n = 1;
    ASSERT_EQ(ggml_backend_memory_api_get_stats_v1(api, ggml_backend_get_device(b.get()), b.get(), &stats, &n), 0);
    EXPECT_EQ(stats.memory_kind, (uint32_t)GGML_MEMORY_KIND_DEVICE_LOCAL);
    EXPECT_EQ(stats.device_uuid[0], 1);
    EXPECT_EQ(stats.device_used_bytes, 768u << 10);
    EXPECT_EQ(stats.device_free_bytes, 256u << 10);
    // Losing the device does not make the statistics call fail. It still returns 0 and reports the
    // loss inside the record, in the health and last-status fields.
    ggml_test_device_set_lost(dev.get(), true);
    ASSERT_EQ(ggml_backend_memory_api_get_stats_v1(api, ggml_backend_get_device(b.get()), b.get(), &stats, &n), 0);
    EXPECT_EQ(stats.device_health, (uint32_t)GGML_DEVICE_HEALTH_LOST);
    EXPECT_EQ(stats.last_status, GGML_STATUS_DEVICE_LOST);
}

TEST(TestDevice, SchedulerOnTheDeviceAloneMatchesTheReference) {
    ggml_test_device_config c = gpu_config("CUDA0");
    // Makes the device ask for 4096 bytes of private memory for a graph, a figure the test can
    // recognise among the plan's items.
    c.graph_private_bytes = 4096;
    Device dev(ggml_test_device_create(&c));
    Backend gpu(ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr));
    Backend cpu(ggml_backend_cpu_init());
    // The model's tensors live in the device's buffer type, which is what lets every node stay
    // there and leaves the CPU without work.
    TwoLayerModel model(ggml_backend_get_default_buffer_type(gpu.get()));
    TwoLayerModel::Graph g = model.build();
    ggml_backend_t backends[2] = {gpu.get(), cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 256, false, true);
    ggml_backend_sched_memory_plan_t plan = nullptr;
    // Creating the plan lists what the graph needs. The memory itself is obtained by the commit
    // below.
    ASSERT_EQ(ggml_backend_sched_memory_plan_create_v1(sched, g.graph, &plan), 0);
    // The flags gather matches over all items, so the test does not depend on the order in which
    // the plan lists them.
    bool has_private = false, has_chunk = false;
    for (uint32_t i = 0; i < ggml_backend_sched_memory_plan_get_item_count_v1(plan); ++i) {
        ggml_backend_memory_request_v1 item;
        std::memset(&item, 0, sizeof(item));
        item.struct_size = sizeof(item);
        ASSERT_TRUE(ggml_backend_sched_memory_plan_get_item_v1(plan, i, &item));
        EXPECT_EQ(item.primary_backend, (uint64_t)(uintptr_t)gpu.get()) << "everything runs on the device";
        has_private |= item.request_kind == GGML_MEMORY_REQUEST_GRAPH_PRIVATE && item.requested_bytes == 4096;
        has_chunk |= item.request_kind == GGML_MEMORY_REQUEST_GRAPH_CHUNK && item.requested_bytes > 0;
    }
    EXPECT_TRUE(has_private);
    EXPECT_TRUE(has_chunk);
    // The plan is still freed by the caller after a commit, and the scheduler goes on without it.
    ASSERT_EQ(ggml_backend_sched_memory_plan_commit_v2(plan, nullptr), 0);
    ggml_backend_sched_memory_plan_free_v1(plan);
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
    // The input can be written now because the commit has given g.x its memory. Before that the
    // tensor had nowhere to store data.
    ASSERT_EQ(ggml_backend_tensor_set(g.x, model.x_v.data(), 0, model.x_v.size() * 4), GGML_STATUS_SUCCESS);
    ggml_graph_cancellation_capability cap{};
    ASSERT_EQ(ggml_backend_sched_graph_compute_with_abort(sched, g.graph, nullptr, nullptr, &cap), GGML_STATUS_SUCCESS);
    EXPECT_EQ(cap.mechanism, (uint32_t)GGML_CANCEL_MECHANISM_COOPERATIVE);
    EXPECT_LT(max_abs_diff(read_device_values(g.y), model.reference()), 1e-3);
    // The scheduler is a raw handle, so it is freed here by hand while the backends and the model
    // it uses are still alive.
    EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
}

TEST(TestDevice, SchedulerCopiesInputsAcrossBackendsItCannotReadDirectly) {
    Device dev(make_gpu("CUDA0"));
    Backend gpu(ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr));
    Backend cpu(ggml_backend_cpu_init());
    TwoLayerModel model(ggml_backend_get_default_buffer_type(gpu.get()));
    TwoLayerModel::Graph g = model.build();
    ggml_backend_t backends[2] = {gpu.get(), cpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 256, false, true);
    // The squaring node runs on the CPU: its input comes from the device and its output goes back.
    ggml_tensor * square = nullptr;
    // The loop remembers the last multiplication it meets. The assertion after it stops the test
    // if the graph has none.
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        if (ggml_graph_node(g.graph, i)->op == GGML_OP_MUL) {
            square = ggml_graph_node(g.graph, i);
        }
    }
    ASSERT_NE(square, nullptr);
    // The assignment has to come before the allocation, because that is when the scheduler divides
    // the graph among the backends.
    ggml_backend_sched_set_tensor_backend(sched, square, cpu.get());
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, square), cpu.get());
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g.y), gpu.get());
    // Pinning one node in the middle gives a device part, a CPU part and another device part,
    // hence three splits. The value crosses over and back, hence at least two copies.
    EXPECT_GE(ggml_backend_sched_get_n_splits(sched), 3);
    EXPECT_GE(ggml_backend_sched_get_n_copies(sched), 2);
    EXPECT_GT(ggml_backend_sched_get_buffer_size(sched, cpu.get()), 0u);
    // The squaring node uses one tensor for both operands. The scheduler may run it on a copy, but
    // the caller's graph must still show the original operand on both sides.
    EXPECT_EQ(square->src[0], square->src[1]) << "the graph keeps its own operands";
    ASSERT_EQ(ggml_backend_tensor_set(g.x, model.x_v.data(), 0, model.x_v.size() * 4), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(max_abs_diff(read_device_values(g.y), model.reference()), 1e-3);
    EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
}

// Rows written into a tensor the same graph computes land after its producer and before its
// consumers, on the CPU and on the device.
TEST(TestDevice, SetRowsIntoAComputedTensorRunsBetweenItsProducerAndConsumers) {
    Device dev(make_gpu("CUDA0"));
    Backend gpu(ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr));
    Backend cpu(ggml_backend_cpu_init());
    // The same graph is built anew for each backend with a scheduler that knows just that one, so
    // the order of the nodes is tested and not copying between backends.
    for (ggml_backend_t backend : {cpu.get(), gpu.get()}) {
        SCOPED_TRACE(ggml_backend_name(backend));
        Context ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
        ggml_tensor * table = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 6);
        ggml_tensor * ids = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 3);
        ggml_tensor * row = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 1);
        ggml_tensor * at = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 1);
        for (ggml_tensor * t : {table, ids, row, at}) {
            ggml_set_input(t);
        }
        ggml_tensor * gathered = ggml_get_rows(ctx.get(), table, ids);
        // The gathered rows are the target of this write, so the graph has to gather first, then
        // write, then scale. Written too early, the row would be overwritten by the gather; too
        // late, the scale would read the old one.
        ggml_tensor * written = ggml_set_rows(ctx.get(), gathered, row, at);
        ggml_tensor * out = ggml_scale(ctx.get(), written, 2.0f);
        // Marking the result as an output keeps the allocator from reusing its memory before it is
        // read back.
        ggml_set_output(out);
        ggml_cgraph * graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, out);
        ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, true);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        const std::vector<float> table_v = random_values(24, 5), row_v = random_values(4, 6);
        const int32_t ids_v[3] = {5, 0, 2}, at_v[1] = {1};
        // Inputs are written after the allocation, since the tensors were created in a context
        // without data.
        ASSERT_EQ(ggml_backend_tensor_set(table, table_v.data(), 0, sizeof(float) * 24), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_tensor_set(ids, ids_v, 0, sizeof(ids_v)), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_tensor_set(row, row_v.data(), 0, sizeof(float) * 4), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_tensor_set(at, at_v, 0, sizeof(at_v)), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        std::vector<float> expected;
        // Ids 5, 0 and 2 pick the table rows at offsets 20, 0 and 8, four floats each. The write
        // to index 1 replaces the middle one, so table row 0 must not appear in the result.
        for (const float * r : {&table_v[20], row_v.data(), &table_v[8]}) {
            for (int i = 0; i < 4; ++i) {
                expected.push_back(2.0f * r[i]);
            }
        }
        // Exact comparison is right here because doubling a float of ordinary size causes no
        // rounding.
        EXPECT_EQ(read_device_values(out), expected);
        EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
    }
}

TEST(TestDevice, CommitsThatDoNotFitTheHeapFailWithoutChangingAnything) {
    ggml_test_device_config c = gpu_config("CUDA0");
    // The heap holds 64 KiB, while the input alone needs 32768 floats of four bytes, or 128 KiB.
    c.memory_total = 64u << 10;
    Device dev(ggml_test_device_create(&c));
    Backend gpu(ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr));
    Context ctx(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 32 << 10); // 128 KiB
    ggml_set_input(a);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_add(ctx.get(), a, a));

    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(gpu.get()));
    // Measuring succeeds although the graph cannot fit, because it works out sizes without asking
    // the device for memory.
    ASSERT_TRUE(ggml_gallocr_measure_n_v1(galloc, g, nullptr, nullptr));
    // Starting from 99 shows that the failed call really writes the flags. The same trick is used
    // for mutation below.
    uint32_t flags = 99;
    EXPECT_EQ(ggml_gallocr_measure_commit_v2(galloc, &flags), GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(flags, 0u);
    // After the failed commit the allocator has no buffer to place the graph in, so this reports
    // the general failure and not an allocation failure.
    EXPECT_EQ(ggml_gallocr_alloc_graph_v2(galloc, g), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 0);

    ggml_backend_t backends[1] = {gpu.get()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    ggml_backend_sched_memory_plan_t plan = nullptr;
    ASSERT_EQ(ggml_backend_sched_memory_plan_create_v1(sched, g, &plan), 0) << "planning allocates nothing";
    uint32_t mutation = 99;
    EXPECT_EQ(ggml_backend_sched_memory_plan_commit_v2(plan, &mutation), GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(mutation, (uint32_t)GGML_PLAN_MUTATION_NONE);
    // A plan whose commit failed still belongs to the caller and is freed in the same way.
    ggml_backend_sched_memory_plan_free_v1(plan);
    // Neither the allocator's attempt nor the scheduler's left a buffer behind on the device.
    EXPECT_EQ(ggml_test_device_get_counters(dev.get()).buffers_live, 0u);
    // Computing without a committed plan makes the scheduler allocate by itself. It meets the same
    // limit and returns the allocation status.
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
}

TEST(TestDevice, RefusedTypesAreNotScheduledThere) {
    Device dev(make_gpu("CUDA0"));
    ggml_test_faults f{};
    // The mask has one bit for each type, at the position of the type's enum value. The shift is
    // done in 64 bits to leave room for the higher types.
    f.refused_types = 1ull << GGML_TYPE_F32;
    ggml_test_device_set_faults(dev.get(), &f);
    Context ctx(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 4);
    ggml_tensor * m = ggml_mul_mat(ctx.get(), a, a);
    EXPECT_FALSE(ggml_backend_dev_supports_op(ggml_test_device_get(dev.get()), m));
    // A null pointer clears the faults. The same operation is then accepted, so the refusal came
    // from the mask and not from the tensor's shape.
    ggml_test_device_set_faults(dev.get(), nullptr);
    EXPECT_TRUE(ggml_backend_dev_supports_op(ggml_test_device_get(dev.get()), m));
}

// The engine's caches free some backends and buffers late (a thread's at its exit, a lane's when it
// stops): a destroyed device stays until the last of them is freed, then goes with it.
TEST(TestDevice, BackendsAndBuffersFreedAfterTheDeviceIsDestroyedReleaseIt) {
    Device dev(make_gpu("CUDA3"));
    ggml_backend_dev_t d = ggml_test_device_get(dev.get());
    // Backend and buffer are raw handles here, so the test can choose to free them after the
    // device.
    ggml_backend_t backend = ggml_backend_dev_init(d, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_dev_buffer_type(d), 4096);
    ASSERT_NE(buffer, nullptr);
    // The name disappears from the registry at once, but the backend can still report it, so the
    // device's own data has to outlive this call.
    dev.reset();
    EXPECT_EQ(ggml_backend_dev_by_name("CUDA3"), nullptr);
    EXPECT_STREQ(ggml_backend_name(backend), "CUDA3");
    // Either handle may be the last one. Here the buffer goes first, and freeing the backend then
    // ends the device.
    EXPECT_EQ(ggml_backend_buffer_free_status(buffer), 0);
    EXPECT_EQ(ggml_backend_free_status(backend), 0);
}

// Sets up a device with one small graph, already allocated, on which each test injects its own
// faults. Backend and buffer are raw handles because some tests free them and check the status.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        dev.reset(make_gpu("CUDA0"));
        backend = ggml_backend_dev_init(ggml_test_device_get(dev.get()), nullptr);
        ctx.reset(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
        a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
        graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, ggml_add(ctx.get(), a, a));
        // The allocation comes after the graph is built, so the result of the addition gets memory
        // together with a.
        buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), backend);
        ASSERT_NE(buffer, nullptr);
    }
    void TearDown() override {
        // Faults are cleared first, so an injected free status cannot affect the cleanup. A test
        // that has given up a handle sets it to null, and the calls below then have nothing to
        // release.
        ggml_test_device_set_faults(dev.get(), nullptr);
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
    // Hands over the whole fault record, so fields a test leaves at zero describe no fault. For
    // example, overriding the capability alone still lets the compute succeed.
    void inject(const ggml_test_faults & f) { ggml_test_device_set_faults(dev.get(), &f); }

    Device dev;
    ggml_backend_t backend = nullptr;
    Context ctx;
    ggml_tensor * a = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

TEST_F(Faults, ComputeStatusAppliesAfterTheGivenNumberOfComputes) {
    ggml_test_faults f{};
    f.compute_status = GGML_STATUS_DEVICE_LOST;
    // One compute passes before the fault applies, so the first call succeeds and the second
    // reports the lost device.
    f.computes_before_fault = 1;
    inject(f);
    ggml_graph_cancellation_capability cap{};
    EXPECT_EQ(ggml_backend_graph_compute_with_abort(backend, graph, nullptr, nullptr, &cap), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_graph_compute_with_abort(backend, graph, nullptr, nullptr, &cap), GGML_STATUS_DEVICE_LOST);
    EXPECT_NE(cap.mechanism, 0u) << "the capability is filled on failure";
    // The failed compute is counted as well: one success and one failure make two.
    EXPECT_EQ(ggml_test_device_get_counters(dev.get()).computes, 2u);
}

TEST_F(Faults, CapabilityOverride) {
    ggml_test_faults f{};
    f.override_capability = true;
    inject(f);
    // The record starts at 7 and 7, so the zeros found afterwards must have been written by the
    // call.
    ggml_graph_cancellation_capability cap{7, 7};
    EXPECT_EQ(ggml_backend_graph_compute_with_abort(backend, graph, nullptr, nullptr, &cap), GGML_STATUS_SUCCESS);
    EXPECT_EQ(cap.mechanism, 0u);
    EXPECT_EQ(cap.observation_granularity, 0u);
}

TEST_F(Faults, TensorGetStatus) {
    ggml_test_faults f{};
    f.tensor_get_status = GGML_STATUS_DEVICE_LOST;
    inject(f);
    float v[8];
    EXPECT_EQ(ggml_backend_tensor_get(a, v, 0, sizeof(v)), GGML_STATUS_DEVICE_LOST);
    // Once the fault is cleared the same read succeeds, so the injected status leaves no lasting
    // mark on the device or the tensor.
    ggml_test_device_set_faults(dev.get(), nullptr);
    EXPECT_EQ(ggml_backend_tensor_get(a, v, 0, sizeof(v)), GGML_STATUS_SUCCESS);
}

TEST_F(Faults, FailedFreesReportAndKeepTheObjects) {
    ggml_test_faults f{};
    // Two different values let the checks tell which fault a returned status came from.
    f.buffer_free_status = 5;
    f.backend_free_status = 6;
    inject(f);
    EXPECT_EQ(ggml_backend_buffer_free_status(buffer), 5);
    buffer = nullptr; // kept by the device until it is destroyed
    // The failed free leaves the buffer counted as live, because its memory was not given back.
    EXPECT_EQ(ggml_test_device_get_counters(dev.get()).buffers_live, 1u);
    EXPECT_EQ(ggml_backend_free_status(backend), 6);
    // Cleared so that TearDown does not free the same backend a second time.
    backend = nullptr;
    // The fixture's tensors already have memory, so the allocator gets a new graph whose tensors
    // still need some.
    Context fresh(ggml_init({4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * b = ggml_new_tensor_1d(fresh.get(), GGML_TYPE_F32, 8);
    ggml_cgraph * g = ggml_new_graph(fresh.get());
    ggml_build_forward_expand(g, ggml_add(fresh.get(), b, b));
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_dev_buffer_type(ggml_test_device_get(dev.get())));
    // The reservation makes the allocator obtain a device buffer of its own. Without one, freeing
    // the allocator would have nothing to fail on.
    ASSERT_TRUE(ggml_gallocr_reserve(galloc, g));
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 5) << "the allocator's buffer could not be released";
}

TEST_F(Faults, AllocationFailureAndMemoryInterfaceStatuses) {
    ggml_test_faults f{};
    // Three independent faults are set together, and each call below has to meet just its own: a
    // null buffer, then the quote status, then the trim status.
    f.fail_buffer_alloc = true;
    f.quote_status = GGML_STATUS_DEVICE_LOST;
    f.trim_status = GGML_STATUS_BACKEND_POISONED;
    inject(f);
    EXPECT_EQ(ggml_backend_alloc_buffer(backend, 64), nullptr);
    const ggml_backend_memory_api_v1 * api = ggml_backend_memory_api_for_backend_v1(backend, ggml_backend_get_device(backend));
    ggml_backend_memory_quote_token_v1 token;
    std::memset(&token, 0, sizeof(token));
    token.struct_size = sizeof(token);
    uint32_t n = 0;
    // Even a quote for no requests returns the injected status, so the fault does not depend on
    // what is asked.
    EXPECT_EQ(ggml_backend_memory_api_quote_v1(api, nullptr, 0, &token, nullptr, &n), GGML_STATUS_DEVICE_LOST);
    EXPECT_EQ(ggml_backend_memory_api_trim_v1(api, backend, 0), GGML_STATUS_BACKEND_POISONED);
}

TEST_F(Faults, UnstableSecondPassCount) {
    ggml_test_faults f{};
    // The extra item appears in the fill pass and not in the count pass, so the caller finds its
    // array of one too short.
    f.extra_quote_items = 1;
    inject(f);
    const ggml_backend_memory_api_v1 * api = ggml_backend_memory_api_for_backend_v1(backend, ggml_backend_get_device(backend));
    ggml_backend_memory_request_v1 r;
    std::memset(&r, 0, sizeof(r));
    r.struct_size = sizeof(r);
    r.request_kind = GGML_MEMORY_REQUEST_BUFFER;
    r.request_id = 1;
    r.requested_bytes = 100;
    ggml_backend_memory_quote_token_v1 token;
    std::memset(&token, 0, sizeof(token));
    token.struct_size = sizeof(token);
    uint32_t n = 0;
    ASSERT_EQ(ggml_backend_memory_api_quote_v1(api, &r, 1, &token, nullptr, &n), 0);
    ASSERT_EQ(n, 1u);
    ggml_backend_memory_quote_item_v1 item;
    std::memset(&item, 0, sizeof(item));
    item.struct_size = sizeof(item);
    ASSERT_EQ(ggml_backend_memory_api_quote_v1(api, &r, 1, &token, &item, &n), 0);
    // The count goes in as the room for 1 item and comes back as 2. A caller notices the change by
    // comparing the two, since the status is still 0.
    EXPECT_EQ(n, 2u);
    // The one record that fits is still filled. This device prices 100 bytes at 256, where the CPU
    // quotes 128.
    EXPECT_EQ(item.quoted_bytes, 256u) << "device alignment";
}

TEST_F(Faults, ScriptedLifecycleObservations) {
    // Without a script the backend offers no lifecycle interface, so this has to be checked before
    // the script is set.
    EXPECT_EQ(ggml_backend_graph_lifecycle_api_for_backend_v1(backend), nullptr);
    ggml_backend_graph_lifecycle_observation_v1 script[2] = {
        {24, 1, GGML_LIFECYCLE_CAPTURE_SUPPORTED, 0, 0},
        {24, 1, 0xF, 1, 42},
    };
    // One status goes with each script entry, so the two arrays have the same length.
    const int32_t statuses[2] = {0, 0};
    ggml_test_device_set_lifecycle_script(dev.get(), script, statuses, 2);
    const ggml_backend_graph_lifecycle_api_v1 * api = ggml_backend_graph_lifecycle_api_for_backend_v1(backend);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->struct_size, 24u);
    EXPECT_EQ(api->abi_version, 1u);
    ggml_backend_graph_lifecycle_observation_v1 obs{};
    // The caller states the size of its record before the first call, and the same record is
    // reused for all three.
    obs.struct_size = 24;
    ASSERT_EQ(ggml_backend_graph_lifecycle_api_observe_v1(api, backend, graph, &obs), 0);
    EXPECT_EQ(obs.flags, GGML_LIFECYCLE_CAPTURE_SUPPORTED);
    // This call takes the second entry. The one after it goes past the end of the script and gets
    // that entry again, with generation 42.
    ASSERT_EQ(ggml_backend_graph_lifecycle_api_observe_v1(api, backend, graph, &obs), 0);
    ASSERT_EQ(ggml_backend_graph_lifecycle_api_observe_v1(api, backend, graph, &obs), 0);
    EXPECT_EQ(obs.generation, 42u) << "the last entry repeats";
    EXPECT_EQ(ggml_test_device_get_counters(dev.get()).lifecycle_observations, 3u);
}

TEST(TestDevice, AFaultyCpuShadowsTheBuiltInOne) {
    ggml_test_device_config c{};
    c.name = "CPU";
    c.type = GGML_BACKEND_DEVICE_TYPE_CPU;
    c.host_buffers = true;
    // Puts the device ahead of the built-in CPU in the registry, so a search by type finds this
    // one first.
    c.register_front = true;
    c.memory_total = 64u << 20;
    c.memory_kind = GGML_MEMORY_KIND_HOST_PAGEABLE;
    Device dev(ggml_test_device_create(&c));
    ggml_test_faults f{};
    f.compute_status = GGML_STATUS_EXEC_FAILED;
    ggml_test_device_set_faults(dev.get(), &f);
    // The backend is requested by type and not from the device handle, which is the path by which
    // ordinary code would get the faulty CPU.
    Backend b(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    EXPECT_EQ(ggml_backend_get_device(b.get()), ggml_test_device_get(dev.get()));
    Context ctx(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_add(ctx.get(), a, a));
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), b.get()));
    // The host_buffers option makes this device's memory count as host memory, unlike that of the
    // GPU configuration above.
    EXPECT_TRUE(ggml_backend_buffer_is_host(buf.get()));
    EXPECT_EQ(ggml_backend_graph_compute(b.get(), g), GGML_STATUS_EXEC_FAILED);
    EXPECT_EQ(ggml_backend_set_n_threads_if_supported(b.get(), 2), 0);
}

} // namespace
