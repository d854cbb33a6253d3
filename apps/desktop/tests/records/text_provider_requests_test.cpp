#include "records/text_provider_requests.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(TextProviderRequests, SetCredential) {
    const std::string variants = "one of `google`, `microsoft`, `openai_compatible`";
    check_values<SetTextProviderCredentialRequest>({
        {R"({"provider":"google","profileId":"p","secret":"k"})", R"({"provider":"google","profileId":"p","secret":"k","baseUrl":null})"},
        {R"({"provider":"openai-compatible","profileId":"p","secret":"k"})", "unknown variant `openai-compatible`, expected " + variants},
        {R"({"provider":"Google","profileId":"p","secret":"k"})", "unknown variant `Google`, expected " + variants},
        {R"({"provider":{"microsoft":null},"profileId":"p","secret":""})",
         R"({"provider":"microsoft","profileId":"p","secret":"","baseUrl":null})"},
        {R"({"provider":{"microsoft":true},"profileId":"p","secret":"k"})", "invalid type: boolean `true`, expected unit"},
        {R"({"provider":{},"profileId":"p","secret":"k"})", "invalid value: map, expected map with a single key"},
        {R"({"provider":0,"profileId":"p","secret":"k"})", "invalid type: integer `0`, expected string or map"},
        {"{}", "missing field `provider`"},
        {R"({"provider":"google"})", "missing field `profileId`"},
        {R"({"provider":"google","profileId":"p"})", "missing field `secret`"},
        {R"(["openai_compatible","p","k",null])", R"({"provider":"openai_compatible","profileId":"p","secret":"k","baseUrl":null})"},
        {R"(["openai_compatible","p","k"])", "invalid length 3, expected struct SetTextProviderCredentialRequest with 4 elements"},
    });
    check_round_trip<SetTextProviderCredentialRequest>(
        R"({"provider":"openai_compatible","profileId":"p","secret":"k","baseUrl":"https://llm.example/v1"})");
}

TEST(TextProviderRequests, DeleteCancelAndList) {
    check_values<DeleteTextProviderCredentialRequest>({
        {"{}", "missing field `credentialRef`"},
        {R"(["keychain://vestral/p"])", R"({"credentialRef":"keychain://vestral/p"})"},
    });
    check_values<CancelTextTransformRequest>({
        {R"({"requestId":7,"unrelated":{"deep":[1,null]}})", "invalid type: integer `7`, expected a string"},
        {R"({"requestId":"r","other":[]})", R"({"requestId":"r"})"},
    });
    check_values<ListSystemTextHistoryRequest>({
        {"{}", R"({"search":null,"limit":null,"offset":null})"},
        {R"({"search":null,"limit":null,"offset":null})", R"({"search":null,"limit":null,"offset":null})"},
        {R"({"limit":0})", R"({"search":null,"limit":0,"offset":null})"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"limit":10.5})", "invalid type: floating point `10.5`, expected usize"},
        {R"({"search":3})", "invalid type: integer `3`, expected a string"},
        {R"(["needle"])", "invalid length 1, expected struct ListSystemTextHistoryRequest with 3 elements"},
        {R"(["needle",20,40])", R"({"search":"needle","limit":20,"offset":40})"},
    });
}

}  // namespace
}  // namespace vestral::desktop
