#pragma once
// An opener that only remembers what it was asked to open, for tests and the test bridge.
#include <mutex>
#include <vector>

#include "platform/url_opener.h"

namespace vestral::platform {

class RecordingUrlOpener final : public UrlOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        revealed_.push_back(path.string());
        return {};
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
    std::vector<std::string> urls_;
    std::vector<std::string> revealed_;
};

}  // namespace vestral::platform
