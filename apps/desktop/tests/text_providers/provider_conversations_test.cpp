// Conversations with a local HTTPS stand-in provider that only this test's CA vouches for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <thread>

#include "held_lookup.h"
#include "json/record.h"
#include "local_https_server.h"
#include "platform/credential_store_memory.h"
#include "test_pki.h"
#include "test_support.h"
#include "text_providers/provider_http.h"
#include "text_providers/provider_senders.h"
#include "text_providers/text_provider_commands.h"
#include "tunnel_proxy.h"
#include "virtual_clock.h"

namespace vestral::text_providers {
namespace {

using namespace std::chrono_literals;
using vestral::testing::CannedResponse;

// Fixture with one HTTPS server in the place of all the providers, an in-memory credential store
// and a broker that joins them on a virtual clock. A test sets the replies with server.route(),
// calls the commands with the window name "main", and then reads what the server received. Tests
// that need other settings or a resolver build a second broker on the same store, so a credential
// saved through one broker can be used through the other.
class ProviderConversations : public ::testing::Test {
protected:
    ProviderConversations()
        : pki(vestral::testing::make_test_pki(dir.path(), {"llm.test"})), server(pki.server_cert, pki.server_key),
          broker(store, settings(), clock) {}

    TextProviderSettings settings() {
        TextProviderSettings s;
        const std::string origin = server.origin();
        s.origins = {origin, origin, origin, origin};
        s.policy.loopback_allowed = true;
        s.ca_file = pki.ca_pem;
        return s;
    }

    // A request without key or source language, which the provider address spells as "sl=auto".
    // The id is fixed at "req-1": the cancel tests name it, and a test that needs a second,
    // independent request has to set another one.
    TextTransformRequest free_google(std::string text) {
        TextTransformRequest r;
        r.request_id = "req-1";
        r.provider = TextProvider::Google;
        r.text = std::move(text);
        r.target_language = "de";
        return r;
    }

    // A chat-completions credential approved for the stand-in's "/v1" endpoint.
    TextTransformRequest chat(std::string base_url, std::optional<std::string> approved = std::nullopt) {
        // Each call saves the key again under the same account, "work", so a later chat() replaces
        // the endpoint that an earlier one approved. The blanks around the key are deliberate: the
        // Authorization header is expected to carry it trimmed. The credential is saved through
        // the fixture's broker even when the request is then sent through another one.
        auto saved = text_provider_set_credential(
            "main", broker, {TextProvider::OpenaiCompatible, "work", "  sk-test-secret  ", approved.value_or(server.origin() + "/v1")});
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed save is
        // reported here and the request goes on with an empty reference.
        EXPECT_TRUE(saved) << saved.error().message;
        TextTransformRequest r;
        r.request_id = "chat-1";
        r.provider = TextProvider::OpenaiCompatible;
        r.official = true;
        r.text = "helo wrld";
        r.credential_ref = saved ? saved->credential_ref : "";
        r.base_url = std::move(base_url);
        // The blanks are trimmed on the way out: the request body is expected to say "m1".
        r.model = " m1 ";
        return r;
    }

    // Turns a result or an error into its JSON text, so that one comparison covers all the fields,
    // including a retryAfterMs of null, and a stray extra field fails the test as well.
    static std::string outcome(const Outcome<TextTransformResult>& r) {
        return r ? json::to_text(*r) : json::to_text(r.error());
    }

    // Members are initialized in this order, whatever the constructor's list says. The server
    // needs the certificates, which are made in the directory, and the broker needs the store, the
    // clock and settings(), which reads both pki and server. Moving broker further up would hand
    // it settings taken from objects that do not exist yet.
    vestral::testing::TempDir dir;
    vestral::testing::TestPki pki;
    vestral::testing::LocalHttpsServer server;
    platform::MemoryCredentialStore store;
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    TextProviderBroker broker;
};

TEST_F(ProviderConversations, FreeGoogleJoinsTheAnswerArrayAndDecodesEntities) {
    // Of each inner array only the first element, the translation, is used, and the null is passed
    // over. The joined text is decoded once, not until nothing changes: "&amp;amp;" becomes
    // "&amp;" and stays so, while "&#39;" becomes an apostrophe.
    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", {{200, R"([["Hallo &amp;amp; ","Hello & "],null,["Welt&#39;s","world"]])"}});
    EXPECT_EQ(outcome(text_provider_translate("main", broker, free_google("Hello & world's"))),
              R"({"requestId":"req-1","provider":"google","text":"Hallo &amp; Welt's"})");
    const auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("User-Agent: Vestral-Desktop/0.1 text-provider\r\n"), std::string::npos) << heads[0];
    // The recorded heads include the body, where the text is a form field. An unescaped "&" would
    // end the field after "Hello ", so it has to arrive as %26.
    EXPECT_NE(heads[0].find("q=Hello%20%26%20world%27s"), std::string::npos) << heads[0];
}

// Translations go through the proxy the system names; the proxy's own answer to the tunnel
// request is not the provider's.
TEST_F(ProviderConversations, TranslationsReachTheProviderThroughTheSystemProxy) {
    vestral::testing::TunnelProxy proxy;
    vestral::testing::ScopedEnv lower{"https_proxy", proxy.url()};
    vestral::testing::ScopedEnv upper{"HTTPS_PROXY", std::nullopt};
    vestral::testing::ScopedEnv bypass{"no_proxy", std::nullopt};
    vestral::testing::ScopedEnv bypass_upper{"NO_PROXY", std::nullopt};
    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", {{200, R"(["Hallo"])"}});
    EXPECT_EQ(outcome(text_provider_translate("main", broker, free_google("Hi"))),
              R"({"requestId":"req-1","provider":"google","text":"Hallo"})");
    const std::string server_address = server.origin().substr(std::string_view("https://").size());
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"CONNECT " + server_address + " HTTP/1.1"}));
}

