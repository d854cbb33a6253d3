#include "pairing_book.h"

#include <openssl/crypto.h>

#include <cctype>

#include "common/random_token.h"
#include "common/sha256.h"
#include "json/value.h"
#include "json/writer.h"

namespace vestral::kernel {
namespace {

std::string random_hex(std::size_t digits) {
    auto token = random_token_hex();
    return token ? token->substr(0, digits) : std::string();
}

}  // namespace

PairingBook::PairingBook(std::string certificate_fingerprint) {
    const std::string digest = sha256_hex(std::string_view(certificate_fingerprint));
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 4) safety_code_.push_back('-');
        safety_code_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i]))));
    }
}

std::optional<std::string> PairingBook::request(std::string device_name, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (requests_.size() >= kMaxPendingPairings) return std::nullopt;
    std::string id = random_hex(32);
    if (id.size() != 32) return std::nullopt;
    requests_[id] = Request{std::move(device_name), now, std::nullopt};
    return id;
}

bool PairingBook::approve(std::string_view request_id, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(request_id);
    if (it == requests_.end() || it->second.device_id) return false;
    std::string device_id = random_hex(32);
    std::string token = std::string(kClientTokenPrefix) + random_hex(64);
    if (device_id.size() != 32 || token.size() != kClientTokenPrefix.size() + 64) return false;
    devices_[device_id] = Device{it->second.device_name, std::move(token), now, std::nullopt};
    it->second.device_id = std::move(device_id);
    return true;
}

bool PairingBook::reject(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return false;
    requests_.erase(it);
    return true;
}

bool PairingBook::remove_device(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    devices_.erase(it);
    return true;
}

PairingBook::CredentialAnswer PairingBook::collect(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return {};
    if (!it->second.device_id) return {Credential::Pending};
    auto device = devices_.find(*it->second.device_id);
    requests_.erase(it);
    if (device == devices_.end()) return {};
    return {Credential::Issued, device->first, device->second.token, device->second.issued_at};
}

bool PairingBook::client_token_valid(std::string_view token, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        if (device.token.size() == token.size() && CRYPTO_memcmp(device.token.data(), token.data(), token.size()) == 0) {
            device.last_seen = now;
            return true;
        }
    }
    return false;
}

std::string PairingBook::pending_json() const {
    std::lock_guard lock(mutex_);
    json::Value::Array list;
    for (const auto& [id, r] : requests_) {
        if (r.device_id) continue;
        list.emplace_back(json::Value::Object{{"request_id", json::Value(id)},
                                              {"device_name", json::Value(r.device_name)},
                                              {"created_at_unix_secs", json::Value(r.created_at)},
                                              {"safety_code", json::Value(safety_code_)}});
    }
    return json::write(json::Value(std::move(list)));
}

std::string PairingBook::devices_json() const {
    std::lock_guard lock(mutex_);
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
