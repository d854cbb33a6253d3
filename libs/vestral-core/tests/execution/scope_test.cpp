/*
 * Checks how a request's execution state is held in per-thread slots, captured as a scope on one
 * thread, entered on another and put back afterwards. Services, memory broker, device lane, graph
 * backend and failure list travel together in that scope. Entering returns a guard whose
 * destruction restores the earlier values, also when an exception unwinds the block. The failure
 * list is shared between threads, so a worker's failure reaches the thread that submitted the
 * work.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "execution/execution_device.h"
#include "execution/native_execution_scope.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::execution {
namespace {

// The resolved provider number 2 leads to an exact device pin, as the provider table further down
// shows, and the placement of 1 is what later tests expect to see restored.
ExecutionLaneKey cuda_lane() {
    ExecutionLaneKey key;
    key.device.route = {"cuda:0", std::nullopt, 2};
    key.device.resolved_route = ResolvedRoute{"GPU-1234", std::nullopt, 1, 2};
    key.placement = 1;
    key.backend = 2;
    return key;
}

template <class F>
void on_thread(F&& body) {
    // Joining before returning lets the body capture the caller's locals by reference. An
    // exception that leaves the body would end the process, and a failed ASSERT returns from the
    // body alone.
    std::thread t(std::forward<F>(body));
    t.join();
}

TEST(NativeExecutionScope, FreshThreadHasNoScopeAndInitialSlots) {
    on_thread([] {
        EXPECT_FALSE(current_native_execution_scope().has_value());
        EXPECT_FALSE(current_memory_broker());
        EXPECT_FALSE(current_lease_ledger_handle().has_value());
        EXPECT_EQ(current_lane_placement(), kNoLanePlacement);
        EXPECT_EQ(current_job_token(), ExecutionSlot{});
        EXPECT_FALSE(current_services_slot().set());
        EXPECT_TRUE(std::holds_alternative<std::monostate>(ggml_runtime::current_thread_graph_backend()));
    });
}

// The scope is captured here and entered on a worker that already has a request of its own, so the
// test can tell restoring the earlier values from merely clearing them.
TEST(NativeExecutionScope, CapturedOnOneThreadEnteredOnAnotherAndRestoredExactly) {
    NativeExecutionServices services;
    auto previous = capture_and_enter_request_scope(services);
    PreviousRequestLaneKey lane(cuda_lane());
    auto failures = ggml_runtime::new_failure_list();
    // The swap returns the list that was installed before; it is kept so that the last line of the
    // test can put it back.
    auto outer_failures = ggml_runtime::swap_failure_list(failures);
    // The capture comes after the services, lane and failure list are installed, because it takes
    // the slots as they are at this moment.
    std::optional<NativeExecutionScope> scope = current_native_execution_scope();
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->owner_number, services.owner_number());
    EXPECT_EQ(scope->memory_broker, services.broker());

    on_thread([&] {
        // Separate services give the worker a different owner number, which must come back after
        // the captured scope ends.
        NativeExecutionServices inner_services;
        auto outer = capture_and_enter_request_scope(inner_services);
        const uint64_t outer_owner = current_services_slot().number;
        {
            auto entered = enter_native_execution_scope(*scope);
            EXPECT_EQ(current_services_slot(), (ExecutionSlot{1, services.owner_number()}));
            EXPECT_EQ(current_memory_broker(), services.broker());
            EXPECT_EQ(current_device_lane_scope(), cuda_lane());
            EXPECT_EQ(current_lane_placement(), 1);
            EXPECT_TRUE(std::holds_alternative<ggml_runtime::ExactDevicePin>(ggml_runtime::current_thread_graph_backend()));
            // A failure noted on this thread reaches the submitting thread's observation; the first wins.
            ggml_runtime::note_stage_failure("first", "stage/a");
            ggml_runtime::note_stage_failure("second", "stage/b");
            {
                // Nested, and left by unwinding.
                try {
                    // Entering an empty scope hides the outer values instead of inheriting them,
                    // so no scope can be captured inside it.
                    auto nested = enter_native_execution_scope(NativeExecutionScope{});
                    EXPECT_FALSE(current_native_execution_scope().has_value());
                    EXPECT_EQ(current_lane_placement(), kNoLanePlacement);
                    throw std::runtime_error("unwind");
                } catch (const std::runtime_error&) {
                }
                // The guard was destroyed during unwinding, before the handler ran, so the
                // enclosing scope is in force again.
                EXPECT_EQ(current_services_slot().number, services.owner_number());
                EXPECT_EQ(current_device_lane_scope(), cuda_lane());
            }
        }
        EXPECT_EQ(current_services_slot().number, outer_owner);
        EXPECT_FALSE(current_device_lane_scope().has_value());
        EXPECT_EQ(current_lane_placement(), kNoLanePlacement);
        // The worker had no failure list before entering, and the submitter's list must not stay
        // behind on it.
        EXPECT_FALSE(ggml_runtime::current_failure_list());
        EXPECT_TRUE(std::holds_alternative<std::monostate>(ggml_runtime::current_thread_graph_backend()));
    });

    auto first = ggml_runtime::collect_first_failures(failures);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->detail, "first");
    EXPECT_EQ(first->stage, "stage/a");
    // The entry counts both notes although it keeps only the first failure.
    EXPECT_EQ(failures->front()->notes(), 2);
    ggml_runtime::swap_failure_list(outer_failures);
}

// Eight threads note failures into one list. Which of them is first depends on scheduling, so the
// test checks that one failure was kept and that the count reaches 8, not which text won.
TEST(NativeExecutionScope, FirstFailureWinsAcrossThreads) {
    auto list = ggml_runtime::new_failure_list();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Both captures are copies: the list handle is shared by the threads, and the loop counter
        // changes while they start.
        threads.emplace_back([list, i] {
            ggml_runtime::swap_failure_list(list);
            ggml_runtime::note_stage_failure("failure " + std::to_string(i), "stage");
        });
    }
    for (auto& t : threads) t.join();
    auto first = ggml_runtime::collect_first_failures(list);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(list->front()->failure(), first);
    EXPECT_EQ(list->front()->notes(), 8);
    EXPECT_FALSE(ggml_runtime::collect_first_failures(ggml_runtime::new_failure_list()).has_value());
    // Without a list a note goes nowhere.
    on_thread([] {
        ggml_runtime::note_stage_failure("lost", "stage");
        EXPECT_FALSE(ggml_runtime::current_first_failure().has_value());
    });
}

// An execution cohort can come from a job token or from a provisional guard. The guard names a new
// one only when none is in force.
TEST(NativeExecutionScope, JobTokenOverrideAndProvisionalCohort) {
    on_thread([] {
        EXPECT_FALSE(current_execution_cohort().has_value());
        NativeExecutionScope scope;
        scope.job_token_override = {1, 42};
        {
            auto entered = enter_native_execution_scope(scope);
            EXPECT_EQ(current_job_token(), (ExecutionSlot{1, 42}));
            // The override is seen through current_job_token, while the thread's own token slot
            // stays untouched.
            EXPECT_EQ(current_job_token_slot(), ExecutionSlot{});
            EXPECT_EQ(current_execution_cohort(), 42u);
            ProvisionalCohortGuard guard;  // a cohort is already named: nothing changes
            EXPECT_EQ(current_execution_cohort(), 42u);
        }
        std::optional<uint64_t> named;
        {
            ProvisionalCohortGuard guard;
            // The number is copied out so that it can be compared after the guard is gone.
            named = current_execution_cohort();
            ASSERT_TRUE(named.has_value());
            EXPECT_GT(*named, 0u);
        }
        EXPECT_FALSE(current_execution_cohort().has_value());
        ProvisionalCohortGuard again;
        // A later guard must get a new number, so two unrelated pieces of work do not end up in
        // the same cohort.
        EXPECT_NE(current_execution_cohort(), named);
    });
}

// The provider in the resolved route decides the graph backend: 1, 2 and 4 give alternative 2, the
// exact device pin, while 0, 5 and 6 give alternative 1. Alternative 0 is the empty state that
// must return when the guard ends.
TEST(NativeExecutionScope, RequestLaneKeyChoosesTheGraphBackendAndRestores) {
    struct Case {
        uint8_t provider;
        int expected_index;  // of the graph backend variant
    } cases[] = {{2, 2}, {1, 2}, {4, 2}, {5, 1}, {6, 1}, {0, 1}};
    for (const auto& c : cases) {
        ExecutionLaneKey key = cuda_lane();
        key.device.resolved_route->provider = c.provider;
        {
            PreviousRequestLaneKey lane(key);
            EXPECT_EQ(static_cast<int>(ggml_runtime::current_thread_graph_backend().index()), c.expected_index) << int(c.provider);
        }
        EXPECT_TRUE(std::holds_alternative<std::monostate>(ggml_runtime::current_thread_graph_backend()));
    }
}

// A candidate scope replaces the services, lane, placement, graph backend and failure list but
// leaves the caller's job token in place. The outer values differ from the candidate's, so a slot
// that is not restored is noticed.
TEST(NativeExecutionScope, CandidateScopeTakesTheCandidatesLaneAndKeepsItsFailuresToItself) {
    const ResolvedExecutionRoute vulkan{"GPU-9", std::string("0000:02:00.0"), {}, 1, RouteKind::Accelerated,
                                        ggml_runtime::BackendProvider::Vulkan};
    struct Case {
        const char* name;
        CandidateLane candidate;
        std::optional<ExecutionLaneKey> lane;  // none: the candidate is incompatible
        int graph_backend_index;
    };
    // The dereferenced lane keys rely on these two pairs being compatible. In the last row an
    // accelerated route is paired with the CPU-only placement: there is no lane key, yet the
    // placement is still reported and the graph backend is alternative 1.
    const Case cases[] = {
        {"full device", {vulkan, LanePlacement::FullDevice}, *build_candidate_lane_key({vulkan, LanePlacement::FullDevice}), 2},
        {"cpu only", {cpu_execution_route(), LanePlacement::CpuOnly},
         *build_candidate_lane_key({cpu_execution_route(), LanePlacement::CpuOnly}), 1},
        {"incompatible", {vulkan, LanePlacement::CpuOnly}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_thread([&] {
            NativeExecutionServices outer_services, services;
            auto outer = capture_and_enter_request_scope(outer_services);
            PreviousRequestLaneKey outer_lane(cuda_lane());
            auto outer_failures = ggml_runtime::new_failure_list();
            ggml_runtime::swap_failure_list(outer_failures);
            // The swap returns the earlier token, which is put back by hand at the end of the
            // body.
            const ExecutionSlot token = swap_job_token_slot({1, 17});
            auto attempt_failures = ggml_runtime::new_failure_list();
            {
                auto entered = enter_candidate_execution_scope(services, c.candidate, attempt_failures);
                EXPECT_EQ(current_services_slot(), (ExecutionSlot{1, services.owner_number()}));
                EXPECT_EQ(current_lease_ledger_handle()->ledger, services.lease_ledger().ledger);
                EXPECT_EQ(current_device_lane_scope(), c.lane);
                EXPECT_EQ(current_lane_placement(), static_cast<uint8_t>(c.candidate.placement));
                EXPECT_EQ(static_cast<int>(ggml_runtime::current_thread_graph_backend().index()), c.graph_backend_index);
                EXPECT_EQ(current_job_token(), (ExecutionSlot{1, 17}));  // the caller's
                ggml_runtime::note_stage_failure("refused", "candidate-activation-reserve");
            }
            // The refusal must land in the attempt's own list; in the outer list it would look
            // like a failure of the whole request.
            EXPECT_EQ(ggml_runtime::collect_first_failures(attempt_failures)->detail, "refused");
            EXPECT_FALSE(ggml_runtime::collect_first_failures(outer_failures).has_value());
            EXPECT_EQ(current_services_slot().number, outer_services.owner_number());
            EXPECT_EQ(current_device_lane_scope(), cuda_lane());
            EXPECT_EQ(current_lane_placement(), 1);
            EXPECT_EQ(ggml_runtime::current_failure_list(), outer_failures);
            swap_job_token_slot(token);
            ggml_runtime::swap_failure_list(nullptr);
        });
    }
}

// A job that carries its candidate's lane key to another thread pins the very device the
// candidate scope pinned, the device's place in the backend list included.
TEST(NativeExecutionScope, ARequestLaneKeyPinsTheDeviceItsCandidateScopePinned) {
    const ResolvedExecutionRoute vulkan{"GPU-9", std::string("0000:02:00.0"), {}, 3, RouteKind::Accelerated,
                                        ggml_runtime::BackendProvider::Vulkan};
    on_thread([&] {
        NativeExecutionServices services;
        ggml_runtime::LaneDevice candidate_pin;
        std::optional<ExecutionLaneKey> key;
        {
            auto entered = enter_candidate_execution_scope(services, {vulkan, LanePlacement::FullDevice},
                                                           ggml_runtime::new_failure_list());
            // Pin and key are copied out here because the slots return to their former values when
            // the block ends.
            candidate_pin = ggml_runtime::current_thread_graph_backend();
            key = current_device_lane_scope();
        }
        ASSERT_TRUE(key.has_value());
        PreviousRequestLaneKey lane(*key);
        EXPECT_TRUE(ggml_runtime::current_thread_graph_backend() == candidate_pin);
        // std::get throws if the variant holds another alternative, so this line also requires the
        // candidate scope to have set an exact pin.
        EXPECT_TRUE(std::get<ggml_runtime::ExactDevicePin>(candidate_pin) == pin_of_route(vulkan));
    });
}

// Services objects share the memory broker, so its limits apply to them jointly, while lease
// ledgers and owner numbers stay separate. The reserve of 268435456 bytes is 256 MiB, and 9500
// basis points are 95 percent.
TEST(NativeExecutionServices, InstancesShareOneBrokerAndOwnTheirLedgers) {
    NativeExecutionServices a, b;
    EXPECT_EQ(a.broker(), b.broker());
    EXPECT_NE(a.owner_number(), b.owner_number());
    EXPECT_NE(a.lease_ledger().ledger, b.lease_ledger().ledger);
    EXPECT_EQ(a.lease_ledger().journal_bound, 16384u);
    EXPECT_EQ(a.broker()->reserve_margin_bytes(), 268435456u);
    EXPECT_EQ(a.broker()->owned_fraction_basis_points(), 9500);
}

}  // namespace
}  // namespace vestral::execution
