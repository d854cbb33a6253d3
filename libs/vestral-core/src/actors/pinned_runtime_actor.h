#pragma once
// A pinned runtime actor: a named thread that builds (or adopts) one runtime, serves jobs on it
// one at a time in queue order, and tears it down on that thread. Other threads reach the runtime
// only through jobs and wait for each job's single reply. The thread, its queue and its teardown
// are compiled once over a type-erased runtime; the typed layer boxes the runtime and its jobs.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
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
// A job as the actor thread runs it, on the runtime it holds without its type.
struct ErasedJob {
    std::move_only_function<bool(void*)> run;
};
struct SettleLease {
    execution::ExecutionSlot slot;
};
struct Stop {};

using ActorRequest = std::variant<ErasedJob, SettleLease, Stop>;

enum class ReplySent : std::uint8_t { Delivered, ReceiverGone, NoMemory };

// Makes and sends the one message of `reply`. Without memory left for it the channel closes
// unanswered once `reply` goes, which its receiver reads as a worker that ended.
template <class T, class MakeMessage>
ReplySent send_reply(ReplySender<T>&& reply, MakeMessage&& make) noexcept {
    try {
        return std::move(reply).send(make()) ? ReplySent::ReceiverGone : ReplySent::Delivered;
    } catch (...) {
        return ReplySent::NoMemory;
    }
}

// A build that failed: the family's own error, or the actor's (a panicking build).
template <class Error>
using ActorSpawnError = std::variant<Error, PinnedRuntimeActorError>;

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

// A built runtime on its actor thread, without its type.
class ActorRuntimeBox {
public:
    virtual ~ActorRuntimeBox() = default;
    virtual void* runtime() = 0;
    virtual std::uint64_t retained_host_bytes() const = 0;
};

template <class Runtime>
class ActorRuntimeOf final : public ActorRuntimeBox {
public:
    explicit ActorRuntimeOf(Runtime runtime) : value_(std::move(runtime)) {}
    void* runtime() override { return &value_; }
    std::uint64_t retained_host_bytes() const override { return retained_host_bytes_of(value_); }

private:
    Runtime value_;
};

// Runs on the actor thread inside the caller's scope: the runtime built, or null when the build
// failed with the family's own error (which the typed caller keeps).
using ErasedActorBuild = std::move_only_function<std::unique_ptr<ActorRuntimeBox>()>;

// What a spawn hands the actor handle.
struct SpawnedActorParts {
    std::string name;
    ChannelSender<ActorRequest> sender;
    AliveFlag alive;
    std::thread thread;
    RetainedBytes retained_bytes;
};

class PinnedActorCore {
public:
    explicit PinnedActorCore(SpawnedActorParts parts);
    PinnedActorCore(const PinnedActorCore&) = delete;
    PinnedActorCore& operator=(const PinnedActorCore&) = delete;

    // Stops the actor and waits for its teardown; on the actor's own thread (the last handle
    // dropped inside a job) it detaches instead, and the loop ends at the Stop.
    ~PinnedActorCore();

    const std::string& name() const { return name_; }
    std::thread::id owner_thread_id() const { return owner_thread_id_; }
    std::uint64_t retained_bytes() const { return retained_bytes_->load(); }
    const RetainedBytes& retained_bytes_cell() const { return retained_bytes_; }
    bool alive() const { return alive_flag_->load(); }
    const AliveFlag& alive_flag() const { return alive_flag_; }
    // Queues a request; hands it back when the actor no longer receives.
    std::optional<ActorRequest> send(ActorRequest request) const;

private:
    std::string name_;
    ChannelSender<ActorRequest> job_sender_;
    AliveFlag alive_flag_;
    std::thread::id owner_thread_id_;
    std::mutex join_mutex_;
    std::thread thread_;
    RetainedBytes retained_bytes_;
};

template <class Runtime>
class PinnedRuntimeActor : public PinnedActorCore {
public:
    using PinnedActorCore::PinnedActorCore;
    using PinnedActorCore::send;
    // A job on the actor's runtime; handed back (boxed) when the actor no longer receives.
    std::optional<ActorRequest> send(Job<Runtime> job) const {
        return send(ErasedJob{[run = std::move(job.run)](void* runtime) mutable { return run(*static_cast<Runtime*>(runtime)); }});
    }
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

// Starts the actor thread under `name`, builds the runtime there inside the caller's scope and with
// its cancel token, and waits for the readiness report. A failure without an actor error is the
// build's own.
std::expected<SpawnedActorParts, std::optional<PinnedRuntimeActorError>> spawn_erased_pinned_actor(
    std::string name, std::optional<LeaseRegistration> registration, ErasedActorBuild build);

template <class Runtime, class Error, class Build>
std::expected<PinnedActorOwner<Runtime>, ActorSpawnError<Error>> spawn_pinned_actor(
    std::string name, std::optional<LeaseRegistration> registration, Build build) {
    using Result = std::expected<PinnedActorOwner<Runtime>, ActorSpawnError<Error>>;
    std::optional<Error> build_error;  // written on the actor thread before its readiness report
    auto spawned = spawn_erased_pinned_actor(
        std::move(name), std::move(registration),
        [build = std::move(build), &build_error]() mutable -> std::unique_ptr<ActorRuntimeBox> {
            std::expected<Runtime, Error> built = std::move(build)();
            if (!built) {
                build_error.emplace(std::move(built.error()));
                return nullptr;
            }
            return std::make_unique<ActorRuntimeOf<Runtime>>(std::move(*built));
        });
    if (spawned)
        return PinnedActorOwner<Runtime>{std::make_shared<PinnedRuntimeActor<Runtime>>(std::move(*spawned)), nullptr};
    // Built in place: a moved-through std::unexpected temporary trips GCC 12's uninitialised-use check.
    if (spawned.error()) return Result(std::unexpect, ActorSpawnError<Error>(std::move(*spawned.error())));
    return Result(std::unexpect, ActorSpawnError<Error>(std::in_place_index<0>, std::move(*build_error)));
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