TEST_F(ProviderConversations, ChatCompletionPolishReturnsTheContent) {
    server.route("/v1/chat/completions", {{200, R"({"choices":[{"message":{"role":"assistant","content":"Hello world."}}]})"}});
    // The name is known only to the broker's resolver: the connection goes to the checked address
    // it gave, and past the proxy the environment names.
    const std::string named_origin = "https://llm.test:" + server.origin().substr(server.origin().rfind(':') + 1);
    // Nothing useful answers on this port, so a request that did use the proxy would fail instead
    // of returning the text.
    vestral::testing::ScopedEnv proxy{"https_proxy", "http://127.0.0.1:9"};
    TextProviderBroker named(store, settings(), clock, [](const std::string& host, std::uint16_t) {
        return host == "llm.test" ? std::optional<std::vector<IpAddress>>({*parse_ip_literal("127.0.0.1")}) : std::nullopt;
    });
    // The two addresses differ on purpose. The base URL ends in "/" and the approved one in "/v1",
    // yet both come down to "/v1/chat/completions" on the same origin, so the credential may be
    // used. The request further down gives that full path, which is taken as it is and not
    // extended a second time.
    EXPECT_EQ(outcome(text_provider_polish("main", named, chat(named_origin + "/", named_origin + "/v1"))),
              R"({"requestId":"chat-1","provider":"openai_compatible","text":"Hello world."})");
    const std::string head = server.request_heads().at(0);
    EXPECT_NE(head.find("Authorization: Bearer sk-test-secret\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(R"("model":"m1","messages":[{"role":"system","content":"Correct transcription)"), std::string::npos) << head;
    EXPECT_NE(head.find(R"({"role":"user","content":"helo wrld"}]})"), std::string::npos) << head;
    // A translation through the same provider is a chat completion too, with the translation instruction.
    TextTransformRequest translate = chat(server.origin() + "/v1/chat/completions");
    translate.target_language = "de";
    EXPECT_EQ(text_provider_translate("main", broker, translate).value().text, "Hello world.");
    EXPECT_NE(head.find("Host: llm.test:"), std::string::npos) << head;
    EXPECT_NE(server.request_heads().at(1).find("Translate the user's source text faithfully from auto-detected language to de."),
              std::string::npos);
}

// The provider has its own spelling for some languages: "zh-CN" has to go out as "zh-Hans" and
// "no" as "nb". The route is registered under the converted codes only, so a code passed on
// unchanged would not reach this reply. The text travels as a JSON array with one string.
TEST_F(ProviderConversations, FreeMicrosoftSpellsItsCodes) {
    server.route("/translate/translatetext?to=nb&isEnterpriseClient=false&from=zh-Hans", {{200, R"([{"translations":[{"text":"Hei"}]}])"}});
    TextTransformRequest r = free_google("\u4f60\u597d");
    r.provider = TextProvider::Microsoft;
    r.source_language = "zh-CN";
    r.target_language = "no";
    EXPECT_EQ(outcome(text_provider_translate("main", broker, r)), R"({"requestId":"req-1","provider":"microsoft","text":"Hei"})");
    EXPECT_NE(server.request_heads().at(0).find("\r\n\r\n[\"\u4f60\u597d\"]"), std::string::npos) << server.request_heads().at(0);
}

TEST_F(ProviderConversations, TransformedTextOfAtMost256KiB) {
    const auto reply = [](std::size_t bytes) {
        return CannedResponse{200, R"({"choices":[{"message":{"content":")" + std::string(bytes, 'x') + R"("}}]})"};
    };
    // The replies are used in turn, one for each call. 256 KiB is 262144 bytes, which still
    // passes; one byte more fails. The JSON around the content makes both bodies longer than that,
    // so it is the length of the content that counts here, not the length of the body.
    server.route("/v1/chat/completions", {reply(262144), reply(262145)});
    TextTransformRequest r = chat(server.origin());
    EXPECT_EQ(text_provider_polish("main", broker, r).value().text.size(), 262144u);
    EXPECT_EQ(outcome(text_provider_polish("main", broker, r)),
              R"({"code":"output_too_large","message":"The transformed text is too large.","retryAfterMs":null})");
}

TEST_F(ProviderConversations, ChatEndpointRulesHoldBeforeAnyConnection) {
    // The credential is approved for "/v1" on this very origin, so the path alone makes the
    // difference: a key is bound to a whole endpoint, not to a host.
    TextTransformRequest other_path = chat(server.origin() + "/openai");
    EXPECT_EQ(text_provider_polish("main", broker, other_path).error().code, "endpoint_not_allowed");

    // The same credential approved for a public-looking name that resolves to a private address.
    TextProviderBroker named(store, settings(), clock, [](const std::string&, std::uint16_t) {
        // A private address, not a loopback one, so the loopback permission in settings() does not
        // cover it. The name in the URL looks public, which means the refusal has to come from the
        // address it resolves to.
        return std::optional<std::vector<IpAddress>>(std::vector<IpAddress>{*parse_ip_literal("10.0.0.5")});
    });
    auto saved = text_provider_set_credential("main", named, {TextProvider::OpenaiCompatible, "named", "k", "https://llm.example.com"});
    ASSERT_TRUE(saved);
    TextTransformRequest r = chat("https://llm.example.com/v1");
    r.credential_ref = saved->credential_ref;
    EXPECT_EQ(json::to_text(text_provider_polish("main", named, r).error()),
              R"({"code":"invalid_endpoint","message":"The provider endpoint must be a public HTTPS URL. Loopback HTTP is )"
              R"(allowed only in development builds.","retryAfterMs":null})");
    EXPECT_TRUE(server.requests().empty());
}

// A key that an earlier build stored with a control character inside stays stored, but no request
// carries it in a header line.
TEST_F(ProviderConversations, AStoredKeyWithAControlCharacterIsNeverSent) {
    server.route("/v1/chat/completions", {{200, R"({"choices":[{"message":{"content":"x"}}]})"}});
    // This has to come before the loop, because chat() saves a proper key under the same account
    // that the loop overwrites. The reference it returns stays valid, as it names the account and
    // not the key.
    TextTransformRequest r = chat(server.origin() + "/v1");
    using namespace std::string_literals;
    // The s suffix keeps the third key whole: as a plain C string it would end at the NUL and
    // become an ordinary "sk-a". In the second, the literal is split because "\x01b" would be read
    // as one character, 0x1B.
    for (const std::string& secret : {"sk-a\r\nX-Other: 1"s, "sk-a\x01" "b"s, "sk-a\0b"s}) {
        SCOPED_TRACE(json::to_text(secret));
        const std::string entry = json::to_text(StoredCredential{secret, server.origin() + "/v1/chat/completions"});
        // Writing the JSON entry straight into the store puts the key there without
        // text_provider_set_credential. The approved endpoint in it matches the request, so the
        // key's own content is the only reason left to refuse.
        store.write("dev.vestral.desktop.text-provider", "openai_compatible:work", entry).value();
        EXPECT_EQ(outcome(text_provider_polish("main", broker, r)),
                  R"({"code":"credential_unavailable","message":"The provider credential is invalid or requires )"
                  R"(reconfiguration.","retryAfterMs":null})");
        EXPECT_EQ(store.read("dev.vestral.desktop.text-provider", "openai_compatible:work").value(), entry);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProviderConversations, ThisBuildRefusesTheLoopbackStandIn) {
    // The outcome depends on how the tests were built. Where the built-in policy accepts loopback
    // there is no refusal to observe, so the test is skipped and not failed.
    if (built_in_text_provider_settings().policy.loopback_allowed) GTEST_SKIP() << "a development build accepts loopback endpoints";
    TextProviderSettings released = settings();
    released.policy = built_in_text_provider_settings().policy;
    TextProviderBroker release(store, released, clock);
    auto saved = text_provider_set_credential("main", release, {TextProvider::OpenaiCompatible, "work", "k", server.origin()});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, kInvalidEndpointText);
    // chat() saves through the fixture's permissive broker, so the shared store now holds a
    // credential approved for this endpoint. The refusal below therefore shows that the policy is
    // applied again when a request is sent, not only when a key is saved.
    TextTransformRequest r = chat(server.origin() + "/v1");
    EXPECT_EQ(text_provider_polish("main", release, r).error().message, kInvalidEndpointText);
    EXPECT_TRUE(server.requests().empty());
}

