/*
 * Exercises runtimes that live on an actor thread of their own and are lent out through a pool. A
 * checkout takes a quote, builds the runtime under host admission on the actor's thread or reuses
 * an idle one, and gives the owner back when the checkout object is destroyed. Keys, receipt
 * digests and reservations depend on the execution scope of the calling thread, so tests open a
 * scope before they check out and use a fresh thread when they need none. The outcome is then read
 * from the lease journal, the broker's memory snapshot, the pool's counters and the error the
 * family receives.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "actors/call_pinned_actor.h"
#include "actors/host_admitted_build.h"
#include "host_memory_fixtures.h"
#include "memory_admission/receipt_digest.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"
#include "test_owner.h"
#include "test_support.h"
#include "two_layer_family.h"

namespace vestral::pools {
namespace {

using namespace testing;
using vestral::testing::BrokerScope;
using vestral::testing::FakeClock;
using vestral::testing::FakeHost;
using vestral::testing::kGiB;
using vestral::testing::TempDir;
using actors::HostAdmittedRuntime;
using execution::ExecutionLaneKey;
using execution::PinnedRuntimeActorError;
using Runtime = HostAdmittedRuntime<TwoLayerRuntime>;

// Used both by RecordingScope and by digest(), so the digests a test expects and those made under
// its scope come from the same key.
constexpr std::array<std::uint8_t, 32> kReceiptKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// At 23 characters this is longer than a Linux thread name can be, which the thread name check
// below relies on.
constexpr std::string_view kOwnerName = "vestral-two-layer-owner";

// Plays the error type of a model family. It differs from PinnedRuntimeActorError, so a checkout
// that returns it proves the conversion ran, and its equality lets whole std::expected results be
// compared.
struct FamilyError {
    std::string text;
    bool operator==(const FamilyError&) const = default;
};
// Flattens an actor or pool error to its text. The kind is lost here, so the self-wait test uses a
// mapping that keeps the whole error.
FamilyError wrap_actor_error(PinnedRuntimeActorError e) { return {e.to_string()}; }

using Key = RuntimeOwnerKeyF;
using Handle = OwnerPoolHandle<Key, actors::PinnedActorOwner<Runtime>>;

ExecutionLaneKey cpu_lane() { return {{{"cpu", std::nullopt, 0}, std::nullopt}, 0, 0}; }

// Gives "sha256:" followed by 64 hex digits, 71 characters in all.
std::string fixed_content_id() {
    std::string id = "sha256:";
    for (int i = 0; i < 32; ++i) id += "ab";
    return id;
}

// The content text expected in the first test below belongs to exactly these values; a change here
// needs that text computed again.
Key fixed_key() { return {7, fixed_content_id(), cpu_lane(), {3, 0x0102030405060708, 2}}; }

// A scope whose lease ledger records under a fixed receipt key and whose broker is the test's.
struct RecordingScope {
    // Kept as a member so that tests can take its domain snapshot once the owners are gone and
    // compare it with an empty one.
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker = std::make_shared<memory_admission::ExecutionMemoryLedger>();
    std::shared_ptr<execution::MemoryLeaseLedger> leases = std::make_shared<execution::MemoryLeaseLedger>();
    // Holds what entering the scope returned for as long as this object lives. It is optional
    // because it can be filled only in the constructor body, after the scope has been put
    // together.
    std::optional<execution::PreviousNativeExecutionScope> previous;
    // With `recording` false the thread still has a scope and a ledger, but identities come back
    // empty. A lane given here is the one an identity's lane record is derived from.
    explicit RecordingScope(bool recording = true, std::optional<ExecutionLaneKey> lane = std::nullopt) {
        execution::NativeExecutionScope scope;
        // RuntimeOwnerKey.HeadOfTheCallingThread reads this 77 back as the key's
        // `execution_services`.
        scope.owner_number = 77;
        scope.weight_owner_number = 77;
        scope.memory_broker = broker;
        scope.lease_ledger = {leases, 77, execution::MemoryLeaseLedger::kJournalBound, kReceiptKey, recording};
        scope.vad_runtime_cell = std::make_shared<execution::VadRuntimeCell>();
        scope.device_lane = std::move(lane);
        previous.emplace(execution::enter_native_execution_scope(std::move(scope)));
    }
};

// Expected values go through the library's own digest function, so the tests that use it check
// which names and values are digested, not the hash itself.
execution::LabelHash digest(std::string_view name, std::string_view value) {
    return execution::runtime_receipt_digest(name, value, kReceiptKey);
}

// The result depends on the calling thread as well as on the key: without a recording scope on
// that thread it is empty.
std::optional<execution::ResourceIdentity> identity_of(const Key& key) {
    return actors::pinned_actor_receipt_identity(kOwnerName, [&](execution::KeyStream& s) { feed_key(s, key); });
}

// Pins the text literally, so a change to the order or the encoding in which the key's fields are
// fed shows up here, even if it is consistent within one build.
TEST(PinnedActorIdentity, ContentTextOfAFixedKey) {
    Key key = fixed_key();
    // Two SipHash-1-3 values under the zero key, computed independently.
    EXPECT_EQ(execution::content_id([&](execution::KeyStream& s) { feed_key(s, key); }), "f33ab4725d2c4fa95e3bda40d7ce80df");
    // A change in one field of the extras must reach the text, or two differently configured
    // runtimes would share an identity.
    Key other = key;
    other.extras.choice = 3;
    EXPECT_NE(execution::content_id([&](execution::KeyStream& s) { feed_key(s, other); }),
              execution::content_id([&](execution::KeyStream& s) { feed_key(s, key); }));
}

// Derives the same key's identity under four thread states. Content, component and source stay
// equal between the two recording cases; the lane record is the sole difference.
TEST(PinnedActorIdentity, DigestsOfTheCallingThreadsReceiptKey) {
    const Key key = fixed_key();
    // Digests the content text pinned in the test above, so a change to the key's encoding breaks
    // both tests.
    const execution::LabelHash content = digest("content", "f33ab4725d2c4fa95e3bda40d7ce80df");
    ExecutionLaneKey gpu{{{"vulkan", std::nullopt, 2}, execution::ResolvedRoute{"vulkan0", std::nullopt, 1, 4}}, 1, 2};
    struct Case {
        const char* name;
        std::function<std::optional<execution::ResourceIdentity>()> derive;
        std::optional<execution::ResourceIdentity> expected;
    };
    execution::ResourceIdentity plain;
    plain.component = digest("component", "pinned-runtime-actor");
    plain.content = content;
    plain.source = digest("source", kOwnerName);
    execution::ResourceIdentity on_lane = plain;
    // The 4 and the name "vulkan0" come from the lane's resolved route, not from the requested
    // "vulkan" device. The name is recorded as a keyed digest, not as plain text.
    on_lane.lane_device = execution::DeviceLaneRecord{1, 2, 4, digest("lane-device", "vulkan0")};
    const Case cases[] = {
        {"no scope", [&] { return identity_of(key); }, std::nullopt},
        {"not recording",
         [&] {
             // The scope is a local of the lambda, so it is still entered while the return value
             // is computed and is gone before the thread ends.
             RecordingScope scope(false);
             return identity_of(key);
         },
         std::nullopt},
        {"recording, no lane",
         [&] {
             RecordingScope scope;
             return identity_of(key);
         },
         plain},
        {"recording on a device lane",
         [&] {
             RecordingScope scope(true, gpu);
             return identity_of(key);
         },
         on_lane},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<execution::ResourceIdentity> seen;
        // join() comes before `seen` is read, so the two threads never touch it at the same time.
        std::thread([&] { seen = c.derive(); }).join();  // a thread of its own: no inherited scope
        EXPECT_EQ(seen, c.expected);
    }
}

// Builds the two-layer runtime of the pack under host admission, counting builds.
struct TwoLayerOwners {
    TempDir dir;
    std::filesystem::path pack = dir / "two-layer.gguf";
    // UINT64_MAX is the limit on idle bytes, so weight never pushes an owner out of this pool;
    // IdleOwnersWeighWhatTheirJobsLeftThemHolding passes 100 in the same place to see that happen.
    Handle handle = new_owner_pool<Key, actors::PinnedActorOwner<Runtime>>({kOwnerName, 4, 2}, UINT64_MAX);
    std::shared_ptr<ggml_backend> backend = new_test_cpu_backend();
    // Atomic because the build step that counts runs on an actor's thread while the tests read it
    // on theirs.
    std::atomic<int> builds{0};

    // The 0.5 has to match the first argument of two_layer_reference wherever a result is
    // compared.
    TwoLayerOwners() { write_two_layer_pack(pack, 0.5f); }

    // Tests pass this content id to release_owner_pools as a literal; the two must stay equal or
    // the idle owner is not the one released.
    Key key() const { return {std::nullopt, "test:two-layer", cpu_lane(), {}}; }

    // The pack is opened on each call, even when an idle owner is then reused and the source goes
    // unused. A pack that fails to open returns before the pool is asked for anything.
    std::expected<ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<Runtime>>, FamilyError> checkout() {
        auto source = ggml_runtime::open_runtime_source(pack);
        if (!source) return std::unexpected(FamilyError{source.error().message});
        // The quote step comes first and its result is moved into the build step. Both steps are
        // skipped for an idle owner, which is why `builds` tells a reuse from a new build.
        // wrap_actor_error handles errors of the actor and the pool, while errors of the two steps
        // are already FamilyError and pass through unchanged.
        return checkout_pinned_actor(
            handle, key(), std::nullopt, [] { return std::expected<host_memory::HostStateQuote, FamilyError>(two_layer_quote()); },
            [this, source = *source](host_memory::HostStateQuote quote) -> std::expected<Runtime, FamilyError> {
                // Counted before admission, so a build that admission refuses would count too.
                ++builds;
                return actors::build_runtime_under_host_admission(
                    std::move(quote),
                    [&]() -> std::expected<TwoLayerRuntime, FamilyError> {
                        auto built = build_two_layer_runtime(source, backend.get());
                        if (!built) return std::unexpected(FamilyError{built.error()});
                        return std::move(*built);
                    },
                    [](const TwoLayerRuntime& r) -> std::expected<std::uint64_t, std::string> { return r.retained_bytes(); },
                    [](std::string message) { return FamilyError{std::move(message)}; });
            },
            wrap_actor_error);
    }
};

// A key carries the number of the scope its thread is in, so the same pack on the same lane yields
// different keys inside and outside a scope.
TEST(RuntimeOwnerKey, HeadOfTheCallingThread) {
    TwoLayerOwners owners;
    auto source = ggml_runtime::open_runtime_source(owners.pack);
    ASSERT_TRUE(source.has_value());
    ExecutionLaneKey gpu{{{"vulkan", std::nullopt, 2}, execution::ResolvedRoute{"vulkan0", std::nullopt, 1, 4}}, 1, 2};
    std::optional<RuntimeOwnerKeyC> outside, inside, on_gpu;
    std::thread([&] {
        // Has to come before the scope is declared: this call covers the thread that has none.
        outside = runtime_owner_key(*source, cpu_lane(), OneFlag{1});
        RecordingScope scope;
        inside = runtime_owner_key(*source, cpu_lane(), OneFlag{1});
        on_gpu = runtime_owner_key(*source, gpu, OneFlag{1});
    }).join();
    EXPECT_EQ(outside->execution_services, std::nullopt);
    EXPECT_EQ(inside->execution_services, 77u);
    EXPECT_TRUE(inside->content_id.starts_with("sha256:"));
    EXPECT_EQ(inside->content_id, ggml_runtime::runtime_source_content_id(*source));
    // Unequal keys keep an owner made for one execution scope from being handed to another,
    // although source, lane and flag agree.
    EXPECT_NE(inside, outside);
    EXPECT_NE(inside, on_gpu);
}

// Runs the job on the actor's thread and waits for it. A failed call is recorded as a test failure
// and yields an empty Vector, so the caller's comparison fails as well and nothing reads an empty
// expected.
Vector run_on(actors::PinnedActorOwner<Runtime>& owner, const Vector& x) {
    auto y = actors::call_pinned_actor(owner, [x](Runtime& r) { return r.runtime.run(x); });
    EXPECT_TRUE(y.has_value());
    return y ? *y : Vector{};
}

// Asks from inside a job, because the name wanted is that of the actor's thread and not the
// caller's.
std::string thread_name_of(actors::PinnedActorOwner<Runtime>& owner) {
    auto name = actors::call_pinned_actor(owner, [](Runtime&) {
        // Linux thread names hold 15 characters and a terminator, so 16 bytes always suffice.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        return std::string(buffer);
    });
    return name ? *name : "";
}

// Follows one actor from build through reuse to release and checks the complete lease journal. The
// scope is declared before the owners so that it outlives the pool and can record what the pool
// drops.
TEST(CheckoutPinnedActor, ANewActorRegistersItsLeaseAndAReusedOneSettlesIt) {
    RecordingScope scope;
    TwoLayerOwners owners;
    const Vector x{1, -2, 3, 0.5f};
    const execution::ActorRollbackHook* none = nullptr;
    // Compared as an address and never dereferenced. The comparison is meaningful because the
    // actor stays alive in the pool between the two blocks, so its address cannot be given to a
    // new one.
    const void* first_actor = nullptr;
    {
        // The braces matter: the owner goes back to the pool at the closing one, and the second
        // checkout can reuse it only then.
        auto checkout = owners.checkout();
        ASSERT_TRUE(checkout.has_value()) << checkout.error().text;
        EXPECT_EQ(run_on(checkout->owner(), x), two_layer_reference(0.5f, x));
        // The 23-character owner name is cut to "vestral-two-lay".
        EXPECT_EQ(thread_name_of(checkout->owner()), std::string(kOwnerName).substr(0, 15));
        EXPECT_EQ(checkout->owner().rollback_hook.get(), none);
        first_actor = checkout->owner().actor_handle.get();
    }
    {
        auto again = owners.checkout();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->owner().actor_handle.get(), first_actor);
        EXPECT_EQ(run_on(again->owner(), x), two_layer_reference(0.5f, x));
    }
    EXPECT_EQ(owners.builds, 1);
    // Drops the idle owner, which adds the release events; the journal must be read after this and
    // not before.
    release_owner_pools("test:two-layer", owners.handle);
    const auto journal = scope.leases->journal();
    std::vector<execution::LeaseEventKind> kinds;
    for (const auto& event : journal) kinds.push_back(event.kind);
    using K = execution::LeaseEventKind;
    // The build names its system memory first (owner, record, record state); the actor's lease
    // follows. The runtime's owner goes with the runtime, its record first, then the actor's lease.
    EXPECT_EQ(kinds, (std::vector<K>{K::Registered, K::Attached, K::AttachmentOutcome, K::Registered, K::Used,
                                     K::AttachmentReleased, K::Released, K::Released}));
    // Fatal, unlike the check above, because the lines below index up to element 7.
    ASSERT_EQ(journal.size(), 8u);
    // Event 3 is the second Registered, the actor's own lease, and event 7 the last Released.
    // Equal lease keys show that the actor's lease ends last, after the runtime's owner at event
    // 6.
    EXPECT_EQ(journal[3].identity, identity_of(owners.key()));
    EXPECT_EQ(journal[7].lease, journal[3].lease);
    EXPECT_EQ(scope.leases->status().live_leases, 0u);
    EXPECT_TRUE(scope.leases->status().complete);
    EXPECT_EQ(scope.broker->domain_snapshot(memory_admission::MemoryDomain::system_memory()),
              memory_admission::DomainMemorySnapshot{});
}

// Separates two sources of error: what a job returns is passed on as it is, while a refusal by the
// actor goes through the mapping given to run_on_checkout. Neither one costs the pool its owner.
TEST(CheckoutPinnedActor, JobsRunOnTheCheckedOutOwnerAndItGoesBackAfterFailures) {
    RecordingScope scope;
    TwoLayerOwners owners;
    using Job = std::expected<int, FamilyError>;
    // The "decoder: " prefix marks errors that went through this mapping, so "no tokens" arriving
    // without it shows that job errors bypass it.
    auto as_decoder = [](PinnedRuntimeActorError e) { return FamilyError{"decoder: " + e.to_string()}; };
    {
        auto checkout = owners.checkout();
        ASSERT_TRUE(checkout.has_value());
        auto failed = run_on_checkout(*checkout, [](Runtime&) -> Job { return std::unexpected(FamilyError{"no tokens"}); }, as_decoder);
        EXPECT_EQ(failed, Job(std::unexpected(FamilyError{"no tokens"})));
        // The inner call is made from the actor's own thread. Waiting there would never end, as
        // the thread would have to finish the outer job before it could start the inner one, so
        // the call is refused at once.
        auto nested = run_on_checkout(
            *checkout, [&](Runtime&) -> Job { return run_on_checkout(*checkout, [](Runtime&) -> Job { return 1; }, as_decoder); },
            as_decoder);
        // The prefix appears once: the inner call maps the refusal, and the outer one returns it
        // as the job's own result.
        EXPECT_EQ(nested, Job(std::unexpected(FamilyError{
                              "decoder: pinned runtime actor cannot synchronously call itself from its owner thread"})));
    }
    // The same actor still serves jobs after both failures; the build count of 1 shows it was not
    // replaced.
    auto again = owners.checkout();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(run_on_checkout(*again, [](Runtime&) -> Job { return 7; }, as_decoder), Job(7));
    EXPECT_EQ(owners.builds, 1);
}

// A runtime that builds what it keeps in its jobs, as the Whisper owners do.
struct KeepingRuntime {
    // Starts at 0 and is changed by jobs, so a weight taken once at build time would stay 0 and
    // the pool's limit would never apply.
    std::uint64_t kept = 0;
    std::uint64_t kept_bytes() const { return kept; }
};
using KeepingOwner = actors::PinnedActorOwner<KeepingRuntime>;

// The weight has to be current when the owner goes back, since the pool decides at that point what
// it can keep under its limit of 100 bytes.
TEST(CheckoutPinnedActor, IdleOwnersWeighWhatTheirJobsLeftThemHolding) {
    auto handle = new_owner_pool<Key, KeepingOwner>({kOwnerName, 4, 2}, 100);
    int builds = 0;
    // The keys differ in their scope number alone; content, lane and extras are shared.
    auto key = [](std::uint64_t n) { return Key{n, "test:keeping", cpu_lane(), {}}; };
    // Checks the key's owner out, leaves it holding `bytes` and gives it back.
    auto use = [&](std::uint64_t n, std::uint64_t bytes) {
        auto checkout = checkout_pinned_actor(
            handle, key(n), std::nullopt, [] { return std::expected<host_memory::HostStateQuote, FamilyError>(host_memory::HostStateQuote{}); },
            [&](host_memory::HostStateQuote) -> std::expected<KeepingRuntime, FamilyError> {
                ++builds;
                return KeepingRuntime{};
            },
            wrap_actor_error);
        // Returns from this lambda and not from the test, so the pool checks after the call still
        // run.
        ASSERT_TRUE(checkout.has_value());
        using Job = std::expected<std::uint64_t, FamilyError>;
        // The assignment is also the job's result, so one job both sets the weight and reports it.
        auto kept = run_on_checkout(*checkout, [bytes](KeepingRuntime& r) -> Job { return r.kept = bytes; }, wrap_actor_error);
        EXPECT_EQ(kept, Job(bytes));
        EXPECT_EQ(checkout->owner().retained_bytes(), bytes);
        auto job = run_on_checkout(*checkout, [](KeepingRuntime&) -> Job { return 0; }, wrap_actor_error);
        EXPECT_EQ(job, Job(0));
        EXPECT_EQ(checkout->owner().retained_bytes(), bytes) << "a job that builds nothing keeps the weight";
    };
    // 60 is under the limit of 100, so the owner stays idle with its full weight.
    use(1, 60);
    EXPECT_EQ(handle.pool->idle_bytes(), 60u);
    use(2, 0);  // an owner holding nothing is kept beside it
    EXPECT_EQ(handle.pool->idle_owner_count(), 2u);
    // The three would weigh 60 + 0 + 70 = 130. Dropping key 1 leaves 0 + 70 = 70, so two owners
    // remain.
    use(3, 70);  // 60 + 70 is over the limit: the owner idle longest goes first
    EXPECT_EQ(handle.pool->idle_bytes(), 70u);
    EXPECT_EQ(handle.pool->idle_owner_count(), 2u);
    // A key without idle owners reports no value rather than a count of 0.
    EXPECT_EQ(handle.pool->idle_owners_of(key(1)), std::nullopt);
    // Reuses key 3's idle owner and raises it to 150. That exceeds 100 even with nothing beside
    // it, so it is dropped on return, while key 2's owner of weight 0 stays: one idle owner, 0
    // bytes.
    use(3, 150);  // alone over the limit: not kept
    EXPECT_EQ(handle.pool->idle_bytes(), 0u);
    EXPECT_EQ(handle.pool->idle_owner_count(), 1u);
    EXPECT_EQ(handle.pool->idle_owners_of(key(3)), std::nullopt);
    // Four uses but three builds, one for each key.
    EXPECT_EQ(builds, 3) << "key 3's second checkout reused its idle owner";
}

// Whichever step fails, the caller sees a FamilyError and the pool keeps no entry for the key.
TEST(CheckoutPinnedActor, FailuresArriveAsTheFamilysError) {
    RecordingScope scope;
    auto handle = new_owner_pool<Key, actors::PinnedActorOwner<int>>({kOwnerName, 4, 1}, UINT64_MAX);
    using Quoted = std::expected<host_memory::HostStateQuote, FamilyError>;
    struct Case {
        const char* name;
        std::function<Quoted()> quote;
        std::function<std::expected<int, FamilyError>(host_memory::HostStateQuote)> build;
        FamilyError expected;
    };
    // The first case has no build function. Calling an empty std::function throws, so reaching the
    // build after a refused quote could not end in "no quote". In the last case an exception
    // leaves the build on the actor's thread; it is caught there and comes back as an actor error
    // carrying its what() text.
    const Case cases[] = {
        {"quote refused", [] { return Quoted(std::unexpected(FamilyError{"no quote"})); }, nullptr, {"no quote"}},
        {"build refused", [] { return Quoted(two_layer_quote()); },
         [](host_memory::HostStateQuote) -> std::expected<int, FamilyError> { return std::unexpected(FamilyError{"bad pack"}); },
         {"bad pack"}},
        {"build panicked", [] { return Quoted(two_layer_quote()); },
         [](host_memory::HostStateQuote) -> std::expected<int, FamilyError> { throw std::runtime_error("loader crashed"); },
         {"pinned runtime actor build panicked: loader crashed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checkout = checkout_pinned_actor(handle, fixed_key(), std::nullopt, c.quote, c.build, wrap_actor_error);
        ASSERT_FALSE(checkout.has_value());
        EXPECT_EQ(checkout.error(), c.expected);
        // All cases share one key, so a count or permit left behind by one failure would disturb
        // the next case.
        EXPECT_EQ(handle.pool->instances(fixed_key()), std::nullopt);
    }
}

// The pool grants one permit per key, and the thread that asks again is the one holding it, so a
// wait could never end.
TEST(CheckoutPinnedActor, ASelfWaitArrivesAsItsOwnKindNamingTheKey) {
    // Keeps the error whole, so that the kind can be checked and not just its text.
    struct Typed {
        PinnedRuntimeActorError error;
    };
    // Runs on a thread of its own with a bound, since a regression would hang here. The outer
    // optional is empty if the call did not finish, the inner one if the second checkout was
    // granted.
    auto got = on_own_thread([] {
        RecordingScope scope;
        auto handle = new_owner_pool<Key, actors::PinnedActorOwner<int>>({kOwnerName, 4, 1}, UINT64_MAX);
        auto quote = [] { return std::expected<host_memory::HostStateQuote, Typed>(two_layer_quote()); };
        auto build = [](host_memory::HostStateQuote) -> std::expected<int, Typed> { return 1; };
        auto keep = [](PinnedRuntimeActorError e) { return Typed{std::move(e)}; };
        // Must stay a named local: a discarded result would give the owner back at once and the
        // second checkout would succeed.
        auto held = checkout_pinned_actor(handle, fixed_key(), std::nullopt, quote, build, keep);
        auto again = checkout_pinned_actor(handle, fixed_key(), std::nullopt, quote, build, keep);
        return again ? std::nullopt : std::make_optional(again.error().error);
    });
    ASSERT_TRUE(got.has_value()) << "the checkout waited for its own thread";
    ASSERT_TRUE(got->has_value()) << "the second checkout was granted";
    const PinnedRuntimeActorError& error = **got;
    EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(PinnedRuntimeActorError::Kind::CheckoutSelfWait));
    EXPECT_EQ(error.text, std::string(kPoolSelfWait) + " (key " + fixed_content_id() + ")");
}

// ---- the build under host admission ----

using Admitted = std::expected<HostAdmittedRuntime<int>, FamilyError>;

// Admits a runtime that is a plain int under a quote of 4096 bytes. `measured` is what the
// measuring step reports after the build, so a test can place it below, above or far beyond the
// quote.
Admitted admit_int(std::uint64_t measured,
                   const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system()) {
    return actors::build_runtime_under_host_admission(
        two_layer_quote(4096), []() -> std::expected<int, FamilyError> { return 1; },
        [=](const int&) -> std::expected<std::uint64_t, std::string> { return measured; },
        [](std::string message) { return FamilyError{std::move(message)}; }, clock);
}

// Cases run in the order of admission: finding a broker, observing the host, reserving, measuring,
// reconciling. Each needs the stages before it to succeed, hence the scope and fake host in all
// but the first.
TEST(HostAdmittedBuild, StageFailuresReachTheFamilyWithTheirStage) {
    struct Case {
        const char* name;
        std::function<Admitted()> run;
        std::string expected;
    };
    // The 10 pending bytes belong to the reservation already held, not to the 10 given to
    // admit_int, which is measured only after a build.
    const std::string hold =
        "host_state_admission: memory domain system-memory is held exclusively by another provisional candidate while "
        "reserving 'two-layer-test-runtime': pending=10, exclusive_children=1";
    const Case cases[] = {
        {"no broker", [] { return admit_int(10); },
         "host_state_admission: system-memory allocation has no injected process-wide memory broker"},
        {"total memory 0",
         [] {
             BrokerScope scope;
             FakeHost host;
             host.total = 0;
             return admit_int(10);
         },
         "host_state_observe_before: host total-memory observation is unavailable"},
        {"held past the deadline",
         [] {
             BrokerScope scope;
             FakeHost host;
             // The name keeps the exclusive reservation alive until admit_int has returned; the
             // wait for it is timed by the fake clock below.
             auto held = scope.ledger->reserve({vestral::testing::exclusive_system_memory_gate()}, false, 0, {});
             FakeClock clock;
             return admit_int(10, clock.clock);
         },
         hold},
        {"measure hook failed",
         [] {
             BrokerScope scope;
             FakeHost host;
             // Written out because admit_int's measuring step cannot fail. The step's message
             // reaches the family as it is, with no stage in front.
             return actors::build_runtime_under_host_admission(
                 two_layer_quote(4096), []() -> std::expected<int, FamilyError> { return 1; },
                 [](const int&) -> std::expected<std::uint64_t, std::string> {
                     return std::unexpected(std::string("two-layer weights retained system-memory byte sum overflowed"));
                 },
                 [](std::string message) { return FamilyError{std::move(message)}; });
         },
         "two-layer weights retained system-memory byte sum overflowed"},
        {"measured above the machine's memory",
         [] {
             BrokerScope scope;
             FakeHost host;
             // The quote of 4096 passes and the build runs; only the measured 20 GiB is too much,
             // so the refusal comes from the stage after allocation.
             return admit_int(20 * kGiB);
         },
         "host_state_reconcile: post-allocation memory budget exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a failure with empty text, which matches none of the expected prefixes, so a
        // case that left it unassigned could not pass.
        Admitted admitted = Admitted(std::unexpected(FamilyError{}));
        std::thread([&] { admitted = c.run(); }).join();  // the case's scope and host live on this thread only
        ASSERT_FALSE(admitted.has_value());
        EXPECT_TRUE(admitted.error().text.starts_with(c.expected)) << admitted.error().text;
    }
}

TEST(HostAdmittedBuild, ReadyCarriesTheLargerOfQuotedAndMeasured) {
    BrokerScope scope(std::array<std::uint8_t, 32>{9});  // receipts record: the runtime gets its owner
    FakeHost host;
    // The larger figure wins: max(4096, 10) = 4096 and max(4096, 8192) = 8192. The quote itself
    // stays 4096 in both rounds.
    for (auto [measured, retained] : {std::pair<std::uint64_t, std::uint64_t>{10, 4096}, {8192, 8192}}) {
        auto admitted = admit_int(measured);
        ASSERT_TRUE(admitted.has_value()) << admitted.error().text;
        EXPECT_EQ(admitted->retained_host_bytes, retained);
        EXPECT_EQ(admitted->quoted_retained_bytes, 4096u);
        ASSERT_TRUE(admitted->owner && admitted->owner->attachment());
        auto record = scope.leases->attachment_record(admitted->owner->registration().key(),
                                                      admitted->owner->attachment()->key());
        ASSERT_TRUE(record && record->detail.memory);
        // The ledger's record must agree with the figure the runtime carries, or the receipts
        // would understate what was admitted.
        EXPECT_EQ(record->detail.memory->admitted_retained, retained);
    }
    // `admitted` is destroyed at the end of each round and takes its leases with it.
    EXPECT_EQ(scope.leases->status().live_leases, 0u);
    bool built = false;
    // Without a quote the build still runs, but the 99 measured bytes are not carried over: the
    // retained figure is 0, and neither a reservation nor an owner exists even though this scope
    // records.
    auto unquoted = actors::build_runtime_under_host_admission(
        std::nullopt,
        [&]() -> std::expected<int, FamilyError> {
            built = true;
            return 1;
        },
        [](const int&) -> std::expected<std::uint64_t, std::string> { return 99; },
        [](std::string message) { return FamilyError{std::move(message)}; });
    ASSERT_TRUE(unquoted.has_value());
    EXPECT_TRUE(built);
    EXPECT_EQ(unquoted->retained_host_bytes, 0u);
    EXPECT_FALSE(unquoted->reservation.has_value());
    EXPECT_FALSE(unquoted->owner.has_value());
}

// The snapshot is compared straight after the spawn returns, with no waiting, so the reservation
// must be gone before the failure is reported.
TEST(HostAdmittedBuild, AFailedBuildReleasesItsReservationBeforeTheActorReports) {
    BrokerScope scope;
    std::optional<memory_admission::DomainMemorySnapshot> during_build;
    auto spawned = actors::spawn_pinned_actor<HostAdmittedRuntime<int>, FamilyError>(
        "vestral-test-owner", std::nullopt, [&]() {
            return actors::build_runtime_under_host_admission(
                two_layer_quote(4096),
                [&]() -> std::expected<int, FamilyError> {
                    // This runs on the actor's thread, yet admission there finds the broker of the
                    // scope opened by the test's thread; otherwise it would have been refused
                    // before the build.
                    during_build = scope.ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory());
                    return std::unexpected(FamilyError{"bad pack"});
                },
                [](const int&) -> std::expected<std::uint64_t, std::string> { return 0; },
                [](std::string message) { return FamilyError{std::move(message)}; });
        });
    ASSERT_FALSE(spawned.has_value());
    // std::get throws if the error is of another type, so this also checks that the family's error
    // was not turned into an actor error.
    EXPECT_EQ(std::get<FamilyError>(spawned.error()), FamilyError{"bad pack"});
    ASSERT_TRUE(during_build.has_value());
    EXPECT_EQ(during_build->pending, 4096u);
    EXPECT_EQ(scope.ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()),
              memory_admission::DomainMemorySnapshot{});
}

// Memory use of the process moves while the pack is being loaded and admitted, and the checkout
// must succeed all the same.
TEST(HostAdmittedBuild, TheTestFamilyLoadsItsPackWhileAnotherThreadAllocates) {
    RecordingScope scope;
    TwoLayerOwners owners;
    std::atomic<bool> stop{false};
    std::thread allocator([&] {
        while (!stop) {
            // 32 MiB, filled with ones so that the pages are really written, then freed at the end
            // of each round.
            std::vector<char> block(32u << 20, 1);
            block[block.size() - 1] = 2;
        }
    });
    auto checkout = owners.checkout();
    // Stop and join come before the ASSERT, which returns on failure: destroying a thread that is
    // still joinable ends the whole process.
    stop = true;
    allocator.join();
    ASSERT_TRUE(checkout.has_value()) << checkout.error().text;
    const Vector x{0.5f, 1, -1, 2};
    EXPECT_EQ(run_on(checkout->owner(), x), two_layer_reference(0.5f, x));
}

// Counts the entries of /proc/self/task, one for each thread of this process; it exists on Linux
// only.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(CheckoutPinnedActor, ManyCyclesLeaveNoLeaseReservationOrThreadBehind) {
    // Taken before any owner exists, as the baseline for the last check.
    const std::size_t threads_before = thread_count();
    RecordingScope scope;
    TwoLayerOwners owners;
    const Vector x{1, 1, 1, 1};
    const Vector expected = two_layer_reference(0.5f, x);
    // Even cycles build and odd ones reuse, then release: cycle 0 builds, cycle 1 reuses and
    // drops, cycle 2 builds again. Over 1000 cycles that makes 500 builds.
    for (int cycle = 0; cycle < 1000; ++cycle) {
        {
            auto checkout = owners.checkout();
            ASSERT_TRUE(checkout.has_value()) << checkout.error().text;
            ASSERT_EQ(run_on(checkout->owner(), x), expected);
        }
        // Comes after the inner block, when the owner is idle again and can be released.
        if (cycle % 2 == 1) release_owner_pools("test:two-layer", owners.handle);
    }
    purge_owner_pools(owners.handle);
    EXPECT_EQ(owners.builds, 500);
    EXPECT_EQ(scope.leases->status().live_leases, 0u);
    EXPECT_EQ(scope.broker->domain_snapshot(memory_admission::MemoryDomain::system_memory()),
              memory_admission::DomainMemorySnapshot{});
    // An earlier test's actor may still be ending when this one starts: none more, not none fewer.
    EXPECT_LE(thread_count(), threads_before);
}

}  // namespace
}  // namespace vestral::pools
