// The CPU road: weights imported from the mapping or made resident, admitted step buffers,
// compute, cancellation and teardown, each leaving the ledger and the lease ledger empty.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include <ggml-cpu.h>

#include "admission_fixture.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/runner_options.h"
#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/direct_gallocr.h"
#include "memory_admission/native_allocation.h"

namespace vestral::memory_admission::test {
namespace {

// The tolerance is the largest absolute difference allowed for each output. The reference
// multiplies by the weights as read back from the pack's bytes, so the loss from quantizing the
// weights is not part of it; what remains is the backend's own rounding.
struct TypeCase {
    GgufPackTensorType type;
    float tolerance;
};
constexpr TypeCase kTypes[] = {{GgufPackTensorType::F32, 1e-4f}, {GgufPackTensorType::F16, 1e-2f}, {GgufPackTensorType::Q8_0, 4e-2f}};

TEST(CpuRoad, ImportAndResidencyComputeTheHostReference) {
    for (const TypeCase& c : kTypes) {
        // Road 0 imports the weights, road 1 makes them resident, road 2 imports and computes
        // through a scheduler, and road 3 imports and uses a direct graph allocator. Each type
        // takes all four.
        for (int road = 0; road < 4; ++road) {
            const bool import = road != 1, scheduler = road == 2, direct = road == 3;
            SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.type) << (import ? " import" : " resident")
                                              << (scheduler ? " through a scheduler memory plan" : "")
                                              << (direct ? " with a direct graph allocator" : ""));
            AdmissionScope scope;
            TinyPack pack = write_tiny_pack(c.type, 64, 32, 16);
            {
                // Declared before the runner and the weights, so it is destroyed after them and
                // the capability stays off for as long as they live.
                std::optional<NoHostImport> off;
                if (!import) off.emplace();
                GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu, scheduler);
                auto weights = load_gguf_weights_to_backend(runner, *pack.source);
                ASSERT_TRUE(weights) << weights.error().to_string();
                EXPECT_EQ((*weights)->resident(), !import);
                // Imported tensors point into the pack's mapping: nothing was copied.
                const auto* data = static_cast<const unsigned char*>((*weights)->find("layer0.weight")->data);
                const auto mapped = pack.source->bytes();
                EXPECT_EQ(data >= mapped.data() && data < mapped.data() + mapped.size(), import);
                // Resident weights are committed system memory while they live; an import is not.
                const uint64_t committed = scope.system().committed;
                if (!import) {
                    // For F32 this is 64 * 32 * 4 = 8192 bytes. Only a lower bound is checked,
                    // since the ledger also holds the second layer and whatever else the runner
                    // has committed.
                    EXPECT_GE(committed, ggml_nbytes((*weights)->find("layer0.weight")));
                }
                // Holds for imports too: they commit no weight memory but still take leases, which
                // must be returned at the end.
                EXPECT_GT(AdmissionScope::live_leases(), 0u);

                const auto x = ramp_input(pack.in);
                auto g = two_layer_graph(runner, **weights, pack, x, direct);
                ASSERT_TRUE(g) << g.error().to_string();
                auto out = compute_graph_output(g->graph, g->out, pack.out);
                ASSERT_TRUE(out) << out.error().to_string();
                expect_close(out->values, host_reference(pack, x), c.tolerance);
                if (direct) {
                    // The allocator's working set is committed while the graph lives, and the next
                    // step's input is computed in it without measuring again.
                    ASSERT_TRUE(g->graph.direct_gallocr);
                    // Remembered so that the check after the second compute can tell a kept
                    // allocator from one that was replaced.
                    const auto* allocation = g->graph.direct_gallocr.get();
                    EXPECT_GT(allocation->measured_bytes, 0u);
                    EXPECT_GE(scope.system().committed, committed + allocation->measured_bytes);
                    std::vector<float> next = x;
                    // Reversing the ramp changes the expected outputs, so a second compute that
                    // still read the first input would not match the reference.
                    std::reverse(next.begin(), next.end());
                    ASSERT_TRUE(upload_f32_input(g->graph, g->input, next, "x"));
                    auto again = compute_graph_output(g->graph, g->out, pack.out);
                    ASSERT_TRUE(again) << again.error().to_string();
                    expect_close(again->values, host_reference(pack, next), c.tolerance);
                    EXPECT_EQ(g->graph.direct_gallocr.get(), allocation);
                    // On the direct road the input lives in the allocator's memory, so no step
                    // buffer may have been taken for it.
                    EXPECT_EQ(g->graph.step_buffer, nullptr);
                }
                // The plan's working set is admitted and held with the scheduler.
                if (scheduler) {
                    EXPECT_FALSE(runner.scheduler->private_leases.empty());
                }
            }
            // Runs after the inner block has destroyed the graph, the weights and the runner.
            // Inside the block their commitments and leases would still be counted.
            scope.expect_empty();
        }
    }
}

