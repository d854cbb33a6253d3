/*
 * Checks the lease an actor registers when it is spawned inside a request scope, and the helper
 * that runs a routine and then releases the scheduler's working set. The lease tests follow the
 * ledger's journal from spawn through settling to teardown, and also cover an actor spawned with
 * no scope. The helper is checked with plain closures and needs no actor.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "actors/call_pinned_actor.h"
#include "actors/job_steps.h"

namespace vestral::actors {
namespace {

struct LeaseRuntime {};
struct LeaseFamilyError {
    std::string text;
};

std::vector<std::pair<execution::LeaseEventKind, execution::ExecutionSlot>> lease_events(
    const execution::NativeExecutionServices& services) {
    std::vector<std::pair<execution::LeaseEventKind, execution::ExecutionSlot>> events;
    for (const auto& e : services.lease_ledger().ledger->journal()) events.emplace_back(e.kind, e.job_token);
    return events;
}

TEST(ActorLease, RegisteredInTheCreatorsScopeSettledOnCheckoutReleasedAtTeardown) {
    using execution::LeaseEventKind;
    execution::NativeExecutionServices services;
    std::optional<PinnedActorOwner<LeaseRuntime>> owner;
    {
        // The scope is entered only around the spawn. The later Used and Released events must
        // therefore reach the ledger through what the actor captured.
        auto scope = execution::capture_and_enter_request_scope(services);
        auto spawned = spawn_pinned_actor<LeaseRuntime, LeaseFamilyError>("vestral-test-owner",
                                                                LeaseRegistration{{}, {1, 7}},
                                                                adopt_runtime<LeaseRuntime, LeaseFamilyError>(LeaseRuntime{}));
        ASSERT_TRUE(spawned.has_value());
        owner = std::move(*spawned);
    }
    send_settle_lease(*owner, {1, 9});
    // Queued behind the settle message, so once this returns the settle has been handled and the
    // counts can be read.
    ASSERT_TRUE(call_pinned_actor(*owner, [](LeaseRuntime&) { return 0; }).has_value());
    EXPECT_EQ(services.lease_ledger().ledger->status().live_leases, 1u);
    owner.reset();
    using Events = std::vector<std::pair<LeaseEventKind, execution::ExecutionSlot>>;
    // Settling under {1, 9} marks the use with that slot, but the release still names {1, 7}, the
    // slot the lease was registered with.
    EXPECT_EQ(lease_events(services), (Events{{LeaseEventKind::Registered, {1, 7}},
                                              {LeaseEventKind::Used, {1, 9}},
                                              {LeaseEventKind::Released, {1, 7}}}));
    EXPECT_EQ(services.lease_ledger().ledger->status().live_leases, 0u);
}

TEST(ActorLease, WithoutACapturedScopeTheActorServesWithoutALease) {
    // A thread of its own: the test program's main thread holds a scope.
    std::thread([] {
        auto spawned = spawn_pinned_actor<LeaseRuntime, LeaseFamilyError>("vestral-test-owner", LeaseRegistration{{}, {1, 7}},
                                                                adopt_runtime<LeaseRuntime, LeaseFamilyError>(LeaseRuntime{}));
        ASSERT_TRUE(spawned.has_value());
        send_settle_lease(*spawned, {1, 9});
        auto seen = call_pinned_actor(*spawned, [](LeaseRuntime&) { return execution::current_lease_ledger_handle().has_value(); });
        // Compares the whole expected with false, so a call that failed outright would not pass as
        // "no ledger".
        EXPECT_EQ(seen, false);
    }).join();
}

using Out = std::expected<std::string, std::string>;
using Released = std::expected<void, std::string>;

TEST(JobSteps, RunAndReleaseTheSchedulerWorkingSet) {
    struct Case {
        Out routine;
        Released release;
        Out expected;
    };
    // The routine's own error wins. A release failure surfaces only when the routine succeeded,
    // and then it replaces the result and carries the stage name in front.
    const Case cases[] = {
        {Out("logits"), Released(), Out("logits")},
        {std::unexpected("encoder failed"), std::unexpected("release failed"), std::unexpected("encoder failed")},
        {Out("logits"), std::unexpected("release failed"),
         std::unexpected("release_transient_scheduler_working_set: release failed")},
        {std::unexpected("encoder failed"), Released(), std::unexpected("encoder failed")},
    };
    for (const auto& c : cases) {
        int releases = 0;
        Out result = run_and_release_scheduler([&] { return c.routine; },
                                               [&] {
                                                   ++releases;
                                                   return c.release;
                                               },
                                               [](const char* stage, std::string e) { return std::string(stage) + ": " + e; });
        EXPECT_EQ(result, c.expected);
        // Exactly one release is required even when the routine failed, so the working set is
        // neither leaked nor released twice.
        EXPECT_EQ(releases, 1);
    }
}

}  // namespace
}  // namespace vestral::actors
