// The private working set of an accelerator backend computing without a scheduler: admitted at the
// first compute, shared by later graphs on the backend, committed or reconciled after the compute.
#include "admission_fixture.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::memory_admission::test {
namespace {


// Two graphs run in turn on one backend, once per way of quoting. The first compute must add the
// working set to the committed bytes and the second must add nothing, and all of it must be gone
// once the thread that owned the backend has ended.
TEST(GraphPrivate, TheBackendsWorkingSetIsAdmittedOnceAndEndsWithTheBackend) {
    struct Case {
        const char* name;
        uint32_t item_flags;  // how the device quotes
    } cases[] = {{"exact quote", GGML_QUOTE_ITEM_EXACT_SIZED}, {"estimated quote, reconciled after the compute", GGML_QUOTE_ITEM_ESTIMATED}};
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionScope scope;
        ggml_test_device_config config{};
        config.name = "CUDA0";
        config.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        config.host_buffers = true;
        config.memory_total = 64 * kMiB;
        config.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
        for (int i = 0; i < 16; ++i) config.device_uuid[i] = static_cast<uint8_t>(0xA0 + i);
        config.graph_private_bytes = 2 * kMiB;
        config.item_confidence_flags = c.item_flags;
        TestDevice device(ggml_test_device_create(&config));
        // The backend lives as long as its thread, so running the body on a separate thread lets
        // the checks after it see the state once the backend is freed.
        on_own_thread([&] {
            GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
            auto weights = load_gguf_weights_to_backend(runner, *pack.source);
            ASSERT_TRUE(weights) << weights.error().to_string();
            // Read after the weights are loaded, so their bytes are part of the baseline and not
            // of the growth measured below.
            const uint64_t before = scope.ledger->domain_snapshot(simulated_domain()).committed;
            const auto x = ramp_input(pack.in);
            uint64_t after_first = 0;
            for (int graph = 0; graph < 2; ++graph) {
                auto g = two_layer_graph(runner, **weights, pack, x);
                ASSERT_TRUE(g) << g.error().to_string();
                auto out = compute_graph_output(g->graph, g->out, pack.out);
                ASSERT_TRUE(out) << out.error().to_string();
                expect_close(out->values, host_reference(pack, x), 1e-4f);
                // Still one lease in the second pass, because the later graph shares the one the
                // first compute admitted.
                ASSERT_EQ(runner.backend->private_leases.size(), 1u);
                EXPECT_TRUE(runner.backend->private_leases.front()->reconciled);
                // A graph lists a lease here while it waits for reconciliation; after its compute
                // nothing may be left waiting.
                EXPECT_TRUE(g->graph.deferred_private_leases.empty());
                const uint64_t committed = scope.ledger->domain_snapshot(simulated_domain()).committed;
                if (graph == 0) {
                    // A lower bound, since the graph is still alive here and may hold committed
                    // bytes of its own in this domain besides the 2 MiB.
                    EXPECT_GE(committed, before + 2 * kMiB);
                    after_first = committed;
                } else {
                    // The first graph was destroyed at the end of its pass, so equal totals mean
                    // the working set was counted once. A second admission would show up as 2 MiB
                    // more.
                    EXPECT_EQ(committed, after_first);
                }
            }
        });
        scope.expect_empty();
        // The device's own counter is checked as well as the ledger, so a buffer that was struck
        // from the books but not freed would still be noticed.
        EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
    }
}

// When the device is lost or the backend's free fails, nobody can tell that the working set was
// returned. Its bytes must then stay in the books as unreclaimable and the domain must be
// quarantined, not credited back.
TEST(GraphPrivate, ALostBackendOrAFailedBackendFreeQuarantinesItsPrivateMemory) {
    struct Case {
        const char* name;
        ggml_test_faults faults;
        bool after_compute;  // the fault hits the compute, else the backend's free at thread exit
    } cases[] = {
        {"device lost", {.compute_status = GGML_STATUS_DEVICE_LOST}, true},
        {"failed backend free", {.backend_free_status = 1}, false},
    };
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionScope scope;
        TestDevice device = simulated_device("CUDA0", 64 * kMiB, 2 * kMiB);
        on_own_thread([&] {
            GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
            auto weights = load_gguf_weights_to_backend(runner, *pack.source);
            ASSERT_TRUE(weights);
            // Set only after the weights have loaded, so the fault meets the compute and not the
            // load.
            if (c.after_compute) ggml_test_device_set_faults(device.get(), &c.faults);
            auto g = two_layer_graph(runner, **weights, pack, ramp_input(pack.in));
            ASSERT_TRUE(g);
            auto out = compute_graph_output(g->graph, g->out, pack.out);
            EXPECT_EQ(out.has_value(), !c.after_compute);
            // Set after a good compute, so the only thing left to fail is the backend's free when
            // the thread ends.
            if (!c.after_compute) ggml_test_device_set_faults(device.get(), &c.faults);
        });
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
        const auto books = scope.ledger->domain_snapshot(simulated_domain());
        // Exactly the 2 MiB working set is written off. The weights are not part of it, and with
        // committed at zero they were given back in both cases.
        EXPECT_EQ(books.unreclaimable, 2 * kMiB);
        EXPECT_TRUE(books.quarantined);
        EXPECT_EQ(books.committed, 0u);
        // Quarantine lives in the memory ledger's books; the lease registrations still end with
        // the thread.
        EXPECT_EQ(AdmissionScope::live_leases(), 0u);
    }
}

