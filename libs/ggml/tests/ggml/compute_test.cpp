// A two-layer graph through each allocation path, and aborting a running compute.
#include "ggml-ext.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

using namespace ggml_test;

namespace {

std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    EXPECT_EQ(ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4), GGML_STATUS_SUCCESS);
    return v;
}

// A weight matrix and an input row of fixed patterns in [-0.5, 0.5); `shift` moves the input's.
void set_pattern_weights(ggml_tensor * w) {
    std::vector<ggml_fp16_t> wv((size_t)ggml_nelements(w));
    for (size_t i = 0; i < wv.size(); ++i) {
        wv[i] = ggml_fp32_to_fp16((float)((i * 7919) % 61) / 61.0f - 0.5f);
    }
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(ggml_fp16_t));
}

void set_pattern_input(ggml_tensor * x, size_t shift) {
    std::vector<float> xv((size_t)ggml_nelements(x));
    for (size_t i = 0; i < xv.size(); ++i) {
        xv[i] = (float)((i * 31 + shift) % 17) / 17.0f - 0.5f;
    }
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
}

// Step buffer: every tensor of the graph context carved from one buffer by the linear allocator.
std::vector<float> run_with_tallocr(const TwoLayerModel & model, ggml_backend_t backend) {
    TwoLayerModel::Graph g = model.build();
    const size_t bytes = ggml_backend_alloc_ctx_tensors_from_buft_size(g.ctx.get(), ggml_backend_get_default_buffer_type(backend));
    EXPECT_GT(bytes, 0u);
    Buffer step(ggml_backend_alloc_buffer(backend, bytes));
    ggml_tallocr talloc = ggml_tallocr_new(step.get());
    for (ggml_tensor * t = ggml_get_first_tensor(g.ctx.get()); t; t = ggml_get_next_tensor(g.ctx.get(), t)) {
        if (!t->data && !t->view_src) {
            EXPECT_EQ(ggml_tallocr_alloc(&talloc, t), GGML_STATUS_SUCCESS);
        }
    }
    for (ggml_tensor * t = ggml_get_first_tensor(g.ctx.get()); t; t = ggml_get_next_tensor(g.ctx.get(), t)) {
        if (t->view_src && !t->buffer) {
            EXPECT_EQ(ggml_backend_view_init(t), GGML_STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(ggml_backend_tensor_set(g.x, model.x_v.data(), 0, model.x_v.size() * 4), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_graph_compute(backend, g.graph), GGML_STATUS_SUCCESS);
    return read(g.y);
}

// Graph allocator: measure, read the chunks, commit, bind.
std::vector<float> run_with_gallocr(const TwoLayerModel & model, ggml_backend_t backend) {
    TwoLayerModel::Graph g = model.build();
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_measure_n_v1(galloc, g.graph, nullptr, nullptr));
    EXPECT_EQ(ggml_gallocr_measure_get_chunk_count_v1(galloc), 1u);
    ggml_backend_buffer_type_t buft = nullptr;
    uint64_t bytes = 0, largest = 0;
    EXPECT_TRUE(ggml_gallocr_measure_get_chunk_v1(galloc, 0, &buft, &bytes, &largest));
    EXPECT_FALSE(ggml_gallocr_measure_get_chunk_v1(galloc, 1, &buft, &bytes, &largest));
    EXPECT_EQ(buft, ggml_backend_get_default_buffer_type(backend));
    EXPECT_GE(bytes, largest);
    EXPECT_GE(largest, (uint64_t)ggml_nbytes(g.x));
    EXPECT_EQ(ggml_gallocr_get_buffer_size(galloc, 0), 0u) << "measuring allocates nothing";
    uint32_t flags = 99;
    EXPECT_EQ(ggml_gallocr_measure_commit_v2(galloc, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_GE(ggml_gallocr_get_buffer_size(galloc, 0), bytes);
    EXPECT_EQ(ggml_gallocr_alloc_graph_v2(galloc, g.graph), 0);
    EXPECT_EQ(ggml_backend_tensor_set(g.x, model.x_v.data(), 0, model.x_v.size() * 4), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_graph_compute(backend, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> y = read(g.y);
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 0);
    return y;
}

// Scheduler: a memory plan, its items, then commit and compute.
std::vector<float> run_with_sched_plan(const TwoLayerModel & model, ggml_backend_t backend) {
    TwoLayerModel::Graph g = model.build();
    ggml_backend_t backends[1] = {backend};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
    ggml_backend_sched_memory_plan_t plan = nullptr;
    EXPECT_EQ(ggml_backend_sched_memory_plan_create_v1(sched, g.graph, &plan), 0);
    const uint32_t n = ggml_backend_sched_memory_plan_get_item_count_v1(plan);
    EXPECT_GE(n, 1u);
    for (uint32_t i = 0; i < n; ++i) {
        ggml_backend_memory_request_v1 item;
        std::memset(&item, 0, sizeof(item));
        item.struct_size = sizeof(item);
        EXPECT_TRUE(ggml_backend_sched_memory_plan_get_item_v1(plan, i, &item));
        EXPECT_EQ(item.struct_size, 88u);
        EXPECT_EQ(item.primary_backend, (uint64_t)(uintptr_t)backend);
        EXPECT_EQ(item.request_id, i + 1);
        EXPECT_EQ(item.graph, (uint64_t)(uintptr_t)g.graph);
    }
    ggml_backend_memory_request_v1 beyond;
    std::memset(&beyond, 0, sizeof(beyond));
    beyond.struct_size = sizeof(beyond);
    EXPECT_FALSE(ggml_backend_sched_memory_plan_get_item_v1(plan, n, &beyond));
    uint32_t mutation = 7;
    EXPECT_EQ(ggml_backend_sched_memory_plan_commit_v2(plan, &mutation), 0);
    EXPECT_EQ(mutation, 0u);
    ggml_backend_sched_memory_plan_free_v1(plan);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g.y), backend);
    EXPECT_EQ(ggml_backend_tensor_set(g.x, model.x_v.data(), 0, model.x_v.size() * 4), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> y = read(g.y);
    EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
    return y;
}

class AllocationPaths : public ::testing::TestWithParam<int> {};

TEST_P(AllocationPaths, GiveTheReferenceResultAndAgreeBitForBit) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), GetParam()), 0);
    TwoLayerModel model(ggml_backend_get_default_buffer_type(backend.get()));
    const std::vector<float> expected = model.reference();
    const std::vector<float> a = run_with_tallocr(model, backend.get());
    const std::vector<float> b = run_with_gallocr(model, backend.get());
    const std::vector<float> c = run_with_sched_plan(model, backend.get());
    EXPECT_LT(max_abs_diff(a, expected), 1e-3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

INSTANTIATE_TEST_SUITE_P(Threads, AllocationPaths, ::testing::Values(1, 3));

TEST(GraphAllocator, ReusesMemoryOfDeadTensors) {
    Backend backend(ggml_backend_cpu_init());
    Context ctx(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1024);
    ggml_set_input(t);
    for (int i = 0; i < 8; ++i) {
        t = ggml_mul(ctx.get(), ggml_add(ctx.get(), t, t), t);
    }
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, t);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get()));
    ASSERT_TRUE(ggml_gallocr_measure_n_v1(galloc, g, nullptr, nullptr));
    uint64_t bytes = 0;
    ASSERT_TRUE(ggml_gallocr_measure_get_chunk_v1(galloc, 0, nullptr, &bytes, nullptr));
    // 17 tensors of 4 KiB are live one or two at a time; without reuse the plan would need 68 KiB.
    EXPECT_LE(bytes, 3u * 4096u);
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 0);
}

