/*
 * Pairs this desktop with a remote compute server and keeps the credential store in step with the
 * saved client state. Beginning a pairing checks the server's safety code against its certificate
 * and records the fingerprint; polling then pins its requests to that fingerprint until the server
 * hands out a device id and token. The token goes to the credential store, and the state receives
 * only a reference to it. Later requests obtain address, fingerprint and token together through
 * `connected_server`. Commands that replace the client record save the new state first and then
 * drop the credential it no longer uses.
 */
#include "remote_compute/client_pairing.h"

#include <algorithm>

#include "common/env.h"
#include "common/sha256.h"
#include "common/text.h"
#include "json/writer.h"
#include "remote_compute/refusal_text.h"

namespace vestral::remote_compute {
namespace {

using desktop::RemoteClientStatus;

constexpr std::string_view kRequestIdText = "Remote pairing request id is invalid.";

ExchangeTexts pairing_texts() {
    return {"Timed out sending Vestral pairing request.", "Timed out flushing Vestral pairing request.",
            "Timed out waiting for Vestral pairing response.", "Could not read Vestral pairing response"};
}

// Cut off at exit with the store's other requests.
RemoteHttpRequest pairing_request(const RemoteComputeStore& store, const std::string& host, std::uint16_t port, ServerPin pin) {
    // Fills in what both pairing requests share; the caller still has to set method and path, and
    // a body if there is one. `running` is borrowed from the store, which must outlive the
    // request.
    RemoteHttpRequest r;
    r.running = store.requests.get();
    r.pin = std::move(pin);
    r.texts = pairing_texts();
    r.host = host;
    r.port = port;
    r.accept = "application/json";
    return r;
}

std::string no_store_text() { return "The system credential store is not available."; }

// The kernel issues a 32-digit device id and a 69-character token; these bounds leave room for
// other forms while keeping what a hostile server hands out from the state file, the credential
// store and every later request head.
constexpr std::size_t kMaxDeviceIdBytes = 128;
constexpr std::size_t kMaxTokenBytes = 512;

// Visible ASCII only: it is sent as a header value and named in a credential-store account.
bool is_visible_ascii(std::string_view text) {
    // Bytes from 0x80 up fail whether `char` is signed or not: as negative values they miss the
    // lower bound, as positive ones the upper. An empty text passes, so callers check for
    // emptiness or length themselves.
    return std::all_of(text.begin(), text.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
}

}  // namespace

// Shortens a certificate fingerprint to a code that a person can compare: the first eight hex
// digits of a SHA-256 digest, in upper case, with a dash in the middle. A digest starting
// "3fa9c01b" gives "3FA9-C01B". Normalising first makes the code independent of how the
// fingerprint was written; the server must hash the same text to arrive at the same code.
std::string derive_pairing_safety_code(std::string_view fingerprint) {
    // The digest of the fingerprint's text, not of its decoded bytes.
    const std::string digest = sha256_hex(std::string_view(normalize_fingerprint(fingerprint)));
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code.push_back('-');
        code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i]))));
    }
    return code;
}

// Accepts exactly 32 hex digits after trimming and returns them in lower case. The result is
// placed in a request path as it stands, which works because hex digits need no escaping there.
std::expected<std::string, std::string> validate_pairing_request_id(std::string_view text) {
    std::string id = trim_ascii(text);
    if (id.size() != 32) return std::unexpected(std::string(kRequestIdText));
    for (char ch : id) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::unexpected(std::string(kRequestIdText));
    }
    return to_ascii_lower(id);
}

std::string pairing_device_name() {
    auto name = env_var("HOSTNAME");
    // The name is sent inside a JSON body, so text that is not valid UTF-8 falls back to the fixed
    // name, as does an unset or blank variable.
    if (name && is_valid_utf8(*name) && !trim_ascii(*name).empty()) return trim_ascii(*name);
    return "Vestral Desktop";
}

// Saving, reading and removing a credential all take the account name from here. Changing its form
// would leave tokens already stored under the old name out of reach.
std::string remote_credential_account(std::string_view fingerprint, std::string_view device_id) {
    return normalize_fingerprint(fingerprint) + ":" + trim_ascii(device_id);
}

std::expected<std::string, std::string> save_remote_credential(platform::CredentialStore* store, std::string_view fingerprint,
                                                               std::string_view device_id, const std::string& token) {
    if (store == nullptr) return std::unexpected("Could not open Vestral remote credential store: " + no_store_text());
    const std::string account = remote_credential_account(fingerprint, device_id);
    if (auto written = store->write(std::string(kCredentialService), account, token); !written) {
        return std::unexpected("Could not save Vestral remote credential: " + written.error());
    }
    // The reference names service and account but never contains the token, so it can be written
    // to the state file.
    return "keychain://" + std::string(kCredentialService) + "/" + account;
}

