#pragma once
// The `request` argument of `history_delete_orchestrated`: which entry, in which store, at which
// revision the caller saw it. Undeclared keys are refused.
#include <cstdint>
#include <string>

#include "json/record.h"

namespace vestral::desktop {

struct HistoryDeleteRequest {
    std::string id;
    std::string storage;  // "daemon" or "desktop"; checked by the command
    std::uint64_t revision = 0;
    bool operator==(const HistoryDeleteRequest&) const = default;

    static constexpr auto json_record =
        json::record("HistoryDeleteRequest", json::strict, json::field("id", &HistoryDeleteRequest::id),
                     json::field("storage", &HistoryDeleteRequest::storage),
                     json::field("revision", &HistoryDeleteRequest::revision));
};

}  // namespace vestral::desktop
