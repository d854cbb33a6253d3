#pragma once
// A transcript made on the paired server kept in this installation's own history database,
// under the user's retention setting, and later replaced by its refined timeline.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "media_grants/media_grant_registry.h"
#include "records/history_records.h"
#include "records/remote_history_requests.h"

namespace vestral::remote_compute {

inline constexpr std::size_t kMaxRemoteHistoryTranscriptBytes = 16ull << 20;
inline constexpr std::size_t kMaxRemoteHistoryModelBytes = 512;

// Nothing when the retention setting keeps no history.
std::expected<std::optional<desktop::HistoryEntryView>, std::string> remote_transcript_history_create(
    std::string_view window, media_grants::MediaGrantRegistry& grants, const desktop::RemoteHistoryRequest& request);
std::expected<desktop::HistoryEntryView, std::string> remote_transcript_history_replace(std::string_view window,
                                                                                        const desktop::RemoteHistoryReplaceRequest& request);

}  // namespace vestral::remote_compute
