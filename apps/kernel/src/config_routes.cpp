// GET and PUT /v1/config: the user's preferences inside config.json. A save runs under the
// default-selection lock, so a committed default selection keeps its model and quant and no other
// writer's change is lost.
#include "common/unicode_trim.h"
#include "config/engine_config.h"
#include "json/reader.h"
#include "json/record.h"
#include "model_store/selection_lock.h"
#include "router.h"

namespace vestral::kernel {
namespace {

KernelResponse preferences_reply(const config::Preferences& preferences) {
    json::Writer w;
    w.begin_object();
    w.key("preferences");
    json::write_to(w, preferences);
    w.end_object();
    return json_response(200, w.take());
}

KernelResponse read_config(const std::filesystem::path& home) {
    auto document = config::load_engine_config(home);
    if (!document) return error_response(500, config::fmt_engine_config_error(document.error()));
    return preferences_reply(document->preferences);
}

// The stored preferences with the keys of `sent` (an object of valid preference keys) laid over them.
config::Preferences merged_preferences(const config::Preferences& stored, const json::Value::Object& sent) {
    json::Value merged = json::parse(json::to_text(stored)).value();
    for (const auto& [key, value] : sent) (*merged.as_object())[key] = value;
    // Each sent key was valid on its own and the stored record is valid, so this decodes.
    return json::from_value<config::Preferences>(merged).value_or(stored);
}

// The body is {"preferences": record} or the bare record; only the keys it carries change, all
// of it read, changed and written under the default-selection lock.
KernelResponse write_config(const std::filesystem::path& home, const KernelRequest& request) {
    if (auto refused = json_tree_body_refusal(request)) return std::move(*refused);
    auto value = json::parse(request.body_bytes());
    if (!value) return error_response(400, "preferences body is not valid JSON: " + value.error().message);
    const json::Value* record = &*value;
    // No preference is called "preferences": that key is always the envelope.
    if (const json::Value* wrapped = value->find("preferences")) record = wrapped;
    if (!record->as_object()) return error_response(400, "preferences body must be a JSON object");
    auto checked = json::from_value<config::Preferences>(*record);
    if (!checked) return error_response(400, "invalid preferences: " + checked.error().message);
    // The kernel would refuse these when it reads them back and quietly use its defaults.
    for (const auto& [key, seconds] : {std::pair{"max_media_duration_seconds", checked->max_media_duration_seconds},
                                       std::pair{"realtime_idle_timeout_seconds", checked->realtime_idle_timeout_seconds}}) {
        if (auto refused = config::refused_limit_seconds(key, seconds)) return error_response(400, refused->to_string());
    }
    // The desktop refuses the whole record on reading a blank pinned quant, and Settings would not
    // load; a file written by hand still loads as it is.
    const pull::QuantPreference& quant = checked->quant_preference;
    if (quant.mode == pull::QuantPreference::Mode::Pinned && trim_unicode_whitespace(quant.quant).empty()) {
        return error_response(400, "quant_preference.quant must be a non-empty string when mode is pinned.");
    }
    auto saved = model_store::update_config_under_selection_lock(home, [&](config::VestralConfigDocument& document) {
        document.preferences = merged_preferences(document.preferences, *record->as_object());
    });
    if (!saved) return error_response(selection_failure_status(saved.error()), selection_failure_text(home, saved.error()));
    return read_config(home);
}

}  // namespace

std::optional<KernelResponse> route_config(const KernelState& state, const KernelRequest& request) {
    if (request.path != "/v1/config") return std::nullopt;
    if (request.method != "GET" && request.method != "PUT") return method_not_allowed(request);
    if (!state.home) return home_unresolved_response();
    return request.method == "GET" ? read_config(*state.home) : write_config(*state.home, request);
}

}  // namespace vestral::kernel
