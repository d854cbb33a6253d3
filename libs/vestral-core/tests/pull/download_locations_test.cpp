// The order a pack's locations are tried in for each download source.
#include <gtest/gtest.h>

#include "pull/download_locations.h"

namespace vestral::pull {
namespace {

using Mode = DownloadSourcePref::Mode;

// Auto keeps the primary first and the mirrors in catalog order. A pinned source reduces the list
// to that source's own location.
TEST(DownloadLocations, TheSourceOrdersOrPicksThePacksLocations) {
    const std::string primary = "https://huggingface.co/p";
    // A mirror's name ties it to a source: DownloadSource::HfMirror picks the entry called
    // "hf-mirror", wherever it stands in the list.
    const std::vector<catalog::CatalogMirror> mirrors{{"github", "https://gh.example/p"},
                                                      {"hf-mirror", "https://hf-mirror.com/p"},
                                                      {"weights", "https://weights.example/p"}};
    struct Case {
        const char* name;
        DownloadSourcePref preference;
        std::vector<std::string> expected;
    };
    // The third preference field is the region flag. When true it moves hf-mirror to the front and
    // leaves the others in order; when false the result equals auto.
    const Case cases[] = {
        {"auto", {Mode::Auto}, {primary, "https://gh.example/p", "https://hf-mirror.com/p", "https://weights.example/p"}},
        {"auto_region for China", {Mode::AutoRegion, DownloadSource::Hf, true},
         {"https://hf-mirror.com/p", primary, "https://gh.example/p", "https://weights.example/p"}},
        {"auto_region elsewhere", {Mode::AutoRegion, DownloadSource::Hf, false},
         {primary, "https://gh.example/p", "https://hf-mirror.com/p", "https://weights.example/p"}},
        {"pinned hf", {Mode::Pinned, DownloadSource::Hf}, {primary}},
        {"pinned hf-mirror", {Mode::Pinned, DownloadSource::HfMirror}, {"https://hf-mirror.com/p"}},
        {"pinned weights", {Mode::Pinned, DownloadSource::Weights}, {"https://weights.example/p"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download_locations(primary, mirrors, c.preference), c.expected);
    }
    // A pinned source without a location gives an empty list and does not fall back to the
    // primary, so callers must expect no locations.
    EXPECT_TRUE(download_locations(primary, {}, {Mode::Pinned, DownloadSource::HfMirror}).empty());
}

// For pack_file_locations a pin only reorders. Pinning hf-mirror turns primary, github, hf-mirror
// into hf-mirror, primary, github.
TEST(DownloadLocations, APackFileKeepsEveryLocationWithTheSourcesFirst) {
    const std::string primary = "https://example.org/plugin.so";
    // No "weights" mirror is listed, so pinning that source below has nothing to move and the
    // catalog order stays.
    const std::vector<catalog::CatalogMirror> mirrors{{"github", "https://gh.example/plugin.so"},
                                                      {"hf-mirror", "https://hf-mirror.com/plugin.so"}};
    struct Case {
        const char* name;
        DownloadSourcePref preference;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"auto", {Mode::Auto}, {primary, "https://gh.example/plugin.so", "https://hf-mirror.com/plugin.so"}},
        {"pinned hf-mirror", {Mode::Pinned, DownloadSource::HfMirror},
         {"https://hf-mirror.com/plugin.so", primary, "https://gh.example/plugin.so"}},
        {"pinned weights, which has none", {Mode::Pinned, DownloadSource::Weights},
         {primary, "https://gh.example/plugin.so", "https://hf-mirror.com/plugin.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pack_file_locations(primary, mirrors, c.preference), c.expected);
    }
    // The counterpart of the empty result above: here the primary remains even though the pinned
    // source has no location.
    EXPECT_EQ(pack_file_locations(primary, {}, {Mode::Pinned, DownloadSource::HfMirror}), std::vector<std::string>{primary});
}

}  // namespace
}  // namespace vestral::pull
