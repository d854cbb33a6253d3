#include <gtest/gtest.h>

#include "sidecar/default_model.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

using desktop::DefaultModelActivation;
using desktop::DefaultModelStatus;

TEST(DefaultModel, RequestBodyNamesAPullOrAnId) {
    EXPECT_EQ(set_default_body("whisper-tiny:q8_0"), R"({"pull":"whisper-tiny:q8_0"})");
    EXPECT_EQ(set_default_body("whisper-tiny"), R"({"id":"whisper-tiny"})");
    EXPECT_EQ(set_default_body(""), R"({"id":""})");
}

TEST(DefaultModel, AnswersAreNormalised) {
    struct Case {
        std::string body;
        DefaultModelStatus status;
        DefaultModelActivation activation;
    };
    const Case cases[] = {
        {R"({"activation":"ROLLED_BACK"})", DefaultModelStatus::Unset, DefaultModelActivation::RolledBack},
        {R"({"activation_outcome":"committed"})", DefaultModelStatus::Unset, DefaultModelActivation::Committed},
        {R"({"activation":null,"activation_outcome":"rolledback"})", DefaultModelStatus::Unset, DefaultModelActivation::RolledBack},
        {R"({})", DefaultModelStatus::Unset, DefaultModelActivation::Unavailable},
        {R"({"activation":"pending","default_pull":"a:b"})", DefaultModelStatus::Installed, DefaultModelActivation::Unavailable},
        {R"({"default_model":"a","default_model_status":" not_installed "})", DefaultModelStatus::NotInstalled,
         DefaultModelActivation::Unavailable},
        {R"({"default_model":"a"})", DefaultModelStatus::NotInstalled, DefaultModelActivation::Unavailable},
        {R"({"pack":{},"default_model_status":"bogus"})", DefaultModelStatus::Installed, DefaultModelActivation::Unavailable},
    };
    for (const auto& c : cases) {
        auto view = parse_default_model_response(c.body);
        ASSERT_TRUE(view) << c.body;
        EXPECT_EQ(view->status, c.status) << c.body;
        EXPECT_EQ(view->activation, c.activation) << c.body;
    }
    EXPECT_TRUE(parse_default_model_response(R"({"activation":1})").error().starts_with("could not parse default-model body: "));
}

TEST(DefaultModel, RefusalsAreClassified) {
    EXPECT_EQ(classify_default_model_refusal(409, R"({"error":{"message":" loading "}})"),
              "Vestral daemon is busy and cannot switch models right now. loading");
    EXPECT_EQ(classify_default_model_refusal(409, "<html>"), "Vestral daemon is busy and cannot switch models right now.");
    EXPECT_EQ(classify_default_model_refusal(500, R"({"error":{"message":"switch NOT Committed"}})"),
              "activation-rolled-back: Vestral daemon returned HTTP 500: switch NOT Committed");
    EXPECT_EQ(classify_default_model_refusal(503, R"({"error":{"message":"out of memory"}})"),
              "activation-unavailable: Vestral daemon returned HTTP 503: out of memory");
    EXPECT_EQ(classify_default_model_refusal(503, ""), "Vestral daemon returned HTTP 503: ");
}

TEST(DefaultModel, WithoutAKernelTheStoredSelectionAnswers) {
    testing::SidecarFixture f;
    auto view = daemon_default_model(f.supervisor);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->status, DefaultModelStatus::Unset);
    EXPECT_EQ(view->activation, DefaultModelActivation::Unavailable);
    EXPECT_EQ(default_model_for_tray(f.supervisor), std::nullopt);
    EXPECT_EQ(daemon_set_default_model(f.host, f.supervisor, "x").error(),
              "Vestral daemon is not running; default model was not changed.");
}

TEST(DefaultModel, TheRealKernelReportsItsDefault) {
    testing::SidecarFixture f(VESTRAL_REAL_KERNEL);
    ASSERT_TRUE(ensure_daemon_running(f.supervisor, f.host, std::nullopt, std::nullopt));
    auto view = daemon_default_model(f.supervisor);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(json::to_text(*view), R"({"status":"unset","modelId":null,"pull":null,"activation":"unavailable"})");
}

}  // namespace
}  // namespace vestral::sidecar