TEST(CpuRoad, ATruncatedPackFailsWithTheLoadedWeightTextOnBothRoads) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    // A copy of the path, taken because the source is released on the next line, before the file
    // it maps is cut short.
    const std::filesystem::path path = pack.source->path();
    pack.source.reset();
    // The last tensor now ends past the end of the file.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
    auto source = open_runtime_source(path);
    ASSERT_TRUE(source);
    {
        // One runner serves both attempts, so the resident load also shows that the failed import
        // left the runner usable.
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
        for (bool import : {true, false}) {
            std::optional<NoHostImport> off;
            if (!import) off.emplace();
            auto loaded = load_gguf_weights_to_backend(runner, *source);
            ASSERT_FALSE(loaded);
            // Only the start of the text is compared; the detail after it may differ between the
            // two roads.
            EXPECT_TRUE(loaded.error().to_string().starts_with("ggml cpu graph could not create loaded weight context: "))
                << loaded.error().to_string();
        }
    }
    scope.expect_empty();
}

TEST(CpuRoad, ASecondLoadInTheSameScopeReturnsTheLiveSet) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F16, 32, 32, 8);
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto first = load_gguf_weights_to_backend(runner, *pack.source);
    ASSERT_TRUE(first);
    auto second = load_gguf_weights_to_backend(runner, *pack.source);
    ASSERT_TRUE(second);
    // The first result is still held here, so the second load finds a live set for the same pack,
    // scope and placement and returns that very object.
    EXPECT_EQ(first->get(), second->get());
    {
        // Another execution services scope is another partition of the cache.
        AdmissionScope other;
        // Uses the same runner and pack, so the scope is the only part of the key that differs.
        // The first set is still alive, and thus different addresses prove two separate sets.
        auto elsewhere = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(elsewhere);
        EXPECT_NE(elsewhere->get(), first->get());
    }
    {
        // The cache keys the placement too: a resident load is not the imported set.
        NoHostImport off;
        auto resident = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(resident);
        EXPECT_NE(resident->get(), first->get());
        EXPECT_TRUE((*resident)->resident());
    }
}

// A cancelled compute spoils the graph it ran on but neither the runner nor the weights, and this
// test keeps using both afterwards.
TEST(CpuRoad, CancelBeforeComputePoisonsTheSessionAndANewOneRecovers) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::Q8_0, 64, 32, 8);
    {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights);
        const auto x = ramp_input(pack.in);
        {
            auto g = two_layer_graph(runner, **weights, pack, x);
            ASSERT_TRUE(g);
            JobCancelToken token = new_job_cancel_token();
            // The cancel is requested before the token is installed for this thread, so the first
            // compute already finds it set.
            request_cancel(token);
            JobCancelTokenGuard guard(token);
            EXPECT_EQ(compute_graph_output(g->graph, g->out, pack.out).error().to_string(),
                      "ggml graph compute aborted by cancel request");
            // The cancelled token is still in force here, yet the text is the one about poisoning:
            // that state is reported ahead of the cancel request.
            EXPECT_EQ(compute_graph_output(g->graph, g->out, pack.out).error().to_string(),
                      "ggml graph session was poisoned by an incomplete compute and must be rebuilt");
        }
        // The guard ended with the block above, so this graph is computed without the cancelled
        // token.
        auto g = two_layer_graph(runner, **weights, pack, x);
        ASSERT_TRUE(g);
        auto out = compute_graph_output(g->graph, g->out, pack.out);
        ASSERT_TRUE(out) << out.error().to_string();
        expect_close(out->values, host_reference(pack, x), 4e-2f);
    }
    scope.expect_empty();
}

