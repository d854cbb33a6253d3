// Client pairing in server mode: a client asks (no token; it pins the certificate it saw and
// compares the safety code), the operator lists, approves or rejects with the administrator token,
// and the client collects its credential once; paired devices can be removed again. A request
// the operator leaves unanswered, or a credential its client leaves uncollected, expires, and one
// client address holds only a few requests at a time.

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "pairing_book.h"
#include "router.h"

namespace vestral::kernel {
namespace {

// GET here lists the paired devices; a DELETE below it takes a device id, not a request id.
constexpr std::string_view kCredentials = "/v1/pairing/credentials";
// A body that does not parse, has no such field or holds something other than a string there
// yields an empty name, so the client is listed as "Unnamed device" rather than turned away.
std::string device_name_of(std::string_view body) {
    auto doc = json::parse(body);
    const json::Value* name = doc ? doc->find("device_name") : nullptr;
    return client_device_name(name && name->as_string() ? std::string_view(*name->as_string()) : std::string_view());
}

KernelResponse begin_pairing(PairingBook& book, const KernelRequest& request) {
    // Checked before the body is parsed; a refusal is passed on as the answer and the book stays
    // untouched.
    if (auto refused = json_tree_body_refusal(request)) return std::move(*refused);
    auto id = book.request(device_name_of(request.body_bytes()), request.peer_address, unix_now());
    // Both limits answer 429 and differ only in the text: one address has its 4 requests waiting,
    // or the whole table has its 32.
    if (!id && id.error() == PairingBook::Refusal::TooManyFromClient) {
        return error_response(429, "too many pairing requests from this address are waiting for the operator");
    }
    if (!id) return error_response(429, "too many pairing requests are waiting for the operator");
    // 202 because nothing is granted yet: the client keeps the id to poll for its credential and
    // shows the safety code for comparison.
    return json_response(202, json::write(json::Value(json::Value::Object{{"request_id", json::Value(*id)},
                                                                          {"safety_code", json::Value(book.safety_code())},
                                                                          {"status", json::Value("pending")}})));
}

// The client polls this until the operator has answered. Collecting changes the book: the GET that
// returns the token also ends the request, so repeating it gets 404.
KernelResponse collect_credential(PairingBook& book, std::string_view id) {
    PairingBook::CredentialAnswer answer = book.collect(id, unix_now());
    switch (answer.state) {
        case PairingBook::Credential::Pending: return json_response(202, R"({"status":"pending"})");
        case PairingBook::Credential::Issued:
            return json_response(200, json::write(json::Value(json::Value::Object{{"bearer_token", json::Value(answer.token)},
                                                                                  {"device_id", json::Value(answer.device_id)},
                                                                                  {"issued_at_unix_secs", json::Value(answer.issued_at)}})));
        // Unknown ids land here, and with them requests that have expired, were rejected or have
        // already been collected; the client cannot tell these apart.
        default: return error_response(404, "pairing request was not found");
    }
}

}  // namespace

// An empty result means the path is not handled here. Without TLS or a pairing book that holds for
// the pairing paths too, since the safety code comes from the server certificate.
std::optional<KernelResponse> route_pairing(const KernelState& state, const KernelRequest& request) {
    const std::string& path = request.path;
    if (!state.options.tls || !state.pairing) return std::nullopt;
    PairingBook& book = *state.pairing;
    // The trailing slash keeps a longer sibling name from matching and leaves just the id, with
    // its action if there is one, after the prefix.
    const std::string requests_prefix = std::string(kPairingRequestsPath) + "/";
    const std::string credentials_prefix = std::string(kCredentials) + "/";
    if (path == kPairingRequestsPath) {
        if (request.method == "POST") return begin_pairing(book, request);
        return request.method == "GET" ? json_response(200, book.pending_json(unix_now())) : method_not_allowed(request);
    }
    if (path == kCredentials) {
        return request.method == "GET" ? json_response(200, book.devices_json(unix_now())) : method_not_allowed(request);
    }
    if (path.starts_with(requests_prefix)) {
        std::string_view rest = std::string_view(path).substr(requests_prefix.size());
        // The action suffixes are tested before the bare id, which would otherwise swallow them:
        // "abc/approve" has to give the id "abc", not a request named "abc/approve". The views
        // point into the request's path, which outlives the calls.
        if (rest.ends_with("/credential")) {
            if (request.method != "GET") return method_not_allowed(request);
            return collect_credential(book, rest.substr(0, rest.size() - std::string_view("/credential").size()));
        }
        if (rest.ends_with("/approve")) {
            if (request.method != "POST") return method_not_allowed(request);
            if (!book.approve(rest.substr(0, rest.size() - std::string_view("/approve").size()), unix_now())) {
                return error_response(404, "pairing request was not found");
            }
            return json_response(200, "{}");
        }
        // Without a suffix, all that remains is the request id, and DELETE is its one method.
        // Rejecting also works after approval, as long as the credential is uncollected.
        if (request.method != "DELETE") return method_not_allowed(request);
        return book.reject(rest) ? json_response(200, "{}") : error_response(404, "pairing request was not found");
    }
    if (path.starts_with(credentials_prefix)) {
        if (request.method != "DELETE") return method_not_allowed(request);
        return book.remove_device(std::string_view(path).substr(credentials_prefix.size())) ? json_response(200, "{}")
                                                                                            : error_response(404, "paired device was not found");
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
