/*
 * Runs the untyped life of an actor thread: start, build, serve, teardown.
 * spawn_erased_pinned_actor packs the caller's job context, the request receiver and the shared
 * cells into one PinnedActorStart, launches the thread and blocks until it reports readiness. The
 * thread then takes requests in order until a job returns false, a Stop arrives or the channel
 * ends, and destroys the runtime itself. PinnedActorCore holds the sending end, and its destructor
 * queues the Stop and joins.
 */
#include "actors/pinned_runtime_actor.h"

namespace vestral::actors {
namespace {

// Ready(retained host bytes) or Failed: an actor error, or none for the build's own error.
using ActorReadiness = std::expected<std::uint64_t, std::optional<PinnedRuntimeActorError>>;

// Everything the spawn moves into the new thread.
// Members are destroyed in reverse order, which is the teardown order: token, readiness, alive
// reference, an unused registration scope, then the requests (queued jobs destroyed unrun).
struct PinnedActorStart {
    std::string name;
    ChannelReceiver<ActorRequest> requests;
    // A second copy of the caller's scope, since `scope` is used up by the build before the lease
    // is registered.
    std::optional<execution::NativeExecutionScope> registration_scope;
    std::optional<LeaseRegistration> registration;
    ErasedActorBuild build_inputs;
    std::optional<execution::NativeExecutionScope> scope;
    AliveFlag alive;
    RetainedBytes retained;
    ReplySender<ActorReadiness> readiness;
    ggml_runtime::JobCancelToken cancel_token;
    std::optional<std::uint64_t> cpu_threads;
};

// The whole body of an actor thread.
void run_pinned_actor_thread(PinnedActorStart start) {
    set_current_thread_name(start.name);
    std::unique_ptr<ActorRuntimeBox> runtime;
    std::exception_ptr panic;
    // Covers the build only: its exception is kept and reported to the spawner, because one
    // leaving the thread function would call std::terminate.
    try {
        EnteredJobContext context({std::move(start.scope), start.cancel_token, start.cpu_threads});
        runtime = std::move(start.build_inputs)();
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic || !runtime) {
        (void)send_reply(std::move(start.readiness), [&] {
            // Stays empty when the build returned null, which tells the spawner that the typed
            // caller holds the error.
            std::optional<PinnedRuntimeActorError> failure;
            if (panic) failure = PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::BuildPanicked, panic_payload_message(panic)};
            return ActorReadiness(std::unexpected(std::move(failure)));
        });
        start.alive->store(false);
        return;  // the rest of the start record goes in its declared order
    }
    std::optional<execution::MemoryLease> lease = register_actor_lease(std::move(start.registration_scope), start.registration);

    start.retained->store(runtime->retained_host_bytes());
    // When the report cannot be made the loop must be skipped: the spawner joins this thread while
    // still holding the request sender, so waiting for requests here would never end.
    if (send_reply(std::move(start.readiness), [&] { return ActorReadiness(start.retained->load()); }) == ReplySent::Delivered) {
        void* const served = runtime->runtime();
        while (auto request = start.requests.receive()) {
            if (auto* job = std::get_if<ErasedJob>(&*request)) {
                // A job must deal with its own exceptions, as nothing on this path catches them.
                bool keep = job->run(served);
                request.reset();
                if (!keep) break;
            } else if (auto* settle = std::get_if<SettleLease>(&*request)) {
                if (lease) execution::settle_memory_lease(*lease, settle->slot);
            } else {
                break;
            }
        }
    }
    // The runtime goes before its lease, so the lease covers the memory until it is freed. The
    // alive flag drops after both, so reading true does not promise that a newly queued job will
    // run.
    runtime.reset();
    if (lease) {
        execution::release_memory_lease(*lease);
        lease.reset();
    }
    start.alive->store(false);
}

}  // namespace

// The id is read before the thread is moved out of `parts`: a moved-from std::thread gives the id
// of no thread, and the destructor could not recognise its own thread.
PinnedActorCore::PinnedActorCore(SpawnedActorParts parts)
    : name_(std::move(parts.name)),
      job_sender_(std::move(parts.sender)),
      alive_flag_(std::move(parts.alive)),
      owner_thread_id_(parts.thread.get_id()),
      thread_(std::move(parts.thread)),
      retained_bytes_(std::move(parts.retained_bytes)) {}

// Jobs queued ahead of the Stop are served first, so the join can last as long as they take.
PinnedActorCore::~PinnedActorCore() {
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

std::optional<ActorRequest> PinnedActorCore::send(ActorRequest request) const { return job_sender_.send(std::move(request)); }

std::expected<SpawnedActorParts, std::optional<PinnedRuntimeActorError>> spawn_erased_pinned_actor(
    std::string name, std::optional<LeaseRegistration> registration, ErasedActorBuild build) {
    auto [request_sender, request_receiver] = make_channel<ActorRequest>();
    auto [ready_sender, ready_receiver] = make_reply_channel<ActorReadiness>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto retained = std::make_shared<std::atomic<std::uint64_t>>(0);
    ActorJobContext context = capture_actor_job_context();
    auto registration_scope = context.scope;
    std::thread thread;
    try {
        // `name`, `alive` and `retained` are copied, not moved, because the returned parts need
        // them too.
        thread = std::thread([](PinnedActorStart start) { run_pinned_actor_thread(std::move(start)); },
                             PinnedActorStart{name, std::move(request_receiver), std::move(registration_scope),
                                              std::move(registration), std::move(build), std::move(context.scope), alive,
                                              retained, std::move(ready_sender), std::move(context.cancel_token),
                                              context.cpu_threads});
    } catch (const std::system_error& e) {
        return std::unexpected(PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::WorkerSpawn, e.what()});
    }
    std::optional<ActorReadiness> readiness = ready_receiver.receive();
    if (!readiness || !readiness->has_value()) {
        // Joined before any error is returned, since the build may refer to locals of the caller's
        // frame.
        thread.join();
        if (!readiness) return std::unexpected(PinnedRuntimeActorError{PinnedRuntimeActorError::Kind::WorkerTerminated});
        return std::unexpected(std::move(readiness->error()));
    }
    return SpawnedActorParts{std::move(name), std::move(request_sender), std::move(alive), std::move(thread),
                             std::move(retained)};
}

}  // namespace vestral::actors
