/*
 * Works out which URL a release manifest is read from and which URLs inside a manifest are
 * acceptable. choose_manifest_source picks a ManifestSource, and update_manifest_url turns it into
 * an address unless the environment override takes its place. AbsoluteUrlCodec is the field codec
 * behind ManifestPlatform's url. Both sides use libcurl's URL parser but with different
 * strictness: manifest URLs need only be absolute, while the override must be https.
 */
#include "updater/update_manifest.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::desktop {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to libcurl's allocator and must go back through
// curl_free, not delete.
struct CurlText {
    void operator()(char* p) const { curl_free(p); }
};

// The URL parser's message when `text` is no absolute URL. Any scheme is taken, and spaces
// as a browser takes them: whether the URL may be fetched is decided where it is fetched.
std::optional<std::string> absolute_url_error(const std::string& text) {
    // The parser reads a C string: it would judge, and the download fetch, a shorter URL.
    if (text.find('\0') != std::string::npos) return "a NUL character in the URL";
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return "out of memory";
    // The handle is empty, so there is no base to resolve a relative text against, and no flag
    // supplies a default scheme: "host/file" is an error.
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) return curl_url_strerror(rc);
    return std::nullopt;
}

json::Error not_an_absolute_url(const std::string& text, const std::string& why) {
    return json::invalid_value(json::describe_string(text), fmt::format("an absolute URL ({})", why));
}

// The override names the complete manifest URL; anything but https is refused so that an
// unauthenticated manifest cannot be injected over plain HTTP.
std::expected<std::string, std::string> parse_endpoint_override(std::string_view text) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return std::unexpected("out of memory");
    const std::string owned(text);
    // No flags here, so spaces and schemes libcurl does not support are refused, unlike in
    // manifest URLs.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(curl_url_strerror(rc));
    }
    char* scheme_raw = nullptr;
    char* full_raw = nullptr;
    // The result code is not looked at, because a failure leaves the scheme null and that is
    // refused below.
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0);
    std::unique_ptr<char, CurlText> scheme(scheme_raw);
    if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full_raw, 0); rc != CURLUE_OK) {
        return std::unexpected(curl_url_strerror(rc));
    }
    std::unique_ptr<char, CurlText> full(full_raw);
    if (scheme == nullptr || std::string_view(scheme.get()) != "https") {
        return std::unexpected(fmt::format("Refusing update endpoint {}: only https is allowed", full.get()));
    }
    // This is the URL as libcurl puts it together again, which may differ in spelling from the
    // text given. It is copied before `full` frees it.
    return std::string(full.get());
}

}  // namespace

// `out` is filled before the URL is judged, so on an error it may hold the refused text; go by the
// result. from_text applies the same test, and the two must keep accepting the same texts.
json::Result<void> AbsoluteUrlCodec::from_value(const json::Value& v, std::string& out) {
    if (auto read = json::Codec<std::string>::from_value(v, out); !read) return read;
    if (auto why = absolute_url_error(out)) return std::unexpected(not_an_absolute_url(out, *why));
    return {};
}

json::Result<void> AbsoluteUrlCodec::from_text(json::Reader& r, std::string& out) {
    if (auto read = json::Codec<std::string>::from_text(r, out); !read) return read;
    if (auto why = absolute_url_error(out)) return std::unexpected(r.error(not_an_absolute_url(out, *why).message));
    return {};
}

// Acceleration wins over the channel. Without it, any name other than "stable", even an unknown
// one, gives Direct; update_manifest_url is where unknown names are refused.
ManifestSource choose_manifest_source(bool accelerated, std::string_view channel) {
    if (accelerated) return ManifestSource::Accelerated;
    return channel == "stable" ? ManifestSource::ReleaseHost : ManifestSource::Direct;
}

std::expected<std::string, std::string> update_manifest_url(const UpdaterSettings& settings, std::string_view channel,
                                                            ManifestSource source) {
    if (auto value = env_var("VESTRAL_UPDATE_ENDPOINT"); value && is_valid_utf8(*value)) {
        std::string_view trimmed = trim_unicode_whitespace(*value);
        // The override is settled before the channel is checked, so it applies whatever the
        // channel is. A blank or non-UTF-8 value counts as unset, but a malformed one is an error
        // and does not fall back to the built-in URL.
        if (!trimmed.empty()) return parse_endpoint_override(trimmed);
    }
    if (channel != "stable" && channel != "preview") {
        return std::unexpected(fmt::format("Unknown update channel: {}", channel));
    }
    // For "stable", ReleaseHost gives "{download_host}/desktop/stable/latest-github.json" and
    // Direct gives latest.json in the same folder. Direct leaves the switch, so that the function
    // ends in a return for every value.
    switch (source) {
        case ManifestSource::Accelerated:
            return fmt::format("{}/desktop/{}/latest-accel.json", settings.mirror, channel);
        case ManifestSource::ReleaseHost:
            return fmt::format("{}/desktop/{}/latest-github.json", settings.download_host, channel);
        case ManifestSource::Direct:
            break;
    }
    return fmt::format("{}/desktop/{}/latest.json", settings.download_host, channel);
}

json::Result<ManifestNotesExtension> release_manifest_from_bytes(std::string_view bytes) {
    return manifest_notes_extension_from_bytes(bytes);
}

}  // namespace vestral::desktop