TEST(GraphPrivate, AnAcceleratorBackendIsRegisteredOncePerThreadAndCachedUnderItsKey) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB);
    on_own_thread([&] {
        const size_t before = AdmissionScope::live_leases();
        GgmlGraphRunner cpu = runner_of(GraphBackendKind::Cpu);
        // A CPU backend adds no lease, so the count rises only with the first accelerator runner.
        EXPECT_EQ(AdmissionScope::live_leases(), before);
        GgmlGraphRunner first = runner_of(GraphBackendKind::Gpu);
        EXPECT_EQ(AdmissionScope::live_leases(), before + 1);
        GgmlGraphRunner second = runner_of(GraphBackendKind::Gpu);
        // The same backend object is handed out again, which is why the lease count stays where it
        // was.
        EXPECT_EQ(second.backend, first.backend);
        EXPECT_EQ(AdmissionScope::live_leases(), before + 1);
    });
    EXPECT_EQ(AdmissionScope::live_leases(), 0u);

    using P = BackendProvider;
    // Two keys without a stable id are equal even when the other fields differ, as in the first
    // row. Once an id is present, the id, the second field and the provider must all match, and a
    // key with an id never equals one without.
    struct Case {
        BackendDeviceKey a, b;
        bool equal;
    } keys[] = {
        {{std::nullopt, std::nullopt, P::Cuda}, {std::nullopt, "pci:1", P::Vulkan}, true},
        {{std::nullopt, std::nullopt, P::Metal}, {"Metal", std::nullopt, P::Metal}, false},
        {{"GPU-1", "pci:1", P::Cuda}, {"GPU-1", "pci:2", P::Cuda}, false},
        {{"GPU-1", std::nullopt, P::Cuda}, {"GPU-1", std::nullopt, P::Hip}, false},
        {{"GPU-1", "pci:1", P::Cuda}, {"GPU-1", "pci:1", P::Cuda}, true},
    };
    for (const auto& k : keys) EXPECT_EQ(k.a == k.b, k.equal) << (k.a.stable_id ? *k.a.stable_id : "best");
}

// An estimated quote closes the device domain to other jobs until the lease is reconciled. Graphs
// admitted and dropped without computing give it back once the last of them that awaits it goes.
TEST(GraphPrivate, AGraphDroppedBeforeItsComputeGivesTheDomainBack) {
    AdmissionScope scope;
    // The estimated quote matters here: it is what makes the pending lease hold the domain
    // exclusively.
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, 2 * kMiB, GGML_QUOTE_ITEM_ESTIMATED);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    on_own_thread([&] {
        OneJob job;  // the gate is closed to other jobs, not to this one
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        const auto x = ramp_input(pack.in);
        // Admits a graph's working set without computing it, so its lease stays pending. EXPECT is
        // used with an explicit return because the ASSERT macros return void and cannot be used in
        // a lambda that returns a value.
        auto admitted = [&]() -> std::optional<TwoLayerGraph> {
            auto g = two_layer_graph(runner, **weights, pack, x);
            EXPECT_TRUE(g) << g.error().to_string();
            if (!g) return std::nullopt;
            ggml_cgraph* cgraph = ggml_new_graph(g->graph.context);
            ggml_build_forward_expand(cgraph, g->out);
            auto a = admit_direct_graph_private(g->graph, cgraph);
            EXPECT_TRUE(a) << a.error().to_string();
            return std::move(*g);
        };
        std::optional<TwoLayerGraph> first = admitted();
        std::optional<TwoLayerGraph> second = admitted();  // takes over the first one's pending lease
        ASSERT_TRUE(first && second);
        ASSERT_EQ(runner.backend->private_leases.size(), 1u);
        EXPECT_TRUE(scope.ledger->domain_snapshot(simulated_domain()).exclusive_held);
        // The second graph still awaits the shared lease, so dropping the first must not open the
        // domain.
        first.reset();
        EXPECT_TRUE(scope.ledger->domain_snapshot(simulated_domain()).exclusive_held);
        second.reset();
        const auto books = scope.ledger->domain_snapshot(simulated_domain());
        EXPECT_FALSE(books.exclusive_held);
        // The pending bytes are returned in full and nothing is quarantined, since no compute ever
        // ran on them.
        EXPECT_EQ(books.pending, 0u);
        EXPECT_FALSE(books.quarantined);

        // The backend must remain usable after the lease was given back: a new graph is admitted
        // afresh and computes the right values.
        auto g = two_layer_graph(runner, **weights, pack, x);
        ASSERT_TRUE(g) << g.error().to_string();
        auto out = compute_graph_output(g->graph, g->out, pack.out);
        ASSERT_TRUE(out) << out.error().to_string();
        expect_close(out->values, host_reference(pack, x), 1e-4f);
    });
    scope.expect_empty();
}

TEST(GraphPrivate, AQuarantinedLeaseIsNotReconciledAgain) {
    BackendPrivateLease lease;
    lease.quarantined = true;
    auto refused = reconcile_private_lease(lease);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "backend-private memory lease is already quarantined");
    // Both settings of apply must be refused with the same text as the direct call, so no path
    // reconciles the lease twice.
    for (bool apply : {true, false}) {
        auto carried = carry_deferred_private_reconciliation(lease, apply);
        ASSERT_FALSE(carried);
        EXPECT_EQ(carried.error().to_string(), "backend-private memory lease is already quarantined");
    }
    // Quarantine is a final state, so the lease does not count as pending either.
    EXPECT_FALSE(private_lease_pending(lease));
}

}  // namespace
}  // namespace vestral::memory_admission::test
