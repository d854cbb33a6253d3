/*
 * Checks how a pinned actor starts and ends: what a failed build reports, what a ready actor
 * exposes, which thread and token the build sees, and how the last handle's release tears the
 * runtime down. The spawn helper fixes the error family and passes no lease, so each test supplies
 * just a build closure. The teardown tests use a runtime that fulfils a promise when it is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

#include "actors/call_pinned_actor.h"

namespace vestral::actors {
namespace {

using Kind = PinnedRuntimeActorError::Kind;

struct SpawnRuntime {
    int value = 0;
};
struct AdmittedRuntime {
    std::uint64_t retained_host_bytes = 0;
};
struct SpawnFamilyError {
    std::string text;
};

template <class R = SpawnRuntime>
using Spawned = std::expected<PinnedActorOwner<R>, ActorSpawnError<SpawnFamilyError>>;

template <class R = SpawnRuntime, class Build>
Spawned<R> spawn(Build build, std::string name = "vestral-test-owner") {
    return spawn_pinned_actor<R, SpawnFamilyError>(std::move(name), std::nullopt, std::move(build));
}

// The "family: " prefix keeps an error returned by the build distinct from one the actor made out
// of a throw, even if the texts were equal.
std::string spawn_error_text(const ActorSpawnError<SpawnFamilyError>& error) {
    if (auto* family = std::get_if<SpawnFamilyError>(&error)) return "family: " + family->text;
    return std::get<PinnedRuntimeActorError>(error).to_string();
}

TEST(ActorSpawn, BuildFailuresComeBackAsTheyWereRaised) {
    struct Case {
        const char* name;
        std::move_only_function<std::expected<SpawnRuntime, SpawnFamilyError>()> build;
        std::string expected;
    };
    // A returned error comes back as the family type, while a throw becomes an actor error.
    // Exceptions, C strings and std::string keep their text, an empty one included, and any other
    // type such as the int 7 gets the placeholder.
    Case cases[] = {
        {"family error", [] { return std::expected<SpawnRuntime, SpawnFamilyError>(std::unexpected(SpawnFamilyError{"no weights"})); },
         "family: no weights"},
        {"exception", []() -> std::expected<SpawnRuntime, SpawnFamilyError> { throw std::runtime_error("out of range"); },
         "pinned runtime actor build panicked: out of range"},
        {"thrown text", []() -> std::expected<SpawnRuntime, SpawnFamilyError> { throw "bad pack"; },
         "pinned runtime actor build panicked: bad pack"},
        {"empty text", []() -> std::expected<SpawnRuntime, SpawnFamilyError> { throw std::string(); },
         "pinned runtime actor build panicked: "},
        {"non-text", []() -> std::expected<SpawnRuntime, SpawnFamilyError> { throw 7; },
         "pinned runtime actor build panicked: <non-string panic payload>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spawned = spawn(std::move(c.build));
        ASSERT_FALSE(spawned.has_value());
        EXPECT_EQ(spawn_error_text(spawned.error()), c.expected);
    }
}

TEST(ActorSpawn, ReadyCarriesTheRuntimesRetainedBytes) {
    auto adopted = spawn(adopt_runtime<SpawnRuntime, SpawnFamilyError>(SpawnRuntime{5}));
    ASSERT_TRUE(adopted.has_value());
    // SpawnRuntime has no retained_host_bytes field, so the actor reports zero. AdmittedRuntime
    // below has one, and its 4096 is passed on.
    EXPECT_EQ(adopted->actor_handle->retained_bytes(), 0u);
    auto value = call_pinned_actor(*adopted, [](SpawnRuntime& r) { return r.value; });
    EXPECT_EQ(value, 5);

    auto admitted = spawn<AdmittedRuntime>(
        [] { return std::expected<AdmittedRuntime, SpawnFamilyError>(AdmittedRuntime{4096}); });
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->actor_handle->retained_bytes(), 4096u);
}

TEST(ActorSpawn, BuildRunsOnTheNamedActorThreadWithTheCallersToken) {
    auto token = ggml_runtime::new_job_cancel_token();
    auto previous = ggml_runtime::swap_job_cancel_token(token);
    std::thread::id build_thread;
    ggml_runtime::JobCancelToken seen;
    auto spawned = spawn(
        [&]() -> std::expected<SpawnRuntime, SpawnFamilyError> {
            // Writing to the test's locals by reference works because the spawn returns only after
            // the build has finished.
            build_thread = std::this_thread::get_id();
            seen = ggml_runtime::job_cancel_thread_local();
            return SpawnRuntime{};
        },
        "vestral-whisper-decoder-owner");
    ggml_runtime::restore_job_cancel_token(token, previous);
    ASSERT_TRUE(spawned.has_value());
    const auto& actor = *spawned->actor_handle;
    EXPECT_EQ(build_thread, actor.owner_thread_id());
    EXPECT_EQ(seen, token);
    EXPECT_EQ(actor.name(), "vestral-whisper-decoder-owner");

    auto os_name = call_pinned_actor(*spawned, [](SpawnRuntime&) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    });
    // Linux thread names hold 15 characters plus the terminator, so the system sees the name cut
    // after "vestral-whisper" while actor.name() keeps it whole.
    EXPECT_EQ(os_name, "vestral-whisper");
    // Between jobs the actor thread holds its own (empty) token again.
    auto after = call_pinned_actor(*spawned, [](SpawnRuntime&) { return ggml_runtime::job_cancel_thread_local(); });
    EXPECT_EQ(after, nullptr);
}

// A runtime whose destruction the test can wait for.
struct WatchedRuntime {
    std::shared_ptr<std::promise<void>> dropped = std::make_shared<std::promise<void>>();
    WatchedRuntime() = default;
    WatchedRuntime(WatchedRuntime&&) = default;
    ~WatchedRuntime() {
        // Moving the runtime leaves a null pointer behind, so only the final holder signals.
        // Without the check a moved-from object would dereference null.
        if (dropped) dropped->set_value();
    }
};

TEST(ActorSpawn, ReleasingTheLastHandleWaitsForTheTeardown) {
    WatchedRuntime runtime;
    // The future has to be taken first, because the promise moves away with the runtime.
    auto dropped = runtime.dropped->get_future();
    auto spawned = spawn<WatchedRuntime>(adopt_runtime<WatchedRuntime, SpawnFamilyError>(std::move(runtime)));
    ASSERT_TRUE(spawned.has_value());
    // The flag is shared, so it can still be read after the actor is gone.
    auto alive = spawned->actor_handle->alive_flag();
    spawned->actor_handle.reset();
    // A zero wait proves that the runtime was already destroyed when reset() returned.
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(alive->load());
}

TEST(ActorSpawn, TheLastHandleDroppedInsideAJobDetaches) {
    WatchedRuntime runtime;
    auto dropped = runtime.dropped->get_future();
    auto spawned = spawn<WatchedRuntime>(adopt_runtime<WatchedRuntime, SpawnFamilyError>(std::move(runtime)));
    ASSERT_TRUE(spawned.has_value());
    std::promise<void> go;
    auto actor = std::move(spawned->actor_handle);
    // The handle moves into the job, so the send goes through a raw pointer taken beforehand.
    auto* raw = actor.get();
    auto go_signal = go.get_future();
    (void)raw->send(Job<WatchedRuntime>{[keep = std::move(actor), &go_signal](WatchedRuntime&) mutable {
        // Holds the job back until send() has returned. Otherwise the actor could be destroyed
        // while the test's thread is still inside one of its methods.
        go_signal.wait();
        keep.reset();  // the actor's destructor runs here, on its own thread
        return true;
    }});
    go.set_value();
    // A thread cannot join itself, so no join marks the end here and the test waits for the
    // runtime's own signal.
    dropped.wait();
}

}  // namespace
}  // namespace vestral::actors
