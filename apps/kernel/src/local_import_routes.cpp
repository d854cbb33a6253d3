// POST /v1/models/local/import: a local pack file or checkpoint folder installed into the store,
// under the model id and display name the request gives, if it gives them.
#include "config/paths.h"
#include "installed_pack_writer.h"
#include "json/record.h"
#include "pack_import/local_path_import.h"
#include "router.h"

namespace vestral::kernel {
namespace {

struct LocalImportBody {
    std::string path;
    std::optional<std::string> model_id;      // none: the pack's own, else one derived from the folder
    std::optional<std::string> display_name;  // none: the folder's name for a derived id, else the id
    static constexpr auto json_record =
        json::record("LocalImportBody", json::lenient, json::field("path", &LocalImportBody::path), json::field("model_id", &LocalImportBody::model_id),
                     json::field("display_name", &LocalImportBody::display_name));
};

KernelResponse local_import(const KernelState& state, const KernelRequest& request) {
    if (!state.home) return home_unresolved_response();
    auto body = json::from_text<LocalImportBody>(request.body_bytes());
    if (!body) return error_response(400, "invalid local import request: " + body.error().to_string());
    if (body->path.empty()) return error_response(400, "local import path must not be empty");
    auto installed = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(*state.home), body->path,
                                                              {body->model_id, body->display_name}, *state.home);
    if (!installed) {
        using K = pack_import::LocalPathImportError::Kind;
        const auto kind = installed.error().kind;
        const unsigned status = kind == K::BadInput ? 400 : kind == K::Conflict ? 409 : kind == K::NoSpace ? 507 : 500;
        return error_response(status, installed.error().message);
    }
    json::Writer w;
    w.begin_object();
    w.key("object");
    w.string("model.local_import");
    // Which id the model was given, and whether the request, the pack or the import chose it.
    w.key("model_id");
    w.string(installed->installed.model_id);
    w.key("model_id_origin");
    w.string(pack_import::model_id_origin_name(installed->model_id_origin));
    w.key("installed");
    write_installed_pack(w, installed->installed);
    w.end_object();
    return json_response(200, w.take());
}

}  // namespace

std::optional<KernelResponse> route_local_import(const KernelState& state, const KernelRequest& request) {
    if (request.path != "/v1/models/local/import") return std::nullopt;
    return request.method == "POST" ? local_import(state, request) : method_not_allowed(request);
}

}  // namespace vestral::kernel