// A product's bias and activation take over the product's memory, so the GEMM can run them as its
// epilogue wherever the activations it read were placed.
TEST(GraphAllocator, ElementWiseChainAfterAProductStaysOnTheProduct) {
    Backend backend(ggml_backend_cpu_init());
    Context ctx(ggml_init({32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 24);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 256);
    ggml_tensor * bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 256);
    ggml_tensor * down = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 64);
    for (ggml_tensor * t : {x, w, bias, down}) {
        ggml_set_input(t);
    }
    ggml_tensor * product = ggml_mul_mat(ctx.get(), w, ggml_norm(ctx.get(), x, 1e-5f));
    ggml_tensor * activated = ggml_relu(ctx.get(), ggml_add(ctx.get(), product, bias));
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_mul_mat(ctx.get(), down, activated));
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get()));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g));
    EXPECT_EQ(activated->data, product->data);
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 0);
}

TEST(GraphAllocator, BindingRefusesAGraphLargerThanTheCommit) {
    Backend backend(ggml_backend_cpu_init());
    Context ctx(ggml_init({16 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * small = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 16);
    ggml_tensor * big = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4096);
    ggml_set_input(small);
    ggml_set_input(big);
    ggml_cgraph * g_small = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g_small, ggml_add(ctx.get(), small, small));
    ggml_cgraph * g_big = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g_big, ggml_add(ctx.get(), big, big));
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get()));
    EXPECT_EQ(ggml_gallocr_alloc_graph_v2(galloc, g_small), GGML_STATUS_FAILED) << "nothing committed yet";
    ASSERT_TRUE(ggml_gallocr_measure_n_v1(galloc, g_small, nullptr, nullptr));
    ASSERT_EQ(ggml_gallocr_measure_commit_v2(galloc, nullptr), 0);
    EXPECT_EQ(ggml_gallocr_alloc_graph_v2(galloc, g_big), GGML_STATUS_ALLOC_FAILED);
    EXPECT_EQ(ggml_gallocr_alloc_graph_v2(galloc, g_small), 0);
    // The plain allocator grows instead.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, g_big));
    EXPECT_GE(ggml_gallocr_get_buffer_size(galloc, 0), 2u * 4096u * 4u);
    EXPECT_EQ(ggml_gallocr_free_status(galloc), 0);
}

