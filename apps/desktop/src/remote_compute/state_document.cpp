/*
 * Keeps the pairing and server settings in one JSON document on disk and carries out the changes
 * made to it. The mutating functions hand a lambda to update_remote_compute_state, which loads
 * under the store's lock, applies the lambda and saves; an error at any step leaves the stored
 * document as it was. Loading also repairs, so a lambda starts from a client record that is either
 * complete for its status or reset to Idle. Pairing moves that record from Pairing, with a request
 * id and a pinned fingerprint, to Connected, with a device id and a credential reference. Input
 * that can be wrong is checked before the lock is taken.
 */
#include "remote_compute/state_document.h"

#include <arpa/inet.h>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/text.h"
#include "config/paths.h"

namespace vestral::remote_compute {
namespace {

using desktop::RemoteClientStatus;
namespace fs = std::filesystem;

// Shared by the listen address and client host checks, which both refuse slashes.
constexpr std::string_view kUrlHostText = "Host must be an address or hostname, not a URL.";
constexpr std::string_view kPortText = "Port must be between 1 and 65535.";

// A host of blanks counts as missing, the same as an empty one.
bool has_host_text(const RemoteClientState& c) { return !trim_ascii(c.host).empty(); }

// A pairing or connection whose required fields are missing (or whose pin could not pin
// anything) is dropped, so every later request sees a complete record.
void repair_client(RemoteComputeState& state) {
    // A reference, not a copy: all the checks must be done before reset_client_pairing clears the
    // fields it reads.
    const RemoteClientState& c = state.client;
    // The optional is tested before it is dereferenced. A shortened fingerprint, say 16 digits,
    // counts as no pin at all.
    const bool pinned = c.server_fingerprint && is_full_fingerprint(*c.server_fingerprint);
    bool keep = false;
    switch (c.status) {
        // A pairing in progress is found again by its request id, so without one it cannot be
        // resumed; device_id and credential_ref are not asked for because they are only recorded
        // once pairing succeeds.
        case RemoteClientStatus::Pairing: keep = has_host_text(c) && c.request_id && pinned; break;
        case RemoteClientStatus::Connected: keep = has_host_text(c) && pinned && c.device_id && c.credential_ref; break;
        // Any other status keeps nothing, so leftover ids or messages beside an Idle status are
        // cleared as well.
        default: break;
    }
    // Host and port survive the reset, so the user's server address is still there for a new
    // pairing.
    if (!keep) reset_client_pairing(state);
}

// The type already caps the port at 65535, which leaves 0 as the one value to refuse.
std::expected<void, std::string> require_port(std::uint16_t port) {
    if (port == 0) return std::unexpected(std::string(kPortText));
    return {};
}

}  // namespace

bool is_ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The length is tested first, so a fingerprint written with colons between its bytes fails at
// once: 64 digits and 31 colons make 95 characters. Upper and lower case digits both pass.
bool is_full_fingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    for (char ch : text) {
        // The cast matters: isxdigit is undefined for a negative value, which a plain char above
        // 127 can be.
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

// Worked out anew on each call and not cached; the error is for a home directory that cannot be
// resolved, before any file is touched.
std::expected<fs::path, std::string> remote_compute_state_path() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected("Failed to locate Vestral home: " + std::string(config::kHomeDirUnresolved));
    return *home / "desktop_remote_compute.json";
}

// Takes no lock itself: read_remote_compute_state and update_remote_compute_state hold the store's
// mutex around it. Repairs are made to the returned value only and reach the disk with the next
// successful update.
std::expected<RemoteComputeState, std::string> load_remote_compute_state() {
    auto path = remote_compute_state_path();
    if (!path) return std::unexpected(path.error());
    auto text = read_text_file(*path);
    if (!text) {
        // Only a file that is not there is missing; anything else is reported, never overwritten.
        if (text.error().is_not_found()) return RemoteComputeState{};
        return std::unexpected("Failed to read remote compute state: " + text.error().to_string());
    }
    auto state = desktop::remote_compute_state_from_bytes(*text);
    if (!state) return std::unexpected("Failed to parse remote compute state: " + state.error().message);
    if (!validate_listen_address(state->server.listen_address)) state->server.listen_address = "127.0.0.1";
    repair_client(*state);
    return *state;
}

std::string serialize_remote_compute_state(const RemoteComputeState& state) { return json::to_text(state, json::Style::Pretty); }

// Expects the caller to hold the store's lock, as update_remote_compute_state does; otherwise two
// load-modify-save rounds could overlap and one change would be lost.
std::expected<void, std::string> save_remote_compute_state(const RemoteComputeState& state) {
    auto path = remote_compute_state_path();
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path()) return std::unexpected(std::string("Remote compute state path has no parent."));
    // The folder may not exist before the first save, and the write below needs it. Folder and
    // file both get the private modes.
    if (auto made = create_dir_all(path->parent_path(), kPrivateFolderMode); !made) {
        return std::unexpected("Failed to create Vestral home: " + made.error().to_string());
    }
    if (auto written = write_file_atomically(*path, serialize_remote_compute_state(state), kPrivateFileMode); !written) {
        return std::unexpected("Failed to write remote compute state: " + written.error().to_string());
    }
    return {};
}

// Clears all that belongs to one pairing but leaves host and port alone. It drops only the
// reference to the stored credential; deleting the credential is up to the caller, which is why
// callers copy the old record out first.
void reset_client_pairing(RemoteComputeState& state) {
    RemoteClientState& c = state.client;
    c.status = RemoteClientStatus::Idle;
    c.safety_code.reset();
    c.request_id.reset();
    c.server_fingerprint.reset();
    c.device_id.reset();
    c.credential_ref.reset();
    c.paired_at.reset();
    c.message.reset();
}

