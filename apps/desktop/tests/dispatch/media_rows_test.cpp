// The media-grant and local media rows through the dispatcher, with file drops recorded by the
// window-event handler as the shell delivers them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/recordings.h"
#include "dispatch/command.h"
#include "engine_activity/engine_activity.h"
#include "invoke_harness.h"
#include "json/reader.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/native_drop_claims.h"
#include "sidecar/daemon_supervisor.h"
#include "startup/media_host.h"
#include "startup/run_events.h"
#include "test_support.h"

namespace vestral::dispatch {
namespace {

namespace fs = std::filesystem;
using vestral::testing::write_bytes;

// One text serves a path that was never dropped, one already claimed and one that was only dragged
// over a window.
constexpr char kNotDropped[] = R"(err "Dropped path was not received from a native file drop event.")";

// The fixture swaps the shell's scopes and file dialog for callbacks that write into scoped and
// asked, so a test can check which side effects a command had as well as its answer.
class MediaRows : public ::testing::Test {
protected:
    MediaRows() {
        auto& states = h.app.states();
        states.manage<media_grants::NativeDropClaims>("drops");
        states.manage<media_grants::MediaGrantRegistry>("grants");
        desktop::MediaHost host;
        host.scopes.allow_asset_file = [this](const fs::path& p) { return note("asset+", p); };
        host.scopes.forbid_asset_file = [this](const fs::path& p) { return note("asset-", p); };
        host.scopes.allow_file_access = [this](const fs::path& p) { return note("file+", p); };
        // The dialog is recorded as title, filter name and first extension, such as "T|F:wav".
        // Calling front() needs a list that is not empty, and the command refuses an empty one
        // before it gets here. The answer is read from picked at the time of the call, so a test
        // can change it between calls.
        host.picker = [this](const media_grants::PickerText& text, const std::vector<std::string>& extensions) {
            asked.push_back(text.title + "|" + text.filter_name + ":" + extensions.front());
            return picked;
        };
        host.recordings_dir = [this] { return recordings; };
        states.manage<desktop::MediaHost>("media", std::move(host));
        fs::create_directories(recordings);
        fs::create_directories(root / "folder");
        // The content is eight bytes long, which is the sizeBytes a claim reports later.
        for (const char* name : {"a.wav", "b.vstr", "typed.wav"}) write_bytes(root / name, "RIFF....");
    }

    // Only the file name is kept, so expectations such as "asset+a.wav" do not depend on the
    // temporary directory. Returning an empty expected reports success to the command.
    std::expected<void, std::string> note(const char* what, const fs::path& p) {
        scoped.push_back(what + p.filename().string());
        return {};
    }

