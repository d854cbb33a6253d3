/*
 * Thin adapters between the front end's calls and the media_grants functions. Each looks up the
 * shared state it needs in the application on every call, passes it on and returns the result or
 * error text unchanged. The grant rules themselves therefore live in media_grants.
 */
#include "dispatch/media_commands.h"

#include "dispatch/app.h"
#include "media_grants/media_grant_commands.h"
#include "media_grants/media_host.h"

namespace vestral::dispatch {

using media_grants::MediaGrantRegistry;
using media_grants::NativeDropClaims;

namespace {

const desktop::MediaHost& media_host(desktop::App& app) { return app.states().get<desktop::MediaHost>(); }
MediaGrantRegistry& grants(desktop::App& app) { return app.states().get<MediaGrantRegistry>(); }
NativeDropClaims& drops(desktop::App& app) { return app.states().get<NativeDropClaims>(); }

}  // namespace

std::expected<std::optional<media_grants::MediaGrantView>, std::string> invoke_pick_media_grant(
    desktop::App& app, const std::vector<std::string>& extensions, const std::string& title, const std::string& filter_name) {
    // This reference stays in use while the dialog is open, so the managed host must outlive the
    // call.
    const desktop::MediaHost& host = media_host(app);
    // Title and filter name are both strings, given in brace order, so swapping them would still
    // compile.
    return media_grants::pick_media_grant(grants(app), host.scopes, host.picker, extensions, {title, filter_name});
}

std::expected<media_grants::MediaGrantView, std::string> invoke_claim_dropped_media_grant(desktop::App& app,
                                                                                          const std::string& path) {
    return media_grants::claim_dropped_media_grant(drops(app), grants(app), media_host(app).scopes, path);
}

std::expected<std::optional<media_grants::MediaGrantView>, std::string> invoke_paste_clipboard_media_grant(desktop::App& app) {
    const desktop::MediaHost& host = media_host(app);
    // A host without a pasted_files function goes on with an empty list, so the empty case is
    // decided in media_grants.
    const std::vector<std::string> files = host.pasted_files ? host.pasted_files() : std::vector<std::string>{};
    return media_grants::paste_clipboard_media_grant(grants(app), host.scopes, files);
}

// Takes no grant registry, unlike the other drop command: a model path yields a string, not a
// grant view.
std::expected<std::string, std::string> invoke_allow_dropped_model_path(desktop::App& app, const std::string& path) {
    return media_grants::allow_dropped_model_path(drops(app), media_host(app).scopes, path);
}

std::expected<media_grants::MediaGrantView, std::string> invoke_grant_saved_recording(desktop::App& app,
                                                                                      const std::string& path) {
    const desktop::MediaHost& host = media_host(app);
    return media_grants::grant_saved_recording(grants(app), host.scopes, host.recordings_dir(), path);
}

std::expected<void, std::string> invoke_revoke_media_grant(desktop::App& app, const std::string& grant_id) {
    return media_grants::revoke_media_grant(grants(app), media_host(app).scopes, grant_id);
}

}  // namespace vestral::dispatch
