#pragma once
// The credential store of the desktop session (Secret Service through libsecret), in the
// default collection, one item per (service, account).
#include <memory>
#include <mutex>

#include "platform/credential_store.h"

typedef struct _GCancellable GCancellable;

namespace vestral::platform {

class LibsecretCredentialStore final : public CredentialStore {
public:
    LibsecretCredentialStore();
    ~LibsecretCredentialStore() override;
    LibsecretCredentialStore(const LibsecretCredentialStore&) = delete;
    LibsecretCredentialStore& operator=(const LibsecretCredentialStore&) = delete;

    std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                const std::string& account) override;
    std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) override;
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

    // At exit: a call that waits on an unlock prompt nobody answers ends with an error, and any
    // later call fails at once, so none holds the exit up.
    void close();
    // The run goes on after all: calls from now on reach the keyring again.
    void reopen();

private:
    using HeldCancellable = std::unique_ptr<GCancellable, void (*)(void*)>;
    // The cancellable of a call made now, held for the call.
    HeldCancellable closing();

    std::mutex mutex_;
    GCancellable* closing_;  // under `mutex_`; replaced, not reset, on reopening
};

}  // namespace vestral::platform
