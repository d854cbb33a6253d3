#pragma once
// The rows the page polls for the kernel's status, asked through the dispatcher as the shell asks
// them on its main loop, while something in the supervisor waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "../dispatch/invoke_harness.h"

namespace vestral::sidecar::testing {

// The answer as "ok …" or "err …".
inline std::string row_answer(vestral::testing::InvokeHarness& h, const std::string& command) {
    auto out = h.call(command, "{}");
    return out.answer ? (out.answer->ok ? "ok " : "err ") + out.answer->json : std::string("(no answer)");
}

// Each row answers while the wait goes on, with a reply that starts as given. A row still
// unanswered after a generous bound calls `release`, which ends the wait, so the test fails
// instead of hanging.
inline void expect_rows_answer_meanwhile(vestral::testing::InvokeHarness& h,
                                         const std::vector<std::pair<std::string, std::string>>& rows,
                                         const std::function<void()>& release) {
    for (const auto& [command, reply] : rows) {
        auto asked = std::async(std::launch::async, [&h, &command] { return row_answer(h, command); });
        const bool prompt = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!prompt) release();
        EXPECT_TRUE(prompt) << command << " waited for the supervisor";
        const std::string got = asked.get();
        EXPECT_TRUE(got.starts_with(reply)) << command << ": " << got;
    }
}

}  // namespace vestral::sidecar::testing
