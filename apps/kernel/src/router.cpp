/*
 * Hands each request to the route groups in turn and returns the first answer given. A path
 * outside the served trees gets a 404 before a group is asked, and one inside them that no group
 * takes gets the same 404. The remaining functions build the error answers that route groups
 * share, including the status and text for a failed model selection.
 */
#include "router.h"

#include <algorithm>

#include "backend/pull_error.h"
#include "config/paths.h"
#include "realtime_endpoint.h"

namespace vestral::kernel {

KernelResponse method_not_allowed(const KernelRequest& request) {
    return error_response(405, "method " + request.method + " is not allowed on " + request.path);
}

KernelResponse home_unresolved_response() { return error_response(500, config::kHomeDirUnresolved); }

namespace {

// One body for both selection errors, which need only offer `to_string` and `is_disk_full`. `home`
// is used only for the full-disk wording.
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

namespace {

// Every route answers a path in one of these trees: the path itself or one below it.
constexpr std::string_view kServedTrees[] = {"/health",
                                             "/v1/devices",
                                             "/v1/capabilities",
                                             "/v1/config",
                                             "/v1/models",
                                             "/v1/pairing",
                                             "/v1/audio/transcriptions",
                                             "/v1/audio/precise-timeline",
                                             kRealtimePath,
                                             "/v1/history",
                                             "/v1/voice-id",
                                             "/v1/runtime/runs"};

}  // namespace

// A tree matches on whole path segments: "/v1/models" and "/v1/models/x" pass, while "/v1/modelsx"
// does not. The character after the prefix is read only when the path is longer than the tree.
bool route_may_serve(std::string_view path) {
    return std::ranges::any_of(kServedTrees, [&](std::string_view tree) {
        return path.starts_with(tree) && (path.size() == tree.size() || path[tree.size()] == '/');
    });
}

KernelResponse no_route(const KernelRequest& request) { return error_response(404, "no route for " + request.method + " " + request.path); }

KernelResponse route_request(const KernelState& state, const KernelRequest& request) {
    // Gating the routes too keeps the trees whole: a route left out of them answers nothing.
    if (!route_may_serve(request.path)) return no_route(request);
    // An empty result means the path is not the group's, and the search goes on. A group that
    // knows the path but not the method answers 405 itself, which ends the search. A new group
    // must be added here as well as have its path in the trees.
    for (auto group : {route_status, route_config, route_models, route_local_import, route_pulls, route_pairing, route_capability_requests,
                       route_media, route_history, route_voice_id, route_realtime, route_runtime}) {
        if (auto response = group(state, request)) return std::move(*response);
    }
    // Reached for paths such as "/v1/runtime/runs/1", which lies in a served tree but which
    // `route_runtime` passes over.
    return no_route(request);
}

}  // namespace vestral::kernel
