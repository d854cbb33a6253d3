/*
 * Drives the prepared-runtime load through the fixture's test family and checks what a caller
 * sees: handles, error texts, stderr lines and cache state. A load first asks the family for a
 * quote, then runs its admission site, either through the shared cache or, for an uncacheable id,
 * directly. The tests replace the quote or the site in Captures and read its run counter to tell a
 * real load from a cache hit. Admission needs the services' broker, so a Scope must be open on the
 * thread that loads.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "prepared_runtime_fixture.h"
#include "text_patterns.h"

namespace vestral::registry {
namespace {

using namespace test_family;

// The scope is entered on the calling thread and lasts until the load returns, so worker threads
// can call this without any setup of their own. Keep the Scope here rather than in the test body,
// because one opened on the main thread would not cover the two loader threads.
Loaded load_for(const TestCache& cache, std::string_view id, const Captures& captures) {
    Scope scope;
    return prepared_runtime_for_pack<TestFamily>(cache, id, captures);
}

TEST(PreparedRuntimeLoad, CacheableContentIds) {
    // The prefix must match exactly, colon and lower case included. Nothing is asked of the rest:
    // "sha256:" with an empty remainder is cacheable, while "sha256" and "SHA256:ab" are not.
    struct Case {
        std::string_view id;
        bool cacheable;
    } cases[] = {{"sha256:", true},  {"test:", true},   {"verified:", true}, {"sha256:ab12", true}, {"sha256", false},
                 {"verified", false}, {"SHA256:ab", false}, {"Test:x", false}, {"other:x", false},  {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_cacheable_content_id(c.id), c.cacheable) << c.id;
}

TEST(PreparedRuntimeLoad, ACacheableIdLoadsOnceAcrossThreadsAndAnOtherIdEveryTime) {
    TestCache cache = new_test_cache();
    // Both threads share this object by const reference, which is why its run counter is mutable
    // and atomic.
    Captures captures;
    ::testing::internal::CaptureStderr();
    // A default-constructed expected holds a value, here an empty handle. The later checks on the
    // handles' contents, not the has-value check alone, show that the threads really stored a
    // result.
    Loaded a, b;
    std::thread first([&] { a = load_for(cache, "test:pack", captures); });
    std::thread second([&] { b = load_for(cache, "test:pack", captures); });
    // Both joins must come before a and b are read and before the captured stderr is taken, or the
    // reads would race with the loads and log lines could be missed.
    first.join();
    second.join();
    Loaded c = load_for(cache, "other:pack", captures);
    Loaded d = load_for(cache, "other:pack", captures);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a && b && c && d);
    // Equal handles mean that both threads received the same runtime object. The uncacheable id
    // gives two different objects, since nothing is shared between its loads.
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*c, *d);
    // One run for the two threads on "test:pack" plus two for the separate loads of "other:pack"
    // makes three.
    EXPECT_EQ(captures.site_runs, 3);
    // Admitted retained bytes are the larger of the quoted 80 and the measured 96.
    EXPECT_EQ((*a)->admission.admitted_retained, 96u);
    EXPECT_EQ((*a)->state.weights, "weights");
    // The duration varies from run to run, so the line is matched as a pattern. The cached form
    // ends right after the byte count, which keeps it from matching a line that carries the skip
    // note.
    const std::string cached(R"(\S+ model_pack_load: pack_content_id=test:pack duration_ms=\d+\.\d{3} admitted_requested_bytes=96\n)");
    const std::string skipped(
        R"(\S+ model_pack_load: pack_content_id=other:pack duration_ms=\d+\.\d{3} admitted_requested_bytes=96 cache=skip_uncacheable_content_id\n)");
    auto count = [&](const std::string& line) { return std::ssize(testing::find_all(err, line)); };
    EXPECT_EQ(count(cached), 1) << err;
    EXPECT_EQ(count(skipped), 2) << err;
}

// Each case makes the site fail in a different way and checks three results: the family error's
// text, the stage recorded in the failure capture, and that no ready entry remains. Measurement
// failures are recorded under prepared_runtime_measure, whereas a stage failure returned by the
// site reaches the error text but is not recorded. A thrown exception turns into the family's
// cache-slot error, and its own message does not appear there.
TEST(PreparedRuntimeLoad, SiteFailuresBecomeTheFamilyError) {
    struct Case {
        const char* name;
        std::function<SiteResult(HostStateQuote)> site;
        std::string text;
        std::optional<std::string> recorded_stage;
    } cases[] = {
        {"measurement",
         [](HostStateQuote) -> SiteResult { return std::unexpected(PreparedRuntimeMeasureFailure{"decoder retained system-memory byte sum overflowed"}); },
         "prepared_runtime_measure: decoder retained system-memory byte sum overflowed", "prepared_runtime_measure"},
        {"stage", [](HostStateQuote) -> SiteResult { return std::unexpected(StageFailure{"host_state_admission", "no broker"}); },
         "host_state_admission: no broker", std::nullopt},
        {"build", [](HostStateQuote) -> SiteResult { return std::unexpected(TestError{"tokenizer missing"}); }, "tokenizer missing",
         std::nullopt},
        {"throw", [](HostStateQuote) -> SiteResult { throw std::runtime_error("bad tensor"); },
         "test runtime cache slot unavailable (poisoned lock or a caught build panic); retry", std::nullopt},
        {"helper build",
         [](HostStateQuote q) {
             // The helper passes the builder's own error through unchanged, while in the next case
             // it turns a plain measurement string into a prepared_runtime_measure failure.
             return admit_prepared_runtime<TestError>(
                 q, [] { return std::expected<TestRuntime, TestError>(std::unexpected(TestError{"tokenizer missing"})); },
                 [](const TestRuntime&) { return std::expected<std::uint64_t, std::string>(96); });
         },
         "tokenizer missing", std::nullopt},
        {"helper measurement",
         [](HostStateQuote q) {
             return admit_prepared_runtime<TestError>(
                 q, [] { return std::expected<TestRuntime, TestError>(TestRuntime{"weights"}); },
                 [](const TestRuntime&) { return std::expected<std::uint64_t, std::string>(std::unexpected("decoder byte sum overflowed")); });
         },
         "prepared_runtime_measure: decoder byte sum overflowed", "prepared_runtime_measure"},
    };
    for (const auto& c : cases) {
        Scope scope;
        // The capture has to be alive during the load and still be alive when the first failure is
        // read below.
        ggml_runtime::StageFailureCapture failures;
        TestCache cache = new_test_cache();
        Captures captures;
        // Captures holds an atomic and so cannot be copied. The case therefore stores the site
        // alone and puts it into a fresh Captures.
        captures.site = c.site;
        auto loaded = prepared_runtime_for_pack<TestFamily>(cache, "test:pack", captures);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error().text, c.text) << c.name;
        auto first = ggml_runtime::current_first_failure();
        EXPECT_EQ(first ? std::optional(first->stage) : std::nullopt, c.recorded_stage) << c.name;
        EXPECT_FALSE(cache->peek_ready("test:pack")) << c.name;
    }
}

// Uses an uncacheable id, so the exception must be caught and logged without the cache's help. A
// std::exception and a thrown std::string both count as "string" payloads, and an int as
// "non-string".
TEST(PreparedRuntimeLoad, AThrownLoadIsLoggedWithItsPayloadClass) {
    struct Case {
        std::function<SiteResult(HostStateQuote)> site;
        const char* payload;
    } cases[] = {
        {[](HostStateQuote) -> SiteResult { throw std::runtime_error("formatted 42"); }, "string"},
        {[](HostStateQuote) -> SiteResult { throw std::string("text"); }, "string"},
        {[](HostStateQuote) -> SiteResult { throw 42; }, "non-string"},
    };
    for (const auto& c : cases) {
        TestCache cache = new_test_cache();
        Captures captures;
        captures.site = c.site;
        ::testing::internal::CaptureStderr();
        auto loaded = load_for(cache, "other:x", captures);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(testing::find_first(err, std::string(R"(model_pack_load_panicked: pack_content_id=other:x duration_ms=\d+\.\d{3} panic_payload=)") +
                                                 c.payload + " cache=skip_uncacheable_content_id\n"))
            << err;
    }
}

// The quote comes before the site and before any logging, so a failure there leaves the run
// counter at zero and stderr empty for cacheable and uncacheable ids alike.
TEST(PreparedRuntimeLoad, AFailedQuoteLoadsNothingAndWritesNothing) {
    TestCache cache = new_test_cache();
    Captures captures;
    captures.quote = [](std::string_view) -> std::expected<HostStateQuote, StageFailure> {
        return std::unexpected(StageFailure{"prepared_runtime_quote", "prepared-runtime construction peak overflowed"});
    };
    for (std::string_view id : {"other:x", "test:x"}) {
        ::testing::internal::CaptureStderr();
        auto loaded = load_for(cache, id, captures);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << id;
        ASSERT_FALSE(loaded.has_value()) << id;
        EXPECT_EQ(loaded.error().text, "prepared_runtime_quote: prepared-runtime construction peak overflowed") << id;
    }
    EXPECT_EQ(captures.site_runs, 0);
}

TEST(PreparedRuntimeLoad, PeekAndEvict) {
    TestCache cache = new_test_cache();
    Captures captures;
    ::testing::internal::CaptureStderr();
    auto loaded = load_for(cache, "test:pack", captures);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value());
    // An entry under an uncacheable id, put there behind the load's back.
    ASSERT_TRUE(pools::get_or_build(
        cache, std::string("other:pack"), [] { return std::expected<HostStateQuote, TestError>(HostStateQuote{"r", 0, 0}); },
        [](HostStateQuote) { return std::expected<AdmittedHostState<TestRuntime>, TestError>({{}, TestRuntime{"other"}}); },
        [](const AdmittedHostState<TestRuntime>&) { return uint64_t{0}; }, [] { return TestError{"unavailable"}; }));
    EXPECT_EQ(peek_cached_prepared_runtime(*cache, "test:pack"), *loaded);
    // The entry exists, yet the peek refuses it because of its id. A plain lookup in the cache
    // would have found it.
    EXPECT_EQ(peek_cached_prepared_runtime(*cache, "other:pack"), nullptr);
    EXPECT_EQ(peek_cached_prepared_runtime(*cache, "test:absent"), nullptr);
    evict_cached_prepared_runtime(*cache, "test:pack");
    EXPECT_EQ(peek_cached_prepared_runtime(*cache, "test:pack"), nullptr);
    // A handle already given out outlives its entry.
    EXPECT_EQ((*loaded)->state.weights, "weights");
    // Peeks and the eviction never start a load, and the entry added by hand used its own builder,
    // so the first load remains the single site run.
    EXPECT_EQ(captures.site_runs, 1);
}

}  // namespace
}  // namespace vestral::registry
