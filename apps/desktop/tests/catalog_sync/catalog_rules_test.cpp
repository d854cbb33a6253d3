// The pure rules of catalog fetching: URL rewriting onto the origins, the endpoint override,
// region preference from the download source and the locale, transport lists and pairs, and
// reading a response body as text.
#include <gtest/gtest.h>

#include "catalog_sync/catalog_origins.h"
#include "catalog_sync/response_text.h"
#include "catalog_sync_fixture.h"
#include "test_support.h"

namespace vestral::catalog_sync {
namespace {

using testing::CatalogEnv;
using testing::CatalogKeys;
using vestral::testing::ScopedEnv;

// These two must equal the origins that keys.trust() fills in when called without arguments,
// because the expectations below are built from them.
const std::string kDefault = "https://catalog.test";
const std::string kMirror = "https://mirror.test";
const std::string kRepo = testing::kRepositoryPrefix;

TEST(CatalogRules, RewriteOntoOrigin) {
    const CatalogKeys keys;
    const auto trust = keys.trust();
    struct Row {
        std::string url;
        std::string expected;
    } rows[] = {
        {"", ""},
        {kDefault + "/v1/catalog.json", kMirror + "/v1/catalog.json"},
        {kDefault, kMirror},
        {kDefault + "ing/v1/catalog.json", kMirror + "ing/v1/catalog.json"},  // no "/" needed after the origin
        {kRepo + "catalog.json", kMirror + "/v1/catalog.json"},
        {kRepo + "catalog.signature.json", kMirror + "/v1/catalog.signature.json"},
        {kRepo + "other.json", kRepo + "other.json"},
        {kRepo + "catalog.json?x", kRepo + "catalog.json?x"},
        {"https://other.example/v1/catalog.json", "https://other.example/v1/catalog.json"},
    };
    for (const auto& row : rows) EXPECT_EQ(rewrite_catalog_url(trust, row.url, kMirror), row.expected) << row.url;
}

TEST(CatalogRules, RegionPreference) {
    // A source of china or global decides alone, ignoring case and outer spaces; "auto" or no
    // source falls through to the locale and time zone. One matching variable is enough: en_US in
    // LC_ALL does not cancel zh in LANG. Plain zh, CN, SG and Hans count, while TW and Hant do
    // not. Zones match by their ending, so "xprc" counts and "PRC-ish" does not.
    struct Row {
        std::optional<std::string> source, lc_all, lc_messages, lang, tz;
        bool mirror;
    } rows[] = {
        {"china", {}, {}, "en_US.UTF-8", {}, true},
        {" Global ", {}, {}, "zh_CN.UTF-8", {}, false},
        {"CHINA", {}, {}, {}, {}, true},
        {"auto", {}, {}, "zh_CN.UTF-8", {}, true},
        {{}, {}, {}, "zh_CN.UTF-8", {}, true},
        {{}, {}, {}, "zh_TW.UTF-8", {}, false},
        {{}, {}, {}, "zh", {}, true},
        {{}, {}, {}, "zh_.UTF-8", {}, true},
        {{}, {}, {}, "zh-Hans-HK", {}, true},
        {{}, {}, {}, "zh_Hant_TW", {}, false},
        {{}, {}, {}, "zh_han", {}, false},
        {{}, {}, {}, "zh_CN@pinyin", {}, true},
        {{}, {}, {}, "en_US.UTF-8", "Asia/Shanghai", true},
        {{}, "en_US", {}, "zh", {}, true},
        {{}, "zh_TW", "zh_SG", "zh_CN", {}, true},
        {{}, {}, {}, {}, "Asia\\Urumqi", true},
        {{}, {}, {}, {}, ":Asia/Hong_Kong", true},
        {{}, {}, {}, {}, "xprc", true},
        {{}, {}, {}, {}, "PRC-ish", false},
        {{}, {}, {}, {}, "America/New_York", false},
        {{}, {}, {}, {}, {}, false},
    };
    for (const auto& row : rows) {
        // Built inside the loop, so each row's settings are gone before the next row starts.
        CatalogEnv env(std::nullopt, row.source);
        // All four variables are set for every row, empty ones included, so the locale and zone of
        // the machine running the test cannot decide a result.
        ScopedEnv lc_all("LC_ALL", row.lc_all), lc_messages("LC_MESSAGES", row.lc_messages), lang("LANG", row.lang),
            tz("TZ", row.tz);
        EXPECT_EQ(catalog_prefers_mirror(), row.mirror)
            << row.source.value_or("-") << " " << row.lang.value_or("-") << " " << row.tz.value_or("-");
    }
}

TEST(CatalogRules, TransportUrls) {
    const CatalogKeys keys;
    const auto trust = keys.trust();
    const std::string url = kDefault + "/v1/catalog.json";
    const std::string on_mirror = kMirror + "/v1/catalog.json";
    ScopedEnv lc_all("LC_ALL", std::nullopt), lang("LANG", std::nullopt), tz("TZ", std::nullopt);
    struct Row {
        std::string url;
        std::optional<std::string> endpoint;
        std::optional<std::string> source;
        std::vector<std::string> expected;
    } rows[] = {
        {url, {}, "china", {on_mirror, url}},
        {url, {}, "global", {url, on_mirror}},
        {url, " ", "china", {on_mirror, url}},
        {url, kMirror + "///", "global", {on_mirror}},
        {url, " " + kDefault + "/ ", "china", {url}},
        {url, "https://elsewhere.test", "china", {url}},
        {url, "https://MIRROR.test", "china", {url}},
        {kRepo + "catalog.json", {}, "global", {url, on_mirror}},
        {kRepo + "catalog.json", kMirror, "global", {on_mirror}},
        {"https://other.example/x/catalog.json", kMirror, "china", {"https://other.example/x/catalog.json"}},
    };
    for (const auto& row : rows) {
        CatalogEnv env(row.endpoint, row.source);
        // Comparing whole vectors checks the order too, since the preferred origin comes first.
        EXPECT_EQ(catalog_transport_urls(trust, row.url), row.expected) << row.url << " " << row.endpoint.value_or("-");
    }
}

TEST(CatalogRules, TransportPairsKeepTheManifestOnTheSameOrigin) {
    const CatalogKeys keys;
    const auto trust = keys.trust();
    // "global" fixes the order of the pairs, default origin before mirror.
    CatalogEnv env(std::nullopt, "global");
    EXPECT_EQ(catalog_transport_pairs(trust, kRepo + "catalog.json"),
              (std::vector<TransportPair>{{kDefault + "/v1/catalog.json", kDefault + "/v1/catalog.signature.json"},
                                          {kMirror + "/v1/catalog.json", kMirror + "/v1/catalog.signature.json"}}));
    // The query stays on the catalog URL but is dropped from the signature URL, whose last path
    // segment is replaced. A foreign host gets one pair, with no mirror.
    EXPECT_EQ(catalog_transport_pairs(trust, "https://other.example/x/catalog.json?v=2"),
              (std::vector<TransportPair>{
                  {"https://other.example/x/catalog.json?v=2", "https://other.example/x/catalog.signature.json"}}));
}

TEST(CatalogRules, AllowedOrigins) {
    const CatalogKeys keys;
    // Not const, because the last check below changes the mirror origin.
    auto trust = keys.trust();
    EXPECT_TRUE(is_allowed_catalog_origin(trust, kDefault));
    EXPECT_TRUE(is_allowed_catalog_origin(trust, kMirror));
    // The match is exact. The endpoint row with "///" above still works, so removing slashes is
    // the business of the override and not of this check.
    EXPECT_FALSE(is_allowed_catalog_origin(trust, kMirror + "/"));
    EXPECT_FALSE(is_allowed_catalog_origin(trust, "https://elsewhere.test"));
    trust.mirror_origin = "https://mirror.test?x";  // a badly built trust still admits no such origin
    // The value is compared with itself here, so plain equality would let it through; the origin's
    // form has to be checked as well.
    EXPECT_FALSE(is_allowed_catalog_origin(trust, trust.mirror_origin));
}

TEST(CatalogRules, ResponseBodyAsText) {
    using namespace std::string_literals;
    // Bodies with embedded zero bytes need the s suffix, as a plain literal would end at the first
    // zero when turned into a std::string. Some literals are split, as in "a\xFF" "b", because a
    // hex escape swallows every hex digit after it and would take the b too.
    struct Row {
        const char* name;
        std::string content_type;
        std::string body;
        std::string text;
    } rows[] = {
        {"no charset is UTF-8", "application/json", "h\xC3\xA9", "h\xC3\xA9"},
        {"UTF-8 mark dropped", "application/json; charset=utf-8", "\xEF\xBB\xBF{}", "{}"},
        {"Latin-1 label reads as windows-1252", "text/plain; charset=ISO-8859-1", "\xE9\x80", "\xC3\xA9\xE2\x82\xAC"},
        {"quoted UTF-16LE", "text/plain; charset=\"UTF-16LE\"", "{\0}\0"s, "{}"},
        {"mark beats the header", "text/plain; charset=latin1", "\xFF\xFE{\0}\0"s, "{}"},
        {"UTF-16BE mark", "", "\xFE\xFF\0{"s, "{"},
        {"malformed UTF-8", "", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"unknown label falls back to UTF-8", "text/plain; charset=x-nothing", "\xC3\xA9", "\xC3\xA9"},
        {"odd UTF-16 byte", "text/plain; charset=utf-16le", "a\0b"s, "a\xEF\xBF\xBD"},
        {"lone surrogate", "text/plain; charset=utf-16le", "\x00\xD8" "a\0"s, "\xEF\xBF\xBD" "a"},
        {"surrogate pair", "text/plain; charset=utf-16le", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        {"other charsets through the C library", "text/plain; charset=Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
        {"bad byte in a legacy charset", "text/plain; charset=shift_jis", "\x82\xA0\x85\x41", "\xE3\x81\x82\xEF\xBF\xBD" "A"},
        {"code point past Unicode through the C library", "text/plain; charset=UCS-4BE", "\0\x11\0\0\0\0\0A"s,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
    };
    // A byte order mark outranks the charset label, and undecodable input becomes U+FFFD instead
    // of failing. For the surrogate pair, units D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
    // U+1F600. In the UCS-4BE row the first unit is 0x110000, one past the last code point, and
    // each of its four bytes gets its own U+FFFD before the valid "A".
    for (const auto& row : rows) EXPECT_EQ(decode_response_text(row.body, row.content_type), row.text) << row.name;
}

}  // namespace
}  // namespace vestral::catalog_sync
