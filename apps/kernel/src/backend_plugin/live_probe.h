#pragma once
// The live device probe: an installed pack's image loaded the way the boot loads it (verified,
// locked, verified again, from a sealed private copy), its ggml registration asked for its
// devices, and the first accelerator that names a device target and a driver kept. The image is
// unloaded again before the answer returns. The plugin mode runs it in a child of its own,
// `vestral __vestral-backend-probe <catalog entry> <pack folder>`, as a driver may hang or crash.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "backend/catalog_backend.h"
#include "common/child_watch.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/plugin_records.h"

namespace vestral::kernel::backend_plugin {

inline constexpr std::string_view kProbeModeArgument = "__vestral-backend-probe";

// The child's record as the plugin mode reads it: "device" with the device, or "failed" with the
// failure's class, code and message.
struct ProbeAnswer {
    std::string event;
    std::optional<LiveDevice> device;
    std::string failure_class;
    std::string code;
    std::string message;

    using T = ProbeAnswer;
    static constexpr auto json_record = json::record(
        "ProbeAnswer", json::lenient, json::field("event", &T::event, json::defaulted()), json::field("device", &T::device),
        json::field("class", &T::failure_class, json::defaulted()), json::field("code", &T::code, json::defaulted()),
        json::field("message", &T::message, json::defaulted()));
};

// The probe in its child, for at most `limit`; a child that hangs, crashes or gives no answer
// fails the discovery.
std::expected<LiveDevice, PluginFailure> probe_in_child(const backend::CatalogBackend& entry,
                                                        const std::filesystem::path& pack_dir,
                                                        std::chrono::milliseconds limit);

// The probe child's answer: its device, the discovery failure it reported, or why it gave none.
std::expected<LiveDevice, PluginFailure> probe_verdict(const WatchedChild& run, backend::BackendVendor vendor,
                                                       std::chrono::milliseconds limit);

// The child's body: one record on `out`, "device" or a failure; exit 0, 1, or 2 for arguments it
// cannot read.
int run_probe_child(std::string_view entry_text, const std::filesystem::path& pack_dir, std::ostream& out);

// The failure of a probe that found no device, with the reason.
PluginFailure discovery_failure(backend::BackendVendor vendor, std::string_view detail);

}  // namespace vestral::kernel::backend_plugin
