#pragma once
// A test family for the prepared-runtime load: a runtime of one text admitted through the
// services' broker, a site the test may replace, and its host object cache.
#include <atomic>
#include <functional>

#include "execution/native_execution_scope.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::registry::test_family {

using ggml_runtime::StageFailure;
using host_memory::AdmittedHostState;
using host_memory::HostStateQuote;

struct TestRuntime {
    std::string weights;
};
struct TestError {
    std::string text;
};
using SiteResult = std::expected<AdmittedHostState<TestRuntime>, PreparedRuntimeSiteFailure<TestError>>;

// What one test's family does: its quote and its admission site, counting the site's runs.
struct Captures {
    std::function<std::expected<HostStateQuote, StageFailure>(std::string_view)> quote = [](std::string_view id) {
        return host_memory::new_host_state_quote("prepared-runtime:test:" + std::string(id), 120, 80);
    };
    std::function<SiteResult(HostStateQuote)> site = [](HostStateQuote quote) -> SiteResult {
        auto admitted = host_memory::admit_host_state(
            quote, [] { return std::expected<TestRuntime, host_memory::HostBuildFailure>(TestRuntime{"weights"}); },
            [](const TestRuntime&) { return std::expected<std::pair<uint64_t, uint64_t>, host_memory::HostBuildFailure>({96, 96}); });
        if (!admitted) return std::unexpected(std::move(admitted.error()));
        return std::move(*admitted);
    };
    mutable std::atomic<int> site_runs{0};
};

struct TestFamily {
    using Runtime = TestRuntime;
    using Error = TestError;
    using Captures = test_family::Captures;
    static std::expected<HostStateQuote, StageFailure> quote(std::string_view id, const Captures& c) { return c.quote(id); }
    static SiteResult admit(HostStateQuote quote, const Captures& c) {
        ++c.site_runs;
        return c.site(std::move(quote));
    }
    static TestError stage_error(StageFailure f) { return {f.stage + ": " + f.detail}; }
    static TestError cache_slot_unavailable() {
        return {"test runtime cache slot unavailable (poisoned lock or a caught build panic); retry"};
    }
};

using Shared = SharedPreparedRuntime<TestRuntime>;
using Loaded = std::expected<Shared, TestError>;

using TestCache = std::shared_ptr<PreparedRuntimeCache<TestRuntime>>;

inline TestCache new_test_cache() {
    return pools::new_admitted_host_object_cache<std::string, AdmittedHostState<TestRuntime>>(4, UINT64_MAX);
}

// The services' scope on the calling thread: admissions need its broker.
struct Scope {
    execution::NativeExecutionServices services;
    execution::PreviousNativeExecutionScope previous = execution::capture_and_enter_request_scope(services);
};

}  // namespace vestral::registry::test_family