// The callback lets the test thread decide, from another thread, when the compute is aborted: on
// its third poll it hands over, and from then on every poll of every worker waits until the flag
// has been set.
struct AbortControl {
    std::mutex mutex;
    std::condition_variable cv;
    int polls = 0;
    bool handed_over = false;
    std::atomic<bool> flag{false};

    static bool callback(void * data) {
        auto * c = (AbortControl *)data;
        std::unique_lock<std::mutex> lock(c->mutex);
        if (++c->polls >= 3) {
            c->handed_over = true;
            c->cv.notify_all();
            c->cv.wait(lock, [&] { return c->flag.load(); });
        }
        return c->flag.load();
    }
};

TEST(Abort, FromAnotherThreadStopsWithinOneNode) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 2), 0);
    Context ctx(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t n = 128;
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n, n);
    ggml_tensor * t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n, n);
    ggml_set_input(w);
    ggml_set_input(t);
    std::vector<ggml_tensor *> outputs;
    for (int i = 0; i < 4; ++i) {
        t = ggml_mul_mat(ctx.get(), w, t);
        ggml_set_output(t);
        outputs.push_back(t);
    }
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, t);
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    ggml_backend_buffer_clear(buf.get(), 0xFF); // NaN everywhere: untouched outputs stay NaN
    const std::vector<float> ones((size_t)(n * n), 1.0f / n);
    ggml_backend_tensor_set(w, ones.data(), 0, ones.size() * 4);
    ggml_backend_tensor_set(outputs[0]->src[1], ones.data(), 0, ones.size() * 4);

    AbortControl control;
    std::thread aborter([&] {
        std::unique_lock<std::mutex> lock(control.mutex);
        control.cv.wait(lock, [&] { return control.handed_over; });
        control.flag.store(true);
        control.cv.notify_all();
    });
    ggml_graph_cancellation_capability cap{9, 9};
    const ggml_status st =
        ggml_backend_graph_compute_with_abort(backend.get(), g, AbortControl::callback, &control, &cap);
    aborter.join();
    EXPECT_EQ(st, GGML_STATUS_ABORTED);
    EXPECT_EQ(cap.mechanism, (uint32_t)GGML_CANCEL_MECHANISM_COOPERATIVE);
    EXPECT_EQ(cap.observation_granularity, (uint32_t)GGML_CANCEL_GRANULARITY_KERNEL);
    // Workers take tasks dynamically, so the abort may land at the end of the first node while
    // another worker has begun the second; nothing after that may run.
    for (size_t i = 2; i < outputs.size(); ++i) {
        const std::vector<float> v = read(outputs[i]);
        EXPECT_TRUE(std::isnan(v[0])) << "node " << i << " ran after the abort";
    }
}

