// /v1/models, /v1/models/local, /v1/models/default and DELETE /v1/models/{pull or id}.
#include "config/engine_config.h"
#include "installed_pack_writer.h"
#include "json/record.h"
#include "model_store/default_resolution.h"
#include "model_store/selection_commit.h"
#include "model_store/store_listing.h"
#include "pack_removal.h"
#include "router.h"
#include "url_text.h"

namespace vestral::kernel {
namespace {

using model_store::InstalledPack;

std::expected<std::vector<InstalledPack>, KernelResponse> installed(const KernelState& state) {
    if (!state.home) return std::unexpected(home_unresolved_response());
    // What the kernel reports and runs must hold the bytes its digest names, not only their length.
    auto listing = model_store::list_installed_packs(*state.home, model_store::ContentCheck::Digest);
    if (!listing) return std::unexpected(error_response(500, listing.error().to_string()));
    return std::move(listing->packs);
}

// True when the kernel serves the pack at `path`.
bool is_bound(const KernelState& state, const std::string& path) {
    auto bound = state.model->current();
    return bound && same_file(path, bound->path);
}

// The pack this kernel serves, when the store lists it.
std::optional<InstalledPack> bound_pack(const KernelState& state, const std::vector<InstalledPack>& packs) {
    for (const auto& pack : packs) {
        if (is_bound(state, pack.path)) return pack;
    }
    return std::nullopt;
}

// A model list ({"object": "list", "data": [...]}) whose entries `write_items` writes from the installed packs.
template <class WriteItems>
KernelResponse model_list(const KernelState& state, WriteItems write_items) {
    auto packs = installed(state);
    if (!packs) return packs.error();
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("list");
    w.key("data");
    w.begin_array();
    write_items(w, *packs);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

// The model this kernel serves: none, or the one pack it was started on.
KernelResponse served_models(const KernelState& state) {
    return model_list(state, [&](json::Writer& w, const std::vector<InstalledPack>& packs) {
        auto pack = bound_pack(state, packs);
        if (!pack) return;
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
    });
}

KernelResponse local_models(const KernelState& state) {
    return model_list(state, [](json::Writer& w, const std::vector<InstalledPack>& packs) {
        for (const auto& pack : packs) write_installed_pack(w, pack);
    });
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
    auto resolution = model_store::resolve_default_model(*state.home, model_store::ContentCheck::Digest);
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
    bool committed = pack && is_bound(state, pack->path);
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

struct DefaultModelBody {
    std::optional<std::string> id;
    std::optional<std::string> pull;
    static constexpr auto json_record =
        json::record("DefaultModelBody", json::lenient, json::field("id", &DefaultModelBody::id, json::omit_if_absent),
                     json::field("pull", &DefaultModelBody::pull, json::omit_if_absent));
};

// The quant preference of config.json, which a committed selection keeps in line with its own.
// One that cannot be read chooses automatically: the commit then refuses it, naming the file.
pull::QuantPreference configured_quant_preference(const std::filesystem::path& home) {
    auto config = config::load_engine_config(home);
    return config ? config->preferences.quant_preference : pull::QuantPreference::automatic();
}

// Ends a default switch however the request leaves.
struct SwitchGuard {
    BoundModel& model;
    ~SwitchGuard() { model.end_switch(); }
};

// POST /v1/models/default: the named installed pack is verified and loaded, replaces the bound
// one, and is committed as the default; a pack that fails leaves everything as it was.
KernelResponse set_default_model(const KernelState& state, const KernelRequest& request) {
    if (!state.home) return home_unresolved_response();
    auto body = json::from_text<DefaultModelBody>(request.body_bytes());
    if (!body) return error_response(400, "invalid default model request: " + body.error().to_string());
    const std::string wanted = body->pull.value_or(body->id.value_or(""));
    if (wanted.empty()) return error_response(400, "the default model request must name an id or a pull");
    // Chosen under the switch, which waits out a removal: what a removal took is not installed.
    if (!state.model->begin_switch()) return error_response(409, "server is busy: a transcription is running");
    SwitchGuard guard{*state.model};
    auto packs = installed(state);
    if (!packs) return packs.error();
    std::optional<InstalledPack> chosen;
    if (body->pull) {
        for (const auto& pack : *packs) {
            if (pack.pull == *body->pull) chosen = pack;
        }
    }
    // Else by the pull rules, which also know a pull whose quant the pack spells another way
    // (m:q8 for the m:q8_0 a folder import made).
    if (!chosen) {
        auto resolution = model_store::choose_default_pack(*packs, wanted, configured_quant_preference(*state.home));
        if (auto* found = std::get_if<model_store::DefaultModelResolution::Installed>(&resolution.kind)) chosen = found->pack;
    }
    if (!chosen) return error_response(404, "model '" + wanted + "' is not installed");
    BoundPack loaded = load_bound_pack(chosen->path, state.home, state.services);
    if (loaded.refusal) return error_response(422, *loaded.refusal);
    auto previous = state.model->current();
    auto committed = model_store::commit_default_selection(*state.home, *chosen, loaded.architecture);
    const bool full = !committed && committed.error().is_disk_full();
    const char* advice = full ? ". Free some disk space, then choose the model again."
                              : ". Repair or remove the file this names, then choose the model again.";
    if (!committed && !committed.error().restore) {
        // Nothing switched: what was loaded for it goes again, unless it is the pack served.
        if (!previous || !shares_runtime(*previous, loaded)) release_bound_pack(loaded, state.services);
        return error_response(selection_failure_status(committed.error()),
                              "the default model was not committed and the previous one stays: " +
                                  selection_failure_text(*state.home, committed.error()) + advice);
    }
    // The previous pack's runtime goes, unless the new one runs on it too. A selection that could
    // not be put back is the stored default, and the next start loads it: it is served from now on.
    const bool replaced = previous && !shares_runtime(*previous, loaded);
    state.model->bind(std::move(loaded));
    if (replaced) release_bound_pack(*previous, state.services);  // no transcription runs during a switch
    if (!committed) {
        return error_response(selection_failure_status(committed.error()),
                              "the default model is now " + chosen->pull + ", but config.json was left out of line with it: " +
                                  selection_failure_text(*state.home, committed.error()) + advice);
    }
    return default_model(state);
}

KernelResponse delete_model(const KernelState& state, std::string_view encoded) {
    if (!state.home) return home_unresolved_response();
    auto reference = percent_decode(encoded);
    if (!reference || reference->empty()) return error_response(400, "invalid model reference");
    auto removal = state.model->begin_removal();
    if (!removal) return error_response(409, "server is busy: the default model is being switched");
    auto bound = state.model->current();
    // The served pack may go too: the kernel then serves none until another default is chosen.
    auto let_go = [&] {
        BoundPack gone{.path = bound->path, .model_id = bound->model_id, .pull = bound->pull};
        gone.refusal = "No recognition engine is loaded: the model pack " + pack_label(*bound) + " was removed.";
        if (!state.model->let_go(std::move(gone))) return false;
        release_bound_pack(*bound, state.services);
        return true;
    };
    auto removed = remove_installed_packs(*state.home, *reference,
                                          bound ? std::optional(bound->path) : std::optional<std::filesystem::path>(), let_go);
    if (!removed) return error_response(removed.error().status, removed.error().message);
    forget_removed_default(*state.home, *removed);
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

bool serves_speech_model(const KernelState& state) {
    auto packs = installed(state);
    return packs && bound_pack(state, *packs);
}

std::optional<KernelResponse> route_models(const KernelState& state, const KernelRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET";
    if (path == "/v1/models") return get ? served_models(state) : method_not_allowed(request);
    if (path == "/v1/models/local") return get ? local_models(state) : method_not_allowed(request);
    if (path == "/v1/models/default") {
        if (get) return default_model(state);
        return request.method == "POST" ? set_default_model(state, request) : method_not_allowed(request);
    }
    constexpr std::string_view kPrefix = "/v1/models/";
    if (request.method == "DELETE" && path.starts_with(kPrefix) &&
        path.find('/', kPrefix.size()) == std::string::npos) {
        return delete_model(state, std::string_view(path).substr(kPrefix.size()));
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
