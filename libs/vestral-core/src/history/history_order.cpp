#include "history/history_order.h"

#include <algorithm>
#include <compare>
#include <tuple>

namespace vestral::history {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An id made as "hist-<milliseconds>-<retry>": the id it retried and the count, no leading zero.
struct Parts {
    std::string_view base;
    std::string_view retry;  // empty for an id with none
};

Parts parts_of(std::string_view id) {
    constexpr std::string_view kPrefix = "hist-";
    if (!id.starts_with(kPrefix)) return {id, {}};
    const std::size_t dash = id.find('-', kPrefix.size());
    if (dash == std::string_view::npos) return {id, {}};
    const std::string_view millis = id.substr(kPrefix.size(), dash - kPrefix.size());
    const std::string_view retry = id.substr(dash + 1);
    if (!all_digits(millis) || !all_digits(retry) || retry.front() == '0') return {id, {}};
    return {id.substr(0, dash), retry};
}

int history_id_collation(void*, int a_size, const void* a, int b_size, const void* b) {
    const Parts pa = parts_of({static_cast<const char*>(a), static_cast<std::size_t>(a_size)});
    const Parts pb = parts_of({static_cast<const char*>(b), static_cast<std::size_t>(b_size)});
    // Without leading zeros, the longer count is the larger.
    const auto order = std::tuple(pa.base, pa.retry.size(), pa.retry) <=> std::tuple(pb.base, pb.retry.size(), pb.retry);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

SqliteResult<void> define_history_order(SqliteDb& db) { return db.define_collation("history_id", &history_id_collation); }

}  // namespace vestral::history
