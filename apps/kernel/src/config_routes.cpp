// GET and PUT /v1/config: the user's preferences inside config.json. A save runs under the
// default-selection lock, so a committed default selection keeps its model and quant.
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

// The body is {"preferences": record} or the bare record.
KernelResponse write_config(const std::filesystem::path& home, const std::string& body) {
    auto value = json::parse(body);
    if (!value) return error_response(400, "preferences body is not valid JSON: " + value.error().message);
    const json::Value* record = &*value;
    if (const json::Value* wrapped = value->find("preferences"); wrapped && wrapped->as_object()) record = wrapped;
    if (!record->as_object()) return error_response(400, "preferences body must be a JSON object");
    auto preferences = json::from_value<config::Preferences>(*record);
    if (!preferences) return error_response(400, "invalid preferences: " + preferences.error().message);

    auto document = config::load_engine_config(home);
    if (!document) return error_response(500, config::fmt_engine_config_error(document.error()));
    document->preferences = std::move(*preferences);
    if (auto saved = model_store::save_config_under_selection_lock(home, *document); !saved) {
        return error_response(500, model_store::fmt_default_selection_error(saved.error()));
    }
    return read_config(home);
}

}  // namespace

std::optional<KernelResponse> route_config(const KernelState& state, const KernelRequest& request) {
    if (request.path != "/v1/config") return std::nullopt;
    if (request.method != "GET" && request.method != "PUT") return method_not_allowed(request);
    if (!state.home) return home_unresolved_response();
    return request.method == "GET" ? read_config(*state.home) : write_config(*state.home, request.body);
}

}  // namespace vestral::kernel
