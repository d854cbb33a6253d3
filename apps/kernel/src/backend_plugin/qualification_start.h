#pragma once
// Starting the qualification child of an installed pack on its live device: a home of its own
// below staging (the signed catalog the pack was selected from, the pack's verified files and the
// qualification record, no active.json), the child's environment (the scope, VESTRAL_OFFLINE=1,
// the catalog's URL), a bounded wait, and the outcome kept beside the record as
// <scope digest>.outcome.json.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend_plugin/pack_selection.h"
#include "catalog/catalog_resolution.h"
#include "common/child_watch.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

inline constexpr std::chrono::seconds kQualificationLimit{60};

struct QualificationOutcome {
    std::uint32_t schema_version = 1;
    std::string backend_id;
    std::string artifact_fingerprint;
    std::string device_target;
    std::string driver_version;
    bool passed = false;
    std::string detail;  // the device it ran on, or why it failed
    std::uint64_t finished_at_unix_seconds = 0;

    using T = QualificationOutcome;
    static constexpr auto json_record = json::record(
        "QualificationOutcome", json::lenient, json::field("schema_version", &T::schema_version),
        json::field("backend_id", &T::backend_id), json::field("artifact_fingerprint", &T::artifact_fingerprint),
        json::field("device_target", &T::device_target), json::field("driver_version", &T::driver_version),
        json::field("passed", &T::passed), json::field("detail", &T::detail),
        json::field("finished_at_unix_seconds", &T::finished_at_unix_seconds));
};

// "qualify/<vendor>/<artifact fingerprint>".
std::string qualification_scope_of(const backend::CatalogBackend& entry);

// Whether the pack passed qualification on this very device and driver.
bool passed_qualification(const std::filesystem::path& home, const SelectedPack& pack);

// The child's answer: the device it passed on, or why it did not pass. Only a pass of the pack
// named `backend_id` counts.
std::expected<std::string, std::string> qualification_verdict(const WatchedChild& run, std::string_view backend_id,
                                                              std::chrono::milliseconds limit);

// Runs the child (at most `limit`) and records its outcome; a pack that failed, crashed or hung is
// refused with `qualification_failed`.
std::expected<void, PluginFailure> qualify_pack(const std::filesystem::path& home, const catalog::SignedCatalog& catalog,
                                                const SelectedPack& pack, std::chrono::milliseconds limit);

}  // namespace vestral::kernel::backend_plugin
