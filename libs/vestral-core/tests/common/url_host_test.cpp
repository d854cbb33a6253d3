/*
 * Runs two tables of URLs through https_url_domain and https_url_fetched_domain and compares the
 * optional host that comes back. The first function answers with the host a browser would reach;
 * the second gives a host only if libcurl would read the same one. In both tables nullopt means
 * the URL yields no domain at all, so a caller can't mistake a refused URL for a host.
 */
#include "common/url_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vestral {
namespace {

TEST(HttpsUrlDomain, AsABrowserParsesIt) {
    struct Row {
        const char* url;
        std::optional<std::string> domain;
    } rows[] = {
        {"https://hf-mirror.com/a/b", "hf-mirror.com"},
        {"HTTPS://HF-Mirror.COM:443/a", "hf-mirror.com"},
        {"  https://example.org\t", "example.org"},
        {"https://exa\nmple.org/", "example.org"},
        {"https:example.org/a", "example.org"},
        {"https:\\\\example.org\\a", "example.org"},
        {"https://user:pw@example.org/", "example.org"},
        {"https://a@b@example.org/", "example.org"},
        {"https://example.org@evil.example/", "evil.example"},
        {"https://example.org?q@evil.example", "example.org"},
        {"https://example.org#@evil.example", "example.org"},
        {"https://example%2Eorg/", "example.org"},
        {"https://example.org./", "example.org."},
        {"https://example.org:/", "example.org"},
        {"https://example.org:65536/", std::nullopt},
        {"https://example.org:44a/", std::nullopt},
        {"https://user@/", std::nullopt},
        {"https:///", std::nullopt},
        {"http://example.org/", std::nullopt},
        {"example.org/a", std::nullopt},
        {"//example.org/a", std::nullopt},
        {"https://exa mple.org/", std::nullopt},
        {"https://exa%20mple.org/", std::nullopt},
        {"https://127.0.0.1/", std::nullopt},
        {"https://example.0x1f/", std::nullopt},
        {"https://[::1]/", std::nullopt},
        {"https://b\xc3\xbc" "cher.example/", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(https_url_domain(row.url), row.domain) << row.url;
}

// Only a host both parsers read: libcurl connects to what follows the '@' after a backslash.
TEST(HttpsUrlDomain, AsFetchedNeedsLibcurlToReadTheSameHost) {
    // In the third row a browser stops at the backslash and reads hf-mirror.com, while libcurl
    // goes to evil.example, hence nullopt. The fourth row has the same shape, but both readings
    // end at hf-mirror.com, so it passes.
    struct Row {
        const char* url;
        std::optional<std::string> domain;
    } rows[] = {
        {"https://hf-mirror.com/a/b", "hf-mirror.com"},
        {"https://evil.example@HF-Mirror.COM:443/a", "hf-mirror.com"},
        {"https://hf-mirror.com\\@evil.example/a", std::nullopt},
        {"https://hf-mirror.com\\evil.example@hf-mirror.com/a", "hf-mirror.com"},
        {"http://hf-mirror.com/a", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(https_url_fetched_domain(row.url), row.domain) << row.url;
}

}  // namespace
}  // namespace vestral
