#pragma once
// A pinned runtime actor: a named thread that builds (or adopts) one runtime, serves jobs on it
// one at a time in queue order, and tears it down on that thread. Other threads reach the runtime
// only through jobs and wait for each job's single reply.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "actors/job_context.h"
#include "common/mpsc_channel.h"
#include "common/panic_payload.h"
#include "common/thread_name.h"
#include "execution/pinned_runtime_actor_error.h"
#include "execution/staged_actions.h"

namespace vestral::actors {

using execution::PinnedRuntimeActorError;
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// Runs once on the actor thread with the runtime; false ends the actor.
template <class Runtime>
using PinnedActorJob = std::move_only_function<bool(Runtime&)>;

template <class Runtime>
struct Job {
    PinnedActorJob<Runtime> run;
};
struct SettleLease {
    execution::ExecutionSlot slot;
};
struct Stop {};

template <class Runtime>
using ActorRequest = std::variant<Job<Runtime>, SettleLease, Stop>;

// A build that failed: the family's own error, or the actor's (a panicking build).
template <class Error>
using ActorSpawnError = std::variant<Error, PinnedRuntimeActorError>;

// Ready(retained host bytes) or Failed.
template <class Error>
using ActorReadiness = std::expected<std::uint64_t, ActorSpawnError<Error>>;

// A runtime that builds what it keeps in its jobs reports, after each one, the bytes it holds then.
template <class Runtime>
concept MeasuresKeptBytes = requires(const Runtime& runtime) {
    { runtime.kept_bytes() } -> std::convertible_to<std::uint64_t>;
};

// The system-memory bytes the runtime's own admission settled on, or what it keeps now; 0 for
// runtimes with neither.
template <class Runtime>
std::uint64_t retained_host_bytes_of(const Runtime& runtime) {
    if constexpr (MeasuresKeptBytes<Runtime>)
        return runtime.kept_bytes();
    else if constexpr (requires { { runtime.retained_host_bytes } -> std::convertible_to<std::uint64_t>; })
        return runtime.retained_host_bytes;
    else
        return 0;
}

// The actor's retained bytes: set by its Ready report, and after every job of a runtime that
// measures what it keeps (before the job's reply, so the pool that takes the owner back reads it).
using RetainedBytes = std::shared_ptr<std::atomic<std::uint64_t>>;

template <class Runtime>
class PinnedRuntimeActor {
public:
    PinnedRuntimeActor(std::string name, ChannelSender<ActorRequest<Runtime>> sender, AliveFlag alive, std::thread thread,
                       RetainedBytes retained_bytes)
        : name_(std::move(name)),
          job_sender_(std::move(sender)),
          alive_flag_(std::move(alive)),
          owner_thread_id_(thread.get_id()),
          thread_(std::move(thread)),
          retained_bytes_(std::move(retained_bytes)) {}
    PinnedRuntimeActor(const PinnedRuntimeActor&) = delete;
    PinnedRuntimeActor& operator=(const PinnedRuntimeActor&) = delete;

    // Stops the actor and waits for its teardown; on the actor's own thread (the last handle
    // dropped inside a job) it detaches instead, and the loop ends at the Stop.
    ~PinnedRuntimeActor() {
        (void)job_sender_.send(Stop{});
        job_sender_.close();
        std::thread thread;
        {
            std::lock_guard lock(join_mutex_);
            thread = std::move(thread_);
        }
        if (!thread.joinable()) return;
        if (std::this_thread::get_id() == owner_thread_id_)
            thread.detach();
        else
            thread.join();
    }

    const std::string& name() const { return name_; }
    std::thread::id owner_thread_id() const { return owner_thread_id_; }
    std::uint64_t retained_bytes() const { return retained_bytes_->load(); }
    const RetainedBytes& retained_bytes_cell() const { return retained_bytes_; }
    bool alive() const { return alive_flag_->load(); }
    const AliveFlag& alive_flag() const { return alive_flag_; }
    // Queues a request; hands it back when the actor no longer receives.
    std::optional<ActorRequest<Runtime>> send(ActorRequest<Runtime> request) const {
        return job_sender_.send(std::move(request));
    }

private:
    std::string name_;
    ChannelSender<ActorRequest<Runtime>> job_sender_;
    AliveFlag alive_flag_;
    std::thread::id owner_thread_id_;
    std::mutex join_mutex_;
    std::thread thread_;
    RetainedBytes retained_bytes_;
};

// What a pool keeps for an actor and hands to its callers.
template <class Runtime>
struct PinnedActorOwner {
    std::shared_ptr<PinnedRuntimeActor<Runtime>> actor_handle;
    std::shared_ptr<execution::ActorRollbackHook> rollback_hook;

