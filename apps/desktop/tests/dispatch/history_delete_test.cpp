/*
 * Checks how a history deletion is validated, sent to the kernel and reported. The table calls
 * delete_history_entry with a lambda in place of the HTTP exchange, which lets it choose the reply
 * and see what was sent. The last test goes through the dispatcher instead, to cover the decoding
 * of the request and a kernel that is not running.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "history_delete/orchestrated_delete.h"
#include "invoke_harness.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::dispatch {
namespace {

using history_delete::delete_history_entry;

struct DeleteCase {
    const char* name;
    const char* window;
    desktop::HistoryDeleteRequest request;
    // The kernel's answer; none means the exchange failed.
    std::optional<sidecar::LoopbackHttpReply> reply;
    const char* error;  // empty: deleted
    // False for requests refused over their window, id, storage or revision: the right error text
    // is not enough there, the kernel must not have been contacted either.
    bool asked;         // whether the kernel was asked at all
};

class HistoryDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(HistoryDelete, ChecksTheRequestAndReadsTheKernelsAnswer) {
    const DeleteCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> asked;
    auto result = delete_history_entry(c.window, c.request, [&](const std::string& path, const std::string& if_match) {
        // Recorded before the reply is chosen, so a failed exchange still counts as asked.
        asked.emplace_back(path, if_match);
        // Both returns spell out the whole expected type because the lambda's return type is
        // deduced and the two must agree.
        if (!c.reply) return std::expected<sidecar::LoopbackHttpReply, std::string>(std::unexpected(std::string("connection refused")));
        return std::expected<sidecar::LoopbackHttpReply, std::string>(*c.reply);
    }, "history_delete_orchestrated is not available in this build yet.");
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->source_deleted);
        EXPECT_EQ(result->derived_deleted, 0u);
        EXPECT_FALSE(result->retry_pending);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    if (c.asked) {
        // Exactly one exchange, also after a failure: a 409 or 500 is reported to the caller and
        // not tried again here.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, "/v1/history/" + c.request.id);
        // The revision travels in double quotes, the form of an entity tag in If-Match: revision 4
        // is sent as "4" with its quotes.
        EXPECT_EQ(asked[0].second, "\"" + std::to_string(c.request.revision) + "\"");
    } else {
        EXPECT_TRUE(asked.empty());
    }
}

// The hyphen and the underscore are deliberate parts of a valid id: they pass the check and appear
// unchanged in the path, /v1/history/3f2a-entry_1.
const desktop::HistoryDeleteRequest kKernelEntry{"3f2a-entry_1", "daemon", 4};

// The revision 9223372036854775808 is 2^63, one past the largest signed 64-bit value. For a failed
// deletion the kernel's own message is passed on when the body has one, else the status, as in
// `HTTP 500`; 409 has a fixed text that leaves the kernel's `stale` out.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDelete,
    ::testing::Values(
        DeleteCase{"Deleted", "main", kKernelEntry, sidecar::LoopbackHttpReply{200, R"({"deleted":true})"}, "", true},
        DeleteCase{"OverlayWindow", "live-overlay", kKernelEntry, std::nullopt,
                   "System transcription history is only available in the main window.", false},
        DeleteCase{"PathInId", "main", {"../config", "daemon", 1}, std::nullopt, "The system transcription history id is invalid.", false},
        DeleteCase{"EmptyId", "main", {"", "daemon", 1}, std::nullopt, "The system transcription history id is invalid.", false},
        DeleteCase{"UnknownStorage", "main", {"a", "cloud", 1}, std::nullopt, "The history deletion storage is invalid.", false},
        DeleteCase{"RevisionPastInt64", "main", {"a", "daemon", 9223372036854775808ull}, std::nullopt,
                   "The history deletion revision is invalid.", false},
        DeleteCase{"DesktopStoreNotBuilt", "main", {"a", "desktop", 2}, std::nullopt,
                   "history_delete_orchestrated is not available in this build yet.", false},
        DeleteCase{"NoKernel", "main", kKernelEntry, std::nullopt, "The daemon history source is unavailable: connection refused", true},
        DeleteCase{"StaleRevision", "main", kKernelEntry, sidecar::LoopbackHttpReply{409, R"({"error":{"message":"stale"}})"},
                   "The daemon history source revision changed; retry deletion with the current source revision.", true},
        DeleteCase{"NotFound", "main", kKernelEntry, sidecar::LoopbackHttpReply{404, R"({"error":{"message":"history entry not found"}})"},
                   "The daemon history source could not be deleted: history entry not found", true},
        DeleteCase{"BareFailure", "main", kKernelEntry, sidecar::LoopbackHttpReply{500, ""},
                   "The daemon history source could not be deleted: HTTP 500", true}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST(HistoryDeleteRow, DecodesOnlyTheThreeKeysAndNeedsARunningKernel) {
    testing::InvokeHarness h;
    auto& states = h.app.states();
    // The supervisor is registered but not started here, so a well-formed request gets through
    // decoding and fails only at the kernel.
    states.manage<sidecar::DaemonSupervisor>("supervisor");
    auto answer = [&](const std::string& args) {
        auto out = h.call("history_delete_orchestrated", args);
        return out.answer ? std::string(out.answer->ok ? "ok " : "err ") + out.answer->json : std::string("none");
    };
    const std::string extra = answer(R"({"request":{"id":"a","storage":"daemon","revision":1,"force":true}})");
    // Only the start of the text and the name of the extra key are pinned, not the decoder's full
    // wording.
    EXPECT_TRUE(extra.starts_with(R"(err "invalid args `request`)")) << extra;
    EXPECT_NE(extra.find("force"), std::string::npos) << extra;
    EXPECT_EQ(answer(R"({"request":{"id":"a","storage":"daemon","revision":1}})"),
              R"(err "The daemon history source is unavailable: Vestral sidecar is not running.")");
    // Done while `h`, whose app holds the states, is still alive.
    sidecar::shutdown_daemon_supervisor(states.get<sidecar::DaemonSupervisor>());
}

}  // namespace
}  // namespace vestral::dispatch