// Whatever a chat service answers that is not a usable text is a failure with a fixed message:
// nothing of the reply, which may echo the key, reaches the user. A text is returned as it came.
TEST_F(ProviderConversations, ChatAnswersThatAreNoTextFail) {
    const std::string invalid =
        R"({"code":"invalid_response","message":"OpenAI-compatible returned an invalid response.","retryAfterMs":null})";
    // Used in two rows with opposite results: the HTML page fails because its body is not the
    // expected JSON, while the last row is good JSON under the same header and passes. The body
    // decides, not the declared type.
    const std::string html = "Content-Type: text/html\r\n";
    // Two rows echo the key, one with status 200 and one with 400, and neither expected message
    // contains any of the reply. In the last row the content holds markup, a BEL and a NUL. They
    // come back unchanged, and the escapes in the expected text are only how JSON writes them.
    const struct {
        CannedResponse reply;
        std::string expected;
    } rows[] = {
        {{200, R"({"error":{"message":"Incorrect API key sk-test-secret","type":"invalid_request_error"}})"}, invalid},
        {{200, R"({"choices":[]})"}, invalid},
        {{200, R"({"choices":[{"message":{"content":""}}]})"}, invalid},
        {{200, R"({"choices":[{"message":{"content":["a"]}}]})"}, invalid},
        {{200, R"({"choices":[{"message":{"content":"Hel)"}, invalid},
        {{200, "<html><body>Gateway</body></html>", false, html}, invalid},
        {{400, R"({"error":{"message":"Incorrect API key sk-test-secret"}})"},
         R"({"code":"upstream_error","message":"The text provider returned HTTP 400.","retryAfterMs":null})"},
        {{200, R"({"choices":[{"message":{"content":"<script>alert(1)</script>\u0007\u0000x"}}]})", false, html},
         "{\"requestId\":\"chat-1\",\"provider\":\"openai_compatible\",\"text\":\"<script>alert(1)</script>\\u0007\\u0000x\"}"},
    };
    TextTransformRequest r = chat(server.origin());
    for (const auto& row : rows) {
        server.route("/v1/chat/completions", {row.reply});
        EXPECT_EQ(outcome(text_provider_polish("main", broker, r)), row.expected) << row.reply.body;
    }
}

// A redirect is an answer, never followed: the key goes to no other place.
TEST_F(ProviderConversations, ARedirectTakesTheKeyNowhere) {
    // It has the same certificate as the fixture's server, so a followed redirect would pass TLS
    // and return "taken". The empty request list at the end can then only mean that no redirect
    // was followed.
    vestral::testing::LocalHttpsServer elsewhere(pki.server_cert, pki.server_key);
    elsewhere.route("/v1/chat/completions", {{200, R"({"choices":[{"message":{"content":"taken"}}]})"}});
    TextTransformRequest r = chat(server.origin());
    // HTTP clients commonly turn a 302 into a GET, whereas 307 and 308 ask for the same method and
    // body again, which would carry the text along with the key.
    for (const int status : {302, 307, 308}) {
        server.route("/v1/chat/completions", {{status, "", false, "Location: " + elsewhere.origin() + "/v1/chat/completions\r\n"}});
        EXPECT_EQ(text_provider_polish("main", broker, r).error().message, fmt::format("The text provider returned HTTP {}.", status));
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// A service whose certificate this machine does not trust, or that names another host, gets
// nothing of the request: the TLS session fails before a byte of it is sent.
TEST_F(ProviderConversations, AnUntrustedServiceGetsNothing) {
    const std::string failed = R"({"code":"network_error","message":"The text provider request failed.","retryAfterMs":null})";
    std::filesystem::create_directories(dir.path() / "stranger");
    // Made in a directory of its own, this set has a different CA from the one in the settings.
    // The broker below keeps the fixture's ca_file, so the stranger's certificate has no trusted
    // issuer.
    const auto stranger_pki = vestral::testing::make_test_pki(dir.path() / "stranger");
    vestral::testing::LocalHttpsServer stranger(stranger_pki.server_cert, stranger_pki.server_key);
    stranger.route("/language/translate/v2?key=SECRET-KEY-123", {{200, R"({"data":{"translations":[{"translatedText":"x"}]}})"}});
    TextProviderSettings foreign = settings();
    foreign.origins.google_cloud = stranger.origin();
    TextProviderBroker b(store, foreign, clock);
    auto saved = text_provider_set_credential("main", b, {TextProvider::Google, "g", "SECRET-KEY-123", std::nullopt});
    ASSERT_TRUE(saved);
    TextTransformRequest google = free_google("Hi");
    google.official = true;
    google.credential_ref = saved->credential_ref;
    EXPECT_EQ(outcome(text_provider_translate("main", b, google)), failed);
    EXPECT_TRUE(stranger.requests().empty());

    // The stand-in's certificate names 127.0.0.1 and llm.test, not the name asked for.
    server.route("/v1/chat/completions", {{200, R"({"choices":[{"message":{"content":"x"}}]})"}});
    // This is the opposite case: the same server, with a certificate from the trusted CA, reached
    // under a name the certificate does not list. Only the host name check can make the request
    // fail.
    const std::string origin = "https://other.test:" + server.origin().substr(server.origin().rfind(':') + 1);
    TextProviderBroker named(store, settings(), clock, [](const std::string&, std::uint16_t) {
        return std::optional<std::vector<IpAddress>>({*parse_ip_literal("127.0.0.1")});
    });
    EXPECT_EQ(outcome(text_provider_polish("main", named, chat(origin + "/v1", origin + "/v1"))), failed);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProviderConversations, StatusRules) {
    // The chunk size 6 is the length of ["ok"]. The text stops after the zero chunk, without the
    // blank line that ends the message, so that the rows can add trailer fields before it.
    const std::string chunked_ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n[\"ok\"]\r\n0\r\n";
    // Returns whole lines until the requested size is reached. A line has 7 + 1000 + 2 = 1009
    // bytes, so 600 * 1024 = 614400 bytes take 609 lines, or 614481 bytes.
    const auto trailers = [](std::size_t bytes) {
        std::string lines;
        while (lines.size() < bytes) lines += "X-Pad: " + std::string(1000, 'a') + "\r\n";
        return lines;
    };
    // A 429 or 503 is tried three times in all, with waits of 250 and 500 ms; a 301 or 401 is
    // final at once. Retry-After replaces the wait but is cut to 30 seconds, so 120 gives 30000 ms
    // twice. The third reply is followed by no wait: its 7 seconds are reported as 7000, and a 429
    // without the field reports 1000. A row with one reply gets it for every attempt. The
    // 524289-byte body is one byte over 512 KiB.
    const struct {
        std::vector<CannedResponse> replies;
        std::string expected;
        std::vector<std::chrono::milliseconds> waits;
    } rows[] = {
        {{{301, "", false, "Location: https://elsewhere.invalid/\r\n"}},
         R"({"code":"upstream_error","message":"The text provider returned HTTP 301.","retryAfterMs":null})", {}},
        {{{429, ""}},
         R"({"code":"rate_limited","message":"The translation provider is temporarily rate limited.","retryAfterMs":1000})",
         {250ms, 500ms}},
        {{{429, "", false, "Retry-After: 120\r\n"}, {429, "", false, "Retry-After: 120\r\n"}, {429, "", false, "Retry-After: 7\r\n"}},
         R"({"code":"rate_limited","message":"The translation provider is temporarily rate limited.","retryAfterMs":7000})",
         {30000ms, 30000ms}},
        {{{503, ""}}, R"({"code":"upstream_error","message":"The text provider returned HTTP 503.","retryAfterMs":null})",
         {250ms, 500ms}},
        {{{503, ""}, {200, R"(["ok"])"}}, R"({"requestId":"req-1","provider":"google","text":"ok"})", {250ms}},
        {{{401, ""}},
         R"({"code":"provider_unavailable","message":"The free translation endpoint rejected this request. Try again later )"
         R"(or configure an official API key.","retryAfterMs":null})", {}},
        {{{200, std::string(524289, 'x'), true, "", 65536}},
         R"({"code":"response_too_large","message":"The text provider response is too large.","retryAfterMs":null})", {}},
        {{{200, R"(["ok"])", false, "", 0, 0ms, 600000}},
         R"({"code":"response_too_large","message":"The text provider response is too large.","retryAfterMs":null})", {}},
        // Fields after a chunked body (trailers): a few are fine, and they count toward the answer's size.
        {{{.raw = chunked_ok + "X-Checksum: 1\r\n\r\n"}}, R"({"requestId":"req-1","provider":"google","text":"ok"})", {}},
        {{{.raw = chunked_ok + trailers(600 * 1024) + "\r\n"}},
         R"({"code":"response_too_large","message":"The text provider response is too large.","retryAfterMs":null})", {}},
        {{{200, R"({"not":"an array"})"}},
         R"({"code":"invalid_response","message":"Google returned an invalid response.","retryAfterMs":null})", {}},
    };
    int n = 0;
    for (const auto& row : rows) {
        server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", row.replies);
        // Every row has its own broker and clock. The free Google limiter belongs to the broker,
        // so with a shared one the grants of earlier rows could add limiter waits to the retry
        // waits compared below.
        auto own_clock = std::make_shared<testing::VirtualClock>();
        TextProviderBroker b(store, settings(), own_clock);
        EXPECT_EQ(outcome(text_provider_translate("main", b, free_google("Hi"))), row.expected) << n;
        EXPECT_EQ(own_clock->sleeps(), row.waits) << n;
        ++n;
    }
}

// Interim answers (100 Continue, 103 Early Hints) come before the final one and are skipped, up
// to a bound: a peer that never stops sending them fails the request.
TEST_F(ProviderConversations, InterimAnswersBeforeTheFinalOneAreSkipped) {
    // The Retry-After here is a trap: if it were taken for a field of the final answer, the 429
    // row would report 9000 instead of the default 1000.
    const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nRetry-After: 9\r\n\r\n";
    const auto repeated = [&](std::size_t n) {
        std::string heads;
        for (std::size_t i = 0; i < n; ++i) heads += early_hints;
        return heads;
    };
    const std::string ok = R"({"requestId":"req-1","provider":"google","text":"ok"})";
    // The bound is inclusive: kMaxInterimResponses heads are still skipped, and one more turns the
    // same good 200 into a network_error.
    const struct {
        std::string interim;
        int status;
        std::string expected;
    } rows[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n", 200, ok},
        {early_hints + "HTTP/1.1 100 Continue\r\n\r\n", 200, ok},
        {repeated(kMaxInterimResponses), 200, ok},
        // A hint's fields are not the answer's.
        {early_hints, 429, R"({"code":"rate_limited","message":"The translation provider is temporarily rate limited.","retryAfterMs":1000})"},
        {repeated(kMaxInterimResponses + 1), 200,
         R"({"code":"network_error","message":"The text provider request failed.","retryAfterMs":null})"},
    };
    for (const auto& row : rows) {
        server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de",
                     {{.status = row.status, .body = row.status == 200 ? R"(["ok"])" : "", .interim_heads = row.interim}});
        TextProviderBroker b(store, settings(), std::make_shared<testing::VirtualClock>());
        EXPECT_EQ(outcome(text_provider_translate("main", b, free_google("Hi"))), row.expected) << row.interim;
    }
}

// A success whose body could end in two places, or ends before its framing says, is a failed
// request, not a text.
TEST_F(ProviderConversations, AnAnswerFramedTwoWaysOrCutShortFails) {
    const std::string ok = R"({"requestId":"req-1","provider":"google","text":"ok"})";
    const std::string failed = R"({"code":"network_error","message":"The text provider request failed.","retryAfterMs":null})";
    const std::string body = R"(["ok"])";
    // The body is 6 bytes long. Repeating the same length is harmless, but two different lengths
    // fail in either order, so neither the first nor the last one wins. A length beside chunked
    // framing fails although the chunks are complete. A length of 9 promises three bytes that
    // never come, and the last row lacks the zero chunk, so both count as cut short.
    const struct {
        std::string head;
        std::string body;
        std::string expected;
    } rows[] = {
        {"Content-Length: 6", body, ok},
        {"Content-Length: 6\r\nContent-Length: 6", body, ok},
        {"Content-Length: 6\r\nContent-Length: 4", body, failed},
        {"Content-Length: 4\r\nContent-Length: 6", body, failed},
        {"Content-Length: +6", body, ok},
        {"Content-Length: 6\r\nContent-Length: -6", body, failed},
        {"Content-Length: 9\r\nTransfer-Encoding: chunked", "6\r\n" + body + "\r\n0\r\n\r\n", failed},
        {"Content-Length: 9", body, failed},
        {"Transfer-Encoding: chunked", "6\r\n" + body + "\r\n", failed},
    };
    for (const auto& row : rows) {
        server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de",
                     {{.raw = "HTTP/1.1 200 OK\r\n" + row.head + "\r\n\r\n" + row.body}});
        TextProviderBroker b(store, settings(), std::make_shared<testing::VirtualClock>());
        EXPECT_EQ(outcome(text_provider_translate("main", b, free_google("Hi"))), row.expected) << row.head;
    }
}

