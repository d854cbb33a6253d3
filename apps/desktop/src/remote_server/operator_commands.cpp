/*
 * Lets the desktop manage its own remote server over HTTP: list, approve, reject and remove paired
 * devices, read the models and send a small set of operator requests. Each command first asks the
 * supervisor for the server's endpoint and ends with that error if there is none. The device
 * commands validate the id, send one request and then read the whole pairing state again, so their
 * answer is what the server now reports. The other commands pass the server's reply back as
 * status, content type and text. Nothing is cached between calls.
 */
#include "remote_server/operator_commands.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"

namespace vestral::remote_server {
namespace {

using sidecar::remote_server_endpoint;
using sidecar::remote_server_json_request;
using sidecar::server_listen_address;

// Converts only a to z, independent of the locale; other bytes pass through and simply fail to
// match the allowed list later.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Keeps the status as it is, so an HTTP error reply is still returned as a reply. Of the headers
// only the first content type is taken, matched in any letter case; without one the field keeps
// its default.
desktop::RemoteHttpReply to_json_reply(const OperatorReply& reply) {
    desktop::RemoteHttpReply out;
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        if (equals_ignore_ascii_case(name, "content-type")) {
            out.content_type = value;
            break;
        }
    }
    out.body = reply.body;
    return out;
}

// The body is handed on as text, so bytes that are not valid UTF-8 are refused here and not
// altered. A request error passes through unchanged.
std::expected<desktop::RemoteHttpReply, std::string> text_reply(const std::expected<OperatorReply, std::string>& reply) {
    if (!reply) return std::unexpected(reply.error());
    if (!is_valid_utf8(reply->body)) {
        return std::unexpected(std::string("Vestral remote response was not UTF-8: invalid utf-8 sequence"));
    }
    return to_json_reply(*reply);
}

// T is deduced from the parser passed in, which ties each path to its record type at the call.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const RemoteServerEndpoint& endpoint, const std::string& path,
                                                     json::Result<std::vector<T>> (*parse)(std::string_view)) {
    auto reply = remote_server_json_request(endpoint, "GET", path, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    auto list = parse(reply->body);
    if (!list) return std::unexpected("Could not parse Vestral remote server response: " + list.error().message);
    return std::move(*list);
}

// Joins two server lists with the locally configured listen address. Any step that fails fails the
// whole call, so a caller never gets requests without devices.
std::expected<RemoteServerState, std::string> fetch_server_pairing_state(sidecar::DaemonSupervisor& s) {
    auto endpoint = remote_server_endpoint(s);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto requests = read_list(*endpoint, "/v1/pairing/requests", desktop::server_pairing_requests_from_bytes);
    if (!requests) return std::unexpected(requests.error());
    auto devices = read_list(*endpoint, "/v1/pairing/credentials", desktop::server_pairing_devices_from_bytes);
    if (!devices) return std::unexpected(devices.error());
    auto listen = server_listen_address();
    if (!listen) return std::unexpected(listen.error());
    // Two layers are checked: the outer one for a failed read, the inner one for a server mode
    // that is switched off and so has no address.
    if (!*listen) return std::unexpected(std::string("Remote compute server mode is not enabled."));
    RemoteServerState state{(*listen)->address, (*listen)->port, {}, {}};
    for (const auto& r : *requests) state.pending_requests.push_back(desktop::pairing_request_from_view(r));
    // Read once, so every device in the list is judged against the same moment.
    const int64_t now = desktop::system_unix_seconds();
    for (const auto& d : *devices) state.paired_devices.push_back(desktop::paired_device_from_view(d, now));
    return state;
}

// The path is prefix, id and suffix: approving "abc-1" sends POST
// /v1/pairing/requests/abc-1/approve.
std::expected<RemoteServerState, std::string> act_on_id(sidecar::DaemonSupervisor& s, const std::string& id,
                                                        const std::string& method, const std::string& prefix,
                                                        const std::string& suffix) {
    auto endpoint = remote_server_endpoint(s);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Must come before the id is joined to the path: a "/" or "?" in it would address something
    // else on the server. The trimmed id returned here is the one sent.
    auto valid = validate_remote_device_id(id);
    if (!valid) return std::unexpected(valid.error());
    if (auto sent = remote_server_json_request(*endpoint, method, prefix + *valid + suffix, std::nullopt); !sent) {
        return std::unexpected(sent.error());
    }
    // By now the action has been sent, so an error from this read does not mean that the action
    // failed.
    return fetch_server_pairing_state(s);
}

}  // namespace

