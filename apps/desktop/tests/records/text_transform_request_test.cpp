#include "records/text_transform_request.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

std::string request_with(std::string_view members) {
    return std::string(R"({"requestId":"r1","text":"Hallo",)") + std::string(members) + "}";
}

TEST(TextTransformRequestArgument, RequiredKeysProviderSpellingsAndOptionalNulls) {
    const std::string none_google =
        R"({"requestId":"r1","provider":"google","official":false,"text":"Hallo","sourceLanguage":null,)"
        R"("targetLanguage":null,"credentialRef":null,"baseUrl":null,"model":null,"region":null,"customInstruction":null})";
    const std::string variants = "expected one of `google`, `microsoft`, `openai_compatible`";
    check_values<TextTransformRequest>({
        {request_with(R"("provider":"google","official":false)"), none_google},
        {request_with(R"("provider":"google","official":false,"sourceLanguage":null,"targetLanguage":null,)"
                      R"("credentialRef":null,"baseUrl":null,"model":null,"region":null,"customInstruction":null)"),
         none_google},
        // An undeclared key is skipped without looking at its value.
        {request_with(R"("provider":"google","official":false,"endpoint":{"url":[1,2]})"), none_google},
        {request_with(R"("provider":{"microsoft":null},"official":true,"targetLanguage":"de","region":"westeurope")"),
         R"({"requestId":"r1","provider":"microsoft","official":true,"text":"Hallo","sourceLanguage":null,)"
         R"("targetLanguage":"de","credentialRef":null,"baseUrl":null,"model":null,"region":"westeurope","customInstruction":null})"},
        {request_with(R"("provider":"Google","official":false)"), "unknown variant `Google`, " + variants},
        {request_with(R"("provider":"apple_translation","official":false)"),
         "unknown variant `apple_translation`, " + variants},
        {request_with(R"("provider":{},"official":false)"), "invalid value: map, expected map with a single key"},
        {request_with(R"("provider":null,"official":false)"), "invalid type: null, expected string or map"},
        {request_with(R"("provider":"google","official":"true")"), R"(invalid type: string "true", expected a boolean)"},
        {request_with(R"("provider":"google","official":1)"), "invalid type: integer `1`, expected a boolean"},
        {request_with(R"("provider":"google")"), "missing field `official`"},
        {R"({"provider":"google","official":true})", "missing field `requestId`"},
        {request_with(R"("provider":"google","official":false,"model":7)"), "invalid type: integer `7`, expected a string"},
        {R"(["r1","openai_compatible",true,"t",null,"de","keychain://s/id","https://api.example.invalid/v1","m",null,"be brief"])",
         R"({"requestId":"r1","provider":"openai_compatible","official":true,"text":"t","sourceLanguage":null,)"
         R"("targetLanguage":"de","credentialRef":"keychain://s/id","baseUrl":"https://api.example.invalid/v1","model":"m",)"
         R"("region":null,"customInstruction":"be brief"})"},
        {R"(["r1","google",false,"t",null,null,null,null,null,null])",
         "invalid length 10, expected struct TextTransformRequest with 11 elements"},
        {R"(["r1","google",false,"t",null,null,null,null,null,null,null,null])",
         "invalid length 12, expected fewer elements in array"},
    });
    EXPECT_EQ(from_args<TextTransformRequest>(R"({"request":7})", "text_provider_translate", "request"),
              "invalid args `request` for command `text_provider_translate`: invalid type: integer `7`, expected struct "
              "TextTransformRequest");
}

}  // namespace
}  // namespace vestral::desktop
