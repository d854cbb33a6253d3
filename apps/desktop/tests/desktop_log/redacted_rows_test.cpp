// What a page hands the log through the dispatcher loses every key form the text providers take.
#include <gtest/gtest.h>

#include "../dispatch/invoke_harness.h"
#include "json/writer.h"
#include "test_support.h"

namespace vestral::commands {
namespace {

TEST(RedactedRows, NoTextProviderKeyReachesTheLog) {
    testing::TempDir home;
    testing::ScopedEnv env("VESTRAL_HOME", home.path().string());
    vestral::testing::InvokeHarness h;
    const std::string keys[] = {"sk-proj-AbCdEf0123456789abcdef", "AIzaSyA1234567890abcdefghijklmnopqrstuv",
                                "0123456789abcdef0123456789abcdef"};
    const std::string diagnostic = "POST /v1/chat/completions failed with " + keys[0] + "; translate?key=" + keys[1] +
                                   "; Ocp-Apim-Subscription-Key: " + keys[2];
    auto out = h.call("log_ui_error", R"({"source":"translation","message":"failed","diagnostic":)" +
                                          json::write(json::Value(diagnostic)) + "}");
    ASSERT_TRUE(out.answer && out.answer->ok);
    auto logged = h.call("desktop_log", R"({"message":"model key )" + keys[0] + R"("})");
    ASSERT_TRUE(logged.answer && logged.answer->ok);
    const std::string log = testing::read_bytes(home.path() / "desktop.log");
    ASSERT_NE(log.find("translation"), std::string::npos) << log;
    for (const std::string& key : keys) EXPECT_EQ(log.find(key), std::string::npos) << key << "\n" << log;
}

}  // namespace
}  // namespace vestral::commands
