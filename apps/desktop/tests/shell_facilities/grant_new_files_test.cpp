// A file the user granted lets the page save new transcripts beside it, and nothing else: no
// hidden file (a shell's startup script), no other kind of file, no replaced one.
#include <gtest/gtest.h>

#include "facility_harness.h"
#include "media_grants/media_grant_registry.h"
#include "startup/media_host.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

std::string write_args(const fs::path& path, bool create_new) {
    return R"({"path":)" + json::write(json::Value(path.string())) + R"(,"data":"words","createNew":)" +
           (create_new ? "true" : "false") + "}";
}

TEST(GrantNewFiles, OnlyTranscriptsWithoutALeadingDotAreCreatedBesideAGrantedFile) {
    FacilityHarness h;
    h.app.states().manage<media_grants::MediaGrantRegistry>("grants");
    h.app.states().manage<desktop::MediaHost>("media", desktop::shell_media_host(h.app));
    TempDir dir;
    const fs::path home = fs::canonical(dir.path());
    write_bytes(home / "talk.wav", "RIFF....");
    fs::create_directories(home / "sub");
    h.dialogs->answer({(home / "talk.wav").string()});
    FacilityReply picked = h.call_app("pick_media_grant", R"({"extensions":["wav"],"title":"Choose","filterName":"Audio"})");
    ASSERT_TRUE(picked.ok()) << picked.error();

    for (const char* name : {".bash_profile", ".profile", ".talk.txt", ".txt", "talk.sh", "autostart.desktop", "talk",
                             "talk.txt.sh", "sub/talk.txt"}) {
        EXPECT_EQ(h.call("plugin:fs|write_text_file", write_args(home / name, true)).error(),
                  "forbidden path: " + (home / name).string());
        EXPECT_FALSE(fs::exists(home / name)) << name;
    }
    for (const char* name : {"talk.txt", "talk (2).txt", "talk.srt", "talk.vtt", "talk.md", "talk.json", "talk.verbose.json"}) {
        EXPECT_TRUE(h.call("plugin:fs|write_text_file", write_args(home / name, true)).ok()) << name;
        EXPECT_EQ(read_bytes(home / name), "words");
    }
    // Beside a grant only new files are written: a transcript already there stays as it is.
    EXPECT_EQ(h.call("plugin:fs|write_text_file", write_args(home / "talk.txt", false)).error(),
              "forbidden path: " + (home / "talk.txt").string());
}

}  // namespace
}  // namespace vestral::testing
