/*
 * Loads an installed backend pack's native image in a child process and reports the first usable
 * accelerator it offers. The parent side, probe_in_child, passes the catalog entry as JSON and the
 * pack folder as arguments, then hands the finished child to probe_verdict. The child side,
 * run_probe_child, parses the entry, probes the pack and prints one record. Exit code and record
 * must agree before the parent accepts either a device or a failure. Failures on both sides are
 * built by discovery_failure, whose fixed class and code probe_verdict uses to recognise a genuine
 * one.
 */
#include "backend_plugin/live_probe.h"

#include <sys/wait.h>

#include <ggml-backend.h>
#include <ggml-ext.h>

#include <fmt/format.h>

#include <array>
#include <iostream>

#include "backend/backend_activation_error.h"
#include "backend_plugin/mode_child.h"
#include "common/log_redaction.h"
#include "ggml_runtime/verified_backend_load.h"
#include "ggml_runtime/verified_pack_load.h"

// POSIX leaves this declaration to the program. probe_in_child copies the list it points to.
extern char** environ;

namespace vestral::kernel::backend_plugin {

namespace {

// Device targets are at most 128 characters, driver versions shorter.
constexpr size_t kTextCapacity = 160;

// CPU and other device types give nullopt, which makes first_accelerator skip the device.
std::optional<std::string_view> accelerator_type(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_GPU: return "gpu";
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return "igpu";
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return "accel";
        default: return std::nullopt;
    }
}

// Walks the devices in registration order and stops at the first that passes, so a later, larger
// device is not considered.
std::optional<LiveDevice> first_accelerator(ggml_backend_reg_t reg) {
    for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
        ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, i);
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        auto type = accelerator_type(props.type);
        std::array<char, kTextCapacity> target{}, driver{};
        // The type is tested first, so the target and driver are asked only of accelerators. A
        // device that cannot name both is passed over, since activation later compares both with
        // the signed bindings.
        if (!type || !ggml_backend_dev_device_target(dev, target.data(), target.size()) ||
            !ggml_backend_dev_driver_version(dev, driver.data(), driver.size())) {
            continue;
        }
        // props.name may be null, and a string cannot be built from a null pointer, so a missing
        // name becomes an empty one.
        return LiveDevice{target.data(), driver.data(), props.name ? props.name : "", std::string(*type),
                          props.memory_total};
    }
    return std::nullopt;
}

std::expected<LiveDevice, PluginFailure> probe_installed_pack(const backend::CatalogBackend& entry,
                                                              const std::filesystem::path& pack_dir) {
    auto pack = ggml_runtime::prepare_verified_pack(entry.id, entry, pack_dir);
    if (!pack) return std::unexpected(discovery_failure(entry.vendor, pack.error().to_string()));
    // No device target is known yet, so the image is asked for all of its devices.
    ggml_runtime::VerifiedBackendRequest request{entry.id,           entry.vendor, pack->loadable_path(),
                                                 pack->dependency_dirs, "",        entry.min_driver_api,
                                                 pack->dependency_libraries()};
    auto reg = ggml_runtime::load_verified_backend(request);
    if (!reg) return std::unexpected(discovery_failure(entry.vendor, reg.error().to_string()));
    std::optional<LiveDevice> device = first_accelerator(*reg);
    // The device's texts were copied out above, so the registration can go now. Nothing may use
    // reg after this line.
    ggml_backend_unload(*reg);
    if (!device) {
        return std::unexpected(discovery_failure(
            entry.vendor, fmt::format("backend pack '{}' loaded but offers no device with a device target and driver",
                                      entry.id)));
    }
    return *device;
}

}  // namespace

// The class and code are fixed and only the message varies, with vendor and detail. probe_verdict
// compares against these same values, so changing them here changes what it accepts.
PluginFailure discovery_failure(backend::BackendVendor vendor, std::string_view detail) {
    return {"unsupported_device", "device_discovery_failed",
            backend::BackendActivationError::discovery_failed(backend::backend_vendor_name(vendor), detail).to_string(),
            std::nullopt};
}

std::expected<LiveDevice, PluginFailure> probe_in_child(const backend::CatalogBackend& entry,
                                                        const std::filesystem::path& pack_dir,
                                                        std::chrono::milliseconds limit) {
    std::vector<std::string> env;
    // The child gets a copy of the whole environment; the list ends at a null pointer.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto run = run_mode_child({std::string(kProbeModeArgument), json::to_text(entry), pack_dir.string()}, std::move(env), limit);
    if (!run) return std::unexpected(discovery_failure(entry.vendor, "the device probe child could not start: " + run.error()));
    return probe_verdict(*run, entry.vendor, limit);
}

std::expected<LiveDevice, PluginFailure> probe_verdict(const WatchedChild& run, backend::BackendVendor vendor,
                                                       std::chrono::milliseconds limit) {
    // Timeouts, wait errors and signals are settled first, so the status read below belongs to a
    // child that ended by itself.
    if (auto why = abnormal_end(run, "device probe child", limit)) return std::unexpected(discovery_failure(vendor, *why));
    auto record = last_record<ProbeAnswer>(run.out);
    const bool exited = WIFEXITED(run.status);
    // Without a normal exit the code is -1, which matches neither the success nor the failure
    // branch.
    const int code = exited ? WEXITSTATUS(run.status) : -1;
    if (record && code == 0 && record->event == "device" && record->device) return std::move(*record->device);
    // The child runs the pack's native code, which can write records too: only the one failure
    // the probe itself reports is passed on, so no pack can speak for another verb or class.
    const PluginFailure own = discovery_failure(vendor, "");
    // The reference failure has no detail, so its message serves as the prefix the child's message
    // must start with. Class and code must match exactly; only the text after the prefix is the
    // child's own.
    if (record && code == 1 && record->event == "failed" && record->failure_class == own.failure_class &&
        record->code == own.code && record->message.starts_with(own.message)) {
        return std::unexpected(PluginFailure{std::move(record->failure_class), std::move(record->code),
                                             std::move(record->message), std::nullopt});
    }
    // Disagreeing pairs end here too: a "device" record with exit 1, or exit 2 for an unreadable
    // entry, which is reported as status 2.
    return std::unexpected(
        discovery_failure(vendor, fmt::format("the device probe child ended with status {} and no answer", code)));
}

int run_probe_child(std::string_view entry_text, const std::filesystem::path& pack_dir, std::ostream& out) {
    auto entry = json::from_text<backend::CatalogBackend>(entry_text);
    if (!entry) {
        // No record is printed in this case, only a log line, so the parent learns of it through
        // the exit code.
        log_redaction::write_log_line("vestral: the device probe's catalog entry is unreadable: " + entry.error().to_string());
        return 2;
    }
    RecordOut records(out);
    auto device = probe_installed_pack(*entry, pack_dir);
    if (!device) {
        records.failure(device.error());
        return 1;
    }
    json::Writer w = RecordOut::begin("device");
    // The key must stay the one ProbeAnswer reads, or the parent finds a record without a device.
    w.key("device");
    json::write_to(w, *device);
    records.end(w);
    return 0;
}

}  // namespace vestral::kernel::backend_plugin
