#pragma once
// The remote-compute document `desktop_remote_compute.json`: read afresh by every operation,
// repaired on load, replaced atomically on save, and changed only under the store's lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "records/remote_compute_state.h"
#include "remote_compute/running_requests.h"

namespace vestral::remote_compute {

using desktop::RemoteClientState;
using desktop::RemoteComputeRole;
using desktop::RemoteComputeState;

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kWaitingForApprovalText = "Waiting for approval on the Vestral remote compute server.";

// Serializes every load-modify-save of the document; it keeps no copy. The requests to the paired
// server are held beside it, shared with the exit, which closes them.
struct RemoteComputeStore {
    PoisonableMutex mutex;
    std::shared_ptr<RunningRequests> requests = std::make_shared<RunningRequests>();
};

std::expected<std::filesystem::path, std::string> remote_compute_state_path();
// Missing file: the default document. A damaged one is an error and stays on disk.
std::expected<RemoteComputeState, std::string> load_remote_compute_state();
std::expected<void, std::string> save_remote_compute_state(const RemoteComputeState& state);
std::string serialize_remote_compute_state(const RemoteComputeState& state);

void reset_client_pairing(RemoteComputeState& state);
// True for exactly 64 hexadecimal digits: the only pin a request may be made with.
bool is_full_fingerprint(std::string_view text);
// An IPv4 or IPv6 address literal, without brackets, port or zone.
bool is_ip_literal(const std::string& text);

std::expected<std::string, std::string> validate_listen_address(std::string_view text);
std::expected<std::string, std::string> validate_client_host(std::string_view text);

// Load under the lock, apply `change`, save; the saved document or the first error.
template <class Change>
std::expected<RemoteComputeState, std::string> update_remote_compute_state(RemoteComputeStore& store, Change&& change) {
    auto guard = store.mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
    auto state = load_remote_compute_state();
    if (!state) return std::unexpected(state.error());
    if (auto changed = change(*state); !changed) return std::unexpected(changed.error());
    if (auto saved = save_remote_compute_state(*state); !saved) return std::unexpected(saved.error());
    return state;
}

std::expected<RemoteComputeState, std::string> read_remote_compute_state(RemoteComputeStore& store);

// Record updates of the pairing flow. Those that can replace a connection hand back the client
// record they replaced, so its stored token can be deleted.
std::expected<RemoteComputeState, std::string> record_client_pairing_started(RemoteComputeStore& store, const std::string& host,
                                                                             std::uint16_t port, const std::string& request_id,
                                                                             const std::string& safety_code,
                                                                             const std::string& fingerprint,
                                                                             RemoteClientState* replaced = nullptr);
std::expected<RemoteComputeState, std::string> record_client_pairing_pending(RemoteComputeStore& store);
std::expected<RemoteComputeState, std::string> record_client_paired(RemoteComputeStore& store, const std::string& device_id,
                                                                    const std::string& credential_ref, std::uint64_t issued_at);

// Commands.
std::expected<RemoteComputeState, std::string> remote_compute_set_role(RemoteComputeStore& store, RemoteComputeRole role,
                                                                       RemoteClientState* replaced = nullptr);
std::expected<RemoteComputeState, std::string> remote_compute_set_client_config(RemoteComputeStore& store, const std::string& host,
                                                                                std::uint16_t port, RemoteClientState* replaced = nullptr);
std::expected<RemoteComputeState, std::string> reset_client_record(RemoteComputeStore& store, RemoteClientState* replaced = nullptr);
std::expected<RemoteComputeState, std::string> remote_compute_set_server_config(RemoteComputeStore& store,
                                                                                const std::string& listen_address,
                                                                                std::uint16_t port);

}  // namespace vestral::remote_compute
