/*
 * Maps shortcut text to handlers and logs each register and unregister call, refused ones
 * included. Text is compared exactly, so two spellings of the same keys are separate entries, and
 * registering does not run `parse`. A registered handler answers `press` until it is replaced,
 * unregistered or dropped.
 */
#pragma once
// Global shortcuts in memory, for tests: `press` runs a registered shortcut's handler, `drop`
// loses a registration the way another program taking the keys would.
#include <map>
#include <mutex>
#include <vector>

#include "platform/global_shortcuts.h"

namespace vestral::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    std::expected<void, std::string> parse(std::string_view text) override {
        if (text.find("Bogus") != std::string_view::npos) return std::unexpected(std::string("unknown key Bogus"));
        return {};
    }
    bool is_registered(std::string_view text) override {
        std::lock_guard lock(mutex_);
        return handlers_.contains(std::string(text));
    }
    std::expected<void, std::string> unregister(std::string_view text) override {
        std::lock_guard lock(mutex_);
        calls.push_back("unregister " + std::string(text));
        // A refusal leaves the handler in place; without one, unregistering unknown text succeeds.
        if (refuse_unregister) return std::unexpected(std::string("cannot unregister"));
        handlers_.erase(std::string(text));
        return {};
    }
    std::expected<void, std::string> register_shortcut(std::string_view text, std::function<void(bool)> handler) override {
        std::lock_guard lock(mutex_);
        calls.push_back("register " + std::string(text));
        if (refuse_register) return std::unexpected(std::string("the keys are taken"));
        handlers_[std::string(text)] = std::move(handler);
        return {};
    }
    void press(const std::string& text) {
        std::function<void(bool)> handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(text);
            if (it == handlers_.end()) return;
            // Copied so it can run with the lock released: a handler may then register or
            // unregister shortcuts, even its own, and still get the second call, with false.
            handler = it->second;
        }
        handler(true);
        handler(false);
    }
    void drop(const std::string& text) {
        // Unlike unregister, this leaves no trace in `calls` and ignores refuse_unregister.
        std::lock_guard lock(mutex_);
        handlers_.erase(text);
    }

    std::vector<std::string> calls;
    bool refuse_register = false;
    bool refuse_unregister = false;

private:
    std::mutex mutex_;
    std::map<std::string, std::function<void(bool)>> handlers_;
};

}  // namespace vestral::platform
