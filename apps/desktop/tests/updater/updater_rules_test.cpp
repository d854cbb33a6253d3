// Rules of the updater that need no network: version order, fallback guards, progress
// spacing, manifest URLs, the platform entries and the manifest extras.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"
#include "updater/http_get.h"
#include "updater/update_commands.h"
#include "updater/update_download.h"
#include "updater/update_manifest.h"

namespace vestral::desktop {
namespace {

using vestral::testing::ScopedEnv;

// Each row asks whether the candidate may replace the running version. The order is that of
// semantic versioning, except that build metadata counts too: 0.2.0 to 0.2.0+1 is an upgrade and
// the way back is not.
TEST(EnsureUpdateIsNewer, OrdersReleasesPreReleasesAndBuildMetadata) {
    struct Case {
        const char* running;
        const char* candidate;
        bool accepted;
    };
    // Numeric identifiers compare by value, so beta.2 comes before beta.11, and a number comes
    // before a word, so alpha.1 precedes alpha.beta. In build metadata leading zeros are allowed
    // and break a tie: +01 is newer than +1, while +010 beats +9 by value. In the core version or
    // a pre-release a leading zero makes the text no version at all.
    const Case cases[] = {
        {"0.2.0", "0.2.0", false},           {"0.2.0", "0.2.0-rc.1", false},
        {"0.2.0-rc.1", "0.2.0", true},       {"0.1.24", "0.2.0", true},
        {"0.2.0", "0.1.99", false},          {"0.2.0", "0.2.0+1", true},
        {"0.2.0+1", "0.2.0", false},         {"0.2.0+build.2", "0.2.0+build.10", true},
        {"1.0.0-alpha", "1.0.0-alpha.1", true}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
        {"1.0.0-beta.2", "1.0.0-beta.11", true}, {"1.0.0-beta.11", "1.0.0-rc.1", true},
        {"0.2.0", "v0.3.0", false},          {"0.2.0", "0.3", false},
        {"0.2.0", "01.3.0", false},          {"0.2.0", "0.3.0-01", false},
        {"garbage", "0.3.0", false},         {"0.2.0", "0.3.0-", false},
        // Numbers past 64 bits are no version; long numeric identifiers still order by value.
        {"0.2.0", "18446744073709551615.0.0", true}, {"0.2.0", "18446744073709551616.0.0", false},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", true},
        {"1.0.0-100000000000000000000", "1.0.0-99999999999999999999", false},
        {"1.0.0-9", "1.0.0-10", true},       {"0.2.0+9", "0.2.0+010", true},
        {"0.2.0+1", "0.2.0+01", true},       {"0.2.0+01", "0.2.0+1", false},
        {"0.2.0", "0.2.0-rc.1+build.9", false}, {"0.2.0", " 0.3.0", false},
    };
    for (const auto& c : cases) {
        auto r = ensure_update_is_newer(c.running, c.candidate);
        EXPECT_EQ(r.has_value(), c.accepted) << c.running << " -> " << c.candidate;
        // A text that is no version is refused with the same words as an older one, on either
        // side: a running "garbage" gives "Refusing to install 0.3.0: it is not newer than the
        // running garbage."
        if (!r) {
            EXPECT_EQ(r.error(), std::string("Refusing to install ") + c.candidate + ": it is not newer than the running " +
                                     c.running + ".");
        }
    }
}

TEST(CheckDirectFallback, RefusesAnotherTargetOrTheSameUrl) {
    // Stands for the update whose download from the mirror failed; each row is what the direct
    // source then offers in its place.
    const Update failed{"0.3.0", "0.2.0", {}, "https://mirror/a.bin", "SIG"};
    struct Case {
        Update direct;
        const char* error;  // nullptr: allowed
    };
    // The second row differs in both version and signature and must report the version, which
    // fixes the order of the checks. The last row agrees in everything, including the URL, so a
    // retry would only repeat the failed download.
    const Case cases[] = {
        {{"0.3.0", "0.2.0", {}, "https://host/a.bin", "SIG"}, nullptr},
        {{"0.3.1", "0.2.0", {}, "https://host/a.bin", "OTHER"},
         "Direct update fallback changed target version from 0.3.0 to 0.3.1; refusing to install."},
        {{"0.3.0", "0.2.0", {}, "https://host/a.bin", "OTHER"},
         "Direct update fallback changed the artifact signature; refusing to install."},
        {{"0.3.0", "0.2.0", {}, "https://mirror/a.bin", "SIG"},
         "Direct update fallback resolved to the same failed artifact URL; refusing a duplicate download."},
    };
    for (const auto& c : cases) {
        auto r = check_direct_fallback(failed, c.direct);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            // Fatal, because error() may only be called on a refused result.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SignedReleaseVersion, OneVersionFieldAmongTheTrustedCommentsFields) {
    struct Case {
        std::string_view comment;
        std::optional<std::string_view> version;
    };
    // Fields are separated by tabs or spaces, and the prefix must start a field, so
    // "myversion:9.9.9" names nothing. Two version fields also count as none, rather than letting
    // the first or the last one win.
    for (const Case& c : std::initializer_list<Case>{{"timestamp:1767225600\tfile:v.AppImage\tversion:0.3.0", "0.3.0"},
                                                     {"version:1.0.0-rc.1 hashed", "1.0.0-rc.1"},
                                                     {"  version:2.0.0\t", "2.0.0"},
                                                     {"vestral test release", std::nullopt},
                                                     {"myversion:9.9.9", std::nullopt},
                                                     {"version:0.3.0 version:9.9.9", std::nullopt},
                                                     {"", std::nullopt}}) {
        EXPECT_EQ(signed_release_version(c.comment), c.version) << c.comment;
    }
    // The arguments are the trusted comment, the offered version and the running version.
    EXPECT_TRUE(check_signed_release("version:0.3.0", "0.3.0", "0.2.0"));
    // A field with nothing after the colon is treated like a missing one.
    EXPECT_EQ(check_signed_release("version:", "0.3.0", "0.2.0").error(),
              "The update signature does not name the release version it signs; refusing to install.");
    // Signature and offer agree here, yet the release is still refused: a matching signature does
    // not stand in for being newer than the running version.
    EXPECT_EQ(check_signed_release("version:0.3.0", "0.3.0", "0.3.0").error(),
              "Refusing to install 0.3.0: it is not newer than the running 0.3.0.");
}

TEST(ProgressThrottle, FirstChunkThenEveryHundredMillisecondsAndCompletion) {
    using namespace std::chrono_literals;
    // The times are handed to the throttle, so the test needs no sleeping and gives the same
    // result on a slow machine.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t downloaded;
        std::optional<std::uint64_t> length;
        bool emitted;
    };
    // After the first chunk at 0 ms the steps at 40 and 99 ms are held back, and 100 ms is just
    // far enough. The step at 160 ms comes only 60 ms after that one but passes because 100 of 100
    // bytes are there; a repeat of the complete count at 170 ms passes as well.
    const Step steps[] = {
        {0ms, 10, 100, true},    {40ms, 20, 100, false}, {99ms, 30, 100, false}, {100ms, 40, 100, true},
        {150ms, 50, 100, false}, {160ms, 100, 100, true}, {170ms, 100, 100, true},
    };
    // One throttle sees all the steps, since each answer depends on when the last one was emitted.
    ProgressThrottle throttle;
    for (const auto& s : steps) {
        EXPECT_EQ(throttle.should_emit(t0 + s.at, s.downloaded, s.length), s.emitted) << s.at.count();
    }
    // Without a length no count can be recognised as complete, so even a gigabyte at 50 ms has to
    // wait for the interval.
    ProgressThrottle unknown_length;
    EXPECT_TRUE(unknown_length.should_emit(t0, 1, std::nullopt));
    EXPECT_FALSE(unknown_length.should_emit(t0 + 50ms, 1u << 30, std::nullopt));
}

TEST(StatusWithReason, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    // A code without a standard phrase still gives a readable text and not an empty one.
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// These tests only build and compare URL text; nothing is fetched from the example hosts.
class ManifestUrl : public ::testing::Test {
protected:
    UpdaterSettings settings{.download_host = "https://dl.example",
                             .mirror = "https://mirror.example",
                             .public_key = {},
                             .current_version = "0.1.24",
                             .platform = "linux-x86_64",
                             .ca_file = {}};
};

TEST_F(ManifestUrl, ChannelAndSourceChooseThePath) {
    // An override left in the developer's environment would replace every URL expected below, so
    // it is unset for this test.
    ScopedEnv unset("VESTRAL_UPDATE_ENDPOINT", std::nullopt);
    struct Case {
        bool accelerated;
        const char* channel;
        const char* url;
    };
    // The accelerated source takes the mirror as its host and the same file name for both
    // channels. Without acceleration the file depends on the channel: latest-github.json for
    // stable, latest.json for preview.
    const Case cases[] = {
        {false, "stable", "https://dl.example/desktop/stable/latest-github.json"},
        {false, "preview", "https://dl.example/desktop/preview/latest.json"},
        {true, "stable", "https://mirror.example/desktop/stable/latest-accel.json"},
        {true, "preview", "https://mirror.example/desktop/preview/latest-accel.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_manifest_url(settings, c.channel, choose_manifest_source(c.accelerated, c.channel)), c.url);
    }
    // Asked for by name, the direct source gives latest.json for stable too, not the
    // latest-github.json that the choice above leads to.
    EXPECT_EQ(update_manifest_url(settings, "stable", ManifestSource::Direct),
              "https://dl.example/desktop/stable/latest.json");
    // Channel names match exactly, with no trimming or change of case, and the error repeats the
    // text as it was given.
    for (const char* channel : {"beta", "Stable", " stable", ""}) {
        auto r = update_manifest_url(settings, channel, ManifestSource::Direct);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), std::string("Unknown update channel: ") + channel);
    }
}

TEST_F(ManifestUrl, EnvironmentOverrideServesEveryChannelAndMustBeHttps) {
    {
        // An override of spaces alone counts as unset: the unknown channel is refused again and
        // stable gets its usual URL.
        ScopedEnv blank("VESTRAL_UPDATE_ENDPOINT", "   ");
        EXPECT_FALSE(update_manifest_url(settings, "beta", ManifestSource::Direct).has_value());
        EXPECT_EQ(update_manifest_url(settings, "stable", ManifestSource::Direct),
                  "https://dl.example/desktop/stable/latest.json");
    }
    {
        // Surrounding white space, including the newline, is trimmed. With an override in force
        // the channel is not checked, so even the unknown "beta" gets the URL.
        ScopedEnv set("VESTRAL_UPDATE_ENDPOINT", "  https://updates.example/custom.json\n");
        for (auto source : {ManifestSource::Accelerated, ManifestSource::ReleaseHost, ManifestSource::Direct}) {
            EXPECT_EQ(update_manifest_url(settings, "beta", source), "https://updates.example/custom.json");
        }
    }
    // Refused: plain HTTP (an unauthenticated manifest) and texts the URL parser rejects.
    const std::pair<const char*, const char*> refused[] = {
        {"http://updates.example/custom.json",
         "Refusing update endpoint http://updates.example/custom.json: only https is allowed"},
        {"not a url", "Bad scheme"},
        {"https://", "No host part in the URL"},
    };
    for (const auto& [value, error] : refused) {
        ScopedEnv set("VESTRAL_UPDATE_ENDPOINT", value);
        // The channel is a known one, so the refusal can only come from the endpoint's value.
        auto r = update_manifest_url(settings, "stable", ManifestSource::Direct);
        ASSERT_FALSE(r.has_value()) << value;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(ManifestNotesExtension, ReadsNotesAndCoreVersion) {
    // White space after the closing brace is accepted, unlike the stray text in the list of bad
    // bodies below.
    auto full = release_manifest_from_bytes(
        R"({"version":"1.0.0","notes_zh":"中文","notes_en":"English","core_version":"0.9.1","platforms":{}} )");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->notes_zh, "中文");
    EXPECT_EQ(full->notes_en, "English");
    EXPECT_EQ(full->core_version, "0.9.1");
    // A null and an absent key both read as no value. The body also has neither version nor
    // platforms, which this reader does not ask for.
    auto nulls = release_manifest_from_bytes(R"({"notes_zh":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->notes_zh, std::nullopt);
    EXPECT_EQ(nulls->core_version, std::nullopt);
    // In turn: a repeated key, a number where text belongs, a root that is no object, text after
    // the object, and an empty body.
    for (const char* bad : {R"({"notes_en":"a","notes_en":"b"})", R"({"core_version":3})", "[1]", R"({} x)", ""}) {
        EXPECT_FALSE(release_manifest_from_bytes(bad).has_value()) << bad;
    }
    // Only the start is compared, so the error may go on after the field name, for instance with a
    // position.
    EXPECT_TRUE(release_manifest_from_bytes(R"({"notes_en":"a","notes_en":"b"})")
                    .error()
                    .to_string()
                    .starts_with("duplicate field `notes_en`"));
}

TEST(ManifestPlatforms, EveryEntryNeedsATextSignatureAndAnAbsoluteUrl) {
    struct Case {
        std::string platforms;
        std::string refusal;  // how the reading error starts; empty when the manifest reads
    };
    // A valid entry for the running platform. The rows that put it after a broken Windows entry
    // show that one bad entry refuses the whole manifest.
    const std::string good = R"("linux-x86_64":{"signature":"S","url":"https://h.test/a.bin"})";
    const Case cases[] = {
        {R"("linux-x86_64":{"size":3,"url":"https://h.test/a.bin","signature":"S","extra":{"x":[1]}})", ""},
        // Readable: it is the download that refuses plain HTTP.
        {R"("linux-x86_64":{"signature":"S","url":"http://h.test/a.bin"})", ""},
        {R"("linux-x86_64":{"signature":"S","url":"a.bin"})",
         R"(invalid value: string "a.bin", expected an absolute URL (Bad scheme))"},
        {R"("linux-x86_64":{"signature":"S","url":"/desktop/a.bin"})",
         R"(invalid value: string "/desktop/a.bin", expected an absolute URL)"},
        {R"("linux-x86_64":{"signature":"S","url":""})", R"(invalid value: string "", expected an absolute URL)"},
        {R"("linux-x86_64":{"signature":"S","url":"https://"})",
         R"(invalid value: string "https://", expected an absolute URL (No host part in the URL))"},
        {R"("linux-x86_64":{"signature":"S","url":"https://h.test:99999/a.bin"})",
         R"(invalid value: string "https://h.test:99999/a.bin", expected an absolute URL)"},
        {R"("linux-x86_64":{"signature":"S","url":"https://h.test/a\u0000.bin"})",
         R"(invalid value: string "https://h.test/a\0.bin", expected an absolute URL (a NUL character in the URL))"},
        // Another platform's entry counts as much as this one's.
        {R"("windows-x86_64":{"signature":"S","url":"a.exe"},)" + good,
         R"(invalid value: string "a.exe", expected an absolute URL)"},
        {R"("windows-x86_64":{"signature":"S"},)" + good, "missing field `url`"},
        {R"("linux-x86_64":{"url":"https://h.test/a.bin"})", "missing field `signature`"},
        {R"("linux-x86_64":{"signature":"S","url":"https://h.test/a.bin","url":"https://h.test/b.bin"})",
         "duplicate field `url`"},
        {R"("linux-x86_64":{"signature":"S","signature":"S","url":"https://h.test/a.bin"})", "duplicate field `signature`"},
        {R"("linux-x86_64":{"signature":"S","url":null})", "invalid type: null, expected a string"},
        {R"("linux-x86_64":{"signature":7,"url":"https://h.test/a.bin"})", "invalid type: integer `7`, expected a string"},
        {R"("linux-x86_64":"https://h.test/a.bin")", "invalid type: string"},
    };
    const UpdaterSettings settings{.current_version = "0.2.0", .platform = "linux-x86_64"};
    const std::string endpoint = "https://h.test/latest.json";
    for (const Case& c : cases) {
        const std::string body = R"({"version":"0.3.0","platforms":{)" + c.platforms + "}}";
        auto update = update_from_manifest(settings, endpoint, body);
        if (c.refusal.empty()) {
            // Reported without leaving the test, so the remaining rows still run; the continue
            // keeps the code below from reading an update that is not there.
            if (!update.has_value()) {
                ADD_FAILURE() << body << ": " << update.error();
                continue;
            }
            EXPECT_EQ(update->signature, "S");
            // Compares from "://" on, because the readable rows include one https and one http
            // address.
            EXPECT_TRUE(update->download_url.ends_with("://h.test/a.bin")) << update->download_url;
        } else {
            if (update.has_value()) {
                ADD_FAILURE() << "read: " << body;
                continue;
            }
            // The refusal names the endpoint before the cause, and only this prefix is fixed.
            const std::string prefix = "Could not read the update manifest at " + endpoint + ": " + c.refusal;
            EXPECT_TRUE(update.error().starts_with(prefix)) << update.error();
        }
    }
}

TEST(UpdateInfoView, WritesAllSixKeysInOrder) {
    // The values are given by position: version, current version, the three notes and the core
    // version. Mixing empty and filled notes shows that a value ends up under its own key.
    UpdateInfoView view{"0.3.0", "0.2.0", std::nullopt, "zh", std::nullopt, "1.0.0"};
    // Compared as text and not as parsed JSON, so key names and order are fixed too. An empty
    // optional is written as null and its key is kept.
    EXPECT_EQ(json::to_text(view),
              R"({"version":"0.3.0","currentVersion":"0.2.0","notes":null,"notesZh":"zh","notesEn":null,"targetCoreVersion":"1.0.0"})");
    // An unknown length follows the same rule: contentLength stays in the text as null.
    EXPECT_EQ(json::to_text(DownloadProgressPayload{5, std::nullopt}), R"({"downloaded":5,"contentLength":null})");
}

}  // namespace
}  // namespace vestral::desktop