// Aborts after a varying number of polls. Row products split into many short tasks, and the first task
// of a node polls as it starts: another thread often raises the flag for the next node while the calling
// thread is still waking from its wait for the last one. Whenever the compute returns, no task may still
// be writing: outputs set to NaN right after it stay NaN.
TEST(Abort, ReturnsOnlyOnceNoTaskRuns) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 16), 0); // more than this machine may have free
    Context ctx(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t k = 1024;
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, k);
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, k);
    ggml_set_input(w);
    ggml_set_input(t);
    std::vector<ggml_tensor *> outputs;
    for (int i = 0; i < 24; ++i) {
        t = ggml_mul_mat(ctx.get(), w, t);
        outputs.push_back(t);
    }
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, t);
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    ggml_backend_buffer_clear(buf.get(), 0);

    struct Polls {
        std::atomic<int> left;
        static bool callback(void * data) { return ((Polls *)data)->left.fetch_sub(1) <= 0; }
    };
    const std::vector<float> nan((size_t)k, std::numeric_limits<float>::quiet_NaN());
    int late_writes = 0;
    for (int round = 0; round < 1500 && late_writes == 0; ++round) {
        Polls polls{round % 24};
        ggml_graph_cancellation_capability cap{0, 0};
        ggml_backend_graph_compute_with_abort(backend.get(), g, Polls::callback, &polls, &cap);
        for (ggml_tensor * out : outputs) {
            ggml_backend_tensor_set(out, nan.data(), 0, (size_t)k * 4);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (ggml_tensor * out : outputs) {
            const std::vector<float> v = read(out);
            late_writes += std::count_if(v.begin(), v.end(), [](float x) { return !std::isnan(x); }) != 0;
        }
    }
    EXPECT_EQ(late_writes, 0) << "a task wrote after the compute returned";
}

TEST(Abort, CapabilityIsFilledOnFailureToo) {
    ggml_graph_cancellation_capability cap{5, 5};
    EXPECT_EQ(ggml_backend_graph_compute_with_abort(nullptr, nullptr, nullptr, nullptr, &cap), GGML_STATUS_FAILED);
    EXPECT_EQ(cap.mechanism, 0u);
    EXPECT_EQ(cap.observation_granularity, 0u);
}

TEST(Compute, UnallocatedOrUnsupportedGraphsFailWithoutRunning) {
    Backend backend(ggml_backend_cpu_init());
    Context ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_add(ctx.get(), a, a));
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_FAILED);
    ggml_tensor * i32 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 8);
    ggml_tensor * bad = ggml_add(ctx.get(), i32, i32);
    EXPECT_FALSE(ggml_backend_supports_op(backend.get(), bad));
}

} // namespace

