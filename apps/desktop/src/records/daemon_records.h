#pragma once
// The kernel's loopback replies that the supervisor reads (health, default model, default-model
// commit) and the results of the daemon and hardware-profile commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "model_store/installed_pack_json.h"

namespace vestral::desktop {

// ---- kernel replies (read only; unknown keys are skipped) ---------------------------------

// GET /health.
struct HealthProbe {
    std::string status;
    std::uint32_t pid = 0;
    std::optional<std::string> instance_token;
    bool operator==(const HealthProbe&) const = default;

    static constexpr auto json_record =
        json::record("HealthProbe", json::lenient, json::field("status", &HealthProbe::status),
                     json::field("pid", &HealthProbe::pid), json::field("instance_token", &HealthProbe::instance_token));
};

// GET /v1/models/default; every key may be missing. Only the presence of `pack` is used.
struct DaemonDefaultModelWire {
    std::optional<std::string> default_model_status;
    std::optional<std::string> default_model;
    std::optional<std::string> default_pull;
    std::optional<std::string> activation;
    std::optional<std::string> activation_outcome;
    std::optional<json::Value> pack;
    bool operator==(const DaemonDefaultModelWire&) const = default;

    static constexpr auto json_record = json::record(
        "DaemonDefaultModelWire", json::lenient,
        json::field("default_model_status", &DaemonDefaultModelWire::default_model_status),
        json::field("default_model", &DaemonDefaultModelWire::default_model),
        json::field("default_pull", &DaemonDefaultModelWire::default_pull),
        json::field("activation", &DaemonDefaultModelWire::activation),
        json::field("activation_outcome", &DaemonDefaultModelWire::activation_outcome),
        json::field("pack", &DaemonDefaultModelWire::pack));
};

// POST /v1/models/default.
struct DaemonDefaultModelCommit {
    std::optional<model_store::InstalledPack> pack;  // the installed pack the commit names
    bool operator==(const DaemonDefaultModelCommit&) const = default;

    static constexpr auto json_record =
        json::record("DaemonDefaultModelCommit", json::lenient, json::field("pack", &DaemonDefaultModelCommit::pack));
};

// Whole reply bodies: one value, then only whitespace; errors carry line and column.
json::Result<HealthProbe> health_probe_from_bytes(std::string_view body);
// Whether the health reply is that of the kernel started as `pid` with `instance_token`; the
// token is compared in constant time.
bool answers_as_instance(const HealthProbe& health, std::uint32_t pid, std::string_view instance_token);
json::Result<DaemonDefaultModelWire> default_model_wire_from_bytes(std::string_view body);
json::Result<DaemonDefaultModelCommit> default_model_commit_from_bytes(std::string_view body);

// ---- command results (written compactly; absent values as null) --------------------------

struct DaemonStatusView {
    bool running = false;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> backend;
    std::optional<std::string> model_pack_path;
    std::optional<std::string> binary_path;
    std::optional<std::string> last_error;
    bool operator==(const DaemonStatusView&) const = default;

    static constexpr auto json_record = json::record(
        "DaemonStatusView", json::lenient, json::field("running", &DaemonStatusView::running),
        json::field("url", &DaemonStatusView::url), json::field("token", &DaemonStatusView::token),
        json::field("pid", &DaemonStatusView::pid), json::field("backend", &DaemonStatusView::backend),
        json::field("modelPackPath", &DaemonStatusView::model_pack_path),
        json::field("binaryPath", &DaemonStatusView::binary_path),
        json::field("lastError", &DaemonStatusView::last_error));
};

// The running kernel's endpoint (`daemon_endpoint`).
struct DaemonEndpointView {
    std::string url;
    std::string token;
    std::uint32_t pid = 0;
    bool operator==(const DaemonEndpointView&) const = default;

    static constexpr auto json_record =
        json::record("DaemonEndpointView", json::lenient, json::field("url", &DaemonEndpointView::url),
                     json::field("token", &DaemonEndpointView::token), json::field("pid", &DaemonEndpointView::pid));
};

struct DaemonCrashSignalView {
    std::uint64_t last_crash_epoch_ms = 0;
    bool cpu_forced_degraded = false;
    bool operator==(const DaemonCrashSignalView&) const = default;