// Method and path must match one entry exactly, as a pair. The comparison is case-sensitive, and a
// trailing slash or a query string is refused: GET /v1/models/default passes, while DELETE on that
// path and "/v1/models/default?x=1" do not. A new operator request needs its own entry here.
bool is_operator_path_allowed(std::string_view method, std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {
        {"GET", "/v1/runtime/runs"},
        {"GET", "/v1/models/local"},
        {"GET", "/v1/models/default"},
        {"GET", "/v1/capabilities/requests"},
        {"POST", "/v1/models/default"},
        {"POST", "/v1/capabilities/requests/approve"},
        {"POST", "/v1/models/default/idle-switch/cancel"},
        {"DELETE", "/v1/runtime/runs"},
    };
    for (const auto& [m, p] : kAllowed) {
        if (m == method && p == path) return true;
    }
    return false;
}

// Used for pairing request ids as well as device ids. Surrounding whitespace is dropped; inside,
// only letters, digits, "-" and "_" are accepted, so "../x" and "a%2Fb" are refused.
std::expected<std::string, std::string> validate_remote_device_id(std::string_view text) {
    std::string_view id = trim_unicode_whitespace(text);
    // The empty test is needed because all_of is true for an empty range. Taking each character as
    // unsigned char keeps isalnum defined for bytes above 127.
    bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!ok) return std::unexpected(std::string("Vestral remote server id is invalid."));
    return std::string(id);
}

std::expected<RemoteServerState, std::string> remote_server_pairing_state(sidecar::DaemonSupervisor& s) {
    return fetch_server_pairing_state(s);
}

std::expected<RemoteServerState, std::string> remote_server_approve_device(sidecar::DaemonSupervisor& s,
                                                                          const std::string& request_id) {
    return act_on_id(s, request_id, "POST", "/v1/pairing/requests/", "/approve");
}

// Rejecting deletes the pending request itself, hence the same prefix as approving but no suffix.
std::expected<RemoteServerState, std::string> remote_server_reject_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& request_id) {
    return act_on_id(s, request_id, "DELETE", "/v1/pairing/requests/", "");
}

// Acts on an issued credential, not a pending request, so it takes a device id under a different
// prefix.
std::expected<RemoteServerState, std::string> remote_server_remove_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& device_id) {
    return act_on_id(s, device_id, "DELETE", "/v1/pairing/credentials/", "");
}

// The path is fixed here and does not go through the operator list, which has no entry for it.
std::expected<desktop::RemoteHttpReply, std::string> remote_server_get_models(sidecar::DaemonSupervisor& s) {
    auto endpoint = remote_server_endpoint(s);
    if (!endpoint) return std::unexpected(endpoint.error());
    return text_reply(remote_server_json_request(*endpoint, "GET", "/v1/models", std::nullopt));
}

std::expected<desktop::RemoteHttpReply, std::string> remote_server_operator_json(sidecar::DaemonSupervisor& s,
                                                                                const std::string& method,
                                                                                const std::string& path,
                                                                                const std::optional<std::string>& body) {
    // The normalized copies are both checked and sent, so what reaches the server is exactly what
    // was allowed: " post " becomes "POST" before the comparison.
    std::string m = ascii_upper(trim_unicode_whitespace(method));
    std::string p(trim_unicode_whitespace(path));
    // Checked before the endpoint is looked up, so a refused path causes no request. Only method
    // and path are checked; the body is passed on as given.
    if (!is_operator_path_allowed(m, p)) return std::unexpected(std::string("Remote operator path is not allowed."));
    auto endpoint = remote_server_endpoint(s);
    if (!endpoint) return std::unexpected(endpoint.error());
    return text_reply(remote_server_json_request(*endpoint, m, p, body));
}

}  // namespace vestral::remote_server