namespace {

// A decoder-like chain: tiny element-wise nodes (one task), row products and one-query attention split
// over the threads (tasks taken by any thread) and a blocked product whose tasks share packed weights.
std::vector<float> run_chain(int n_threads, int repeats) {
    Backend backend(ggml_backend_cpu_init());
    EXPECT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), n_threads), 0);
    Context ctx(ggml_init({512 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t k = 256;
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, k);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, 1);
    ggml_tensor * batch = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, 64);
    const int64_t head = 64, heads = k / head, keys = 301;
    ggml_tensor * cache = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, head, keys, heads); // keys and values
    ggml_set_input(w);
    ggml_set_input(x);
    ggml_set_input(batch);
    ggml_set_input(cache);
    ggml_tensor * t = x;
    for (int i = 0; i < 40; ++i) {
        t = ggml_mul_mat(ctx.get(), w, t);
        t = ggml_scale(ctx.get(), ggml_tanh(ctx.get(), t), 1.5f);
        if (i % 10 == 4) {
            ggml_tensor * q = ggml_reshape_3d(ctx.get(), t, head, 1, heads);
            t = ggml_flash_attn_ext(ctx.get(), q, cache, cache, nullptr, 0.125f, 0.0f, 0.0f);
            t = ggml_reshape_2d(ctx.get(), t, k, 1);
        }
        if (i % 10 == 9) {
            ggml_tensor * wide = ggml_mul_mat(ctx.get(), w, ggml_add(ctx.get(), batch, t));
            t = ggml_mean(ctx.get(), ggml_cont(ctx.get(), ggml_transpose(ctx.get(), wide)));
            t = ggml_reshape_2d(ctx.get(), t, k, 1);
        }
    }
    ggml_set_output(t);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, t);
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    EXPECT_NE(buf, nullptr);
    std::vector<float> wv((size_t)(k * k)), bv((size_t)(k * 64)), xv((size_t)k);
    for (size_t i = 0; i < wv.size(); ++i) {
        wv[i] = (float)((i * 7919) % 61) / 61.0f - 0.5f;
    }
    for (size_t i = 0; i < bv.size(); ++i) {
        bv[i] = (float)((i * 104729) % 37) / 37.0f - 0.5f;
    }
    for (size_t i = 0; i < xv.size(); ++i) {
        xv[i] = (float)i / (float)k;
    }
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * 4);
    ggml_backend_tensor_set(batch, bv.data(), 0, bv.size() * 4);
    std::vector<float> cv((size_t)ggml_nelements(cache));
    for (size_t i = 0; i < cv.size(); ++i) {
        cv[i] = (float)((i * 31) % 53) / 53.0f - 0.5f;
    }
    ggml_backend_tensor_set(cache, cv.data(), 0, cv.size() * 4);
    std::vector<float> first;
    for (int r = 0; r < repeats; ++r) {
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * 4);
        EXPECT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
        std::vector<float> y = read(t);
        if (r == 0) {
            first = y;
        } else {
            EXPECT_EQ(y, first) << "repeat " << r << " on " << n_threads << " threads";
        }
    }
    return first;
}

} // namespace

// More threads than this machine may have free, so some lose their core while others wait.
TEST(Compute, MixedChainsGiveTheSameBitsOnAnyThreadCount) {
    const std::vector<float> one = run_chain(1, 1);
    ASSERT_EQ(one.size(), 256u);
    for (int n : {2, 5, 16}) {
        EXPECT_EQ(run_chain(n, 10), one) << n << " threads";
    }
}

// Op times add up per op while on, only then, and start again from zero when turned on.
TEST(Compute, OpTimesAddUpPerOpOnlyWhileOn) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 3), 0);
    TwoLayerModel model(ggml_backend_get_default_buffer_type(backend.get()));
    std::vector<uint64_t> on(GGML_OP_COUNT), off(GGML_OP_COUNT), restarted(GGML_OP_COUNT);
    ggml_cpu_op_times_enable(true);
    run_with_tallocr(model, backend.get());
    ggml_cpu_op_times_read(on.data());
    ggml_cpu_op_times_enable(false);
    run_with_tallocr(model, backend.get());
    ggml_cpu_op_times_read(off.data());
    std::vector<uint64_t> by_weights(GGML_TYPE_COUNT);
    ggml_cpu_product_times_read(by_weights.data());
    ggml_cpu_op_times_enable(true);
    ggml_cpu_op_times_read(restarted.data());
    ggml_cpu_op_times_enable(false);
    EXPECT_EQ(by_weights[GGML_TYPE_F32], on[GGML_OP_MUL_MAT]);  // both products have f32 weights
    EXPECT_GT(on[GGML_OP_MUL_MAT], 0u);  // with the bias add fused into the first product
    EXPECT_GT(on[GGML_OP_CONT], 0u);
    EXPECT_EQ(on[GGML_OP_ADD], 0u);
    EXPECT_EQ(on[GGML_OP_SOFT_MAX], 0u);
    EXPECT_EQ(off, on);
    EXPECT_EQ(restarted, std::vector<uint64_t>(GGML_OP_COUNT));
}