    static constexpr auto json_record =
        json::record("DaemonCrashSignalView", json::lenient,
                     json::field("lastCrashEpochMs", &DaemonCrashSignalView::last_crash_epoch_ms),
                     json::field("cpuForcedDegraded", &DaemonCrashSignalView::cpu_forced_degraded));
};

enum class DefaultModelStatus : std::uint8_t { Installed, NotInstalled, Unset };
constexpr auto json_variants(DefaultModelStatus) {
    return std::array<json::Variant<DefaultModelStatus>, 3>{{{"installed", DefaultModelStatus::Installed},
                                                             {"not_installed", DefaultModelStatus::NotInstalled},
                                                             {"unset", DefaultModelStatus::Unset}}};
}

enum class DefaultModelActivation : std::uint8_t { Committed, RolledBack, Fallback, Unavailable };
constexpr auto json_variants(DefaultModelActivation) {
    return std::array<json::Variant<DefaultModelActivation>, 4>{{{"committed", DefaultModelActivation::Committed},
                                                                 {"rolled-back", DefaultModelActivation::RolledBack},
                                                                 {"fallback", DefaultModelActivation::Fallback},
                                                                 {"unavailable", DefaultModelActivation::Unavailable}}};
}

struct DaemonDefaultModelView {
    DefaultModelStatus status = DefaultModelStatus::Unset;
    std::optional<std::string> model_id;
    std::optional<std::string> pull;
    DefaultModelActivation activation = DefaultModelActivation::Unavailable;
    bool operator==(const DaemonDefaultModelView&) const = default;

    static constexpr auto json_record = json::record(
        "DaemonDefaultModelView", json::lenient, json::field("status", &DaemonDefaultModelView::status),
        json::field("modelId", &DaemonDefaultModelView::model_id), json::field("pull", &DaemonDefaultModelView::pull),
        json::field("activation", &DaemonDefaultModelView::activation));
};

// `daemon_set_models_dir`.
struct ModelsDirMigrationResult {
    std::string previous_path;
    std::string new_path;
    std::uint32_t migrated_files = 0;
    bool operator==(const ModelsDirMigrationResult&) const = default;

    static constexpr auto json_record =
        json::record("ModelsDirMigrationResult", json::lenient,
                     json::field("previousPath", &ModelsDirMigrationResult::previous_path),
                     json::field("newPath", &ModelsDirMigrationResult::new_path),
                     json::field("migratedFiles", &ModelsDirMigrationResult::migrated_files));
};

// One entry of `computeDevices`.
struct ComputeDeviceView {
    std::string id;
    std::string name;
    std::string meta;
    std::string kind;
    std::string target;
    std::string effective_target;
    std::optional<std::string> memory;
    bool operator==(const ComputeDeviceView&) const = default;

    static constexpr auto json_record = json::record(
        "ComputeDeviceView", json::lenient, json::field("id", &ComputeDeviceView::id),
        json::field("name", &ComputeDeviceView::name), json::field("meta", &ComputeDeviceView::meta),
        json::field("kind", &ComputeDeviceView::kind), json::field("target", &ComputeDeviceView::target),
        json::field("effectiveTarget", &ComputeDeviceView::effective_target),
        json::field("memory", &ComputeDeviceView::memory));
};

// `desktop_hardware_profile`; a memory budget that is not finite is written as null.
struct HardwareProfileView {
    std::string name;
    std::string memory;
    double fit_gb = 0;
    std::optional<std::uint64_t> total_memory_bytes;
    std::vector<ComputeDeviceView> compute_devices;
    std::string default_execution_target;
    bool operator==(const HardwareProfileView&) const = default;

    static constexpr auto json_record = json::record(
        "HardwareProfileView", json::lenient, json::field("name", &HardwareProfileView::name),
        json::field("memory", &HardwareProfileView::memory), json::field("fitGb", &HardwareProfileView::fit_gb),
        json::field("totalMemoryBytes", &HardwareProfileView::total_memory_bytes),
        json::field("computeDevices", &HardwareProfileView::compute_devices),
        json::field("defaultExecutionTarget", &HardwareProfileView::default_execution_target));
};

}  // namespace vestral::desktop
