#include "history_delete/orchestrated_delete.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "json/reader.h"

namespace vestral::history_delete {

namespace {

constexpr std::size_t kMaxIdLength = 128;

// The kernel's ids are UUIDs and the text history's are similar: letters, digits, '-' and '_'.
bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

// The kernel's own error message when it sent one, else its trimmed body or status.
std::string kernel_reason(const sidecar::LoopbackHttpReply& reply) {
    if (auto value = json::parse(reply.body)) {
        const json::Value* error = value->find("error");
        const json::Value* message = error != nullptr ? error->find("message") : nullptr;
        if (message != nullptr && message->as_string()) return *message->as_string();
    }
    std::string body(trim_unicode_whitespace(reply.body));
    return body.empty() ? fmt::format("HTTP {}", reply.status) : body;
}

}  // namespace

std::expected<HistoryDeleteResult, std::string> delete_history_entry(std::string_view window_label,
                                                                     const desktop::HistoryDeleteRequest& request,
                                                                     const KernelDelete& kernel_delete,
                                                                     std::string_view desktop_unavailable) {
    if (window_label != "main") return std::unexpected(std::string("System transcription history is only available in the main window."));
    if (!valid_id(request.id)) return std::unexpected(std::string("The system transcription history id is invalid."));
    if (request.storage != "daemon" && request.storage != "desktop") {
        return std::unexpected(std::string("The history deletion storage is invalid."));
    }
    if (request.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(std::string("The history deletion revision is invalid."));
    }
    if (request.storage == "desktop") return std::unexpected(std::string(desktop_unavailable));

    auto reply = kernel_delete("/v1/history/" + request.id, fmt::format("\"{}\"", request.revision));
    if (!reply) return std::unexpected(fmt::format("The daemon history source is unavailable: {}", reply.error()));
    if (reply->status == 409 || reply->status == 412) {
        return std::unexpected(std::string("The daemon history source revision changed; retry deletion with the current source revision."));
    }
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(fmt::format("The daemon history source could not be deleted: {}", kernel_reason(*reply)));
    }
    return HistoryDeleteResult{true, 0, false};
}

}  // namespace vestral::history_delete