// Small graphs built, run once and freed, back to back: a worker that lost its core may still be leaving
// one compute while the next runs, and the graph it ran is gone by then. Every round rebuilds the graph
// in the same memory with another shape (as a decoder rebuilds its step graph), row products split over
// the threads alternating with blocked products whose tasks share packed weights, and graphs too small for
// more than one thread, which leave the other workers out; some rounds come after the workers fell asleep.
TEST(Compute, ShortGraphsBackToBackOnOnePool) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 16), 0); // more than this machine may have free
    std::vector<uint8_t> arena(16 * ggml_tensor_overhead() + ggml_graph_overhead());
    const int64_t k = 256;
    for (int r = 0; r < 200; ++r) {
        const int64_t m = r % 5 == 4 ? 16 : 512 + 96 * (r % 4), n = r % 3 == 0 ? 6 : 1;
        if (r % 7 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Context ctx(ggml_init({arena.size(), arena.data(), true}));
        ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, m);
        ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, n);
        ggml_tensor * y = ggml_scale(ctx.get(), ggml_mul_mat(ctx.get(), w, x), 0.5f);
        ggml_cgraph * g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, y);
        Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
        ASSERT_NE(buf, nullptr);
        // Small integers: every order of summation gives the exact result.
        std::vector<float> wv((size_t)(k * m)), xv((size_t)(k * n));
        for (size_t i = 0; i < wv.size(); ++i) {
            wv[i] = (float)((i * 7 + (size_t)r) % 5) - 2.0f;
        }
        for (size_t i = 0; i < xv.size(); ++i) {
            xv[i] = (float)((i * 3 + (size_t)r) % 7) - 3.0f;
        }
        ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * 4);
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * 4);
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
        const std::vector<float> got = read(y);
        for (int64_t c = 0; c < n; ++c) {
            for (int64_t j = 0; j < m; ++j) {
                double want = 0;
                for (int64_t i = 0; i < k; ++i) {
                    want += (double)wv[(size_t)(j * k + i)] * xv[(size_t)(c * k + i)];
                }
                ASSERT_EQ(got[(size_t)(c * m + j)], (float)(0.5 * want)) << "round " << r << " at " << j << ", " << c;
            }
        }
    }
}

// Element-wise nodes one after the other run without a wait between them only where neither touches what
// the other writes: a small copy into the end of a large copy's range still lands after it, while an
// independent copy beside them runs alongside.
TEST(Compute, PlainNodesThatOverlapKeepTheirOrder) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 4), 0);
    Context ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t big = 1 << 18, small = 64, beside = 256;
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, big);
    ggml_tensor * b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, small);
    ggml_tensor * c = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, beside);
    ggml_tensor * dst = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, big + beside);
    for (ggml_tensor * t : {a, b, c, dst}) {
        ggml_set_input(t);
    }
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    // The large copy first, then the small one over its last elements, then one past both.
    ggml_build_forward_expand(g, ggml_cpy(ctx.get(), a, ggml_view_1d(ctx.get(), dst, big, 0)));
    ggml_build_forward_expand(g, ggml_cpy(ctx.get(), b, ggml_view_1d(ctx.get(), dst, small, (size_t)(big - small) * 4)));
    ggml_build_forward_expand(g, ggml_cpy(ctx.get(), c, ggml_view_1d(ctx.get(), dst, beside, (size_t)big * 4)));
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    std::vector<float> av((size_t)big, 1.0f), bv((size_t)small, 2.0f), cv((size_t)beside, 3.0f);
    ggml_backend_tensor_set(a, av.data(), 0, av.size() * 4);
    ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * 4);
    ggml_backend_tensor_set(c, cv.data(), 0, cv.size() * 4);
    std::vector<float> want(av);
    std::fill(want.end() - small, want.end(), 2.0f);
    want.insert(want.end(), cv.begin(), cv.end());
    for (int r = 0; r < 50; ++r) {
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
        ASSERT_EQ(read(dst), want) << "round " << r;
    }
}

