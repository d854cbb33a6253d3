#pragma once
// Records that the kernel's backend plugin mode prints, one JSON value per output line, and the
// choice of the provider description and of the failure record among a run's values.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

struct BackendHostAbiView {
    std::string fingerprint;

    static constexpr auto json_record =
        json::record("BackendHostAbiView", json::lenient, json::field("fingerprint", &BackendHostAbiView::fingerprint));
};

// The fingerprints stand in the opposite order to InstalledBackendView's.
struct ActivatedBackendView {
    std::string backend_id;
    std::string vendor;
    std::string host_abi_fingerprint;
    std::string artifact_fingerprint;
    std::string device_target;

    bool operator==(const ActivatedBackendView&) const = default;

    using T = ActivatedBackendView;
    static constexpr auto json_record =
        json::record("ActivatedBackendView", json::lenient, json::field("backend_id", &T::backend_id),
                     json::field("vendor", &T::vendor), json::field("host_abi_fingerprint", &T::host_abi_fingerprint),
                     json::field("artifact_fingerprint", &T::artifact_fingerprint), json::field("device_target", &T::device_target));
};

// Why the kernel's last start ran on the CPU although `activated` names a pack.
struct BootFallbackView {
    std::string backend_id;
    std::string reason;

    using T = BootFallbackView;
    static constexpr auto json_record = json::record("BootFallbackView", json::lenient, json::field("backend_id", &T::backend_id),
                                                     json::field("reason", &T::reason));
};

struct BackendPluginHostStatus {
    std::uint32_t schema_version = 0;
    std::string host_mode;
    BackendHostAbiView host_abi;
    std::optional<ActivatedBackendView> activated;
    std::optional<BootFallbackView> boot_fallback;

    using T = BackendPluginHostStatus;
    static constexpr auto json_record =
        json::record("BackendPluginHostStatus", json::lenient, json::field("schema_version", &T::schema_version),
                     json::field("host_mode", &T::host_mode), json::field("host_abi", &T::host_abi),
                     json::field("activated", &T::activated), json::field("boot_fallback", &T::boot_fallback));
};

struct InstalledBackendView {
    std::string backend_id;
    std::string vendor;
    std::string artifact_fingerprint;
    std::string host_abi_fingerprint;
    std::string device_target;
    std::uint64_t size_bytes = 0;
    std::uint64_t protected_bytes = 0;

    using T = InstalledBackendView;
    static constexpr auto json_record = json::record(
        "InstalledBackendView", json::lenient, json::field("backend_id", &T::backend_id), json::field("vendor", &T::vendor),
        json::field("artifact_fingerprint", &T::artifact_fingerprint, json::defaulted()),
        json::field("host_abi_fingerprint", &T::host_abi_fingerprint, json::defaulted()),
        json::field("device_target", &T::device_target, json::defaulted()),
        json::field("size_bytes", &T::size_bytes, json::defaulted()),
        json::field("protected_bytes", &T::protected_bytes, json::defaulted()));
};

struct BackendProviderDescriptionView {
    std::string vendor;
    std::string host_abi_fingerprint;
    std::uint64_t target_pack_count = 0;
    std::optional<std::uint64_t> catalog_activated_pack_count;
    std::uint64_t size_bytes = 0;
    std::uint64_t plugin_size_bytes = 0;
    std::uint64_t vendor_size_bytes = 0;
    std::uint64_t required_download_size_bytes = 0;
    std::uint64_t required_plugin_download_size_bytes = 0;
    std::uint64_t required_vendor_download_size_bytes = 0;

    using T = BackendProviderDescriptionView;
    static constexpr auto json_record = json::record(
        "BackendProviderDescriptionView", json::lenient, json::field("vendor", &T::vendor),
        json::field("host_abi_fingerprint", &T::host_abi_fingerprint),
        json::field("target_pack_count", &T::target_pack_count, json::with<json::UsizeCodec>),
        json::field("catalog_activated_pack_count", &T::catalog_activated_pack_count, json::defaulted(),
                    json::with<json::OptionalCodec<json::UsizeCodec>>),
        json::field("size_bytes", &T::size_bytes), json::field("plugin_size_bytes", &T::plugin_size_bytes),
        json::field("vendor_size_bytes", &T::vendor_size_bytes),
        json::field("required_download_size_bytes", &T::required_download_size_bytes),
        json::field("required_plugin_download_size_bytes", &T::required_plugin_download_size_bytes),
        json::field("required_vendor_download_size_bytes", &T::required_vendor_download_size_bytes));
};

struct BackendProviderFailureView {
    std::uint32_t schema_version = 0;
    std::string event;
    std::string failure_class;
    std::string code;
    std::string message;

    using T = BackendProviderFailureView;
    static constexpr auto json_record =
        json::record("BackendProviderFailureView", json::lenient, json::field("schema_version", &T::schema_version),
                     json::field("event", &T::event), json::field("class", &T::failure_class),
                     json::field("code", &T::code, json::defaulted()), json::field("message", &T::message));
};

// The last value of a run that decodes as a description; other values are passed over.
std::expected<BackendProviderDescriptionView, std::string> select_provider_description(std::span<const json::Value> values);

// The run's failure record: its last value, when it decodes with schema version 1, event "failed"
// and a class, code and message that are not blank.
std::optional<BackendProviderFailureView> plugin_failure_record(std::span<const json::Value> values);

// A failure record the application builds itself (schema version 1, event "failed").
BackendProviderFailureView failure_record(std::string failure_class, std::string code, std::string message);

// The latest value that reads as an activation record.
std::expected<ActivatedBackendView, std::string> activation_from_records(std::span<const json::Value> values);
// The latest value that reads as an installed pack (prepared, imported or listed).
std::optional<InstalledBackendView> installed_pack_from_records(std::span<const json::Value> values);
// Some value, the latest first, is {"schema_version": 1, "event": "uninstalled", …}.
bool find_uninstalled_record(std::span<const json::Value> values);
// The status of a "status" run: its last value only, whose line `last_line` is. A key given twice
// in the host ABI view refuses it.
std::expected<BackendPluginHostStatus, std::string> host_status_from_records(std::span<const json::Value> values,
                                                                             std::string_view last_line);
// The `packs` of a "list" run's last value; empty when any of it does not read.
std::vector<InstalledBackendView> packs_from_records(std::span<const json::Value> values);

}  // namespace vestral::desktop