    // A command that was not taken and one that was taken but gave no answer both come back as
    // "(no answer)", which matches neither an "ok " nor an "err " expectation.
    std::string answer(const std::string& command, const std::string& args) {
        auto out = h.call(command, args);
        if (!out.taken || !out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }
    // The path is put into the JSON unescaped, so it must hold no quotes or backslashes.
    static std::string path_arg(const fs::path& p) { return R"({"path":")" + p.string() + R"("})"; }

    // The event takes the route of a real window event, so what gets recorded is the handler's
    // work and not the test's.
    void drop(const std::string& label, std::vector<std::string> paths) {
        platform::WindowEvent event{platform::WindowEvent::Kind::FileDrop, label, std::move(paths), false};
        desktop::handle_window_event(h.app, event);
    }

    testing::InvokeHarness h;
    vestral::testing::TempDir dir;
    // Symbolic links in the temporary path are resolved first, so expected strings built from root
    // do not differ from a resolved path by a link. It is initialised from dir, and recordings
    // from it, so the three must stay in this order.
    fs::path root = fs::canonical(dir.path());
    fs::path recordings = root / "Vestral Recordings";
    std::vector<std::string> scoped;
    std::vector<std::string> asked;
    media_grants::PickerAnswer picked;
};

TEST_F(MediaRows, DroppedPathsAreClaimedOnce) {
    drop("main", {(root / "a.wav").string(), (root / "b.vstr").string(), (root / "folder").string()});
    // An empty drop on another window must not wipe out the paths recorded just before it, which
    // the claims below still need.
    drop("live-overlay", {});

    const std::string claimed = answer("claim_dropped_media_grant", path_arg(root / "a.wav"));
    ASSERT_TRUE(claimed.starts_with("ok ")) << claimed;
    auto view = json::parse(claimed.substr(3)).value();
    // The id has 32 characters, the same length as the well-formed ids passed to
    // revoke_media_grant further down.
    EXPECT_EQ(view.find("id")->as_string()->size(), 32u);
    EXPECT_EQ(*view.find("path")->as_string(), (root / "a.wav").string());
    EXPECT_EQ(*view.find("displayName")->as_string(), "a.wav");
    EXPECT_EQ(claimed.substr(claimed.find(R"("sizeBytes")")), R"("sizeBytes":8})");
    // The first claim used up the drop, so the same path is refused the second time.
    EXPECT_EQ(answer("claim_dropped_media_grant", path_arg(root / "a.wav")), kNotDropped);
    // This file exists on disk just like the others, so the refusal comes from the missing drop
    // and not from a missing file.
    EXPECT_EQ(answer("claim_dropped_media_grant", path_arg(root / "typed.wav")), kNotDropped);

    // The folder was part of the drop, so it gets past that check and is refused for its kind.
    EXPECT_EQ(answer("allow_dropped_model_path", path_arg(root / "folder")),
              R"(err "Dropped model path is not a regular file.")");
    EXPECT_EQ(answer("allow_dropped_model_path", path_arg(root / "b.vstr")), "ok \"" + (root / "b.vstr").string() + "\"");
    // A claim opens the asset scope and a model path opens file access. The three refused calls
    // added nothing.
    EXPECT_EQ(scoped, (std::vector<std::string>{"asset+a.wav", "file+b.vstr"}));

    // Any window's drop counts; the overlay's too.
    drop("dictation-overlay", {(root / "typed.wav").string()});
    EXPECT_TRUE(answer("claim_dropped_media_grant", path_arg(root / "typed.wav")).starts_with("ok "));
    EXPECT_EQ(answer("claim_dropped_media_grant", "{}"),
              R"(err "invalid args `path` for command `claim_dropped_media_grant`: command claim_dropped_media_grant missing required key path")");
}

TEST_F(MediaRows, FileDragsAreAnnouncedToTheirWindowAndRecordNothing) {
    using Kind = platform::WindowEvent::Kind;
    for (Kind kind : {Kind::DragEnter, Kind::DragOver, Kind::DragLeave}) {
        platform::WindowEvent event{kind, "main", {}, false};
        // The whole number 40 must be sent as 40.0, while a leave event sends null even though it
        // is given the same position.
        event.position = {12.5, 40};
        desktop::handle_window_event(h.app, event);
    }
    using Emitted = vestral::testing::FakeWindowShell::Emitted;
    EXPECT_EQ(h.shell.emitted, (std::vector<Emitted>{
                                   {"main", "window://drag-enter", R"({"position":{"x":12.5,"y":40.0}})"},
                                   {"main", "window://drag-over", R"({"position":{"x":12.5,"y":40.0}})"},
                                   {"main", "window://drag-leave", "null"},
                               }));
    EXPECT_EQ(answer("claim_dropped_media_grant", path_arg(root / "a.wav")), kNotDropped);
}

// The bare harness manages no drop claims, unlike the fixture's own, so the handler has to cope
// with the state being absent.
TEST_F(MediaRows, DropsBeforeTheClaimsExistAreIgnored) {
    testing::InvokeHarness bare;
    platform::WindowEvent event{platform::WindowEvent::Kind::FileDrop, "main", {(root / "a.wav").string()}, false};
    desktop::handle_window_event(bare.app, event);
    EXPECT_FALSE(event.prevent_close);
}

TEST_F(MediaRows, SavedRecordingsRevocationAndPicker) {
    write_bytes(recordings / "meeting-notes-1700000000.wav", "RIFF");
    // The file exists but lies outside the recordings directory, which is enough to refuse it.
    EXPECT_EQ(answer("grant_saved_recording", path_arg(root / "a.wav")),
              R"(err "Path is not a Vestral-managed session recording.")");
    const std::string granted = answer("grant_saved_recording", path_arg(recordings / "meeting-notes-1700000000.wav"));
    ASSERT_TRUE(granted.starts_with("ok ")) << granted;
    const std::string id = *json::parse(granted.substr(3)).value().find("id")->as_string();

    EXPECT_EQ(answer("revoke_media_grant", R"({"grantId":"abc"})"), R"(err "Selected media grant id has an invalid shape.")");
    // A well-formed id that names no grant is still answered with success. The scope list below
    // holds a single "asset-" entry, so this call withdrew nothing.
    EXPECT_EQ(answer("revoke_media_grant", R"({"grantId":"0123456789abcdef0123456789abcdef"})"), "ok null");
    EXPECT_EQ(answer("revoke_media_grant", R"({"grantId":")" + id + R"("})"), "ok null");
    EXPECT_EQ(scoped, (std::vector<std::string>{"asset+meeting-notes-1700000000.wav", "asset-meeting-notes-1700000000.wav"}));

    const std::string words = R"("title":"选择文件","filterName":"音频和视频")";
    // The extension " .WAV" reaches the dialog as "wav", as the recorded list shows. With picked
    // left at its default the dialog counts as cancelled, which is a success with null and not an
    // error.
    EXPECT_EQ(answer("pick_media_grant", R"({"extensions":[" .WAV"],)" + words + "}"), "ok null");  // cancelled
    picked = {media_grants::PickerAnswer::Kind::Picked, root / "a.wav"};
    EXPECT_TRUE(answer("pick_media_grant", R"({"extensions":["mp3"],)" + words + "}").starts_with(R"(ok {"id":")"));
    EXPECT_EQ(asked, (std::vector<std::string>{"选择文件|音频和视频:wav", "选择文件|音频和视频:mp3"}));
    EXPECT_EQ(answer("pick_media_grant", R"({"extensions":[],)" + words + "}"), R"(err "Media picker extensions are missing or excessive.")");
    // The dialog speaks the page's language, so the page must give its words.
    for (const std::string& text : {std::string(R"("title":"","filterName":"Audio")"),
                                    R"("title":"Choose","filterName":")" + std::string(201, 'a') + R"(")"}) {
        // An empty title and a filter name of 201 characters get the same refusal.
        EXPECT_EQ(answer("pick_media_grant", R"({"extensions":["wav"],)" + text + "}"),
                  R"(err "Media picker title or filter name is missing or too long.")")
            << text;
    }
    // The count is still two, so the refused requests were turned down before the dialog was
    // asked.
    EXPECT_EQ(asked.size(), 2u);
}

// The prune keeps the recording this process saved last among the five it leaves, though six
// others are dated after it by a clock set back.
TEST_F(MediaRows, RecordingsPruneKeepsTheRecordingJustSaved) {
    // Thirty days ahead puts all six files after the recording that is saved below with the
    // present time.
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24 * 30);
    for (int i = 1; i <= 6; ++i) {
        const fs::path path = recordings / ("r-" + std::to_string(i) + ".wav");
        write_bytes(path, "RIFF");
        fs::last_write_time(path, ahead + std::chrono::minutes(i));
    }
    auto saved = capture::save_capture_recording(recordings, std::string("memo"), std::vector<std::int16_t>(16, 1), 16000);
    ASSERT_TRUE(saved) << saved.error();
    // Seven recordings are there and five stay, so two go either way. By date alone the saved one
    // and r-1 would be deleted; keeping the saved one leaves r-3 to r-6 beside it and removes r-1
    // and r-2. The count cannot tell these apart, so the checks below look at the files.
    EXPECT_EQ(answer("recordings_prune", R"({"retention":"last5"})"), "ok 2");
    EXPECT_TRUE(fs::exists(*saved));
    for (const char* gone : {"r-1.wav", "r-2.wav"}) EXPECT_FALSE(fs::exists(recordings / gone)) << gone;
}

TEST_F(MediaRows, LocalMediaTasksTakeTheirStatesAndOptions) {
    const std::string options =
        R"({"options":{"grantId":"0123456789abcdef0123456789abcdef","model":"m","responseFormat":"json"}})";
    EXPECT_EQ(answer("transcribe_file_local", options),
              "err \"" + state_not_managed_text("supervisor", "transcribe_file_local") + "\"");
    auto& states = h.app.states();
    states.manage<sidecar::DaemonSupervisor>("supervisor");
    // The options are missing here too, yet the error names the state: states are looked up before
    // arguments are decoded.
    EXPECT_EQ(answer("precise_timeline_local", "{}"),
              "err \"" + state_not_managed_text("activity", "precise_timeline_local") + "\"");
    states.manage<engine_activity::EngineActivityRegistry>("activity");

    EXPECT_EQ(answer("transcribe_file_local", "{}"),
              R"(err "invalid args `options` for command `transcribe_file_local`: command transcribe_file_local missing required key options")");
    // With both states managed and the options decoded, the answer now depends on the sidecar,
    // which this test never starts.
    EXPECT_EQ(answer("transcribe_file_local", options), R"(err "Vestral sidecar is not running.")");
    EXPECT_EQ(answer("precise_timeline_local", R"({"options":{"grantId":"x","transcriptJson":"{}"}})"),
              R"(err "Vestral sidecar is not running.")");
    EXPECT_TRUE(answer("voice_id_from_source_audio", R"({"request":{}})").starts_with(R"(err "invalid args `request`)"));
    // The supervisor was managed by this test and not by the fixture, so the test shuts it down
    // itself.
    sidecar::shutdown_daemon_supervisor(states.get<sidecar::DaemonSupervisor>());
}

}  // namespace
}  // namespace vestral::dispatch