// While op times are on, the wait tally counts each compute's meeting points: three streamed products of one
// row run as siblings and meet once, and each product of another row meets on its own. Off, nothing is added;
// turned on again, the tally starts from zero.
TEST(Compute, WaitTallyCountsTheMeetingPointsOnlyWhileOn) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 4), 0);
    Context ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t k = 256;
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, 1);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, k, k);
    ggml_set_input(x);
    ggml_set_input(w);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_tensor * qkv[3];
    for (ggml_tensor *& t : qkv) {
        t = ggml_mul_mat(ctx.get(), w, x);
        ggml_build_forward_expand(g, t);
    }
    for (ggml_tensor * t : qkv) {
        ggml_tensor * after = ggml_mul_mat(ctx.get(), w, t);
        ggml_set_output(after);
        ggml_build_forward_expand(g, after);
    }
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    ggml_backend_buffer_clear(buf.get(), 0);
    const uint64_t computes = 3, runs_each = 4;
    ggml_cpu_op_times_enable(true);
    for (uint64_t r = 0; r < computes; ++r) {
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
    }
    ggml_cpu_wait_stats on{}, off{}, restarted{};
    ggml_cpu_wait_stats_read(&on);
    ggml_cpu_op_times_enable(false);
    ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
    ggml_cpu_wait_stats_read(&off);
    ggml_cpu_op_times_enable(true);
    ggml_cpu_wait_stats_read(&restarted);
    ggml_cpu_op_times_enable(false);
    EXPECT_EQ(on.computes, computes);
    EXPECT_EQ(on.runs, computes * runs_each);
    EXPECT_LE(on.waits_past_spin, on.waits);
    EXPECT_EQ(on.waits > 0, on.wait_ns > 0);
    EXPECT_EQ(std::memcmp(&off, &on, sizeof on), 0);
    EXPECT_EQ(restarted.computes + restarted.runs + restarted.waits + restarted.waits_past_spin + restarted.wait_ns, 0u);
}

// The graph `build` makes over a 1 x k f32 input and a k x k f16 weight of fixed patterns, computed `repeats`
// times on `threads` threads (the input's pattern moved by the repeat when `moving`): the outputs end to end
// and the threads' meetings per compute.
template <class Build>
void run_counted(int threads, int64_t k, int repeats, bool moving, Build build, std::vector<float> & out, uint64_t & runs) {
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), threads), 0);
    Context ctx(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, 1);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, k, k);
    ggml_set_input(x);
    ggml_set_input(w);
    ggml_tensor * y = build(ctx.get(), x, w);
    ggml_set_output(y);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, y);
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    set_pattern_weights(w);
    ggml_cpu_op_times_enable(true);
    for (int r = 0; r < repeats; ++r) {
        set_pattern_input(x, moving ? (size_t)r : 0);
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
        const std::vector<float> got = read(y);
        out.insert(out.end(), got.begin(), got.end());
    }
    ggml_cpu_wait_stats stats{};
    ggml_cpu_wait_stats_read(&stats);
    ggml_cpu_op_times_enable(false);
    runs = stats.runs / stats.computes;
}

// A one-task node after a product (a norm) runs on the thread that finishes the product, with no meeting
// point between them: it must still see every part of the product written. The bits are those of one
// thread on any thread count, and a compute meets once per product.
TEST(Compute, OneTaskNodeAfterAProductRunsOnItsLastThread) {
    const int64_t k = 1024, layers = 8;
    const int repeats = 20;
    auto norms_of_products = [&](ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
        ggml_tensor * t = x;
        for (int i = 0; i < layers; ++i) {
            t = ggml_norm(ctx, ggml_mul_mat(ctx, w, t), 1e-5f);
        }
        return t;
    };
    std::vector<float> one;
    for (int threads : {1, 3, 8}) {
        std::vector<float> many;
        uint64_t runs = 0;
        run_counted(threads, k, repeats, false, norms_of_products, many, runs);
        ASSERT_EQ(many.size(), (size_t)(k * repeats));
        if (threads == 1) {
            one.assign(many.begin(), many.begin() + k);
        }
        for (int r = 0; r < repeats; ++r) {
            // Every repeat gives the bits of one thread's first.
            EXPECT_TRUE(std::equal(one.begin(), one.end(), many.begin() + r * k)) << "repeat " << r << " on " << threads << " threads";
        }
        if (threads > 1) {
            EXPECT_EQ(runs, (uint64_t)layers) << threads << " threads";
        }
    }
}