std::expected<std::string, std::string> read_remote_credential(platform::CredentialStore* store, std::string_view fingerprint,
                                                               std::string_view device_id) {
    if (store == nullptr) return std::unexpected("Could not open Vestral remote credential store: " + no_store_text());
    auto secret = store->read(std::string(kCredentialService), remote_credential_account(fingerprint, device_id));
    if (!secret) return std::unexpected("Could not read Vestral remote credential: " + secret.error());
    // The store answers on two levels: the outer result tells whether the read worked, the inner
    // one whether an entry exists. A missing entry is an error here, since a caller cannot go on
    // without a token.
    if (!*secret) return std::unexpected(std::string("Could not read Vestral remote credential: no stored credential"));
    return **secret;
}

// Removes the token of a client record that has just been replaced. Call it only after the new
// state is saved; otherwise a failed save would leave the old state pointing at a deleted
// credential.
void forget_replaced_credential(platform::CredentialStore* store, const RemoteClientState& replaced, const RemoteClientState& now) {
    if (store == nullptr || !replaced.server_fingerprint || !replaced.device_id) return;
    const std::string account = remote_credential_account(*replaced.server_fingerprint, *replaced.device_id);
    // When old and new record lead to the same account, the entry is still in use and must stay.
    if (now.server_fingerprint && now.device_id && remote_credential_account(*now.server_fingerprint, *now.device_id) == account) return;
    (void)store->remove(std::string(kCredentialService), account);
}

std::expected<RemoteClientState, std::string> require_connected_remote_client(RemoteComputeStore& store) {
    auto state = read_remote_compute_state(store);
    if (!state) return std::unexpected(state.error());
    // Both conditions are needed: a client record marked connected does not count while the role
    // is something else.
    if (state->role != RemoteComputeRole::Client || state->client.status != RemoteClientStatus::Connected) {
        return std::unexpected(std::string(kNotConnectedText));
    }
    return state->client;
}

std::expected<void, std::string> require_same_paired_server(std::string_view a, std::string_view b) {
    const std::string na = normalize_fingerprint(a);
    // The length test stops two empty or truncated fingerprints from passing as the same server.
    // Since both must be equal, checking the length of one covers the other.
    if (na.size() != 64 || na != normalize_fingerprint(b)) {
        return std::unexpected(std::string("The paired server changed. Transcribe again before refining this result."));
    }
    return {};
}

// Reads the state first because its fingerprint and device id form the account under which the
// token is looked up.
std::expected<ConnectedServer, std::string> connected_server(RemoteComputeStore& store, platform::CredentialStore* credentials) {
    auto client = require_connected_remote_client(store);
    if (!client) return std::unexpected(client.error());
    auto token = read_remote_credential(credentials, *client->server_fingerprint, *client->device_id);
    if (!token) return std::unexpected(token.error());
    return ConnectedServer{client->host, client->port, *client->server_fingerprint, std::move(*token)};
}

// Starts a pairing in three stages: check the address locally, ask the server for a pending
// request, then record it. Each failure returns before the state is written, so an earlier pairing
// survives a failed attempt together with its credential.
std::expected<RemoteComputeState, std::string> remote_compute_begin_client_pairing(RemoteComputeStore& store,
                                                                                   platform::CredentialStore* credentials,
                                                                                   const std::string& host, std::uint16_t port) {
    auto checked = validate_client_host(host);
    if (!checked) return std::unexpected(checked.error());
    if (checked->empty()) return std::unexpected(std::string("Remote server address is required."));
    if (port == 0) return std::unexpected(std::string("Port must be between 1 and 65535."));

    // The one request made without a pin: the certificate seen here is the one pinned.
    RemoteHttpRequest request = pairing_request(store, *checked, port, ServerPin::first_use());
    request.method = "POST";
    request.path = "/v1/pairing/requests";
    request.content_type = "application/json";
    request.body = json::write(json::Value(json::Value::Object{{"device_name", json::Value(pairing_device_name())}}));
    auto response = send_remote_request(request);
    if (!response) return std::unexpected(response.error());
    // Computed from the certificate seen on this connection, not from anything in the reply, so
    // that the server's own code can be held against it below.
    const std::string expected_code = derive_pairing_safety_code(response->server_fingerprint);
    // The status is tested before parsing, so a refusal is reported with the server's reason and
    // not as a malformed reply.
    if (response->status != 202) {
        return std::unexpected("Vestral remote pairing request failed with HTTP " + std::to_string(response->status) + ": " +
                               refusal_text(response->body));
    }
    auto reply = desktop::pairing_request_response_from_bytes(response->body);
    if (!reply) return std::unexpected("Could not parse Vestral remote pairing response: " + reply.error().message);
    if (reply->status != "pending") return std::unexpected("Vestral remote pairing returned unexpected status '" + server_text_excerpt(reply->status) + "'.");
    auto request_id = validate_pairing_request_id(reply->request_id);
    if (!request_id) return std::unexpected(request_id.error());
    if (!reply->safety_code) return std::unexpected(std::string("Vestral remote pairing response did not include a TLS-derived safety code."));
    if (*reply->safety_code != expected_code) {
        return std::unexpected(std::string("Vestral remote pairing safety code did not match the TLS certificate fingerprint."));
    }
    RemoteClientState replaced;
    auto saved = record_client_pairing_started(store, *checked, port, *request_id, *reply->safety_code, response->server_fingerprint,
                                               &replaced);
    // The previous pairing's token is dropped only now that the new record is saved.
    if (saved) forget_replaced_credential(credentials, replaced, saved->client);
    return saved;
}