TEST_F(ProviderConversations, OfficialKeysNeverReachAMessage) {
    auto saved = text_provider_set_credential("main", broker, {TextProvider::Google, "g", "SECRET-KEY-123", std::nullopt});
    ASSERT_TRUE(saved);
    TextTransformRequest r = free_google("Hi");
    r.official = true;
    r.credential_ref = saved->credential_ref;
    r.source_language = "en";
    // The key is part of the request address, and the reply repeats it in its body. The expected
    // error names the status and nothing else.
    server.route("/language/translate/v2?key=SECRET-KEY-123", {{500, "key SECRET-KEY-123 refused"}});
    const std::string refused = outcome(text_provider_translate("main", broker, r));
    EXPECT_EQ(refused, R"({"code":"upstream_error","message":"The text provider returned HTTP 500.","retryAfterMs":null})");
    // A transport failure on a closed port.
    TextProviderSettings gone = settings();
    gone.origins.google_cloud = "https://127.0.0.1:1";
    // It shares the store, so the same reference still yields the key and the request gets as far
    // as the connection. The address that fails contains the key, which is why the message has to
    // be a fixed one.
    TextProviderBroker unreachable(store, gone, clock);
    EXPECT_EQ(outcome(text_provider_translate("main", unreachable, r)),
              R"({"code":"network_error","message":"The text provider request failed.","retryAfterMs":null})");
    EXPECT_NE(server.request_heads().at(0).find(R"({"q":"Hi","target":"de","format":"text","source":"en"})"), std::string::npos);
}

