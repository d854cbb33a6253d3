/*
 * Keeps pairing requests and paired devices in tables guarded by one mutex, and turns a request
 * into a device that holds its own token. A client calls `request`, an approval creates the device
 * and its token, and the client then picks the token up once through `collect`; later calls are
 * matched to a device by `client_device`. A request carries a device id from approval on, and that
 * id is how the methods tell an approved request from a waiting one. Work done for a device
 * registers through `RunningWork`, so that removing the device can end it.
 */
#include "pairing_book.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/random_token.h"
#include "common/same_secret.h"
#include "common/text.h"
#include "common/utf8_decode.h"
#include "common/sha256.h"
#include "json/value.h"
#include "json/writer.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kUnnamedDevice = "Unnamed device";

// Gives empty text when no token could be made, and fewer digits than asked when the token is
// shorter, so callers check the length before storing the result.
std::string random_hex(std::size_t digits) {
    auto token = random_token_hex();
    return token ? token->substr(0, digits) : std::string();
}

// The client a request is counted against: its IPv4 address, or the /64 network of its IPv6 one
// (a host has a whole network of those to choose from).
std::string client_of(std::string_view address) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    // Text that is not an address counts as a client of its own. A v4-mapped address is kept
    // whole, because zeroing its last 8 bytes would put every IPv4 client into one network.
    if (ec || !ip.is_v6() || ip.to_v6().is_v4_mapped()) return std::string(address);
    auto bytes = ip.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// C0, DEL, C1, the line and paragraph separators (a page breaks its line there too), and the
// marks, embeddings, overrides and isolates that reorder text.
bool hidden_in_a_name(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string client_device_name(std::string_view offered_text) {
    const std::string offered = trim_ascii(offered_text);
    std::string shown;
    for (std::size_t at = 0; at < offered.size();) {
        const Utf8Unit unit = decode_utf8(offered, at);
        // One malformed sequence gives up the whole name, but bytes past the length limit are not
        // reached and so not judged.
        if (!unit.well_formed) return std::string(kUnnamedDevice);
        const std::string_view bytes = offered.substr(at, unit.length);
        at += unit.length;
        // The limit is in bytes and is checked for a whole character, so a multi-byte character is
        // never cut in half.
        if (shown.size() + bytes.size() > kMaxDeviceNameBytes) break;
        shown += hidden_in_a_name(unit.scalar) ? std::string_view(" ") : bytes;
    }
    // Hidden characters at either end count as spaces only now, after the first trim; a name made
    // of nothing else ends up empty.
    shown = trim_ascii(shown);
    return shown.empty() ? std::string(kUnnamedDevice) : shown;
}

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The safety code is the first 8 hex digits of the digest of the fingerprint's text, in upper case
// with a dash in the middle: a digest starting 3fa9c01b gives 3FA9-C01B. Another spelling of the
// same fingerprint would give another code.
PairingBook::PairingBook(std::string certificate_fingerprint) {
    const std::string digest = sha256_hex(std::string_view(certificate_fingerprint));
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 4) safety_code_.push_back('-');
        safety_code_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i]))));
    }
}

// The caller holds `mutex_`. A request is already expired in the second equal to its `expires_at`.
void PairingBook::drop_expired(std::uint64_t now) {
    std::erase_if(requests_, [&](const auto& entry) {
        const Request& r = entry.second;
        if (now < r.expires_at) return false;
        // Approved but never collected: its token never left the server.
        if (r.device_id) devices_.erase(*r.device_id);
        return true;
    });
}

// The caller holds `mutex_` and keeps holding it while using the iterator.
PairingBook::Requests::iterator PairingBook::find_request(std::string_view request_id) {
    // Every id is compared, so the time does not tell how far into the table the match was.
    auto found = requests_.end();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (same_secret(it->first, request_id)) found = it;
    }
    return found;
}

std::expected<std::string, PairingBook::Refusal> PairingBook::request(std::string device_name, std::string_view client_address,
                                                                     std::uint64_t now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    std::string client = client_of(client_address);
    // Approved requests do not count against their client, but until collected or expired they
    // still take up room in the overall limit below.
    const auto from_client = std::count_if(requests_.begin(), requests_.end(), [&](const auto& entry) {
        return !entry.second.device_id && entry.second.client == client;
    });
    if (static_cast<std::size_t>(from_client) >= kMaxPendingPairingsPerClient) return std::unexpected(Refusal::TooManyFromClient);
    if (requests_.size() >= kMaxPendingPairings) return std::unexpected(Refusal::TooManyWaiting);
    std::string id = random_hex(32);
    if (id.size() != 32) return std::unexpected(Refusal::TooManyWaiting);
    requests_[id] = Request{std::move(device_name), std::move(client), now, now + kPendingPairingSeconds, std::nullopt};
    return id;
}