// Asks once whether the pending request has been granted; the caller repeats the call while the
// state remains in pairing. A 202 records that it is still pending, a 200 carries the credential,
// and any other status is an error.
std::expected<RemoteComputeState, std::string> remote_compute_poll_client_pairing(RemoteComputeStore& store,
                                                                                  platform::CredentialStore* credentials) {
    auto state = read_remote_compute_state(store);
    if (!state) return std::unexpected(state.error());
    // Outside a pairing there is nothing to ask the server, so the current state is returned
    // without a request.
    if (state->client.status != RemoteClientStatus::Pairing) return read_remote_compute_state(store);
    const RemoteClientState& client = state->client;
    auto request_id = validate_pairing_request_id(client.request_id.value_or(""));
    if (!request_id) return std::unexpected(request_id.error());

    // Pinned to the fingerprint recorded when the pairing began, so the credential is accepted
    // only from the server whose safety code was shown.
    RemoteHttpRequest request = pairing_request(store, client.host, client.port, ServerPin::of(*client.server_fingerprint));
    request.method = "GET";
    request.path = "/v1/pairing/requests/" + *request_id + "/credential";
    auto response = send_remote_request(request);
    if (!response) return std::unexpected(response.error());
    if (response->status == 202) return record_client_pairing_pending(store);
    if (response->status != 200) {
        return std::unexpected("Vestral remote credential request failed with HTTP " + std::to_string(response->status) + ": " +
                               refusal_text(response->body));
    }
    auto credential = desktop::pairing_credential_response_from_bytes(response->body);
    if (!credential) return std::unexpected("Could not parse Vestral remote credential response: " + credential.error().message);
    // The trimmed id is used for the account as well as the state, so later lookups build the same
    // account name. Inner blanks are not removed: "dev 1" fails the visible-ASCII check below.
    const std::string device_id = trim_ascii(credential->device_id);
    if (device_id.empty()) return std::unexpected(std::string("Vestral remote credential response did not include a device id."));
    if (device_id.size() > kMaxDeviceIdBytes || !is_visible_ascii(device_id)) {
        return std::unexpected(std::string("Vestral remote credential response had an invalid device id."));
    }
    // Unlike the device id, the token is not trimmed; a trailing line break makes it invalid.
    const std::string& token = credential->bearer_token;
    // A token must also fit a header line; one that cannot be sent is as useless as a short one.
    if (token.size() < 5 || token.size() > kMaxTokenBytes || !token.starts_with(kTokenPrefix) || !is_visible_ascii(token)) {
        return std::unexpected(std::string("Vestral remote credential response had an invalid token."));
    }
    // Stored before the state changes, so a state marked as paired never refers to a token that
    // could not be written.
    auto reference = save_remote_credential(credentials, *client.server_fingerprint, device_id, token);
    if (!reference) return std::unexpected(reference.error());
    return record_client_paired(store, device_id, *reference, credential->issued_at_unix_secs);
}

// Resets the client record and then removes its token. `replaced` receives the record as it was
// before the reset, the only place where the old account can still be found.
std::expected<RemoteComputeState, std::string> remote_compute_disconnect_client(RemoteComputeStore& store,
                                                                                platform::CredentialStore* credentials) {
    RemoteClientState replaced;
    auto saved = reset_client_record(store, &replaced);
    if (saved) forget_replaced_credential(credentials, replaced, saved->client);
    return saved;
}

std::expected<RemoteComputeState, std::string> remote_compute_set_role(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                       RemoteComputeRole role) {
    RemoteClientState replaced;
    // Calls the overload that takes the role second and the replaced record last, not this
    // function again. That one changes the state; this one adds the credential cleanup.
    auto saved = remote_compute_set_role(store, role, &replaced);
    if (saved) forget_replaced_credential(credentials, replaced, saved->client);
    return saved;
}

std::expected<RemoteComputeState, std::string> remote_compute_set_client_config(RemoteComputeStore& store,
                                                                                platform::CredentialStore* credentials,
                                                                                const std::string& host, std::uint16_t port) {
    RemoteClientState replaced;
    auto saved = remote_compute_set_client_config(store, host, port, &replaced);
    // If the new settings keep fingerprint and device id, the account is unchanged and the token
    // stays.
    if (saved) forget_replaced_credential(credentials, replaced, saved->client);
    return saved;
}

}  // namespace vestral::remote_compute
