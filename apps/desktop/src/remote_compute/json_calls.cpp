/*
 * Builds JSON requests for the paired server and sends each over a connection of its own. The
 * public calls check their arguments first, then take address, pin and token from
 * connected_server, and let exchange send the request and decode the reply's text. An HTTP error
 * status comes back as an ordinary reply; errors stand for bad arguments, a missing pairing, or a
 * failed transport or decoding.
 */
#include "remote_compute/json_calls.h"

#include "common/text.h"

namespace vestral::remote_compute {
namespace {

// One exchange, cut off at exit with the store's other requests.
std::expected<RemoteHttpReply, std::string> exchange(const RemoteComputeStore& store, RemoteHttpRequest request) {
    request.running = store.requests.get();
    auto response = send_remote_request(request);
    if (!response) return std::unexpected(response.error());
    return decode_remote_response_text(*response);
}

// One path segment: only unreserved letters, digits, '-' and '_' stay as they are.
std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        // Everything else is written as its byte in hex, so an id cannot add a path segment: '/'
        // is 0x2F and becomes "%2F". A letter outside ASCII in UTF-8 becomes one escape per byte.
        if (std::isalnum(ch) || ch == '-' || ch == '_') {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(kHex[ch >> 4]);
            out.push_back(kHex[ch & 15]);
        }
    }
    return out;
}

}  // namespace

// Body, content type and the running requests stay unset here; exchange adds the last of these
// just before sending.
RemoteHttpRequest connected_json_request(const ConnectedServer& server, std::string method, std::string path) {
    RemoteHttpRequest r;
    r.pin = ServerPin::of(server.fingerprint);
    r.texts = {"Timed out sending Vestral remote request.", "Timed out flushing Vestral remote request.",
               "Timed out waiting for Vestral remote response.", "Could not read Vestral remote response"};
    r.host = server.host;
    r.port = server.port;
    r.method = std::move(method);
    r.path = std::move(path);
    r.accept = "application/json";
    r.extra_headers = {{"X-Vestral-Remote-Compute", "client"}};
    r.bearer_token = server.token;
    return r;
}

std::expected<RemoteHttpReply, std::string> remote_compute_get_models(RemoteComputeStore& store, platform::CredentialStore* credentials) {
    auto server = connected_server(store, credentials);
    if (!server) return std::unexpected(server.error());
    return exchange(store, connected_json_request(*server, "GET", "/v1/models"));
}

std::expected<RemoteHttpReply, std::string> remote_compute_control_transcription(RemoteComputeStore& store,
                                                                                 platform::CredentialStore* credentials,
                                                                                 const std::string& transcription_id,
                                                                                 const std::string& action) {
    const std::string id = trim_ascii(transcription_id);
    if (id.empty()) return std::unexpected(std::string("Remote transcription id is missing."));
    const std::string verb = trim_ascii(action);
    // The comparison is case-sensitive: " pause " passes after trimming, "Pause" does not. Because
    // just these three words get through, the verb can go into the path without encoding.
    if (verb != "pause" && verb != "resume" && verb != "cancel") {
        return std::unexpected(std::string("Remote transcription control action is invalid."));
    }
    auto server = connected_server(store, credentials);
    if (!server) return std::unexpected(server.error());
    return exchange(store, connected_json_request(*server, "POST", "/v1/audio/transcriptions/" + percent_encode_segment(id) + "/" + verb));
}

std::expected<RemoteHttpReply, std::string> remote_compute_json(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                const std::string& method, const std::string& path,
                                                                const std::optional<std::string>& body) {
    std::string verb = trim_ascii(method);
    for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (verb != "GET" && verb != "POST" && verb != "DELETE") return std::unexpected(std::string("Remote compute JSON method is invalid."));
    const std::string target = trim_ascii(path);
    // Method and path are matched as a pair and exactly, so a query string or a trailing slash, as
    // in "/v1/capabilities/", is refused.
    const bool allowed = (verb == "GET" && target == "/v1/capabilities") || (verb == "POST" && target == "/v1/capabilities/requests");
    if (!allowed) return std::unexpected(std::string("Remote compute JSON path is not allowed."));
    auto server = connected_server(store, credentials);
    if (!server) return std::unexpected(server.error());
    RemoteHttpRequest request = connected_json_request(*server, verb, target);
    if (verb == "POST") {
        // A body that was not given becomes "{}", while one given as an empty string stays empty
        // and goes out without a Content-Type. For a GET the body argument is ignored.
        request.body = body.value_or("{}");
        if (!request.body.empty()) request.content_type = "application/json";
    }
    return exchange(store, std::move(request));
}

}  // namespace vestral::remote_compute
