#include <gtest/gtest.h>

#include "common/log_redaction.h"

namespace vestral::log_redaction {
namespace {

TEST(LogRedaction, RemovesSecretsAndProfileFolders) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET /x\nauthorization :  Bearer abc.def\nnext", "GET /x\nAuthorization: [redacted]\nnext"},
        {"sent bearer eyJhbGciOi.x.y to host", "sent Bearer [redacted] to host"},
        {"token hf_AbCdEf123456 used", "token [redacted-token] used"},
        {"hf_short1 stays", "hf_short1 stays"},
        {"xhf_AbCdEf123456 is not a word", "xhf_AbCdEf123456 is not a word"},
        {"api_key=sk-1234567890 rest", "api_key= [redacted] rest"},
        {"Access-Token: 'abcdefg'", "Access-Token: [redacted]"},
        {"token=abcdefg", "token= [redacted]"},
        {"SECRET = \"s3cr3t!\"", "SECRET= [redacted]!\""},
        {"token=abcde", "token=abcde"},  // fewer than six value characters
        {"open /home/alice/.vestral/desktop.log", "open ~/.vestral/desktop.log"},
        {"at /Users/bob", "at ~"},
        {"C:\\Users\\carol\\AppData\\x", "~\\AppData\\x"},
        {"/homeless/dave stays", "/homeless/dave stays"},
        {"password=hunter22", "password= [redacted]"},
        {R"({"api_key":"sk-1234567890","n":1})", R"({"api_key": "[redacted]","n":1})"},
        {R"(body {"token": "ab\"c d", "x": 2})", R"(body {"token": "[redacted]", "x": 2})"},
        {R"({"Password":12345678})", R"({"Password": "[redacted]"})"},
        {R"({"password": null, "secret" : true})", R"({"password": "[redacted]", "secret": "[redacted]"})"},
        {R"({"access_token":"")", R"({"access_token": "[redacted]")"},  // cut short
        {R"({"token_count": 5, "max_tokens": 9, "user": "x"})", R"({"token_count": 5, "max_tokens": 9, "user": "x"})"},
        {R"({"refresh_token":"r-123","client_secret":"c"})", R"({"refresh_token": "[redacted]","client_secret": "[redacted]"})"},
        // Text-provider keys by their shape, and by the names their services give them.
        {"using sk-proj-AbCdEf0123456789_xyz now", "using [redacted-key] now"},
        {"key sk-ant-api03-abcdefghijklmnop.", "key [redacted-key]."},
        {"AIzaSyA1234567890abcdefghijklmnopqrstuv", "[redacted-key]"},
        {"Ocp-Apim-Subscription-Key: 0123456789abcdef0123456789abcdef", "Ocp-Apim-Subscription-Key: [redacted]"},
        {"x-goog-api-key=abcdefgh", "x-goog-api-key= [redacted]"},
        // Names whose parts are joined by underscores, as in query strings and form bodies.
        {"GET /cb?code=1&refresh_token=abcdef123 HTTP/1.1", "GET /cb?code=1&refresh_token= [redacted] HTTP/1.1"},
        {"client_secret: s3cr3tvalue", "client_secret: [redacted]"},
        {"max_tokens=409600 token_count=123456 stay", "max_tokens=409600 token_count=123456 stay"},
        {R"({"subscriptionKey":"0123456789abcdef"})", R"({"subscriptionKey": "[redacted]"})"},
        {"task-force-123456789012345678 and sk-short1 stay", "task-force-123456789012345678 and sk-short1 stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in), c.out) << c.in;
}

// What a URL carries of credentials goes, in every log line as in quoted texts; the rest of
// the URL stays to say where it went.
TEST(LogRedaction, RemovesCredentialsThatUrlsCarry) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Could not read model catalog 'https://ann:pa55@mirror.example/v1/catalog.json': x",
         "Could not read model catalog 'https://[redacted]@mirror.example/v1/catalog.json': x"},
        {"fetch https://ghp_0123456789@host/x and http://u@10.0.0.1:8/y",
         "fetch https://[redacted]@host/x and http://[redacted]@10.0.0.1:8/y"},
        {"POST https://translation.example/v2?key=AB12&q=1 failed", "POST https://translation.example/v2?key=[redacted]&q=1 failed"},
        {"GET /a?X-Amz-Signature=f00d&X-Amz-Date=1 and ?sig=abc#top", "GET /a?X-Amz-Signature=[redacted]&X-Amz-Date=1 and ?sig=[redacted]#top"},
        {"url (https://h/c.json?api-key=k&access_token=t)", "url (https://h/c.json?api-key=[redacted]&access_token=[redacted])"},
        {"https://h/p?model=tiny&monkey=1&keys=2 user@example.org a@b", "https://h/p?model=tiny&monkey=1&keys=2 user@example.org a@b"},
        {"https://h/p/user@x and vestral://install?model=tiny", "https://h/p/user@x and vestral://install?model=tiny"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
        EXPECT_EQ(redact_log_text(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vestral::log_redaction
