#pragma once
// The system credential store: one secret text per (service, account).
#include <expected>
#include <optional>
#include <string>

namespace vestral::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Nothing when no entry exists.
    virtual std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                        const std::string& account) = 0;
    virtual std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                                   const std::string& secret) = 0;
    // A missing entry is not an error.
    virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace vestral::platform