    // What an owner pool reads of it.
    std::uint64_t retained_bytes() const { return actor_handle->retained_bytes(); }
    bool is_alive() const { return actor_handle->alive(); }
};

// Everything the spawn moves into the new thread.
template <class Runtime, class Error, class Build>
// Members are destroyed in reverse order, which is the teardown order: token, readiness, alive
// reference, an unused registration scope, then the requests (queued jobs destroyed unrun).
struct PinnedActorStart {
    std::string name;
    ChannelReceiver<ActorRequest<Runtime>> requests;
    std::optional<execution::NativeExecutionScope> registration_scope;
    std::optional<LeaseRegistration> registration;
    Build build_inputs;
    std::optional<execution::NativeExecutionScope> scope;
    AliveFlag alive;
    RetainedBytes retained;
    ReplySender<ActorReadiness<Error>> readiness;
    ggml_runtime::JobCancelToken cancel_token;
    std::optional<std::uint64_t> cpu_threads;
};

// The whole body of an actor thread.
template <class Runtime, class Error, class Build>
void run_pinned_actor_thread(PinnedActorStart<Runtime, Error, Build> start) {
    set_current_thread_name(start.name);
    std::optional<std::expected<Runtime, Error>> built;
    std::optional<std::string> panic_text;
    try {
        EnteredJobContext context({std::move(start.scope), start.cancel_token, start.cpu_threads});
        built.emplace(std::move(start.build_inputs)());
    } catch (...) {
        panic_text = panic_payload_message(std::current_exception());
    }
    if (panic_text || !built->has_value()) {
        ActorSpawnError<Error> failure = panic_text
            ? ActorSpawnError<Error>(PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::BuildPanicked, *panic_text})
            : ActorSpawnError<Error>(std::in_place_index<0>, std::move(built->error()));
        built.reset();
        (void)std::move(start.readiness).send(std::unexpected(std::move(failure)));
        start.alive->store(false);
        return;  // the rest of the start record goes in its declared order
    }
    std::optional<Runtime> runtime(std::move(**built));
    built.reset();
    std::optional<execution::MemoryLease> lease = register_actor_lease(std::move(start.registration_scope), start.registration);

    start.retained->store(retained_host_bytes_of(*runtime));
    if (!std::move(start.readiness).send(start.retained->load())) {
        while (auto request = start.requests.receive()) {
            if (auto* job = std::get_if<Job<Runtime>>(&*request)) {
                bool keep = job->run(*runtime);
                request.reset();
                if (!keep) break;
            } else if (auto* settle = std::get_if<SettleLease>(&*request)) {
                if (lease) execution::settle_memory_lease(*lease, settle->slot);
            } else {
                break;
            }
        }
    }
    runtime.reset();
    if (lease) {
        execution::release_memory_lease(*lease);
        lease.reset();
    }
    start.alive->store(false);
}

// Starts the actor thread under `name`, builds the runtime there inside the caller's scope and
// with its cancel token, and waits for the readiness report.
template <class Runtime, class Error, class Build>
std::expected<PinnedActorOwner<Runtime>, ActorSpawnError<Error>> spawn_pinned_actor(
    std::string name, std::optional<LeaseRegistration> registration, Build build) {
    auto [request_sender, request_receiver] = make_channel<ActorRequest<Runtime>>();
    auto [ready_sender, ready_receiver] = make_reply_channel<ActorReadiness<Error>>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto retained = std::make_shared<std::atomic<std::uint64_t>>(0);
    ActorJobContext context = capture_actor_job_context();
    auto registration_scope = context.scope;
    using Start = PinnedActorStart<Runtime, Error, Build>;
    std::thread thread;
    try {
        thread = std::thread(
            [](Start start) { run_pinned_actor_thread<Runtime, Error, Build>(std::move(start)); },
            Start{name, std::move(request_receiver), std::move(registration_scope), std::move(registration),
                  std::move(build), std::move(context.scope), alive, retained, std::move(ready_sender),
                  std::move(context.cancel_token), context.cpu_threads});
    } catch (const std::system_error& e) {
        return std::unexpected(ActorSpawnError<Error>(
            PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::WorkerSpawn, e.what()}));
    }
    std::optional<ActorReadiness<Error>> readiness = ready_receiver.receive();
    if (!readiness || !readiness->has_value()) {
        thread.join();
        if (!readiness)
            return std::unexpected(
                ActorSpawnError<Error>(PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::WorkerTerminated}));
        // Built in place: a moved-through std::unexpected temporary trips GCC 12's uninitialised-use check.
        return std::expected<PinnedActorOwner<Runtime>, ActorSpawnError<Error>>(std::unexpect,
                                                                                std::move(readiness->error()));
    }
    auto actor = std::make_shared<PinnedRuntimeActor<Runtime>>(std::move(name), std::move(request_sender), std::move(alive),
                                                               std::move(thread), std::move(retained));
    return PinnedActorOwner<Runtime>{std::move(actor), nullptr};
}

// The adopt step: wraps a runtime built elsewhere (host-side state only: runners, backends and
// weights are made on the actor thread).
template <class Runtime, class Error>
auto adopt_runtime(Runtime runtime) {
    return [runtime = std::move(runtime)]() mutable -> std::expected<Runtime, Error> { return std::move(runtime); };
}

// Tells an idle actor the allocation-lane slot of the thread that takes it; a gone actor is ignored.
template <class Runtime>
void send_settle_lease(const PinnedActorOwner<Runtime>& owner, execution::ExecutionSlot slot) {
    (void)owner.actor_handle->send(SettleLease{slot});
}

}  // namespace vestral::actors
