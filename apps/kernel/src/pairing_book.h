#pragma once
// The server-mode kernel's client pairing: requests waiting for the operator, the credential an
// approved request hands out once, and the paired devices whose tokens authenticate clients.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::string_view kClientTokenPrefix = "vstr_";
inline constexpr std::size_t kMaxPendingPairings = 32;

class PairingBook {
public:
    // The safety code both sides derive from the server certificate's fingerprint.
    explicit PairingBook(std::string certificate_fingerprint);

    const std::string& safety_code() const { return safety_code_; }
    // The new request's id; nothing when too many wait.
    std::optional<std::string> request(std::string device_name, std::uint64_t now);
    bool approve(std::string_view request_id, std::uint64_t now);
    bool reject(std::string_view request_id);
    bool remove_device(std::string_view device_id);

    enum class Credential { Unknown, Pending, Issued };
    struct CredentialAnswer {
        Credential state = Credential::Unknown;
        std::string device_id;
        std::string token;
        std::uint64_t issued_at = 0;
    };
    // An issued credential is handed out once; the request is then gone.
    CredentialAnswer collect(std::string_view request_id);
    bool client_token_valid(std::string_view token, std::uint64_t now);

    std::string pending_json() const;
    std::string devices_json() const;

private:
    struct Request {
        std::string device_name;
        std::uint64_t created_at = 0;
        std::optional<std::string> device_id;  // set at approval
    };
    struct Device {
        std::string device_name;
        std::string token;
        std::uint64_t issued_at = 0;
        std::optional<std::uint64_t> last_seen;
    };
    mutable std::mutex mutex_;
    std::string safety_code_;
    std::map<std::string, Request, std::less<>> requests_;
    std::map<std::string, Device, std::less<>> devices_;
};

}  // namespace vestral::kernel