TEST_F(ProviderConversations, CancelDropsTheExchangeAndTheRetryWait) {
    // A body that would take seconds to arrive.
    server.route("/slow", {{200, std::string(64, 'x'), false, "", 32, 300ms}});
    ProviderPost slow{server.origin() + "/slow", {}, "x"};
    // post_to_provider() is called here without a broker, so the CA that settings() would supply
    // must be set by hand.
    slow.ca_file = pki.ca_pem;
    const CancelSignal signal;
    // Once the stand-in holds the request, so that the cancel meets the exchange, not the connect.
    std::thread canceller([&] {
        // The wait is bounded at 2000 * 5 ms = 10 s. If no request ever arrives, the cancel is
        // still sent and the thread can be joined.
        for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
        signal.cancel();
    });
    EXPECT_EQ(post_to_provider(slow, signal).error().code, "cancelled");
    canceller.join();

    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", {{503, ""}});
    // The hook runs when the wait before the second attempt begins. The cancel returns true
    // because the request is still registered during that wait.
    clock->on_sleep = [&] { EXPECT_EQ(text_provider_cancel("main", broker, {"req-1"}).value(), true); };
    EXPECT_EQ(text_provider_translate("main", broker, free_google("Hi")).error().code, "cancelled");
    // A cancel that was noticed only after the retry would show here as a further wait of 500 ms.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{250ms}));
    EXPECT_EQ(server.requests().size(), 2u);  // the slow one and a single translation attempt
}