bool PairingBook::approve(std::string_view request_id, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = find_request(request_id);
    if (it == requests_.end() || it->second.device_id) return false;
    std::string device_id = random_hex(32);
    std::string token = std::string(kClientTokenPrefix) + random_hex(64);
    // Checked before either table changes, so a failure here leaves the request waiting and it can
    // be approved again.
    if (device_id.size() != 32 || token.size() != kClientTokenPrefix.size() + 64) return false;
    devices_[device_id] = Device{it->second.device_name, std::move(token), now, std::nullopt};
    it->second.device_id = std::move(device_id);
    // The waiting time starts anew, so a request approved in its last second still leaves the
    // client the full period to collect.
    it->second.expires_at = now + kPendingPairingSeconds;
    return true;
}

bool PairingBook::reject(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto it = find_request(request_id);
    if (it == requests_.end()) return false;
    // Approved but not yet collected: its token never left the server, so it goes too.
    if (it->second.device_id) devices_.erase(*it->second.device_id);
    requests_.erase(it);
    return true;
}

bool PairingBook::remove_device(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    devices_.erase(it);
    // Its request, when not yet collected, would wait for a collection that can only fail.
    std::erase_if(requests_, [&](const auto& entry) { return entry.second.device_id == device_id; });
    // What it runs now would hand its results to a client no longer paired.
    auto [first, last] = running_.equal_range(device_id);
    // These callbacks run with `mutex_` held, so they must not call back into the book or destroy
    // a `RunningWork`: both take the same mutex, and the destructor erases from the range being
    // walked.
    for (auto work = first; work != last; ++work) work->second();
    return true;
}

// Registering does not check that the device is still paired; work registered after a removal is
// not ended by it, which `paired` can tell.
PairingBook::RunningWork::RunningWork(PairingBook& book, std::string device_id, std::function<void()> end) : book_(book) {
    std::lock_guard lock(book_.mutex_);
    entry_ = book_.running_.emplace(std::move(device_id), std::move(end));
}

// Waits for a `remove_device` in progress, so once this returns `end` is not called again; what
// `end` captures must live until then, and so must the book.
PairingBook::RunningWork::~RunningWork() {
    std::lock_guard lock(book_.mutex_);
    book_.running_.erase(entry_);
}

PairingBook::CredentialAnswer PairingBook::collect(std::string_view request_id, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = find_request(request_id);
    if (it == requests_.end()) return {};
    if (!it->second.device_id) return {Credential::Pending};
    // Looked up before the request is erased, since the device id is read from it. Erasing makes
    // collection a one-time step: a second call with the same id finds nothing.
    auto device = devices_.find(*it->second.device_id);
    requests_.erase(it);
    if (device == devices_.end()) return {};
    return {Credential::Issued, device->first, device->second.token, device->second.issued_at};
}

std::optional<std::string> PairingBook::client_device(std::string_view token, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        if (same_secret(device.token, token)) {
            // Stays unset until the token is first used, which `devices_json` writes as null.
            device.last_seen = now;
            return id;
        }
    }
    return std::nullopt;
}

bool PairingBook::paired(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    return devices_.contains(device_id);
}

std::string PairingBook::pending_json(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    json::Value::Array list;
    for (const auto& [id, r] : requests_) {
        // Approved requests need no further decision. The safety code is the same in each entry,
        // as it comes from the certificate and not from the request.
        if (r.device_id) continue;
        list.emplace_back(json::Value::Object{{"request_id", json::Value(id)},
                                              {"device_name", json::Value(r.device_name)},
                                              {"created_at_unix_secs", json::Value(r.created_at)},
                                              {"safety_code", json::Value(safety_code_)}});
    }
    return json::write(json::Value(std::move(list)));
}

std::string PairingBook::devices_json(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    // Removes devices whose approval lapsed uncollected; one still waiting for collection is
    // listed.
    drop_expired(now);
    json::Value::Array list;
    for (const auto& [id, d] : devices_) {
        list.emplace_back(json::Value::Object{{"device_id", json::Value(id)},
                                              {"device_name", json::Value(d.device_name)},
                                              {"issued_at_unix_secs", json::Value(d.issued_at)},
                                              {"last_seen_unix_secs", d.last_seen ? json::Value(*d.last_seen) : json::Value()}});
    }
    return json::write(json::Value(std::move(list)));
}

}  // namespace vestral::kernel