std::expected<std::string, std::string> validate_listen_address(std::string_view text) {
    std::string trimmed = trim_ascii(text);
    if (trimmed.find_first_of("/\\") != std::string::npos) return std::unexpected(std::string(kUrlHostText));
    if (trimmed.empty() || trimmed == "localhost") return std::string("127.0.0.1");
    if (!is_ip_literal(trimmed)) return std::unexpected(std::string("Listen address must be an IP address, not a hostname or URL."));
    return trimmed;
}

// Looser than the listen address: hostnames pass, and so does an empty host, which clears the
// setting. A pairing cannot live on an empty host, as repair_client drops it at the next load.
std::expected<std::string, std::string> validate_client_host(std::string_view text) {
    std::string trimmed = trim_ascii(text);
    if (trimmed.find_first_of("/\\") != std::string::npos) return std::unexpected(std::string(kUrlHostText));
    return trimmed;
}

std::expected<RemoteComputeState, std::string> read_remote_compute_state(RemoteComputeStore& store) {
    auto guard = store.mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
    return load_remote_compute_state();
}

// Writes a complete Pairing record in one save, with everything repair_client demands of that
// status.
std::expected<RemoteComputeState, std::string> record_client_pairing_started(RemoteComputeStore& store, const std::string& host,
                                                                             std::uint16_t port, const std::string& request_id,
                                                                             const std::string& safety_code,
                                                                             const std::string& fingerprint,
                                                                             RemoteClientState* replaced) {
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        // Copied before the first assignment, or the old credential_ref would be lost. It is
        // filled before the save, so the caller should act on it only when the call succeeds.
        if (replaced != nullptr) *replaced = s.client;
        s.role = RemoteComputeRole::Client;
        s.client.host = host;
        s.client.port = port;
        s.client.status = RemoteClientStatus::Pairing;
        s.client.request_id = request_id;
        s.client.safety_code = safety_code;
        s.client.server_fingerprint = fingerprint;
        s.client.message = std::string(kWaitingForApprovalText);
        s.client.paired_at.reset();
        // A new pairing replaces the earlier connection, whose token is deleted with it.
        s.client.device_id.reset();
        s.client.credential_ref.reset();
        return {};
    });
}

std::expected<RemoteComputeState, std::string> record_client_pairing_pending(RemoteComputeStore& store) {
    return update_remote_compute_state(store, [](RemoteComputeState& s) -> std::expected<void, std::string> {
        // The pairing may have been reset or completed while the server was being asked; the
        // status check keeps a late answer from putting a waiting message on such a record.
        if (s.client.status == RemoteClientStatus::Pairing) s.client.message = std::string(kWaitingForApprovalText);
        return {};
    });
}

// Host, port and fingerprint stay as record_client_pairing_started stored them; together with the
// two ids set here they are what a Connected record needs to survive the next load.
std::expected<RemoteComputeState, std::string> record_client_paired(RemoteComputeStore& store, const std::string& device_id,
                                                                    const std::string& credential_ref, std::uint64_t issued_at) {
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        s.role = RemoteComputeRole::Client;
        s.client.status = RemoteClientStatus::Connected;
        s.client.device_id = device_id;
        s.client.credential_ref = credential_ref;
        // Stored as decimal text: an issued_at of 1700000000 becomes "1700000000".
        s.client.paired_at = std::to_string(issued_at);
        // The request id and safety code serve only the pending request, so they end with it.
        s.client.request_id.reset();
        s.client.safety_code.reset();
        s.client.message.reset();
        return {};
    });
}

std::expected<RemoteComputeState, std::string> remote_compute_set_role(RemoteComputeStore& store, RemoteComputeRole role,
                                                                       RemoteClientState* replaced) {
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        if (replaced != nullptr) *replaced = s.client;
        s.role = role;
        // Leaving the client role ends the pairing; choosing Client again while already a client
        // keeps it.
        if (role != RemoteComputeRole::Client) reset_client_pairing(s);
        // The listen address stays as stored: exposing the kernel beyond loopback is a separate
        // server-config change the user confirms.
        return {};
    });
}

// Both inputs are checked before the update, so a bad host or port changes neither the document
// nor `replaced`.
std::expected<RemoteComputeState, std::string> remote_compute_set_client_config(RemoteComputeStore& store, const std::string& host,
                                                                                std::uint16_t port, RemoteClientState* replaced) {
    auto checked = validate_client_host(host);
    if (!checked) return std::unexpected(checked.error());
    if (auto p = require_port(port); !p) return std::unexpected(p.error());
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        if (replaced != nullptr) *replaced = s.client;
        s.client.host = *checked;
        s.client.port = port;
        // A pairing belongs to the server it was made with, so saving the settings drops it, even
        // when host and port are unchanged. The new host and port remain, since the reset does not
        // touch them.
        if (s.client.status != RemoteClientStatus::Idle) reset_client_pairing(s);
        return {};
    });
}

// Forgets the pairing but keeps role, host and port.
std::expected<RemoteComputeState, std::string> reset_client_record(RemoteComputeStore& store, RemoteClientState* replaced) {
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        if (replaced != nullptr) *replaced = s.client;
        reset_client_pairing(s);
        return {};
    });
}

std::expected<RemoteComputeState, std::string> remote_compute_set_server_config(RemoteComputeStore& store,
                                                                                const std::string& listen_address,
                                                                                std::uint16_t port) {
    auto checked = validate_listen_address(listen_address);
    if (!checked) return std::unexpected(checked.error());
    if (auto p = require_port(port); !p) return std::unexpected(p.error());
    return update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
        s.server.listen_address = *checked;
        s.server.port = port;
        return {};
    });
}

}  // namespace vestral::remote_compute
