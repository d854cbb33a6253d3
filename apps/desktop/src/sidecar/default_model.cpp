/*
 * Reads and changes the default model through the running kernel over loopback HTTP. A change
 * enters at apply_default_model, which takes the start permit and sends the same JSON body either
 * to the server-mode kernel or, through commit_default_model, to the managed one, whose reply is
 * checked step by step before it counts as success. Reads ask the managed kernel first;
 * daemon_default_model falls back to the selection stored on disk, while the tray variant gives
 * nothing. The managed slot is touched only under managed_mutex, which is not held during a
 * request.
 */
#include "sidecar/default_model.h"

#include "common/text.h"
#include "common/unicode_trim.h"
#include "config/paths.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model_store/default_resolution.h"
#include "sidecar/server_mode.h"
#include "sidecar/loopback_http.h"

namespace vestral::sidecar {
namespace {

using desktop::DefaultModelActivation;
using desktop::DefaultModelStatus;

// Folds absent and blank text into nullopt, so later tests such as `view.pull ||` need only ask
// whether a value is there.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t(trim_unicode_whitespace(*text));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string_view activation_word(DefaultModelActivation a) {
    switch (a) {
        case DefaultModelActivation::Committed: return "committed";
        case DefaultModelActivation::RolledBack: return "rolled-back";
        case DefaultModelActivation::Fallback: return "fallback";
        case DefaultModelActivation::Unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string_view status_word(DefaultModelStatus s) {
    switch (s) {
        case DefaultModelStatus::Installed: return "installed";
        case DefaultModelStatus::NotInstalled: return "not_installed";
        case DefaultModelStatus::Unset: return "unset";
    }
    return "unset";
}

// Copies the address out under the lock, so the caller can make a slow request without blocking
// status reads. The child may exit or be replaced once this returns.
std::expected<std::string, std::string> running_daemon_for_default_model(DaemonSupervisor& s) {
    std::lock_guard lock(s.managed_mutex);
    auto polled = poll_daemon_exit(s);
    // An exited child still yields a view from the poll, so the slot itself is tested too before
    // its url is read.
    if (!polled || !*polled || !s.managed) {
        return std::unexpected(std::string("Vestral daemon is not running; default model was not changed."));
    }
    return loopback_address(s.managed->url);
}

std::expected<desktop::DaemonDefaultModelView, std::string> probe_default_model(const std::string& address) {
    auto reply = loopback_http_request(address, "GET", "/v1/models/default", std::nullopt, 3, "default-model");
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) {
        return std::unexpected("unexpected default-model probe response: HTTP " + std::to_string(reply->status));
    }
    return parse_default_model_response(reply->body);
}

}  // namespace

// Blank text is not rejected here: an empty name goes out as {"id":""} and the kernel's answer
// decides.
std::string set_default_body(const std::string& model) {
    json::Writer w;
    w.begin_object();
    w.key(model.find(':') != std::string::npos ? "pull" : "id");
    w.string(model);
    w.end_object();
    return w.take();
}

std::expected<desktop::DaemonDefaultModelView, std::string> parse_default_model_response(const std::string& body) {
    auto wire = desktop::default_model_wire_from_bytes(body);
    if (!wire) return std::unexpected("could not parse default-model body: " + wire.error().message);
    desktop::DaemonDefaultModelView view;
    view.model_id = trimmed(wire->default_model);
    view.pull = trimmed(wire->default_pull);
    std::string status = wire->default_model_status ? std::string(trim_unicode_whitespace(*wire->default_model_status)) : "";
    // An explicit "unset" or "not_installed" beats the other fields. With a missing or unknown
    // status word the fields decide: a pull or a pack means installed, a model id alone means not
    // installed, and nothing at all means unset.
    if (status == "installed" || (status != "unset" && status != "not_installed" && (view.pull || wire->pack))) {
        view.status = DefaultModelStatus::Installed;
    } else if (status == "not_installed" || (status != "unset" && view.model_id)) {
        view.status = DefaultModelStatus::NotInstalled;
    } else {
        view.status = DefaultModelStatus::Unset;
    }
    // The `activation` field wins whenever it is present, even if blank; `activation_outcome` is
    // read only in its absence. Case and underscores are evened out, so "Rolled_Back" becomes
    // "rolled-back". A missing or unknown word ends as Unavailable, which commit_default_model
    // treats as failure.
    std::string activation = to_ascii_lower(trim_unicode_whitespace(wire->activation ? *wire->activation
                                                                                     : wire->activation_outcome.value_or("")));
    std::replace(activation.begin(), activation.end(), '_', '-');
    if (activation == "committed") {
        view.activation = DefaultModelActivation::Committed;
    } else if (activation == "fallback") {
        view.activation = DefaultModelActivation::Fallback;
    } else if (activation == "rolled-back" || activation == "rolledback") {
        view.activation = DefaultModelActivation::RolledBack;
    } else {
        view.activation = DefaultModelActivation::Unavailable;
    }
    return view;
}

// Prefers a short sentence naming the pull, then the trimmed reply body, and falls back to the
// bare activation word when the body is blank.
std::string activation_detail(const desktop::DaemonDefaultModelView& view, const std::string& body) {
    std::string word(activation_word(view.activation));
    if (view.pull) return "daemon reported " + word + " for " + *view.pull;
    std::string t(trim_unicode_whitespace(body));
    return t.empty() ? "daemon reported " + word : t;
}

// Uses the JSON error.message when it holds text, otherwise the trimmed raw body, so a plain-text
// reply is still quoted.
std::string classify_default_model_refusal(uint16_t status, const std::string& body) {
    std::optional<std::string> message;
    if (auto value = json::parse(body)) {
        const json::Value* error = value->find("error");
        const json::Value* m = error ? error->find("message") : nullptr;
        if (m && m->as_string()) message = trimmed(*m->as_string());
    }
    // Busy is answered before the word search, so a 409 never gets an activation prefix, whatever
    // its message says.
    if (status == 409) {
        std::string busy = "Vestral daemon is busy and cannot switch models right now.";
        return message ? busy + " " + *message : busy;
    }
    std::string text = "Vestral daemon returned HTTP " + std::to_string(status) + ": " +
                       (message ? *message : std::string(trim_unicode_whitespace(body)));
    std::string lower = to_ascii_lower(text);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    // Rollback words are tested first: "not committed: out of memory" is reported as rolled back.
    // A 503 with the message "Out of memory" becomes "activation-unavailable: Vestral daemon
    // returned HTTP 503: Out of memory".
    if (has("not committed") || has("rolled back") || has("rolled-back")) return "activation-rolled-back: " + text;
    if (has("unavailable") || has("admission") || has("out of memory") || has("cannot allocate")) {
        return "activation-unavailable: " + text;
    }
    return text;
}

// A 2xx status alone proves nothing here: the reply must also say committed, show an installed
// model and carry a pack whose pull equals the reported one. The prefixes match those of
// classify_default_model_refusal, so callers see one set for both kinds of failure.
std::expected<void, std::string> commit_default_model(DaemonSupervisor& s, const std::string& model) {
    auto address = running_daemon_for_default_model(s);
    if (!address) return std::unexpected(address.error());
    std::string body = set_default_body(model);
    auto reply = loopback_http_request(*address, "POST", "/v1/models/default", body, 120, "set-default");
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(classify_default_model_refusal(reply->status, reply->body));
    }
    auto view = parse_default_model_response(reply->body);
    if (!view) return std::unexpected(view.error());
    switch (view->activation) {
        case DefaultModelActivation::Fallback: return std::unexpected("activation-fallback: " + activation_detail(*view, reply->body));
        case DefaultModelActivation::RolledBack: return std::unexpected("activation-rolled-back: " + activation_detail(*view, reply->body));
        case DefaultModelActivation::Unavailable: return std::unexpected("activation-unavailable: " + activation_detail(*view, reply->body));
        case DefaultModelActivation::Committed: break;
    }
    auto commit = desktop::default_model_commit_from_bytes(reply->body);
    if (!commit) return std::unexpected("Vestral daemon returned an invalid set-default response: " + commit.error().message);
    if (view->status != DefaultModelStatus::Installed) {
        return std::unexpected("Vestral daemon committed no installed default model (status=" +
                               std::string(status_word(view->status)) + ").");
    }
    if (!commit->pack) return std::unexpected(std::string("Vestral daemon committed no installed pack for the requested default model."));
    if (!view->pull || *view->pull != commit->pack->pull) {
        return std::unexpected(std::string("Vestral daemon committed an inconsistent default-model response."));
    }
    std::lock_guard lock(s.managed_mutex);
    // The lock was free during the request, so the slot may be empty or hold another child by now.
    // The pack path is recorded only if the address is still the one that answered.
    if (s.managed && loopback_address(s.managed->url) == *address) s.managed->model_pack_path = commit->pack->path;
    return {};
}

