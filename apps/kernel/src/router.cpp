#include "router.h"

#include "backend/pull_error.h"
#include "config/paths.h"

namespace vestral::kernel {

KernelResponse method_not_allowed(const KernelRequest& request) {
    return error_response(405, "method " + request.method + " is not allowed on " + request.path);
}

KernelResponse home_unresolved_response() { return error_response(500, config::kHomeDirUnresolved); }

namespace {

template <class Error>
std::string failure_text(const std::filesystem::path& home, const Error& error) {
    const std::string text = error.to_string();
    return error.is_disk_full() ? backend::insufficient_disk_space_text(home, text) : text;
}

}  // namespace

unsigned selection_failure_status(const model_store::DefaultSelectionError& error) { return error.is_disk_full() ? 507 : 500; }
unsigned selection_failure_status(const model_store::SelectionCommitError& error) { return error.is_disk_full() ? 507 : 500; }

std::string selection_failure_text(const std::filesystem::path& home, const model_store::DefaultSelectionError& error) {
    return failure_text(home, error);
}
std::string selection_failure_text(const std::filesystem::path& home, const model_store::SelectionCommitError& error) {
    return failure_text(home, error);
}

KernelResponse route_request(const KernelState& state, const KernelRequest& request) {
    for (auto group : {route_status, route_config, route_models, route_local_import, route_pulls, route_pairing, route_media, route_history, route_voice_id,
                       route_realtime, route_runtime}) {
        if (auto response = group(state, request)) return std::move(*response);
    }
    return error_response(404, "no route for " + request.method + " " + request.path);
}

}  // namespace vestral::kernel
