#pragma once
// A credential store whose every call waits until the test lets it go on, as a keyring call waits
// on an unlock prompt that nobody answers.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store_memory.h"

namespace vestral::testing {

class HeldCredentialStore final : public platform::CredentialStore {
public:
    std::expected<std::optional<std::string>, std::string> read(const std::string& service, const std::string& account) override {
        hold();
        return inner_.read(service, account);
    }
    std::expected<void, std::string> write(const std::string& service, const std::string& account, const std::string& secret) override {
        hold();
        return inner_.write(service, account, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        hold();
        return inner_.remove(service, account);
    }
    // Whether a call reached the store within the bound.
    bool reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool held_ = true;
    platform::MemoryCredentialStore inner_;
};

}  // namespace vestral::testing