std::expected<void, std::string> apply_default_model(const SidecarHost& host, DaemonSupervisor& s,
                                                     const std::string& model) {
    // Held to the end, so no start or restart under the permit overlaps the switch. The permit is
    // not reentrant: a caller that already holds it would block forever.
    PermitGuard permit(s);
    std::string name(trim_unicode_whitespace(model));
    std::expected<void, std::string> result;
    if (auto endpoint = remote_server_endpoint(s)) {
        auto sent = remote_server_json_request(*endpoint, "POST", "/v1/models/default", set_default_body(name));
        if (!sent) result = std::unexpected(sent.error());
    } else {
        result = commit_default_model(s, name);
    }
    // Runs only after success and with the permit still held, so the callback must not wait for
    // that permit on this thread.
    if (result && host.refresh_tray_menu) host.refresh_tray_menu(false);
    return result;
}

// Works from the stored selection without contacting a kernel, so it has no activation to report
// and leaves that field as constructed.
std::expected<desktop::DaemonDefaultModelView, std::string> describe_default_model_state() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    auto resolution = model_store::resolve_default_model(*home);
    if (!resolution) return std::unexpected(model_store::fmt_default_selection_error(resolution.error()));
    desktop::DaemonDefaultModelView view;
    if (auto* installed = std::get_if<model_store::DefaultModelResolution::Installed>(&resolution->kind)) {
        view.status = DefaultModelStatus::Installed;
        view.model_id = installed->pack.model_id;
        view.pull = installed->pack.pull;
    } else if (auto* missing = std::get_if<model_store::DefaultModelResolution::NotInstalled>(&resolution->kind)) {
        view.status = DefaultModelStatus::NotInstalled;
        view.model_id = missing->model;
    }
    return view;
}

std::expected<desktop::DaemonDefaultModelView, std::string> daemon_default_model(DaemonSupervisor& s) {
    auto address = running_daemon_for_default_model(s);
    if (address) {
        // A failed probe is dropped, not returned: the stored selection answers instead.
        if (auto view = probe_default_model(*address)) return view;
    }
    return describe_default_model_state();
}

std::optional<std::string> default_model_for_tray(DaemonSupervisor& s) {
    auto address = running_daemon_for_default_model(s);
    if (!address) return std::nullopt;
    auto view = probe_default_model(*address);
    // Only a committed activation is shown, and even then the result is empty if the reply named
    // no pull.
    if (!view || view->activation != DefaultModelActivation::Committed) return std::nullopt;
    return view->pull;
}

std::expected<void, std::string> daemon_set_default_model(const SidecarHost& host, DaemonSupervisor& s,
                                                          const std::string& model) {
    return apply_default_model(host, s, model);
}

}  // namespace vestral::sidecar
