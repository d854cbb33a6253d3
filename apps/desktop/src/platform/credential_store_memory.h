/*
 * Keeps secrets in a map keyed by service and account, with one mutex around reads, writes and
 * removals. Each of these checks its armed failure before touching the map, so a refused call
 * changes nothing. An armed failure stays in force for later calls until it is replaced or cleared
 * with nullopt.
 */
#pragma once
// A credential store held in memory, for tests; a failure can be armed per operation.
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.h"

namespace vestral::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_reads_) return std::unexpected(*fail_reads_);
        auto it = entries_.find({service, account});
        // A missing entry is a successful empty result, distinct from a failed read and from a
        // stored empty secret.
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (fail_writes_) return std::unexpected(*fail_writes_);
        entries_[{service, account}] = secret;
        return {};
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_writes_) return std::unexpected(*fail_writes_);
        // Erasing an absent pair does nothing and still reports success; removals share the
        // failure armed for writes.
        entries_.erase({service, account});
        return {};
    }
    void fail_reads(std::optional<std::string> error) { fail_reads_ = std::move(error); }
    void fail_writes(std::optional<std::string> error) { fail_writes_ = std::move(error); }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> fail_reads_;
    std::optional<std::string> fail_writes_;
};

}  // namespace vestral::platform
