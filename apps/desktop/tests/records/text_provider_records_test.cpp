#include "records/text_provider_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(StoredCredentialSecret, EndpointOptional) {
    check_texts<StoredCredential>({
        {R"({"secret":"sk-1"})", R"({"secret":"sk-1","allowed_endpoint":null})"},
        {R"({"secret":"sk-1","allowed_endpoint":null})", R"({"secret":"sk-1","allowed_endpoint":null})"},
        {R"({"allowed_endpoint":"https://api.example.invalid/v1","secret":"sk-1","kind":"x"})",
         R"({"secret":"sk-1","allowed_endpoint":"https://api.example.invalid/v1"})"},
        {R"({"allowed_endpoint":"https://a.invalid"})", "missing field `secret` at line 1 column 40"},
        {R"({"secret":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
        {R"(["sk-1"])", "invalid length 1, expected struct StoredCredential with 2 elements at line 1 column 8"},
        {"sk-1", "expected value at line 1 column 1"},
    });
    EXPECT_EQ(stored_credential_from_bytes(R"({"secret":"s"})").value(), (StoredCredential{"s", std::nullopt}));
}

TEST(FreeTranslationReply, JoinsStringsAndLeadingStringsOfArrays) {
    const struct {
        const char* reply;
        const char* text;
    } rows[] = {
        {R"(["Hallo ","Welt"])", "Hallo Welt"},
        {R"([["Hallo","Hello"],null])", "Hallo"},
        {R"([])", ""},
        {R"([null,1,true,{"a":"b"},[],[1,"x"],[["nested"]]])", ""},
        {R"([["a"],"b",["c",null]])", "abc"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(join_array_reply_text(*json::parse(row.reply)->as_array()), row.text) << row.reply;
    }
}

}  // namespace
}  // namespace vestral::desktop
