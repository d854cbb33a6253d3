/*
 * Exercises call_pinned_actor against a small runtime that logs the steps run on it: their order,
 * when a call is refused, what ends the actor, and which caller state travels with a call. The
 * tests hand closures to an actor, where they run on its own thread, and often read the log back
 * through one further call. Where a job must still be busy, it signals a promise and then blocks
 * on a gate, so the test can arrange the queue before opening it. The context tests set
 * thread-local state on the calling thread and read it from inside a job.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "actors/call_pinned_actor.h"
#include "execution/cache_journal.h"
#include "ggml_runtime/graph_error.h"
#include "ggml_runtime/runner_options.h"
#include "heap_meter.h"

namespace vestral::actors {
namespace {

using Kind = PinnedRuntimeActorError::Kind;

struct Runtime {
    std::vector<std::string> ran;
    // Nonzero only while a step is inside its body, so a second step entering meanwhile trips the
    // expectation in step(). Only jobs touch it, so it needs no lock.
    int running = 0;
};
struct FamilyError {
    std::string text;
};

PinnedActorOwner<Runtime> spawn_runtime() {
    auto spawned = spawn_pinned_actor<Runtime, FamilyError>("vestral-test-owner", std::nullopt,
                                                            adopt_runtime<Runtime, FamilyError>(Runtime{}));
    EXPECT_TRUE(spawned.has_value());
    return std::move(*spawned);
}

// A step that records its name, optionally waiting for a gate first.
auto step(std::string name, std::shared_future<void> gate = {}, std::promise<void>* started = nullptr) {
    // The promise is held by raw pointer, so it must outlive the job, and a step given one can run
    // only once because a promise accepts a single value. A default shared_future is not valid(),
    // which is how a step without a gate skips the wait.
    return [name = std::move(name), gate, started](Runtime& r) {
        EXPECT_EQ(r.running++, 0) << "jobs overlap";
        // Signalled before the wait: a test that waits for the start before opening the gate would
        // otherwise deadlock with the job.
        if (started) started->set_value();
        if (gate.valid()) gate.wait();
        r.ran.push_back(name);
        --r.running;
        return name;
    };
}

std::vector<std::string> ran(const PinnedActorOwner<Runtime>& owner) {
    // The read is itself a job, so it sees the effects of everything queued before it, and the
    // lambda returns a copy of the log. The result is dereferenced unchecked, so use this only
    // while the actor still serves.
    return *call_pinned_actor(owner, [](Runtime& r) { return r.ran; });
}

TEST(ActorCall, JobsOfTwoCallersRunOneAtATimeInQueueOrder) {
    auto owner = spawn_runtime();
    std::promise<void> gate, first_started;
    auto open = gate.get_future().share();
    auto first = std::async(std::launch::async, [&] { return call_pinned_actor(owner, step("first", open, &first_started)); });
    // Once "first" is known to be running, "second" can only come after it.
    first_started.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return call_pinned_actor(owner, step("second")); });
    // This does not wait for "second" to reach the queue. The expected order holds either way,
    // because "first" already occupies the actor.
    gate.set_value();
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), "second");
    EXPECT_EQ(ran(owner), (std::vector<std::string>{"first", "second"}));
}

TEST(ActorCall, ACallFromTheActorsOwnThreadIsRefusedAndQueuesNothing) {
    auto owner = spawn_runtime();
    auto inner = call_pinned_actor(owner, [&owner](Runtime& r) {
        r.ran.push_back("outer");
        // Waiting here for a reply would block the one thread that could produce it, so the nested
        // call has to come back with an error at once.
        auto nested = call_pinned_actor(owner, step("inner"));
        return nested.has_value() ? std::string("ran") : nested.error().to_string();
    });
    EXPECT_EQ(inner, "pinned runtime actor cannot synchronously call itself from its owner thread");
    // This read queues behind anything the nested call might have left, so a merely delayed
    // "inner" would show up in the log too.
    EXPECT_EQ(ran(owner), (std::vector<std::string>{"outer"}));
}

using Fallible = std::expected<int, ggml_runtime::GgmlCpuGraphError>;

// Two things can end the actor: the policy given with the call, and the outcome itself. A compute
// failure retires only under RetireOnFailure, OneShot retires even after a success, and a poisoned
// session, a lost device or a thrown exception retires even under Keep.
TEST(ActorCall, RetiringStepsEndTheActorAndPlainFailuresKeepIt) {
    using ggml_runtime::GraphErrorKind;
    auto plain_failure = [](Runtime&) { return Fallible(std::unexpected(ggml_runtime::graph_error::simple(GraphErrorKind::ComputeFailedStatus))); };
    struct Case {
        const char* name;
        RetirePolicy policy;
        std::move_only_function<Fallible(Runtime&)> step;
        std::string first;  // the first call's outcome
        bool serves_on;
    };
    Case cases[] = {
        {"plain failure, keep", RetirePolicy::Keep, plain_failure, "failed", true},
        {"success, retire on failure", RetirePolicy::RetireOnFailure, [](Runtime&) { return Fallible(1); }, "ok", true},
        {"failure, retire on failure", RetirePolicy::RetireOnFailure, plain_failure, "failed", false},
        {"success, one shot", RetirePolicy::OneShot, [](Runtime&) { return Fallible(1); }, "ok", false},
        {"poisoned session, keep", RetirePolicy::Keep,
         [](Runtime&) { return Fallible(std::unexpected(ggml_runtime::graph_error::simple(GraphErrorKind::SessionPoisoned))); },
         "failed", false},
        {"lost device, keep", RetirePolicy::Keep,
         [](Runtime&) { return Fallible(std::unexpected(ggml_runtime::graph_error::simple(GraphErrorKind::DeviceLost))); },
         "failed", false},
        {"exception", RetirePolicy::Keep, [](Runtime&) -> Fallible { throw std::runtime_error("boom"); },
         "pinned runtime actor operation panicked: boom", false},
        {"non-text throw", RetirePolicy::Keep, [](Runtime&) -> Fallible { throw 3.5; },
         "pinned runtime actor operation panicked: <non-string panic payload>", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = spawn_runtime();
        auto first = call_pinned_actor(owner, std::move(c.step), c.policy);
        // Two layers of expected are unpacked. The outer one is empty when the call itself broke,
        // as with a throw, and then supplies the text. Otherwise the step's own Fallible decides:
        // Fallible(1) reads "ok", and a returned graph error reads "failed".
        std::string outcome = !first ? first.error().to_string() : first->has_value() ? "ok" : "failed";
        EXPECT_EQ(outcome, c.first);
        // The flag is down before the reply leaves, so the next call is refused without queuing.
        EXPECT_EQ(owner.actor_handle->alive(), c.serves_on);
        // A retired actor must answer with an error and not leave the caller waiting for a reply.
        auto next = call_pinned_actor(owner, step("next"));
        if (c.serves_on)
            EXPECT_EQ(next, "next");
        else
            EXPECT_EQ(next.error().to_string(), "pinned runtime actor worker terminated");
    }
}

// Covers both places where a thrown value is turned into text, the build and a job. When that text
// cannot be had, the caller gets the plain "worker terminated" error in place of a "panicked"
// message.
TEST(ActorCall, APanicWhoseTextRunsOutOfMemoryReadsAsAnEndedWorker) {
    const std::string ended = "pinned runtime actor worker terminated";
    {
        testing::AllocationsSucceedAgain after;
        auto spawned = spawn_pinned_actor<Runtime, FamilyError>(
            "vestral-test-owner", std::nullopt, []() -> std::expected<Runtime, FamilyError> { testing::throw_with_uncopyable_text(); });
        ASSERT_FALSE(spawned.has_value());
        // Index 1 is the actor's own error. The builder's FamilyError is the other alternative and
        // has no to_string().
        ASSERT_EQ(spawned.error().index(), 1u);
        EXPECT_EQ(std::get<1>(spawned.error()).to_string(), ended);
    }
    auto owner = spawn_runtime();
    {
        testing::AllocationsSucceedAgain after;
        auto failed = call_pinned_actor(owner, [](Runtime&) -> int { testing::throw_with_uncopyable_text(); });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), ended);
    }
    // Losing the text does not change the outcome for the actor: the throw still retires it.
    EXPECT_FALSE(owner.actor_handle->alive());
}

// A job sent straight onto the queue, so the test knows it waits there.
Job<Runtime> queued_job(std::shared_ptr<bool> ran) {
    // The closure holds its own reference to the flag, so the pointer's use count later tells
    // whether the queued job has been destroyed, apart from whether it ran.
    return {[ran](Runtime&) {
        *ran = true;
        return true;
    }};
}

// Runs the same queue twice. In the retiring round the first job fails under RetireOnFailure with
// "behind" waiting. In the stop round the first job keeps the actor, "ahead" runs, and Stop then
// cuts off "behind".
TEST(ActorCall, JobsQueuedBehindARetiringJobOrAStopNeverRun) {
    for (bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop" : "retiring job");
        auto owner = spawn_runtime();
        auto& actor = *owner.actor_handle;
        std::promise<void> gate, started;
        auto open = gate.get_future().share();
        auto first = std::async(std::launch::async, [&] {
            return call_pinned_actor(
                owner,
                [s = step("first", open, &started)](Runtime& r) mutable {
                    s(r);
                    return Fallible(std::unexpected(ggml_runtime::graph_error::simple(ggml_runtime::GraphErrorKind::ComputeFailedStatus)));
                },
                by_stop ? RetirePolicy::Keep : RetirePolicy::RetireOnFailure);
        });
        // Everything sent from here on lands behind a job that is blocked on the gate, which fixes
        // the queue order.
        started.get_future().wait();
        auto ahead = std::make_shared<bool>(false), behind = std::make_shared<bool>(false);
        if (by_stop) {
            (void)actor.send(queued_job(ahead));
            (void)actor.send(Stop{});
        }
        (void)actor.send(queued_job(behind));
        // This call races with the gate, so it may be queued and dropped or refused on arrival.
        // Both must give the same error text.
        auto caller = std::async(std::launch::async, [&] { return call_pinned_actor(owner, step("late caller")); });
        gate.set_value();
        // Only the outer expected is checked. The step's graph error sits inside it and counts as
        // a delivered reply.
        EXPECT_TRUE(first.get().has_value());
        auto late = caller.get();
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().to_string(), "pinned runtime actor worker terminated");
        EXPECT_FALSE(actor.alive());
        // The reference `actor` must not be used after this.
        owner.actor_handle.reset();  // joins the thread: its queue is gone
        // A count of one means that only the test's pointer is left, so the dropped closures were
        // destroyed and not leaked. In the retiring round "ahead" was never sent, so its count is
        // one and its flag stays false.
        EXPECT_EQ(ahead.use_count(), 1);
        EXPECT_EQ(behind.use_count(), 1);
        EXPECT_EQ(*ahead, by_stop);
        EXPECT_FALSE(*behind);
    }
}

TEST(ActorCall, TheCallersScopeAndTokenReachOnlyItsJob) {
    auto owner = spawn_runtime();
    execution::NativeExecutionServices services;
    auto token = ggml_runtime::new_job_cancel_token();
    {
        auto scope = execution::capture_and_enter_request_scope(services);
        auto previous = ggml_runtime::swap_job_cancel_token(token);
        auto seen = call_pinned_actor(owner, [](Runtime&) {
            return std::pair(execution::current_services_slot(), ggml_runtime::job_cancel_thread_local());
        });
        // Undone on the calling thread while the scope is still entered, the reverse of the order
        // in which the two were set up.
        ggml_runtime::restore_job_cancel_token(token, previous);
        EXPECT_EQ(seen->first, (execution::ExecutionSlot{1, services.owner_number()}));
        EXPECT_EQ(seen->second, token);
    }
    // A caller without a scope or token sends neither.
    auto after = std::async(std::launch::async, [&] {
                     // A new thread starts without a scope or token, so whatever the job saw here
                     // would have to be left over on the actor from the previous call.
                     return call_pinned_actor(owner, [](Runtime&) {
                         return std::pair(execution::current_services_slot(), ggml_runtime::job_cancel_thread_local());
                     });
                 }).get();
    EXPECT_FALSE(after->first.set());
    EXPECT_EQ(after->second, nullptr);
}

// A caller's job thread count, capped at the usable processors, reaches its job's runner options
// on the actor and the actor's build, and leaves with the job.
TEST(ActorCall, TheCallersThreadCountReachesOnlyItsJobCapped) {
    const std::uint64_t usable = ggml_runtime::usable_processors();
    ASSERT_GE(usable, 1u);
    const auto runner_threads = [] { return ggml_runtime::resolved_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}).cpu_threads; };
    // Read before any guard exists, as the baseline for "no count asked".
    const std::optional<std::uint64_t> unasked = runner_threads();
    // With 8 usable processors, asking for 15 must give 8. Zero is treated like no request and
    // gives the baseline, not zero threads.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> asked, seen;
    } cases[] = {
        {"one thread", 1, 1},
        {"above the processors", usable + 7, usable},
        {"none asked", std::nullopt, unasked},
        {"zero asked", 0, unasked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint64_t> built_with;
        // Declared outside the guard's block so that the same actor can be called again once the
        // guard is gone.
        std::optional<PinnedActorOwner<Runtime>> owner;
        {
            ggml_runtime::JobCpuThreadsGuard threads(c.asked);
            // The build must see the caller's count as well, since it runs on the actor's thread
            // where the guard has no direct effect.
            auto spawned = spawn_pinned_actor<Runtime, FamilyError>("vestral-test-owner", std::nullopt, [&]() -> std::expected<Runtime, FamilyError> {
                built_with = runner_threads();
                return Runtime{};
            });
            ASSERT_TRUE(spawned.has_value());
            owner.emplace(std::move(*spawned));
            EXPECT_EQ(call_pinned_actor(*owner, [&](Runtime&) { return runner_threads(); }).value(), c.seen);
        }
        EXPECT_EQ(built_with, c.seen);
        EXPECT_EQ(runner_threads(), unasked) << "the guard gives the caller's count back";
        EXPECT_EQ(call_pinned_actor(*owner, [&](Runtime&) { return runner_threads(); }).value(), unasked) << "the next job asks none";
    }
}

TEST(ActorCall, AStepThatInstallsItsOwnTokenKeepsIt) {
    auto owner = spawn_runtime();
    auto callers = ggml_runtime::new_job_cancel_token();
    auto own = ggml_runtime::new_job_cancel_token();
    auto previous = ggml_runtime::swap_job_cancel_token(callers);
    (void)call_pinned_actor(owner, [own](Runtime&) { return ggml_runtime::swap_job_cancel_token(own) != nullptr; });
    ggml_runtime::restore_job_cancel_token(callers, previous);
    auto left = call_pinned_actor(owner, [](Runtime&) { return ggml_runtime::job_cancel_thread_local(); });
    EXPECT_EQ(*left, own);
}

TEST(ActorCall, EnteredContextIsRestoredWhenTheStepThrows) {
    execution::NativeExecutionServices services;
    auto token = ggml_runtime::new_job_cancel_token();
    const auto services_before = execution::current_services_slot();
    std::optional<execution::NativeExecutionScope> scope;
    {
        auto entered = execution::capture_and_enter_request_scope(services);
        // Captured while entered, then kept past the end of the block. The thread is back at its
        // earlier slot before the context below enters the scope again.
        scope = execution::current_native_execution_scope();
    }
    try {
        // Entered directly on the test's thread, with no actor involved, so the restore can be
        // observed right after the unwinding.
        EnteredJobContext context({std::move(scope), token});
        EXPECT_EQ(ggml_runtime::job_cancel_thread_local(), token);
        EXPECT_EQ(execution::current_services_slot(), (execution::ExecutionSlot{1, services.owner_number()}));
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ggml_runtime::job_cancel_thread_local(), nullptr);
    EXPECT_EQ(execution::current_services_slot(), services_before);
}

struct CountingRollback : execution::ActorRollbackHook {
    int calls = 0;
    void roll_back() override { ++calls; }
};

TEST(ActorCall, CallsInsideAnAttemptStageTheOwnersRollbackOncePerCall) {
    auto owner = spawn_runtime();
    auto hook = std::make_shared<CountingRollback>();
    owner.rollback_hook = hook;
    (void)call_pinned_actor(owner, step("outside"));
    {
        auto attempt = execution::begin_candidate_attempt();
        (void)call_pinned_actor(owner, step("a"));
        (void)call_pinned_actor(owner, [](Runtime&) -> int { throw 1; });
        // Refused before staging: the actor is retired.
        (void)call_pinned_actor(owner, step("b"));
        execution::finish_candidate_attempt(std::move(attempt), false);
    }
    // The call outside the attempt stages nothing. "a" stages one rollback, and the throwing call
    // stages another because staging comes before the step runs. That throw retires the actor, so
    // "b" adds none: 0 + 1 + 1 + 0 = 2.
    EXPECT_EQ(hook->calls, 2);
}

}  // namespace
}  // namespace vestral::actors
