// /v1/models, /v1/models/local, /v1/models/default and DELETE /v1/models/{pull or id}.
#include "installed_pack_writer.h"
#include "model_store/default_resolution.h"
#include "model_store/store_listing.h"
#include "pack_removal.h"
#include "router.h"
#include "url_text.h"

namespace vestral::kernel {
namespace {

using model_store::InstalledPack;

std::expected<std::vector<InstalledPack>, KernelResponse> installed(const KernelState& state) {
    if (!state.home) return std::unexpected(home_unresolved_response());
    auto listing = model_store::list_installed_packs(*state.home);
    if (!listing) return std::unexpected(error_response(500, listing.error().to_string()));
    return std::move(listing->packs);
}

// The pack this kernel was started on, when the store lists it.
std::optional<InstalledPack> bound_pack(const KernelState& state, const std::vector<InstalledPack>& packs) {
    if (!state.options.model_pack) return std::nullopt;
    for (const auto& pack : packs) {
        if (same_file(pack.path, *state.options.model_pack)) return pack;
    }
    return std::nullopt;
}

// The model this kernel serves: none, or the one pack it was started on.
KernelResponse served_models(const KernelState& state) {
    auto packs = installed(state);
    if (!packs) return packs.error();
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("list");
    w.key("data");
    w.begin_array();
    if (auto pack = bound_pack(state, *packs)) {
        w.begin_object();
        w.key("id");
        w.string(pack->model_id);
        w.key("object");
        w.string("model");
        w.key("owned_by");
        w.string("vestral");
        w.key("pull");
        w.string(pack->pull);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

KernelResponse local_models(const KernelState& state) {
    auto packs = installed(state);
    if (!packs) return packs.error();
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("list");
    w.key("data");
    w.begin_array();
    for (const auto& pack : *packs) write_installed_pack(w, pack);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
        w.string(*value);
    } else {
        w.null();
    }
}

// The stored default; its activation counts as committed only when this kernel runs that pack.
KernelResponse default_model(const KernelState& state) {
    if (!state.home) return home_unresolved_response();
    auto resolution = model_store::resolve_default_model(*state.home);
    if (!resolution) return error_response(500, model_store::fmt_default_selection_error(resolution.error()));
    std::optional<std::string> model;
    std::optional<std::string> pull;
    const InstalledPack* pack = nullptr;
    std::string status = "unset";
    if (auto* found = std::get_if<model_store::DefaultModelResolution::Installed>(&resolution->kind)) {
        pack = &found->pack;
        model = pack->model_id;
        pull = pack->pull;
        status = "installed";
    } else if (auto* missing = std::get_if<model_store::DefaultModelResolution::NotInstalled>(&resolution->kind)) {
        model = missing->model;
        status = "not_installed";
    }
    bool committed = pack && state.options.model_pack && same_file(pack->path, *state.options.model_pack);
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("model.default");
    w.key("default_model_status");
    w.string(status);
    optional_string(w, "default_model", model);
    optional_string(w, "default_pull", pull);
    w.key("activation");
    w.string(committed ? "committed" : "unavailable");
    w.key("pack");
    if (pack) {
        write_installed_pack(w, *pack);
    } else {
        w.null();
    }
    // This kernel never defers a default switch until it is idle.
    w.key("idle_switch_pending");
    w.null();
    w.end_object();
    return json_response(200, w.take());
}

KernelResponse delete_model(const KernelState& state, std::string_view encoded) {
    if (!state.home) return home_unresolved_response();
    auto reference = percent_decode(encoded);
    if (!reference || reference->empty()) return error_response(400, "invalid model reference");
    auto removed = remove_installed_packs(*state.home, *reference, state.options.model_pack);
    if (!removed) return error_response(removed.error().status, removed.error().message);
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("model.deleted");
    w.key("deleted");
    w.begin_array();
    for (const auto& pack : *removed) w.string(pack.pull);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

}  // namespace

std::optional<KernelResponse> route_models(const KernelState& state, const KernelRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET";
    if (path == "/v1/models") return get ? served_models(state) : method_not_allowed(request);
    if (path == "/v1/models/local") return get ? local_models(state) : method_not_allowed(request);
    if (path == "/v1/models/default") return get ? default_model(state) : method_not_allowed(request);
    constexpr std::string_view kPrefix = "/v1/models/";
    if (request.method == "DELETE" && path.starts_with(kPrefix) &&
        path.find('/', kPrefix.size()) == std::string::npos) {
        return delete_model(state, std::string_view(path).substr(kPrefix.size()));
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