TEST(CpuRoad, StepBuffersGrowByDoublingAndAreReusedWithoutAdmission) {
    AdmissionScope scope;
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    // The amount is read while the graph still lives, because the return value is computed before
    // the locals are destroyed. The graph then ends with the call, which frees its step buffer for
    // the next one.
    const auto committed_after = [&](uint64_t elements) {
        auto g = start_graph(runner);
        EXPECT_TRUE(g);
        auto t = runner_new_tensor_2d_f32(*g, elements, 1, "x");
        EXPECT_TRUE(t);
        EXPECT_TRUE(upload_f32_input(*g, t->tensor, std::vector<float>(elements, 1.0f), "x"));
        return scope.system().committed;
    };
    // Without this the metadata context would be counted in the first measurement and the doubling
    // below would be compared with too large a number.
    ASSERT_TRUE(start_graph(runner));  // creates the runner's metadata context
    const uint64_t base = scope.system().committed;
    const uint64_t first = committed_after(1000) - base;
    // 1000 floats need 4000 bytes; the allocation may be rounded up.
    EXPECT_GE(first, 4000u);
    // A graph that needs more doubles the pool; one that fits reuses the buffer.
    const uint64_t grown = committed_after(1500) - base;
    // 1500 floats need 6000 bytes, more than the first buffer offers. Doubling 4000 gives 8000,
    // which is enough.
    EXPECT_GE(grown, 2 * first);
    // 900 floats need 3600 bytes and fit, so the committed amount must be exactly the same, not
    // merely close.
    EXPECT_EQ(committed_after(900) - base, grown);
}

TEST(CpuRoad, TwoLiveGraphsNeverShareAStepBuffer) {
    AdmissionScope scope;
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu, false);
    // A persistent context keeps its graph alive while start_graph opens another on the same
    // runner, which puts two live graphs side by side.
    auto session = open_persistent_graph_context(runner, graph_context_bytes(16), 16, false);
    ASSERT_TRUE(session);
    auto a = runner_new_tensor_2d_f32(session->graph(), 8, 1, "a");
    ASSERT_TRUE(upload_f32_input(session->graph(), a->tensor, std::vector<float>(8, 1.0f), "a"));
    auto g = start_graph(runner);
    ASSERT_TRUE(g);
    auto b = runner_new_tensor_2d_f32(*g, 8, 1, "b");
    ASSERT_TRUE(upload_f32_input(*g, b->tensor, std::vector<float>(8, 2.0f), "b"));
    EXPECT_NE(a->tensor->buffer, b->tensor->buffer);
    std::vector<float> back(8);
    // Reads a back after b was written: 8 floats are 32 bytes. With shared memory the twos of b
    // would show up here instead of ones.
    ggml_backend_tensor_get(a->tensor, back.data(), 0, 32);
    EXPECT_EQ(back, std::vector<float>(8, 1.0f));
}

// A kept graph rebuilt between short graphs built beside it, as a decoder that keeps its step graph
// and writes each new request's cache with a graph of its own.
TEST(CpuRoad, AGraphBuiltBesideALiveOneDoesNotGrowThePool) {
    AdmissionScope scope;
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu, false);
    // Returns the whole session, since its graph, and with it the step buffer, must stay alive
    // until the caller drops it.
    const auto kept_graph = [&] {
        auto session = open_persistent_graph_context(runner, graph_context_bytes(16), 16, false);
        EXPECT_TRUE(session);
        auto a = runner_new_tensor_2d_f32(session->graph(), 64, 1, "a");
        EXPECT_TRUE(upload_f32_input(session->graph(), a->tensor, std::vector<float>(64, 1.0f), "a"));
        return session;
    };
    // Returns nothing, as the ASSERT macros require of the function they stand in. Its graph ends
    // with the call while the kept one lives on.
    const auto short_graph_beside = [&] {
        auto g = start_graph(runner);
        ASSERT_TRUE(g);
        auto b = runner_new_tensor_2d_f32(*g, 64, 1, "b");
        ASSERT_TRUE(upload_f32_input(*g, b->tensor, std::vector<float>(64, 2.0f), "b"));
    };
    std::optional<decltype(kept_graph())> kept;
    kept.emplace(kept_graph());
    short_graph_beside();
    // Taken once a kept graph and a short one have existed together, so the pool already has the
    // buffers that every later cycle needs.
    const uint64_t settled = scope.system().committed;
    for (int i = 0; i < 24; ++i) {
        // The reset has to come first: the argument of emplace is built before the old value is
        // destroyed, so without it two kept graphs would be alive at once and need one more
        // buffer.
        kept.reset();
        kept.emplace(kept_graph());
        short_graph_beside();
        // Compared for equality in each cycle, so growth is caught in the cycle where it starts
        // instead of being hidden in a total.
        ASSERT_EQ(scope.system().committed, settled) << "cycle " << i;
    }
}

