#pragma once
// Loading a family's prepared runtime (its host-resident weights and tables) from a model pack:
// through the family's host object cache when the pack's content id names its bytes, else quoted
// and loaded for this call alone. Every successful load writes a "model_pack_load" timing line;
// a throw inside the family's admission site is caught and becomes the family's retry text.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/expected_chain.h"
#include "runtime_vocabulary/stage_failure.h"
#include "host_memory/host_state_admission.h"
#include "host_memory/host_state_quote.h"
#include "pools/admitted_host_object_cache.h"

namespace vestral::registry {

inline constexpr std::string_view kSkipUncacheableLoadSuffix = " cache=skip_uncacheable_content_id";
inline constexpr std::string_view kPreparedRuntimeMeasureStage = "prepared_runtime_measure";

// Ids starting "sha256:", "test:" or "verified:" (compared byte for byte) name fixed content.
bool is_cacheable_content_id(std::string_view content_id);

template <class Runtime>
using SharedPreparedRuntime = std::shared_ptr<const host_memory::AdmittedHostState<Runtime>>;

// The ways a family's admission site fails: its measurement's text, an admission stage failure,
// or the family's own error (a build failure, returned as it is).
struct PreparedRuntimeMeasureFailure {
    std::string text;
};
template <class Error>
using PreparedRuntimeSiteFailure = std::variant<PreparedRuntimeMeasureFailure, ggml_runtime::StageFailure, Error>;

// A family plugs in through a traits type:
//   using Runtime, Error, Captures;
//   static std::expected<HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures&);
//   static std::expected<AdmittedHostState<Runtime>, PreparedRuntimeSiteFailure<Error>> admit(HostStateQuote, const Captures&);
//   static Error stage_error(StageFailure);      // the family's stage-failure text
//   static Error cache_slot_unavailable();       // the family's "... cache slot unavailable ...; retry"
// and keeps its runtimes in a PreparedRuntimeCache keyed by content id.
template <class Runtime>
using PreparedRuntimeCache = pools::AdmittedHostObjectCache<std::string, host_memory::AdmittedHostState<Runtime>>;

// The usual admit: `build()` gives std::expected<Runtime, Error>, its failure returned as it is;
// `measure(const Runtime&)` gives the bytes it keeps (peak and retained alike) or a text.
template <class Error, class Build, class Measure>
auto admit_prepared_runtime(const host_memory::HostStateQuote& quote, Build&& build, Measure&& measure) {
    using Failure = PreparedRuntimeSiteFailure<Error>;
    return host_memory::admit_measured_runtime(
        quote, [&] { return transform_error(build(), [](Error e) { return Failure(std::in_place_index<2>, std::move(e)); }); }, measure,
        [](std::string text) { return Failure(PreparedRuntimeMeasureFailure{std::move(text)}); },
        [](ggml_runtime::StageFailure failure) { return Failure(std::move(failure)); });
}

namespace prepared_runtime_detail {

double elapsed_ms(std::chrono::steady_clock::time_point start);
void write_load_line(std::string_view content_id, double ms, uint64_t admitted_bytes, std::string_view suffix);
// Classifies the exception in flight: "string" for a text or a std::exception, else "non-string".
void write_panic_line(std::string_view content_id, double ms, std::string_view suffix);
void note_measure_failure(const std::string& text);

// The load without its shared handle: the cache wraps what it keeps itself.
template <class Family>
std::expected<host_memory::AdmittedHostState<typename Family::Runtime>, typename Family::Error> load_admitted_state(
    std::string_view content_id, host_memory::HostStateQuote quote, const typename Family::Captures& captures,
    std::string_view load_suffix) {
    using Error = typename Family::Error;
    const auto start = std::chrono::steady_clock::now();
    try {
        auto admitted = Family::admit(std::move(quote), captures);
        if (!admitted) {
            auto& failure = admitted.error();
            if (auto* measure = std::get_if<PreparedRuntimeMeasureFailure>(&failure)) {
                note_measure_failure(measure->text);
                return std::unexpected(Family::stage_error({std::string(kPreparedRuntimeMeasureStage), std::move(measure->text)}));
            }
            if (auto* stage = std::get_if<ggml_runtime::StageFailure>(&failure)) {
                return std::unexpected(Family::stage_error(std::move(*stage)));
            }
            return std::unexpected(std::move(std::get<Error>(failure)));
        }
        write_load_line(content_id, elapsed_ms(start), admitted->admission.admitted_retained, load_suffix);
        return std::move(*admitted);
    } catch (...) {
        write_panic_line(content_id, elapsed_ms(start), load_suffix);
        return std::unexpected(Family::cache_slot_unavailable());
    }
}

}  // namespace prepared_runtime_detail

template <class Family>
std::expected<SharedPreparedRuntime<typename Family::Runtime>, typename Family::Error> load_admitted_prepared_runtime(
    std::string_view content_id, host_memory::HostStateQuote quote, const typename Family::Captures& captures,
    std::string_view load_suffix) {
    auto loaded = prepared_runtime_detail::load_admitted_state<Family>(content_id, std::move(quote), captures, load_suffix);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_shared<const host_memory::AdmittedHostState<typename Family::Runtime>>(std::move(*loaded));
}

// The content id is the pack's (`runtime_source_content_id`).
template <class Family>
std::expected<SharedPreparedRuntime<typename Family::Runtime>, typename Family::Error> prepared_runtime_for_pack(
    const std::shared_ptr<PreparedRuntimeCache<typename Family::Runtime>>& cache, std::string_view content_id,
    const typename Family::Captures& captures) {
    using Runtime = typename Family::Runtime;
    auto quote = [&]() -> std::expected<host_memory::HostStateQuote, typename Family::Error> {
        auto quoted = Family::quote(content_id, captures);
        if (!quoted) return std::unexpected(Family::stage_error(std::move(quoted.error())));
        return std::move(*quoted);
    };
    if (is_cacheable_content_id(content_id)) {
        return pools::get_or_build(
            cache, std::string(content_id), quote,
            [&](host_memory::HostStateQuote q) { return prepared_runtime_detail::load_admitted_state<Family>(content_id, std::move(q), captures, ""); },
            [](const host_memory::AdmittedHostState<Runtime>& runtime) { return runtime.admission.admitted_retained; },
            [] { return Family::cache_slot_unavailable(); });
    }
    auto quoted = quote();
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    return load_admitted_prepared_runtime<Family>(content_id, std::move(*quoted), captures, kSkipUncacheableLoadSuffix);
}

// The cached runtime of the pack, if one is ready; never quotes, loads or waits.
template <class Runtime>
SharedPreparedRuntime<Runtime> peek_cached_prepared_runtime(PreparedRuntimeCache<Runtime>& cache, std::string_view content_id) {
    if (!is_cacheable_content_id(content_id)) return nullptr;
    return cache.peek_ready(std::string(content_id));
}

template <class Runtime>
void evict_cached_prepared_runtime(PreparedRuntimeCache<Runtime>& cache, std::string_view content_id) {
    cache.remove_entry(std::string(content_id));
}

}  // namespace vestral::registry
