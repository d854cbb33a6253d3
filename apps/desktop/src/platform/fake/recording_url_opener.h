#pragma once
// An opener that only remembers what it was asked to open, for tests and the test bridge. While
// held, each opening waits until it is let go, as a slow handler would make it.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/url_opener.h"

namespace vestral::platform {

class RecordingUrlOpener final : public UrlOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::unique_lock lock(mutex_);
        urls_.push_back(url);
        released_.wait(lock, [this] { return !held_; });
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        std::unique_lock lock(mutex_);
        revealed_.push_back(path.string());
        released_.wait(lock, [this] { return !held_; });
        return {};
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        released_.notify_all();
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    std::vector<std::string> revealed() const {
        std::lock_guard lock(mutex_);
        return revealed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::vector<std::string> urls_;
    std::vector<std::string> revealed_;
};

}  // namespace vestral::platform
