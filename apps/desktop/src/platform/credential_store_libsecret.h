#pragma once
// The credential store of the desktop session (Secret Service through libsecret), in the
// default collection, one item per (service, account).
#include "platform/credential_store.h"

namespace vestral::platform {

class LibsecretCredentialStore final : public CredentialStore {
public:
    std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                const std::string& account) override;
    std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) override;
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;
};

}  // namespace vestral::platform