// A cancel ends a request whose service name is still being looked up; the look-up, which
// nothing can stop, finishes on its own.
TEST_F(ProviderConversations, CancelDuringTheNameLookUpEndsTheRequest) {
    TextProviderSettings held = settings();
    held.origins.google_free = std::string("https://") + vestral::testing::kHeldHost;
    TextProviderBroker b(store, held, clock);
    std::thread canceller([&] {
        // Cancelling before the look-up is held would test a cancel at the start of the request
        // instead, so the thread first waits for the hold.
        vestral::testing::wait_for_held_lookup();
        EXPECT_EQ(text_provider_cancel("main", b, {"req-1"}).value(), true);
    });
    EXPECT_EQ(outcome(text_provider_translate("main", b, free_google("Hi"))),
              R"({"code":"cancelled","message":"The text transformation was cancelled.","retryAfterMs":null})");
    // The request has already returned while the look-up is still held, which proves that it did
    // not wait for it. The release must come after this check, or the check would say nothing.
    EXPECT_TRUE(vestral::testing::lookup_held());
    vestral::testing::release_held_lookups();
    canceller.join();
}

// Closing the registry (the application's exit) ends an exchange that waits on a stalled answer,
// and a transformation that begins afterwards sends nothing.
TEST_F(ProviderConversations, ClosingTheRegistryEndsWhatRunsAndWhatBeginsLater) {
    // The head promises 64 bytes and only 5 follow before the stall, so the exchange cannot
    // complete on its own within the test's script.
    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de",
                 {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n[\"Hal", .stall = true}});
    std::thread closer([&] {
        for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
        broker.registry->close();
    });
    EXPECT_EQ(outcome(text_provider_translate("main", broker, free_google("Hi"))),
              R"({"code":"cancelled","message":"The text transformation was cancelled.","retryAfterMs":null})");
    closer.join();
    // Closing is lasting, unlike a cancel, which concerns one id: "req-1" is refused again here,
    // and the request count below stays at 1.
    EXPECT_EQ(text_provider_translate("main", broker, free_google("Hi")).error().code, "cancelled");
    EXPECT_EQ(server.requests().size(), 1u);
}

