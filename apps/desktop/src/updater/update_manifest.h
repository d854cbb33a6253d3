#pragma once
// Where release manifests live and what is read from them.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/update_records.h"
#include "updater/build_settings.h"

namespace vestral::desktop {

enum class ManifestSource { Accelerated, ReleaseHost, Direct };

// Accelerated when acceleration is on, else ReleaseHost for "stable", else Direct.
ManifestSource choose_manifest_source(bool accelerated, std::string_view channel);

// VESTRAL_UPDATE_ENDPOINT (trimmed, https only) when set, else the source's URL for the channel.
std::expected<std::string, std::string> update_manifest_url(const UpdaterSettings& settings, std::string_view channel,
                                                            ManifestSource source);

// A text that must parse as an absolute URL; one that does not makes the whole manifest unreadable,
// whichever platform's entry holds it.
struct AbsoluteUrlCodec {
    static json::Result<void> from_value(const json::Value& v, std::string& out);
    static json::Result<void> from_text(json::Reader& r, std::string& out);
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
};

struct ManifestPlatform {
    std::string signature;
    std::string url;

    static constexpr auto json_record = json::record("ManifestPlatform", json::lenient,
                                                     json::field("signature", &ManifestPlatform::signature),
                                                     json::field("url", &ManifestPlatform::url, json::with<AbsoluteUrlCodec>));
};

// The keys the updater itself reads.
struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, ManifestPlatform> platforms;

    static constexpr auto json_record = json::record("ReleaseManifest", json::lenient,
                                                     json::field("version", &ReleaseManifest::version),
                                                     json::field("notes", &ReleaseManifest::notes),
                                                     json::field("platforms", &ReleaseManifest::platforms));
};

// The bilingual notes and target engine version that the update check shows besides.
json::Result<ManifestNotesExtension> release_manifest_from_bytes(std::string_view bytes);

}  // namespace vestral::desktop