// One-task nodes that start a graph (a decode step's embedding) run on the calling thread before the workers
// are called: a compute of them and a product meets once, and every thread sees them written.
TEST(Compute, OneTaskNodesBeforeTheFirstProductAddNoMeeting) {
    const int64_t k = 1024;
    auto product_of_a_sum = [](ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
        return ggml_mul_mat(ctx, w, ggml_scale(ctx, ggml_add(ctx, x, x), 0.75f));
    };
    std::vector<float> one;
    uint64_t runs = 0;
    run_counted(1, k, 20, true, product_of_a_sum, one, runs);
    for (int threads : {3, 8}) {
        std::vector<float> many;
        run_counted(threads, k, 20, true, product_of_a_sum, many, runs);
        EXPECT_EQ(many, one) << threads << " threads";
        EXPECT_EQ(runs, 1u) << threads << " threads";
    }
}

// Frozen graphs keep their plans across computes, each its own: two graphs over one input computed in turn
// on one backend (directly or through a scheduler, which places the graph again) give each its own result,
// and a frozen graph that grows runs its new node too.
class FrozenPlans : public ::testing::TestWithParam<bool> {};

TEST_P(FrozenPlans, BelongToTheirGraphAndEndWhenItGrows) {
    const bool through_sched = GetParam();
    Backend backend(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_set_n_threads_if_supported(backend.get(), 4), 0);
    std::vector<uint8_t> arena(16 * ggml_tensor_overhead() + 3 * ggml_graph_overhead());
    Context ctx(ggml_init({arena.size(), arena.data(), true}));
    const int64_t n = 4096;
    ggml_tensor * x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
    ggml_tensor * doubled = ggml_scale(ctx.get(), x, 2.0f);
    ggml_tensor * squared = ggml_mul(ctx.get(), x, x);
    ggml_tensor * halved = ggml_scale(ctx.get(), doubled, 0.25f);
    ggml_cgraph * graphs[2] = {ggml_new_graph(ctx.get()), ggml_new_graph(ctx.get())};
    ggml_build_forward_expand(graphs[0], doubled);
    ggml_build_forward_expand(graphs[1], squared);
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_NE(buf, nullptr);
    ggml_backend_t backends[1] = {backend.get()};
    ggml_backend_sched_t sched = through_sched ? ggml_backend_sched_new(backends, nullptr, 1, 256, false, true) : nullptr;
    auto compute = [&](ggml_cgraph * g) {
        return through_sched ? ggml_backend_sched_graph_compute(sched, g) : ggml_backend_graph_compute(backend.get(), g);
    };
    for (ggml_cgraph * g : graphs) {
        ggml_graph_freeze(g);
    }
    // The first graph last: its plan is the one kept when it grows.
    for (int r = 0; r < 5; ++r) {
        const std::vector<float> xv = random_values((size_t)n, 11 + (uint32_t)r);
        ASSERT_EQ(ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * 4), GGML_STATUS_SUCCESS);
        const int which = r % 2;
        ASSERT_EQ(compute(graphs[which]), GGML_STATUS_SUCCESS);
        const std::vector<float> got = read(which == 0 ? doubled : squared);
        for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[(size_t)i], which == 0 ? 2.0f * xv[(size_t)i] : xv[(size_t)i] * xv[(size_t)i]) << "round " << r;
        }
    }
    ggml_build_forward_expand(graphs[0], halved);
    if (through_sched) {
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graphs[0])); // a grown graph is placed again
    }
    const std::vector<float> xv = random_values((size_t)n, 5);
    ASSERT_EQ(ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * 4), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(graphs[0]), GGML_STATUS_SUCCESS);
    const std::vector<float> got = read(halved);
    for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[(size_t)i], 0.5f * xv[(size_t)i]);
    }
    if (sched) {
        EXPECT_EQ(ggml_backend_sched_free_status(sched), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Compute, FrozenPlans, ::testing::Bool(), [](const auto & info) {
    return std::string(info.param ? "ThroughScheduler" : "OnTheBackend");
});