// A cancel that reaches the broker before the request has registered its id: the request ends
// cancelled and the provider never sees the text.
TEST_F(ProviderConversations, CancelBeforeTheRequestBeginsSendsNothing) {
    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", {{200, R"(["Hallo"])"}});
    // False means that no running request has this id. The cancel is remembered all the same and
    // meets the next request that begins with it.
    EXPECT_EQ(text_provider_cancel("main", broker, {"req-1"}).value(), false);
    EXPECT_EQ(outcome(text_provider_translate("main", broker, free_google("Hi"))),
              R"({"code":"cancelled","message":"The text transformation was cancelled.","retryAfterMs":null})");
    EXPECT_TRUE(server.requests().empty());
    // The remembered cancel is used up by the one request it stopped, so the same id works again.
    EXPECT_EQ(text_provider_translate("main", broker, free_google("Hi")).value().text, "Hallo");
    EXPECT_EQ(server.requests().size(), 1u);

    // Nor is the keyring asked for the key, which could wait on an unlock prompt.
    auto key = text_provider_set_credential("main", broker, {TextProvider::Google, "g", "g-key", std::nullopt});
    ASSERT_TRUE(key);
    TextTransformRequest official = free_google("Hi");
    official.request_id = "req-2";
    official.official = true;
    official.credential_ref = key->credential_ref;
    // From here on a read of the store would fail and show up as a credential error. Getting
    // "cancelled" instead shows that the remembered cancel is looked at before the key is read.
    store.fail_reads("locked");
    EXPECT_EQ(text_provider_cancel("main", broker, {"req-2"}).value(), false);
    EXPECT_EQ(text_provider_translate("main", broker, official).error().code, "cancelled");
}

