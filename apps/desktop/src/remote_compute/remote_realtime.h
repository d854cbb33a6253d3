#pragma once
// The one realtime WebSocket to the paired server: commands queue text, audio and close without
// waiting; a session thread owns the pinned socket and relays the server's text messages as
// `vestral://remote-realtime/...` events.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/unique_fd.h"
#include "remote_compute/client_pairing.h"
#include "remote_compute/realtime_frames.h"
#include "remote_compute/relay_budget.h"

namespace vestral::remote_compute {

inline constexpr std::size_t kRealtimeQueueCapacity = 128;

struct RealtimeText {
    std::string text;
};
struct RealtimeAudio {
    std::vector<std::uint8_t> bytes;
};
struct RealtimeClose {};
using RealtimeControl = std::variant<RealtimeText, RealtimeAudio, RealtimeClose>;

// A bounded first-in-first-out queue whose receiver wakes on an event descriptor.
class RealtimeControlQueue {
public:
    RealtimeControlQueue();
    // "no available capacity" or "channel closed" on refusal.
    std::expected<void, std::string> push(RealtimeControl control);
    std::optional<RealtimeControl> pop();
    void close_receiver();
    int wake_fd() const { return wake_.get(); }

private:
    std::mutex mutex_;
    std::deque<RealtimeControl> items_;
    bool closed_ = false;
    UniqueFd wake_;
};

using RealtimeEmit = std::function<void(std::string_view event, const std::string& payload_json)>;

// How long the opening (from the upgrade's first byte to its answer's last) and each whole
// message either way (from its first byte) may take, and how fast the server's text messages
// may reach the page; tests shorten them.
struct RealtimeLimits {
    std::chrono::seconds opening{10};
    std::chrono::seconds message{15};
    RelayRate relay;
};

class RemoteRealtimeStore {
public:
    RemoteRealtimeStore();
    RealtimeLimits limits;
    struct Entry {
        std::shared_ptr<RealtimeControlQueue> queue;
        std::uint64_t session_id = 0;
    };
    struct Shared {
        std::mutex mutex;
        std::optional<Entry> entry;
        std::uint64_t next_id = 1;
    };
    std::shared_ptr<Shared> shared;
};

// The new session's id, so a listener can bind its events at once and ignore a late close of an
// earlier session.
std::expected<std::uint64_t, std::string> remote_compute_realtime_open(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                              RemoteRealtimeStore& realtime, RealtimeEmit emit);
std::expected<void, std::string> remote_compute_realtime_send_audio(RemoteRealtimeStore& realtime, const std::vector<std::uint8_t>& bytes);
std::expected<void, std::string> remote_compute_realtime_send_text(RemoteRealtimeStore& realtime, const std::string& text);
std::expected<void, std::string> remote_compute_realtime_close(RemoteRealtimeStore& realtime);

// "wss://{authority}/v1/audio/realtime", an IPv6 host in brackets.
std::string remote_realtime_url(const std::string& host, std::uint16_t port);

}  // namespace vestral::remote_compute
