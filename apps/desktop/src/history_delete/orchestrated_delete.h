#pragma once
// `history_delete_orchestrated`: one history entry deleted from the store that holds it, then
// the texts derived from it. The kernel's entries go through its history route with the
// revision the caller saw; there is no derived-text store yet, so nothing derived is removed.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/history_delete_request.h"
#include "sidecar/loopback_http.h"

namespace vestral::history_delete {

struct HistoryDeleteResult {
    bool source_deleted = false;
    std::uint64_t derived_deleted = 0;
    bool retry_pending = false;

    using T = HistoryDeleteResult;
    static constexpr auto json_record =
        json::record("HistoryDeleteResult", json::strict, json::field("sourceDeleted", &T::source_deleted),
                     json::field("derivedDeleted", &T::derived_deleted), json::field("retryPending", &T::retry_pending));
};

// DELETE of `path` on the running kernel with an If-Match header; the error when none runs or
// the exchange fails.
using KernelDelete = std::function<std::expected<sidecar::LoopbackHttpReply, std::string>(const std::string& path,
                                                                                         const std::string& if_match)>;

// `desktop_unavailable` answers entries of the application's own text history, which has no
// store in this build yet.
std::expected<HistoryDeleteResult, std::string> delete_history_entry(std::string_view window_label,
                                                                     const desktop::HistoryDeleteRequest& request,
                                                                     const KernelDelete& kernel_delete,
                                                                     std::string_view desktop_unavailable);

}  // namespace vestral::history_delete
