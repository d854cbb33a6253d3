#pragma once
// Ids met lately, oldest first, each with the moment it was added. A client cannot grow it: it
// keeps at most a count and forgets each one after a while.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vestral {

class RecentIds {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxIds = 256;
    static constexpr std::chrono::seconds kKeptFor{60};

    explicit RecentIds(Clock::duration kept_for = kKeptFor, std::size_t max_ids = kMaxIds)
        : kept_for_(kept_for), max_ids_(max_ids) {}

    // Added again, an id counts from `now`.
    void add(std::string id, Clock::time_point now);
    bool contains(std::string_view id, Clock::time_point now);
    // Removes the id; the moment it was added, when it was there.
    std::optional<Clock::time_point> take(std::string_view id, Clock::time_point now);
    // Whether it holds no id still kept at `now`.
    bool empty(Clock::time_point now);

private:
    void forget_old(Clock::time_point now);
    Clock::duration kept_for_;
    std::size_t max_ids_;
    std::deque<std::pair<std::string, Clock::time_point>> ids_;
};

}  // namespace vestral
