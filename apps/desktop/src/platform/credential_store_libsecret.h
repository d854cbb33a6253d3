#pragma once
// The credential store of the desktop session (Secret Service through libsecret), in the
// default collection, one item per (service, account).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/credential_store.h"

typedef struct _GCancellable GCancellable;

namespace vestral::platform {

class LibsecretCredentialStore final : public CredentialStore {
public:
    // How long closing waits for the writes and removals in progress: a token saved as the user
    // pairs or signs in is otherwise lost, a secret the user deleted otherwise stays, while a call
    // held by an unlock prompt must not hold the exit for long.
    static constexpr std::chrono::milliseconds kChangeGrace{2000};

    LibsecretCredentialStore();
    ~LibsecretCredentialStore() override;
    LibsecretCredentialStore(const LibsecretCredentialStore&) = delete;
    LibsecretCredentialStore& operator=(const LibsecretCredentialStore&) = delete;

    std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                const std::string& account) override;
    std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) override;
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

    // At exit: any later call fails at once; a write or removal in progress has `grace` to finish;
    // then a call that waits on an unlock prompt nobody answers ends with an error, so none holds
    // the exit up.
    void close(std::chrono::milliseconds grace = kChangeGrace);
    // The run goes on after all: calls from now on reach the keyring again.
    void reopen();

private:
    // The cancellable of one call, held for the call; a write or removal begun before closing is
    // counted until it ends.
    class Call;

    std::mutex mutex_;
    std::condition_variable changes_ended_;
    // Under `mutex_`; replaced, not reset, on reopening. Reads, and every call made once closed,
    // use `calls_`, cancelled as closing begins; writes and removals use `changes_`, cancelled once
    // they had their grace.
    GCancellable* calls_;
    GCancellable* changes_;
    bool closed_ = false;
    int changing_ = 0;
};

}  // namespace vestral::platform