TEST_F(ProviderConversations, CancelDuringTheLimiterWaitFreesTheId) {
    const CancelSignal filler;
    // Fills the broker's own limiter on the clock the broker uses, so the translation is the
    // eleventh caller and has to wait before it can send anything.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(broker.google_free.acquire(*clock, filler));
    clock->on_sleep = [&] { EXPECT_EQ(text_provider_cancel("main", broker, {"req-1"}).value(), true); };
    EXPECT_EQ(text_provider_translate("main", broker, free_google("Hi")).error().code, "cancelled");
    clock->on_sleep = nullptr;
    // The id is free again. Unlike a cancel that comes before any request with its id, this late
    // one is not held against the next request: the translation below succeeds under the same id.
    EXPECT_EQ(text_provider_cancel("main", broker, {"req-1"}).value(), false);
    server.route("/translate_a/t?client=gtx&dt=t&sl=auto&tl=de", {{200, R"(["Hallo"])"}});
    EXPECT_EQ(text_provider_translate("main", broker, free_google("Hi")).value().text, "Hallo");
}

}  // namespace
}  // namespace vestral::text_providers

namespace vestral::text_providers {
namespace {

// Every failure a conversation produces itself, with its code and text; the request checks,
// credential and endpoint failures have their rows in the other tables.
TEST_F(ProviderConversations, EveryConversationFailureHasItsText) {
    auto official = text_provider_set_credential("main", broker, {TextProvider::Microsoft, "m", "ms-key", std::nullopt});
    ASSERT_TRUE(official);
    const auto microsoft = [&](bool with_ref, std::optional<std::string> region) {
        TextTransformRequest r = free_google("Hi");
        r.provider = TextProvider::Microsoft;
        r.official = true;
        if (with_ref) r.credential_ref = official->credential_ref;
        r.region = std::move(region);
        return r;
    };
    TextTransformRequest google_official = free_google("Hi");
    google_official.official = true;
    TextTransformRequest chat_without_ref = chat(server.origin());
    chat_without_ref.credential_ref = std::nullopt;
    TextTransformRequest long_model = chat(server.origin());
    long_model.model = std::string(201, 'm');
    TextTransformRequest no_model = chat(server.origin());
    no_model.model = " ";
    // With an official key a 401 means that the key was rejected, hence authentication_failed. The
    // free endpoint answers the same status with provider_unavailable, as there is no key to
    // blame.
    server.route("/translate?api-version=3.0&to=de", {{401, ""}});
    ProviderPost slow{server.origin() + "/slow", {}, "x"};
    slow.ca_file = pki.ca_pem;
    slow.total_timeout = std::chrono::milliseconds(300);
    // The body is drawn out beyond the 300 ms allowed above, so the time limit has to hold while
    // an answer is arriving.
    server.route("/slow", {{200, std::string(64, 'x'), false, "", 16, 200ms}});
    const CancelSignal signal;
    // The calls run while the table is being built, in the order written. They go straight to
    // run_translation() and run_chat_completion(), below the commands that register ids. A region
    // or model of one blank counts as missing, and a model name of 201 characters is too long.
    const struct {
        TextProviderError error;
        const char* code;
        const char* message;
    } rows[] = {
        {run_translation(broker, google_official, signal).error(), "credential_required", "A Google Cloud API key is required."},
        {run_translation(broker, microsoft(false, "westeurope"), signal).error(), "credential_required",
         "A Microsoft Translator key is required."},
        {run_translation(broker, microsoft(true, " "), signal).error(), "invalid_profile", "Microsoft region is required."},
        {run_translation(broker, microsoft(true, "westeurope"), signal).error(), "authentication_failed",
         "The text provider rejected the configured credential."},
        {run_chat_completion(broker, chat_without_ref, TextOperation::Polish, signal).error(), "credential_required",
         "An OpenAI-compatible API key is required."},
        {run_chat_completion(broker, no_model, TextOperation::Polish, signal).error(), "invalid_profile", "Model is required."},
        {run_chat_completion(broker, long_model, TextOperation::Polish, signal).error(), "invalid_profile",
         "The model name is too long."},
        {post_to_provider(slow, signal).error(), "timeout", "The text provider request timed out."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.code, row.code) << row.message;
        EXPECT_EQ(row.error.message, row.message);
        EXPECT_EQ(row.error.retry_after_ms, std::nullopt);
    }
    // Index 0 is the Microsoft request with a region: the rows before it fail before anything is
    // sent, so it is the first to reach the server. Reordering the rows would change what is
    // checked here.
    const std::string head = server.request_heads().at(0);
    EXPECT_NE(head.find("Ocp-Apim-Subscription-Key: ms-key\r\nOcp-Apim-Subscription-Region: westeurope\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace vestral::text_providers
