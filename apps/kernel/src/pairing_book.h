#pragma once
// The server-mode kernel's client pairing: requests waiting for the operator, the credential an
// approved request hands out once, and the paired devices whose tokens authenticate clients.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::string_view kClientTokenPrefix = "vstr_";
// Where clients ask to pair, and below it each request by its id.
inline constexpr std::string_view kPairingRequestsPath = "/v1/pairing/requests";
inline constexpr std::size_t kMaxPendingPairings = 32;
// A request the operator has not answered by then is dropped, and so is one approved whose
// client has not collected its credential that long after the approval (with its device): the
// client asks again.
inline constexpr std::uint64_t kPendingPairingSeconds = 15 * 60;
// Waiting requests of one client address (of one /64 network for IPv6), so that one client
// cannot fill the table.
inline constexpr std::size_t kMaxPendingPairingsPerClient = 4;

// The wall clock in the unit the book's `now` arguments take: seconds since the epoch.
std::uint64_t unix_now();

inline constexpr std::size_t kMaxDeviceNameBytes = 128;
// The name a client gave for itself as the operator is shown it: control, line-separating and
// bidirectional formatting characters (which could break its line or reorder it to read as
// another name) as spaces, trimmed, at most kMaxDeviceNameBytes; "Unnamed device" when nothing
// is left.
std::string client_device_name(std::string_view offered);

class PairingBook {
public:
    // The safety code both sides derive from the server certificate's fingerprint.
    explicit PairingBook(std::string certificate_fingerprint);

    const std::string& safety_code() const { return safety_code_; }
    enum class Refusal { TooManyWaiting, TooManyFromClient };
    // The new request's id from the client at `client_address`, or why none is taken.
    std::expected<std::string, Refusal> request(std::string device_name, std::string_view client_address, std::uint64_t now);
    bool approve(std::string_view request_id, std::uint64_t now);
    // Withdraws the request; one approved and not yet collected takes its device with it.
    bool reject(std::string_view request_id);
    // Also drops the request that would still hand the device's credential out, and cancels the
    // device's running work.
    bool remove_device(std::string_view device_id);

    // Work a device's request runs, for its lifetime: removing the device calls `end`, under the
    // book's lock (it neither waits nor calls the book).
    class RunningWork {
    public:
        RunningWork(PairingBook& book, std::string device_id, std::function<void()> end);
        ~RunningWork();
        RunningWork(const RunningWork&) = delete;
        RunningWork& operator=(const RunningWork&) = delete;

    private:
        PairingBook& book_;
        std::multimap<std::string, std::function<void()>, std::less<>>::iterator entry_;
    };

    enum class Credential { Unknown, Pending, Issued };
    struct CredentialAnswer {
        Credential state = Credential::Unknown;
        std::string device_id;
        std::string token;
        std::uint64_t issued_at = 0;
    };
    // An issued credential is handed out once; the request is then gone.
    CredentialAnswer collect(std::string_view request_id, std::uint64_t now);
    // The paired device whose token it is, or none.
    std::optional<std::string> client_device(std::string_view token, std::uint64_t now);
    // Whether the device is paired still.
    bool paired(std::string_view device_id);

    std::string pending_json(std::uint64_t now);
    std::string devices_json(std::uint64_t now);

private:
    struct Request {
        std::string device_name;
        std::string client;  // the address it came from, as counted against the client's share
        std::uint64_t created_at = 0;
        std::uint64_t expires_at = 0;  // renewed at approval
        std::optional<std::string> device_id;  // set at approval
    };
    using Requests = std::map<std::string, Request, std::less<>>;
    // Drops the requests past their time, and the uncollected devices of approved ones. Under the lock.
    void drop_expired(std::uint64_t now);
    // The request with this id, compared in constant time: the id is the only secret the
    // credential's collection asks for. Under the lock.
    Requests::iterator find_request(std::string_view request_id);
    struct Device {
        std::string device_name;
        std::string token;
        std::uint64_t issued_at = 0;
        std::optional<std::uint64_t> last_seen;
    };
    std::mutex mutex_;
    std::string safety_code_;
    Requests requests_;
    std::map<std::string, Device, std::less<>> devices_;
    std::multimap<std::string, std::function<void()>, std::less<>> running_;  // what ends it, by device
};

}  // namespace vestral::kernel