TEST(CpuRoad, AThousandCyclesEndWithEmptyBooks) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F16, 32, 16, 8);
    // Alternating makes the odd cycles resident, so 500 cycles take each road on a single runner.
    // That runner is destroyed when the helper returns, before the books are checked.
    run_cycles(GraphBackendKind::Cpu, pack, 1000, true, 1e-2f);
    scope.expect_empty();
}

// Another thread trimming the backend between the quote and the reservation makes the quote stale:
// the buffer is quoted and admitted again, not refused.
TEST(CpuRoad, AQuoteThatWentStaleBeforeItsReservationIsTakenAgain) {
    AdmissionScope scope;
    {
        // Owned by the block, and declared before the admission and the buffer, so it is freed
        // after them and before the final check.
        std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> backend(ggml_backend_cpu_init(), ggml_backend_free);
        ASSERT_NE(backend, nullptr);
        NativeMemoryRequest request = new_native_memory_request();
        request.request_kind = GGML_MEMORY_REQUEST_BUFFER;
        // The same number is the key of the semantics entry passed to the admission below, which
        // ties the two together.
        request.request_id = 1;
        request.primary_backend = reinterpret_cast<uintptr_t>(backend.get());
        request.buffer_type = reinterpret_cast<uintptr_t>(ggml_backend_cpu_buffer_type());
        request.requested_bytes = 4096;
        const RequestSemantics semantics{"stale-quote", 3, 0x18};
        auto admitted = admit_backend_requests("stale-quote", backend.get(), {request}, {{1, semantics}}, semantics);
        ASSERT_TRUE(admitted) << admitted.error().to_string();
        auto handle = resolve_backend_memory_api(backend.get());
        ASSERT_TRUE(handle);
        // Does on this thread what another one might do. It has to stand between the admission and
        // the transaction, because that is the gap in which a quote goes stale.
        ASSERT_TRUE(trim_backend_memory(handle->api, backend.get()));
        auto allocated = run_allocation_transaction(
            std::move(*admitted),
            [&]() -> std::expected<ggml_backend_buffer_t, GgmlCpuGraphError> {
                // Must match the request in buffer type and size, since that is what was quoted
                // and admitted.
                return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 4096);
            },
            std::nullopt);
        ASSERT_TRUE(allocated) << allocated.error().error.cause;
        // Checked while the allocated buffer is still held, because its commitment ends with it.
        EXPECT_GE(scope.system().committed, 4096u);
    }
    scope.expect_empty();
}

TEST(RunnerBinding, FullDeviceNeedsAGpuClassBackend) {
    const NativeExecutionMode previous = swap_native_execution_mode(NativeExecutionMode::FullDevice);
    GraphRunnerOptions options;
    auto runner = init_graph_runner_backend(options);
    // Put back before the assertions, so a failing one cannot leave FullDevice switched on for the
    // tests that follow.
    swap_native_execution_mode(previous);
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().to_string(),
              "ggml cpu graph input tensors are unsupported: FullDevice execution requires a GPU-class graph backend");
}

TEST(RunnerBinding, ARunnerIsUsedOnlyOnItsOwnThread) {
    AdmissionScope scope;
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    // A death test runs its statement in a child process, so the abort ends the child and this
    // process goes on. The runner is built on the test's thread and used from the helper's.
    EXPECT_DEATH(on_own_thread([&] { (void)start_graph(runner); }), "a graph runner is used only on the thread that built it");
}

}  // namespace
}  // namespace vestral::memory_admission::test
