/*
 * Exercises host-memory admission from byte sums and quotes up to waiting behind another holder.
 * An admission checks the quote, reads the host's free and total memory, reserves the peak, runs
 * the build and its measurement, reads the host again and commits the retained bytes. Most
 * admission tests pair a BrokerScope, whose ledger shows what is booked, with a FakeHost whose
 * figures can be altered in the middle of a build. A StageFailureCapture checks which failure was
 * noted first and how often. Booked bytes live as long as the returned result, so scopes and
 * lifetimes in the tests are part of what is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "execution/native_execution_scope.h"
#include "host_memory/host_state_admission.h"
#include "host_memory_fixtures.h"
#include "memory_admission/host_readings.h"
#include "memory_admission/system_memory_snapshot.h"

namespace vestral::host_memory {
namespace {

using memory_admission::DomainMemorySnapshot;
using memory_admission::ExecutionMemoryLedger;
using memory_admission::MemoryDomain;
using std::chrono::milliseconds;

using testing::BrokerScope;
using testing::FakeClock;
using testing::FakeHost;
using testing::kGiB;
const MemoryDomain kSys = MemoryDomain::system_memory();

// The first case breaks both rules, a blank id and retained 2 above peak 1, so its expected text
// proves which check runs first. Its id is a space plus U+3000, so non-ASCII white space also
// counts as empty.
TEST(HostStateQuote, IdIsCheckedBeforeThePeakRule) {
    struct Case {
        const char* id;
        uint64_t peak, retained;
        const char* text;
    } cases[] = {
        {" \u3000", 1, 2, "system-memory resource id must not be empty"},
        {"r", 5, 6, "system-memory retained bytes 6 exceed peak bytes 5"},
    };
    for (const auto& c : cases) {
        auto q = new_host_state_quote(c.id, c.peak, c.retained);
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().stage, "host_state_quote");
        EXPECT_EQ(q.error().detail, c.text);
    }
    // Retained equal to peak is allowed; only a larger retained figure is refused.
    EXPECT_TRUE(new_host_state_quote_from_view("r", 5, 5).has_value());
}

TEST(HostStateQuote, CheckedSumsAndTheMeasureCheck) {
    // Four below the maximum: adding 5 overflows and must leave the sum as it was, while adding 4
    // lands exactly on UINT64_MAX and passes.
    uint64_t sum = UINT64_MAX - 4;
    EXPECT_EQ(add_retained_system_bytes(sum, 5, "t").error(), "t retained system-memory byte sum overflowed");
    EXPECT_EQ(sum, UINT64_MAX - 4);
    EXPECT_TRUE(add_retained_system_bytes(sum, 4, "t").has_value());
    EXPECT_EQ(sum, UINT64_MAX);
    uint64_t fresh = 0;
    EXPECT_TRUE(add_retained_vec_bytes(fresh, std::vector<uint32_t>{}, "v").has_value());
    std::vector<uint64_t> eight;
    // Capacity is counted, not size: the vector is empty but holds room for 3 elements of 8 bytes,
    // giving the 24 below. This relies on reserve(3) allocating exactly 3.
    eight.reserve(3);
    EXPECT_TRUE(add_retained_vec_bytes(fresh, eight, "v").has_value());
    EXPECT_EQ(fresh, 24u);
    // Here the product of capacity and element size overflows before anything is added, so the
    // running sum stays at 24.
    EXPECT_EQ(add_retained_capacity_bytes(fresh, UINT64_MAX / 2, 4, "layer bias").error(),
              "layer bias Vec capacity byte count overflowed");
    EXPECT_EQ(fresh, 24u);

    ggml_runtime::StageFailureCapture capture;
    // Equal figures give no failure and leave no note, which is why the capture counts one note
    // after the second call.
    EXPECT_FALSE(host_state_measure_failure(5, 5).has_value());
    auto failure = host_state_measure_failure(5, 6);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->detail, "requested retained bytes 6 exceed requested peak bytes 5");
    EXPECT_EQ(capture.first(), failure);
    EXPECT_EQ(capture.notes(), 1);
}

// The probe's readings change from call to call: a snapshot's free bytes and total come from one.
TEST(SystemMemorySnapshot, FreeAndTotalComeFromOneReading) {
    using Figures = std::optional<execution::HostMemoryFigures>;
    struct Case {
        const char* name;
        // Successive answers of the probe, reused from the start when they run out. With {3, 10}
        // then {7, 20}, a snapshot that asked once for free and once for total would give 3 and 20
        // instead of 3 and 10.
        std::vector<Figures> readings;
        // Free is capped at the total (30 of 10 becomes 10), a zero total is replaced by the free
        // figure, and a missing reading falls back to the argument, 50, for both.
        memory_admission::MemorySnapshot expected;
    } cases[] = {
        {"changing readings", {Figures({3, 10}), Figures({7, 20})}, {3, 10}},
        {"free above total", {Figures({30, 10})}, {10, 10}},
        {"no total", {Figures({5, 0})}, {5, 5}},
        {"no reading", {Figures()}, {50, 50}},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        execution::ScopedHostMemoryProbe probe([&] { return c.readings[next++ % c.readings.size()]; });
        const memory_admission::MemorySnapshot got = memory_admission::system_memory_snapshot(50);
        EXPECT_EQ(got.free_bytes, c.expected.free_bytes) << c.name;
        EXPECT_EQ(got.total_bytes, c.expected.total_bytes) << c.name;
    }
}

TEST(HostStateAdmission, ReserveOnlyAdmitsAndReleasesWithTheResult) {
    BrokerScope scope;
    FakeHost host;
    {
        // Without a build step the single figure serves as both peak and retained, and it is
        // booked as soon as the call returns. The enclosing block ends the result's life before
        // the last check.
        auto admitted = admit_host_state("ggml-metadata-context", 4096);
        ASSERT_TRUE(admitted.has_value()) << admitted.error().detail;
        EXPECT_EQ(admitted->admitted_retained, 4096u);
        EXPECT_EQ(scope.ledger->domain_snapshot(kSys), (DomainMemorySnapshot{0, 4096, 0, false, false}));
        EXPECT_EQ(host.observations, 2);  // one reading of both figures before, one after
    }
    EXPECT_EQ(scope.ledger->domain_snapshot(kSys), DomainMemorySnapshot{});
}

TEST(HostStateAdmission, ZeroBytesNeedNoBrokerAndABlankIdIsAQuoteFailure) {
    // A separate thread that enters no execution scope has no broker, so success for zero bytes
    // shows that the broker is not consulted. The ASSERT macros return from the lambda only, and
    // join still runs.
    std::thread([] {
        ggml_runtime::StageFailureCapture capture;
        auto empty = admit_host_state("", 0);
        ASSERT_TRUE(empty.has_value());
        EXPECT_FALSE(empty->reservation.has_value());
        EXPECT_EQ(empty->admitted_retained, 0u);
        auto blank = admit_host_state("  ", 8);
        ASSERT_FALSE(blank.has_value());
        EXPECT_EQ(blank.error().stage, "host_state_quote");
        // A quote failure is returned to the caller but not noted in the capture, unlike the
        // missing broker in the next test.
        EXPECT_FALSE(capture.first().has_value());
    }).join();
}

TEST(HostStateAdmission, NoBrokerFailsOnceWithoutObserving) {
    std::thread([] {
        FakeHost host;
        ggml_runtime::StageFailureCapture capture;
        auto r = admit_host_state("state", 8);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().stage, "host_state_admission");
        EXPECT_EQ(r.error().detail, "system-memory allocation has no injected process-wide memory broker");
        EXPECT_EQ(capture.first(), r.error());
        EXPECT_EQ(capture.notes(), 1);
        // The broker is looked up before the host is read, so a missing one costs no observation.
        EXPECT_EQ(host.observations, 0);
    }).join();
}

TEST(HostStateAdmission, UnavailableTotalBeforeAndAfterTheBuild) {
    BrokerScope scope;
    FakeHost host;
    host.total = 0;
    ggml_runtime::StageFailureCapture capture;
    auto before = admit_host_state("state", 8);
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), (StageFailure{"host_state_observe_before", "host total-memory observation is unavailable"}));

    host.total = 16 * kGiB;
    // Set inside the build to prove that the second failure comes after the build has run, not
    // from the reading before it.
    bool built = false;
    auto quote = *new_host_state_quote("state", 100, 50);
    auto after = admit_host_state(
        quote,
        [&]() -> std::expected<int, HostBuildFailure> {
            built = true;
            // Clearing the total here lets the first reading pass and makes only the one after the
            // build fail.
            host.total = 0;
            return 1;
        },
        [](const int&) -> std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> { return std::pair{100, 50}; });
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(built);
    EXPECT_EQ(after.error(), (StageFailure{"host_state_observe_after", "host total-memory observation is unavailable"}));
    EXPECT_EQ(scope.ledger->domain_snapshot(kSys), DomainMemorySnapshot{});
    EXPECT_EQ(capture.first(), before.error());  // the first failure wins
}

TEST(HostStateAdmission, MeasuredFiguresRaiseWhatIsAdmitted) {
    BrokerScope scope;
    FakeHost host;
    auto quote = *new_host_state_quote("state", 100, 50);
    // Both calls use the quote of 100 peak and 50 retained; only the measured figures differ. The
    // larger of quoted and measured is admitted for each figure.
    auto measure_as = [&](uint64_t peak, uint64_t retained) {
        return admit_host_state(
            quote, []() -> std::expected<int, HostBuildFailure> { return 1; },
            [=](const int&) -> std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> {
                return std::pair{peak, retained};
            });
    };
    auto larger = measure_as(300, 70);
    ASSERT_TRUE(larger.has_value());
    EXPECT_EQ(larger->admission.admitted_retained, 70u);
    EXPECT_EQ(larger->admission.reservation->children()[0].reserved_peak, 300u);
    // Measured figures below the quote do not lower it: 5 retained bytes are still admitted as 50.
    auto smaller = measure_as(10, 5);
    ASSERT_TRUE(smaller.has_value());
    EXPECT_EQ(smaller->admission.admitted_retained, 50u);
    // Both results are still alive, so their retained bytes add up: 70 + 50 = 120.
    EXPECT_EQ(scope.ledger->domain_snapshot(kSys).committed, 120u);
}

TEST(HostStateAdmission, AMeasuredRetainedAboveTheMeasuredPeakIsRefused) {
    BrokerScope scope;
    FakeHost host;
    // An adapter site: the quote's peak stands as the measured peak, the materialised bytes as retained.
    auto quote = *new_host_state_quote("lora:a:b:c", 100, 50);
    struct Case {
        uint64_t retained;
        std::expected<uint64_t, StageFailure> admitted;
    };
    // The peak is 100 throughout, so 100 is the last retained figure that passes and 101 the first
    // refused. 70 also shows that exceeding the quoted retained 50 is no failure.
    const Case cases[] = {
        {70, 70},
        {100, 100},
        {101, std::unexpected(StageFailure{"host_state_measure", "requested retained bytes 101 exceed requested peak bytes 100"})},
    };
    for (const Case& c : cases) {
        auto admitted = admit_measured_host_state(
            quote, [&]() -> std::expected<MeasuredHostState<int>, StageFailure> { return MeasuredHostState<int>{1, 100, c.retained}; },
            [](StageFailure failure) { return failure; }, HostAdmissionClock::system());
        if (c.admitted) {
            ASSERT_TRUE(admitted.has_value()) << c.retained;
            EXPECT_EQ(admitted->admission.admitted_retained, *c.admitted);
        } else {
            EXPECT_EQ(admitted.error(), c.admitted.error());
        }
    }
    // Neither the admitted cases nor the refused one may leave a pending reservation behind.
    EXPECT_EQ(scope.ledger->domain_snapshot(kSys).pending, 0u);
}

TEST(HostStateAdmission, BuildFailuresAndReconciliationErrorsReleaseEverything) {
    BrokerScope scope;
    FakeHost host;
    auto quote = *new_host_state_quote("state", 100, 50);
    // Zero measurements leave the quoted 100 and 50 in force, as the reconciliation text below
    // shows.
    auto no_measure = [](const auto&) -> std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> {
        return std::pair{0, 0};
    };
    // A build failure given as plain text gets the stage host_state_allocate, while one that is
    // already a StageFailure keeps its own stage and detail.
    auto text = admit_host_state(
        quote, []() -> std::expected<int, HostBuildFailure> { return std::unexpected(std::string("parse failed")); },
        no_measure);
    EXPECT_EQ(text.error(), (StageFailure{"host_state_allocate", "parse failed"}));
    auto own = admit_host_state(
        quote,
        []() -> std::expected<int, HostBuildFailure> { return std::unexpected(StageFailure{"host_state_measure", "own"}); },
        no_measure);
    EXPECT_EQ(own.error(), (StageFailure{"host_state_measure", "own"}));

    // Free memory gone after the build: the state goes first, then the reservation.
    struct State {
        std::shared_ptr<ExecutionMemoryLedger> ledger;
        std::vector<uint64_t>* pending_at_drop;
        State(std::shared_ptr<ExecutionMemoryLedger> l, std::vector<uint64_t>* p) : ledger(std::move(l)), pending_at_drop(p) {}
        // Moving empties the source's ledger pointer, so husks left by handing the state along
        // record nothing and only the final destruction counts.
        State(State&& o) noexcept : ledger(std::move(o.ledger)), pending_at_drop(o.pending_at_drop) {}
        ~State() {
            // Reads the pending bytes at the moment the state dies. A value of 100, the peak,
            // means the reservation was still held; 0 would mean it had been released too early.
            if (ledger) pending_at_drop->push_back(ledger->domain_snapshot(kSys).pending);
        }
    };
    std::vector<uint64_t> pending_at_drop;
    ggml_runtime::StageFailureCapture capture;
    auto reconcile = admit_host_state(
        quote,
        [&]() -> std::expected<State, HostBuildFailure> {
            // Free memory drops only once the reading before the build has passed, so the
            // reservation succeeds and the check after the build refuses it.
            host.free = 100;
            return State(scope.ledger, &pending_at_drop);
        },
        no_measure);
    ASSERT_FALSE(reconcile.has_value());
    EXPECT_EQ(reconcile.error().stage, "host_state_reconcile");
    EXPECT_EQ(reconcile.error().detail,
              "post-allocation memory budget exceeded for system-memory ('state'): peak=100, retained=50, "
              "owned_available=16320875724, other_pending=0, observed_ceiling=0");
    EXPECT_EQ(capture.first(), reconcile.error());
    EXPECT_EQ(pending_at_drop, std::vector<uint64_t>{100});
    EXPECT_EQ(scope.ledger->domain_snapshot(kSys), DomainMemorySnapshot{});
}

TEST(HostStateAdmission, ExclusiveHoldIsWaitedOutWithAGrowingPause) {
    BrokerScope scope;
    FakeHost host;
    // Another cohort's provisional reservation holds system memory for the whole wait.
    const auto gate = testing::exclusive_system_memory_gate();
    // Kept alive across the whole first admission, so each attempt meets the hold until the time
    // limit ends the retries.
    auto held = scope.ledger->reserve({gate}, false, 0, {});
    ASSERT_TRUE(held.has_value());
    FakeClock clock;
    ggml_runtime::StageFailureCapture capture;
    auto r = admit_host_state("state", 8, clock.clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, "host_state_admission");
    EXPECT_EQ(r.error().detail,
              "memory domain system-memory is held exclusively by another provisional candidate while reserving "
              "'state': pending=10, exclusive_children=1");
    // Checked before the copy below, which would otherwise read past the end of a shorter list.
    ASSERT_GE(clock.sleeps.size(), 7u);
    const std::vector<milliseconds> start(clock.sleeps.begin(), clock.sleeps.begin() + 7);
    EXPECT_EQ(start, (std::vector<milliseconds>{milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8),
                                                milliseconds(16), milliseconds(32), milliseconds(32)}));
    // 1 + 2 + 4 + 8 + 16 ms, then 32 ms pauses until 30 s have passed: the last attempt is at 30.015 s.
    EXPECT_EQ(clock.now.time_since_epoch(), milliseconds(30015));
    // Many attempts were refused during the wait, but only the final failure is noted.
    EXPECT_EQ(capture.notes(), 1);

    // The hold ends during the wait: the next attempt passes.
    FakeClock released;
    released.on_sleep = [&] {
        // Drops the hold in the third pause, so the fourth attempt is the one that passes and
        // exactly three sleeps are recorded.
        if (released.sleeps.size() == 3) held->drop();
    };
    auto admitted = admit_host_state("state", 8, released.clock);
    ASSERT_TRUE(admitted.has_value()) << admitted.error().detail;
    EXPECT_EQ(released.sleeps.size(), 3u);

    // An observation failing during a retry is an observation failure.
    auto again = scope.ledger->reserve({gate}, false, 0, {});
    ASSERT_TRUE(again.has_value());
    FakeClock failing;
    // The first attempt must meet the hold to reach a pause at all. That pause clears the total,
    // and the next attempt's reading ends the wait with its own stage instead of the
    // exclusive-hold text.
    failing.on_sleep = [&] { host.total = 0; };
    auto observe = admit_host_state("state", 8, failing.clock);
    ASSERT_FALSE(observe.has_value());
    EXPECT_EQ(observe.error().stage, "host_state_observe_before");
}

}  // namespace
}  // namespace vestral::host_memory
