/*
 * Runs the dialog, file and media commands through a harness whose dialogs take scripted answers,
 * and checks which paths a page can reach afterwards. A test sets an answer, calls a command by
 * name with JSON arguments, then compares the reply, the bytes on disk and the record of dialogs
 * shown. What a pick opens is kept in the harness, so a pick has to come before the file call that
 * relies on it, and the same call is often made before the pick to show the refusal. A second
 * fixture adds the media states on top of the first. The last two tests leave the harness aside
 * and drive the picker from other threads, with a window shell that never runs the posted work.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <memory>
#include <thread>

#include "facility_harness.h"
#include "shell/facilities/fs_facility.h"
#include "shell/facilities/dialog_facility.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/native_drop_claims.h"
#include "media_grants/picked_folders.h"
#include "shell/facilities/media_assets.h"
#include "startup/media_host.h"
#include "startup/run_events.h"
#include "startup/shell_facilities.h"
#include "startup/shell_media_picker.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

// An empty `extra` leaves the "data" key out altogether, so the one-argument form serves reads and
// stats, and also a write that lacks its data. It cannot spell a write of an empty text.
std::string path_args(const std::filesystem::path& path, const std::string& extra = "") {
    json::Value::Object args{{"path", json::Value(path.string())}};
    if (!extra.empty()) args.emplace("data", json::Value(extra));
    return json::write(json::Value(std::move(args)));
}

class DialogFiles : public ::testing::Test {
protected:
    // Picks `paths` in the next dialog of that command, opened by the page of `window`.
    FacilityReply pick(const std::string& command, const std::string& args, std::vector<std::string> paths,
                       const std::string& window = "main") {
        // The answer is set before the call, because callers use the reply as soon as it returns.
        // Empty `paths` stand for a dialog closed without a choice, which open answers with null.
        h.dialogs->answer(std::move(paths));
        return h.call(command, args, window);
    }
    // The refusal repeats the path as the page spelled it, with any ".." still in it, so pass the
    // path that was asked for and not a resolved one.
    std::string forbidden(const std::filesystem::path& p) { return "forbidden path: " + p.string(); }

    FacilityHarness h;
    TempDir dir;
};

TEST_F(DialogFiles, MessageAnswersWithThePressedButton) {
    const std::string overwrite =
        R"({"message":"A file already exists at:","title":"Overwrite transcript export?","kind":"warning","buttons":{"ok":"Overwrite","cancel":"Cancel"}})";
    h.dialogs->answer({"Overwrite"});
    EXPECT_EQ(h.call("plugin:dialog|message", overwrite).answer->json, R"("Overwrite")");
    // An empty answer is a dialog closed without a button. The reply is then the cancel label, not
    // null.
    h.dialogs->answer({});
    EXPECT_EQ(h.call("plugin:dialog|message", overwrite).answer->json, R"("Cancel")");
    // The named set "YesNo" carries no cancel label of its own, so closing the dialog counts as
    // "No".
    h.dialogs->answer({});
    EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m","buttons":"YesNo"})").answer->json, R"("No")");
    h.dialogs->answer({"Yes"});
    EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m","buttons":"YesNoCancel"})").answer->json, R"("Yes")");
    // The reply to the closed one-button message is "Ok" even though the button reads "Got it";
    // the custom label shows up only in the recorded choices.
    h.dialogs->answer({});
    EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m","okButtonLabel":"Got it"})").answer->json, R"("Ok")");

    ASSERT_EQ(h.dialogs->shown().size(), 5u);
    const auto& first = h.dialogs->shown().front();
    EXPECT_EQ(first.title, "Overwrite transcript export?");
    EXPECT_EQ(first.choices, (std::vector<std::string>{"Overwrite", "Cancel"}));
    EXPECT_EQ(h.dialogs->shown().back().choices, std::vector<std::string>{"Got it"});

    // An unknown button set or kind is refused before a dialog opens, so the count stays at the
    // five shown above.
    EXPECT_FALSE(h.call("plugin:dialog|message", R"({"message":"m","buttons":"Maybe"})").ok());
    EXPECT_FALSE(h.call("plugin:dialog|message", R"({"message":"m","kind":"question"})").ok());
    EXPECT_EQ(h.dialogs->shown().size(), 5u);
}

TEST_F(DialogFiles, ADialogWithoutAnAnswerWaitsForIt) {
    // With the last argument false the call comes back while its dialog is still open, so there is
    // no reply to use yet.
    h.call("plugin:dialog|save", R"({"options":{"defaultPath":"a.srt"}})", "main", true, false);
    EXPECT_EQ(h.dialogs->waiting(), 1u);
    // An answer that comes after the call completes the waiting dialog. Its reply is read through
    // last_answer(), since the call itself has long returned.
    h.dialogs->answer({});
    EXPECT_EQ(h.last_answer()->json, "null");
}

// A page that opens dialogs and never sees them closed runs out of them; a closed one frees its place.
TEST_F(DialogFiles, OpenDialogsAreBounded) {
    // Even rounds open a message and odd rounds an open-file dialog, which shows that both kinds
    // draw on one shared bound.
    for (std::size_t i = 0; i < platform::kMaxOpenDialogs; ++i) {
        const char* command = i % 2 == 0 ? "plugin:dialog|message" : "plugin:dialog|open";
        h.call(command, i % 2 == 0 ? R"({"message":"m"})" : "{}", "main", true, false);
    }
    EXPECT_EQ(h.dialogs->waiting(), platform::kMaxOpenDialogs);
    // Past the bound a call is answered at once with an error and does not join the waiting ones,
    // so the count below is unchanged.
    EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m"})").error(), platform::kTooManyDialogsText);
    EXPECT_EQ(h.call("plugin:dialog|save", "{}").error(), platform::kTooManyDialogsText);
    EXPECT_EQ(h.dialogs->waiting(), platform::kMaxOpenDialogs);
    // One answer closes one dialog and leaves the bound less one. The save on the next line takes
    // that place, and the open after it is refused again.
    h.dialogs->answer({});
    h.call("plugin:dialog|save", "{}", "main", true, false);
    EXPECT_EQ(h.dialogs->waiting(), platform::kMaxOpenDialogs);
    EXPECT_EQ(h.call("plugin:dialog|open", "{}").error(), platform::kTooManyDialogsText);
}

TEST_F(DialogFiles, FilesAreReachableOnlyOnceTheUserNamedThemInADialog) {
    const auto target = dir.path() / "export.srt";
    // The same path is refused here and written further down, so the dialog in between is what
    // makes the difference.
    EXPECT_EQ(h.call("plugin:fs|write_text_file", path_args(target, "1\n")).error(), forbidden(target));

    FacilityReply saved = pick("plugin:dialog|save",
                               R"({"options":{"title":"Export","filters":[{"name":"SRT","extensions":["srt"]}],"defaultPath":"export.srt"}})",
                               {target.string()});
    // as_string() gives null for a value that is not a string. The fallback turns that into a
    // failed comparison instead of a null dereference.
    EXPECT_EQ(saved.value().as_string() ? *saved.value().as_string() : "", target.string());
    EXPECT_EQ(h.dialogs->shown().back().choices, std::vector<std::string>{"srt"});

    // The file does not exist yet: a save pick admits the name, and this write creates it. The
    // text is six bytes long, because "é" takes two in UTF-8 (195, 169), hence the six numbers in
    // the read and the size 6 in the stat.
    ASSERT_TRUE(h.call("plugin:fs|write_text_file", path_args(target, "héllo")).ok());
    EXPECT_EQ(read_bytes(target), "héllo");
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(target)).answer->json, "[104,195,169,108,108,111]");
    json::Value info = h.call("plugin:fs|stat", path_args(target)).value();
    EXPECT_EQ(*info.find("isFile")->as_bool(), true);
    EXPECT_EQ(*info.find("isSymlink")->as_bool(), false);
    EXPECT_EQ(info.find("size")->as_number()->u64(), 6u);

    // Neighbours, relative spellings and paths that only look inside stay out.
    const auto sibling = dir.path() / "other.srt";
    write_bytes(sibling, "x");
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(sibling)).error(), forbidden(sibling));
    // A relative name is refused although it matches the last part of the path that was picked.
    EXPECT_EQ(h.call("plugin:fs|read_file", R"({"path":"export.srt"})").error(), "forbidden path: export.srt");
    // "sub" does not exist. Read as text, the path means other.srt, which no dialog named, so
    // passing through the folder of the picked file gains nothing.
    const auto dotted = dir.path() / "sub" / ".." / "other.srt";
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(dotted)).error(), forbidden(dotted));
}

// The page would get the name with U+FFFD in it, which names another file or none.
TEST_F(DialogFiles, APickThatIsNotUtf8IsRefusedAndWidensNothing) {
    // The byte E9 opens a three-byte sequence in UTF-8, and the "/" that follows cannot continue
    // it. The name is therefore not valid text, though the file system takes it.
    const auto folder = dir.path() / "caf\xe9";
    std::filesystem::create_directories(folder);
    const auto target = folder / "export.srt";
    struct Case {
        const char* command;
        const char* args;
        std::vector<std::string> paths;
    };
    // The second case pairs a good path with the bad one: a single name that is not UTF-8 refuses
    // the whole pick. The third has the bad byte in the picked folder's own name.
    for (const Case& c : {Case{"plugin:dialog|save", "{}", {target.string()}},
                          Case{"plugin:dialog|open", R"({"options":{"multiple":true}})", {(dir.path() / "a.wav").string(), target.string()}},
                          Case{"plugin:dialog|open", R"({"options":{"directory":true}})", {folder.string()}}}) {
        EXPECT_EQ(pick(c.command, c.args, c.paths).error(), platform::kNotUtf8PathText) << c.command << c.args;
    }
    // All the page can name is the lossy spelling, which stays out of reach.
    const auto lossy = dir.path() / "caf\xEF\xBF\xBD" / "export.srt";
    EXPECT_EQ(h.call("plugin:fs|write_text_file", path_args(lossy, "1\n")).error(), forbidden(lossy));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DialogFiles, ACreateNewWriteLeavesAnExistingFileAlone) {
    const auto picked = dir.path() / "picked";
    std::filesystem::create_directories(picked);
    write_bytes(picked / "talk.srt", "hand-made");
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {picked.string()}).ok());
    const auto args = [](const std::filesystem::path& p) {
        return json::write(json::Value(json::Value::Object{
            {"path", json::Value(p.string())}, {"data", json::Value("new")}, {"createNew", json::Value(true)}}));
    };
    // Error 17 is EEXIST on Linux. The reply carries the system's error and not the "forbidden
    // path" text, so the scope let the path through and the exclusive create is what failed.
    EXPECT_NE(h.call("plugin:fs|write_text_file", args(picked / "talk.srt")).error().find("(os error 17)"), std::string::npos);
    EXPECT_EQ(read_bytes(picked / "talk.srt"), "hand-made");
    // A free name in the same folder goes through with the same arguments, so the refusal above
    // was about the existing file and not about the folder.
    ASSERT_TRUE(h.call("plugin:fs|write_text_file", args(picked / "talk (2).srt")).ok());
    EXPECT_EQ(read_bytes(picked / "talk (2).srt"), "new");
}

TEST_F(DialogFiles, PickedFoldersOpenTheirEntriesOrTheirWholeTree) {
    const auto flat = dir.path() / "flat";
    const auto tree = dir.path() / "tree";
    std::filesystem::create_directories(flat / "inner");
    std::filesystem::create_directories(tree / "inner");
    for (const auto& p : {flat / "a.txt", flat / "inner" / "b.txt", tree / "inner" / "c.txt"}) write_bytes(p, "x");

    // Without "multiple" the reply is a single string. For any other kind of value as_string()
    // would be null.
    EXPECT_EQ(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {flat.string()}).value().as_string() != nullptr, true);
    EXPECT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true,"recursive":true}})", {tree.string()}).ok());
    // The plain pick covers direct entries: flat/a.txt opens and flat/inner/b.txt does not. With
    // "recursive" the file one level further down, tree/inner/c.txt, opens too.
    EXPECT_TRUE(h.call("plugin:fs|stat", path_args(flat / "a.txt")).ok());
    EXPECT_EQ(h.call("plugin:fs|stat", path_args(flat / "inner" / "b.txt")).error(), forbidden(flat / "inner" / "b.txt"));
    EXPECT_TRUE(h.call("plugin:fs|read_file", path_args(tree / "inner" / "c.txt")).ok());
    EXPECT_EQ(h.dialogs->shown().back().kind, "open-folder");
}

// A folder picked for transcripts (the home folder, say) lends the page its visible entries to
// read and new names to write: no hidden startup file, and no existing file rewritten, unless
// the user named that very file.
TEST_F(DialogFiles, APickedFolderLendsVisibleEntriesAndNewNamesOnly) {
    const auto flat = dir.path() / "flat";
    const auto tree = dir.path() / "tree";
    for (const auto& folder : {flat, tree}) {
        std::filesystem::create_directories(folder / ".config");
        std::filesystem::create_directories(folder / "inner");
        for (const char* name : {"talk.txt", "run.sh", ".profile", ".config/app.json", "inner/notes.txt"}) write_bytes(folder / name, "mine");
        // The link has a visible name but leads to a hidden file. The table below expects a
        // refusal, so the name alone does not decide.
        std::filesystem::create_symlink(folder / ".profile", folder / "profile-link");
    }
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {flat.string()}).ok());
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true,"recursive":true}})", {tree.string()}).ok());
    // Sends "createNew" in both cases, so false asks outright to replace what is there.
    const auto write = [&](const std::filesystem::path& p, bool create_new) {
        return h.call("plugin:fs|write_text_file", json::write(json::Value(json::Value::Object{
            {"path", json::Value(p.string())}, {"data", json::Value("page")}, {"createNew", json::Value(create_new)}})));
    };
    // One row is one request. A row that is not admitted must also fail with the scope's own text,
    // so an ordinary file error cannot pass for a refusal.
    struct Case {
        std::filesystem::path path;
        const char* access;  // "read", "stat", "replace" or "create"
        bool admitted;
    };
    // The "create" rows all name different files that the setup did not make, so no row depends on
    // one before it. tree/.config/app.json is refused for the hidden folder on its way, although
    // its own name is visible.
    const Case cases[] = {
        {flat / "talk.txt", "read", true},          {flat, "stat", true},
        {flat / "new.txt", "create", true},         {tree / "inner" / "new.srt", "create", true},
        {tree / "inner" / "notes.txt", "read", true},
        {flat / ".profile", "read", false},         {flat / ".profile", "stat", false},
        {flat / "profile-link", "read", false},     {tree / ".config" / "app.json", "read", false},
        {tree / ".config" / "new.json", "create", false},
        {flat / ".bashrc", "create", false},        {tree / ".bashrc", "create", false},
        {flat / "talk.txt", "replace", false},      {flat / "run.sh", "replace", false},
        {tree / "inner" / "notes.txt", "replace", false},
        {flat / ".profile", "replace", false},
    };
    for (const Case& c : cases) {
        const std::string access = c.access;
        // "replace" and "create" both end in write(); the comparison with "create" supplies the
        // createNew flag.
        FacilityReply reply = access == "read"      ? h.call("plugin:fs|read_file", path_args(c.path))
                              : access == "stat"    ? h.call("plugin:fs|stat", path_args(c.path))
                                                    : write(c.path, access == "create");
        EXPECT_EQ(reply.ok(), c.admitted) << c.access << " " << c.path << ": " << reply.error();
        if (!c.admitted) {
            EXPECT_EQ(reply.error(), forbidden(c.path)) << c.access;
        }
    }
    // A refusal has to come before the file is opened for writing. Had it been truncated first,
    // the reply would still be an error but the text "mine" would be gone.
    for (const char* name : {"talk.txt", "run.sh", ".profile", "inner/notes.txt"}) {
        EXPECT_EQ(read_bytes(flat / name), "mine") << name;
        EXPECT_EQ(read_bytes(tree / name), "mine") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(flat / ".bashrc"));
    EXPECT_FALSE(std::filesystem::exists(tree / ".config" / "new.json"));

    // A file the user named, hidden or not, is the page's to rewrite.
    ASSERT_TRUE(pick("plugin:dialog|save", "{}", {(flat / ".profile").string()}).ok());
    ASSERT_TRUE(pick("plugin:dialog|open", "{}", {(flat / "talk.txt").string()}).ok());
    // This same request was refused in the table above. Naming the file in a dialog adds to what
    // the folder pick allows, and the folder's limits do not take it back.
    EXPECT_TRUE(write(flat / ".profile", false).ok());
    EXPECT_TRUE(write(flat / "talk.txt", false).ok());
    EXPECT_EQ(read_bytes(flat / ".profile"), "page");
}

TEST_F(DialogFiles, ALinkInsideAPickedFolderDoesNotLeadOutOfIt) {
    const auto picked = dir.path() / "picked";
    const auto outside = dir.path() / "secret.txt";
    std::filesystem::create_directories(picked);
    write_bytes(outside, "secret");
    std::filesystem::create_symlink(outside, picked / "link.txt");
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true,"recursive":true}})", {picked.string()}).ok());
    // Even a recursive pick judges a link by where it leads: the link's own name lies inside the
    // folder, the file behind it does not.
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(picked / "link.txt")).error(), forbidden(picked / "link.txt"));
    EXPECT_EQ(h.call("plugin:fs|write_text_file", path_args(picked / "link.txt", "overwritten")).error(),
              forbidden(picked / "link.txt"));
    // A write that followed the link would have changed this file, not the link, so its bytes are
    // what has to be checked.
    EXPECT_EQ(read_bytes(outside), "secret");
}

// The scope reads ".." before links; the link question is asked of that same file, not of the
// one the system would reach through a link (here a link outside the picked folder).
TEST_F(DialogFiles, StatAsksWhetherTheJudgedFileIsALink) {
    const auto picked = dir.path() / "picked";
    std::filesystem::create_directories(picked);
    write_bytes(picked / "x.txt", "inside");
    write_bytes(dir.path() / "secret.txt", "secret");
    std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "x.txt");
    // A symlink may be made before its target exists. The folder is created on the next line, so
    // that the system could walk through the link by the time of the stat.
    std::filesystem::create_directory_symlink(dir.path() / "away", picked / "away");
    std::filesystem::create_directories(dir.path() / "away");
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {picked.string()}).ok());
    // Read as text, the path is picked/x.txt, a plain file of six bytes. Walked by the system,
    // "away" leads to the folder outside, ".." to its parent, and x.txt there is a link.
    // secret.txt is six bytes long as well, so isSymlink is the answer that tells the two apart.
    FacilityReply info = h.call("plugin:fs|stat", path_args(picked / "away" / ".." / "x.txt"));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(*info.value().find("isSymlink")->as_bool(), false);
    EXPECT_EQ(info.value().find("size")->as_number()->u64(), 6u);
}

// A link swapped into a picked folder after the scope judged the path never leads a read or a
// stat out of the folder, however the swaps fall.
TEST_F(DialogFiles, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    const auto picked = dir.path() / "picked";
    std::filesystem::create_directories(picked);
    const auto secret = dir.path() / "secret.txt";
    // The secret is longer than "inside", so a leak shows in the size from stat as well as in the
    // bytes from read.
    write_bytes(secret, "a much longer secret");
    const auto name = picked / "a.txt";
    write_bytes(name, "inside");
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {picked.string()}).ok());
    std::atomic<bool> stop{false};
    // Alternately puts a link to the secret and a plain file at the same name. Each is built under
    // a staging name and then renamed over a.txt, which replaces it in one step, so a reader finds
    // one or the other and not a gap or a half-written file.
    std::thread swapper([&] {
        for (bool link = true; !stop; link = !link) {
            // With an error code these calls report failure without throwing. An exception that
            // left the thread function would end the whole test program.
            std::error_code ec;
            const auto staged = picked / (link ? ".link" : ".file");
            if (link) {
                std::filesystem::create_symlink(secret, staged, ec);
            } else {
                write_bytes(staged, "inside");
            }
            std::filesystem::rename(staged, name, ec);
        }
    });
    // Each round races one read and one stat against the swaps. A refusal is a fine outcome, so
    // only the replies that succeed are checked, and these must describe "inside": six bytes, 105
    // to 101.
    for (int i = 0; i < 4000; ++i) {
        FacilityReply read = h.call("plugin:fs|read_file", path_args(name));
        if (read.ok()) {
            EXPECT_EQ(read.answer->json, "[105,110,115,105,100,101]");
        }
        FacilityReply info = h.call("plugin:fs|stat", path_args(name));
        if (info.ok() && *info.value().find("isFile")->as_bool()) {
            EXPECT_EQ(info.value().find("size")->as_number()->u64(), 6u);
        }
        // Leaves the loop and not the function, because the thread below still has to be stopped
        // and joined: destroying a joinable std::thread ends the program.
        if (::testing::Test::HasFailure()) break;
    }
    stop = true;
    swapper.join();
}

// Each folder the user picks is held for the window that asked, where the commands that act on a
// named folder take it; a file or a save path picked is no folder pick.
TEST_F(DialogFiles, AFolderPickIsHeldForTheWindowThatAsked) {
    auto& picks = h.app.states().manage<media_grants::PickedFolders>("picked");
    const auto folder = dir.path() / "folder";
    const auto other = dir.path() / "other";
    // This is a real folder on disk, but it is picked through a dialog without "directory". What
    // was asked for decides whether a pick is held, not what the path turns out to be.
    const auto as_file = dir.path() / "as-file";
    for (const auto& f : {folder, other, as_file}) std::filesystem::create_directories(f);
    const auto saved = dir.path() / "saved.srt";

    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {folder.string()}).ok());
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true,"multiple":true}})", {other.string()}).ok());
    ASSERT_TRUE(pick("plugin:dialog|open", "{}", {as_file.string()}).ok());
    ASSERT_TRUE(pick("plugin:dialog|save", "{}", {saved.string()}).ok());
    // A folder dialog closed without a choice still succeeds; it just has nothing to hold.
    ASSERT_TRUE(pick("plugin:dialog|open", R"({"options":{"directory":true}})", {}).ok());
    // An overlay opens no dialog, so it holds no pick.
    EXPECT_FALSE(h.call("plugin:dialog|open", R"({"options":{"directory":true}})", "live-overlay").ok());

    // A take by the wrong window fails and does not use up the pick, as the next line, with the
    // same folder and the right window, shows.
    EXPECT_FALSE(media_grants::take_picked_folder(picks, "live-overlay", folder));
    EXPECT_TRUE(media_grants::take_picked_folder(picks, "main", folder));
    EXPECT_TRUE(media_grants::take_picked_folder(picks, "main", other));
    // Taking a pick consumes it: "folder" and "other" were taken just above and fail the second
    // time. The other two were never held.
    for (const auto& f : {folder, other, as_file, saved}) EXPECT_FALSE(media_grants::take_picked_folder(picks, "main", f)) << f;
}

TEST_F(DialogFiles, OpenAnswersOnePathAListOrNull) {
    const auto a = dir.path() / "a.vstr";
    const auto b = dir.path() / "b.vstr";
    write_bytes(a, "a");
    write_bytes(b, "b");
    // With "multiple" the answer is a list in the order picked, and the read of the second file
    // below shows that access is not limited to the first.
    EXPECT_EQ(pick("plugin:dialog|open", R"({"options":{"multiple":true}})", {a.string(), b.string()}).value(),
              json::Value(json::Value::Array{json::Value(a.string()), json::Value(b.string())}));
    EXPECT_EQ(pick("plugin:dialog|open", "{}", {}).answer->json, "null");
    EXPECT_TRUE(h.call("plugin:fs|read_file", path_args(b)).ok());
    // A "multiple" that is not a boolean fails the call; it is not read as true or false.
    EXPECT_FALSE(pick("plugin:dialog|open", R"({"options":{"multiple":"yes"}})", {a.string()}).ok());
}

TEST_F(DialogFiles, FailuresOfTheFileItselfNameThePath) {
    const auto target = dir.path() / "missing.txt";
    // The save pick opens the path without creating the file, so the failures further down come
    // from the file and not from the scope.
    ASSERT_TRUE(pick("plugin:dialog|save", "{}", {target.string()}).ok());
    // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
    // system's own reason open.
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(target)).error().rfind("failed to read file at path: " + target.string(), 0), 0u);
    // A granted file past the bound (a media file, say) is refused, not spelled out whole.
    const auto large = dir.path() / "large.wav";
    ASSERT_TRUE(pick("plugin:dialog|save", "{}", {large.string()}).ok());
    // Growing an empty file with resize_file sets the length without writing 16 MiB of data. The
    // bound is inclusive: 16777217 bytes are refused, exactly 16777216 are read.
    write_bytes(large, "");
    std::filesystem::resize_file(large, platform::kPageReadFileBytes + 1);
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(large)).error(),
              "failed to read file at path: " + large.string() + " with error: file is larger than 16777216 bytes");
    std::filesystem::resize_file(large, platform::kPageReadFileBytes);
    EXPECT_TRUE(h.call("plugin:fs|read_file", path_args(large)).ok());
    EXPECT_FALSE(h.call("plugin:fs|stat", path_args(target)).ok());
    EXPECT_FALSE(h.call("plugin:fs|write_text_file", path_args(target)).ok());  // no data
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The media commands over the shell: the picker is its open-file dialog and a dropped model
// pack widens its file scope.
class ShellMedia : public DialogFiles {
protected:
    // The base fixture, and with it h.app, is complete before this body runs. The states are
    // registered here so that they are in place before a test calls a media command.
    ShellMedia() {
        auto& states = h.app.states();
        states.manage<media_grants::NativeDropClaims>("drops");
        grants = &states.manage<media_grants::MediaGrantRegistry>("grants");
        host = &states.manage<desktop::MediaHost>("media", desktop::shell_media_host(h.app));
    }
    FacilityReply pick_media(std::vector<std::string> answer) {
        h.dialogs->answer(std::move(answer));
        // " .MP3" has a space, a dot and capitals on purpose: the dialog is expected to show it as
        // "mp3".
        return h.call_app("pick_media_grant", R"({"extensions":[" .MP3","wav"],"title":"选择文件","filterName":"音频和视频"})");
    }

    // Resolved up front, because tests compare these paths with those in replies and grants. A
    // temporary folder that lies behind a link would otherwise differ in spelling only.
    std::filesystem::path root = std::filesystem::canonical(dir.path());
    media_grants::MediaGrantRegistry* grants = nullptr;
    desktop::MediaHost* host = nullptr;
};

TEST_F(ShellMedia, ThePickedFileBecomesAGrant) {
    const auto media = root / "talk.wav";
    write_bytes(media, "RIFF....");
    FacilityReply picked = pick_media({media.string()});
    ASSERT_TRUE(picked.ok()) << picked.error();
    const json::Value view = picked.value();
    EXPECT_EQ(*view.find("path")->as_string(), media.string());
    EXPECT_EQ(*view.find("displayName")->as_string(), "talk.wav");
    EXPECT_EQ(view.find("sizeBytes")->as_number()->u64(), 8u);
    // The id in the reply is what leads back to the grant in the registry, so the page's view and
    // the stored path are compared through it.
    auto grant = media_grants::resolve_media_grant(*grants, *view.find("id")->as_string());
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ((*grant)->path, media);
    ASSERT_EQ(h.dialogs->shown().size(), 1u);
    EXPECT_EQ(h.dialogs->shown()[0].kind, "open");
    EXPECT_EQ(h.dialogs->shown()[0].title, "选择文件");
    EXPECT_EQ(h.dialogs->shown()[0].choices, (std::vector<std::string>{"mp3", "wav"}));

    EXPECT_EQ(pick_media({}).answer->json, "null");
    // A relative name is refused with an error, unlike the closed dialog above, which is a plain
    // null.
    EXPECT_EQ(pick_media({"talk.wav"}).error(), "Selected media is not a native filesystem path.");
}

TEST_F(ShellMedia, NoDialogOpensOnceTheLoopHasEnded) {
    ScopedEnv home{"VESTRAL_HOME", (root / "home").string()};
    desktop::handle_run_event(h.app, platform::RunEvent::Exit);
    // The answer is set, but nothing comes to collect it: the pick ends with an error, and the
    // record of dialogs stays empty.
    EXPECT_EQ(pick_media({(root / "talk.wav").string()}).error(), "Native media picker closed without a result.");
    EXPECT_TRUE(h.dialogs->shown().empty());
}

// A relaunch ends the run as the exit does; when the fresh start fails, this run goes on with
// its dialogs and its text insertion.
TEST_F(ShellMedia, AFailedRelaunchLeavesDialogsAndInsertionOpen) {
    ScopedEnv home{"VESTRAL_HOME", (root / "home").string()};
    // The function passed in stands for the fresh start. It returns an error text and launches
    // nothing, so restart_application reports back into this run, which has to be usable again.
    desktop::restart_application(h.app, [](const std::filesystem::path&, const std::vector<std::string>&) {
        return std::string("No such file or directory");
    });
    // The latch must read false after the failed start. The pick that follows shows the effect:
    // its dialog opens and its grant is made.
    EXPECT_FALSE(desktop::shutdown_latch().load());
    const auto media = root / "talk.wav";
    write_bytes(media, "RIFF....");
    FacilityReply picked = pick_media({media.string()});
    ASSERT_TRUE(picked.ok()) << picked.error();
    EXPECT_EQ(h.dialogs->shown().size(), 1u);
}

TEST_F(ShellMedia, ADroppedModelPackBecomesReachableThroughTheFileScope) {
    const auto pack = root / "model.vstr";
    write_bytes(pack, "pack");
    EXPECT_EQ(h.call("plugin:fs|stat", path_args(pack)).error(), forbidden(pack));
    // The order is drop, command, stat: the event brings the path in for the window "main", and
    // the command then names that same path to have it opened.
    platform::WindowEvent drop{platform::WindowEvent::Kind::FileDrop, "main", {pack.string()}, false};
    desktop::handle_window_event(h.app, drop);
    FacilityReply allowed = h.call_app("allow_dropped_model_path", path_args(pack));
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    EXPECT_TRUE(h.call("plugin:fs|stat", path_args(pack)).ok());
}

TEST_F(ShellMedia, AGrantedFilePlaysAndItsFolderTakesOnlyNewFilesUntilTheGrantEnds) {
    const auto media = root / "talk.wav";
    const auto hand_made = root / "talk.srt";
    write_bytes(media, "RIFFdata");
    write_bytes(hand_made, "hand-made");
    // Leaves "createNew" out when it is false, so the plain write is tested with the key absent.
    const auto write = [&](const std::filesystem::path& p, bool create_new) {
        json::Value::Object args{{"path", json::Value(p.string())}, {"data", json::Value("new")}};
        if (create_new) args.emplace("createNew", json::Value(true));
        return h.call("plugin:fs|write_text_file", json::write(json::Value(std::move(args))));
    };
    platform::MediaAssets& assets = h.facilities->media_assets();
    std::string encoded;
    // Turns the path into a single segment by escaping its slashes: "/tmp/a" becomes "%2Ftmp%2Fa".
    for (char c : media.string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    // Before the grant neither the preview nor the folder is open. Both change with the pick below
    // and change back with the revoke.
    EXPECT_EQ(assets.slice(encoded, "").status, 404);
    EXPECT_EQ(write(root / "talk.txt", true).error(), forbidden(root / "talk.txt"));

    FacilityReply picked = pick_media({media.string()});
    ASSERT_TRUE(picked.ok()) << picked.error();
    const std::string id = *picked.value().find("id")->as_string();
    EXPECT_EQ(assets.slice(encoded, "").status, 200);
    EXPECT_TRUE(write(root / "talk.txt", true).ok());
    EXPECT_EQ(read_bytes(root / "talk.txt"), "new");
    // The same file fails in two ways. With createNew the scope admits the name and the system
    // reports that it exists; without it the scope refuses before the file system is asked.
    EXPECT_NE(write(hand_made, true).error().find("(os error 17)"), std::string::npos);
    EXPECT_EQ(write(hand_made, false).error(), forbidden(hand_made));
    EXPECT_EQ(read_bytes(hand_made), "hand-made");
    EXPECT_EQ(write(root / "sub" / "talk.txt", true).error(), forbidden(root / "sub" / "talk.txt"));
    // The grant lends new names for writing but no reading beside the media file, not even of the
    // file the page has just written.
    EXPECT_EQ(h.call("plugin:fs|read_file", path_args(root / "talk.txt")).error(), forbidden(root / "talk.txt"));

    ASSERT_TRUE(h.call_app("revoke_media_grant", json::write(json::Value(json::Value::Object{{"grantId", json::Value(id)}}))).ok());
    EXPECT_EQ(assets.slice(encoded, "").status, 404);
    // A fresh name, so an existing file cannot be the cause of the failure: the folder itself is
    // closed again.
    EXPECT_EQ(write(root / "talk (2).txt", true).error(), forbidden(root / "talk (2).txt"));
}

// A granted or dropped file is allowed by the path that was checked: a folder on it swapped for
// a link since leads neither the preview, nor the new files beside it, nor reading to the folder
// the link leads to.
TEST_F(ShellMedia, AllowingACheckedFileFollowsNoFolderSwappedSince) {
    const auto talks = root / "talks";
    const auto outside = root / "outside";
    std::filesystem::create_directories(talks);
    std::filesystem::create_directories(outside);
    const auto media = talks / "talk.wav";
    write_bytes(media, "RIFFdata");
    write_bytes(outside / "talk.wav", "secret");
    // Moves the real folder away and puts a link in its place. The path that was checked,
    // talks/talk.wav, now leads to outside/talk.wav, which holds "secret".
    std::filesystem::rename(talks, root / "talks.away");
    std::filesystem::create_directory_symlink(outside, talks);

    // Allowing the path succeeds even now; the protection shows in what can be reached afterwards.
    ASSERT_TRUE(host->scopes.allow_asset_file(media));
    platform::MediaAssets& assets = h.facilities->media_assets();
    // Asks by the checked path and by the place the link leads to, since opening up either one
    // would hand out the file outside.
    for (const auto& asked : {media, outside / "talk.wav"}) {
        std::string encoded;
        for (char c : asked.string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        EXPECT_EQ(assets.slice(encoded, "").status, 404) << asked;
    }
    const auto beside = outside / "talk.txt";
    const std::string args = json::write(json::Value(json::Value::Object{
        {"path", json::Value(beside.string())}, {"data", json::Value("new")}, {"createNew", json::Value(true)}}));
    EXPECT_EQ(h.call("plugin:fs|write_text_file", args).error(), forbidden(beside));
    EXPECT_FALSE(std::filesystem::exists(beside));

    // File access is allowed only after the preview checks, so those above cover the asset
    // permission on its own.
    ASSERT_TRUE(host->scopes.allow_file_access(media));
    for (const auto& asked : {media, outside / "talk.wav"}) {
        EXPECT_EQ(h.call("plugin:fs|read_file", path_args(asked)).error(), forbidden(asked));
    }
}

// A loop that never comes to the posted dialog: the pick waits until the loop's end releases it.
TEST(ShellMediaPicker, APickStillWaitingWhenTheLoopEndsGetsNoAnswer) {
    // Accepts the task, reports success and never runs it, so the picker goes on waiting for a
    // dialog. The promise can be set just once, which limits this shell to one pick.
    struct HeldLoop final : FakeWindowShell {
        bool run_on_main(std::function<void()> task) override {
            // The task is stored before the promise is set, so whoever sees the signal also finds
            // the task in place.
            held = std::move(task);
            posted.set_value();
            return true;
        }
        std::function<void()> held;
        std::promise<void> posted;
    };
    // The shell is declared first because the picker is built on it. Members are destroyed in
    // reverse order, so the picker also goes before the shell.
    struct Rig {
        HeldLoop shell;
        desktop::ShellMediaPicker picker{shell};
    };
    // Shared with the picking thread, which outlives a failed test.
    auto rig = std::make_shared<Rig>();
    std::future<void> posted = rig->shell.posted.get_future();
    std::promise<media_grants::PickerAnswer> answer;
    // The future has to be taken here, because the promise moves into the thread below.
    std::future<media_grants::PickerAnswer> answered = answer.get_future();
    // Setting the promise changes a captured object, hence `mutable`. The thread is detached so
    // that a failed assertion can leave the test without joining a pick that may still be blocked.
    std::thread([rig, answer = std::move(answer)]() mutable {
        answer.set_value(rig->picker.pick({"Choose a file", "Audio and video"}, {"wav"}));
    }).detach();
    // end() may come only after the pick has posted its dialog. Otherwise the test could cover a
    // pick begun after the end instead of one caught waiting.
    ASSERT_EQ(posted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    rig->picker.end();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get().kind, media_grants::PickerAnswer::Kind::NoAnswer);
}

// Picks waiting for their dialogs are bounded: one more ends at once, without a dialog.
TEST(ShellMediaPicker, PicksBeyondTheBoundEndWithoutADialog) {
    // Counts the posted tasks and drops them. Several picks call in at once from their own
    // threads, so the mutex guards the count, and the condition wakes the test to look at it.
    struct HeldLoop final : FakeWindowShell {
        bool run_on_main(std::function<void()>) override {
            std::lock_guard lock(mutex);
            ++posted;
            changed.notify_all();
            return true;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t posted = 0;
    };
    struct Rig {
        HeldLoop shell;
        desktop::ShellMediaPicker picker{shell};
    };
    // Shared with the picking threads, which outlive a failed test.
    auto rig = std::make_shared<Rig>();
    std::vector<std::future<media_grants::PickerAnswer>> waiting;
    for (std::size_t i = 0; i < desktop::kMaxWaitingPicks; ++i) {
        // A future from std::async blocks in its destructor until its task returns. The checks
        // ahead of end() are therefore EXPECTs, which carry on to it; an ASSERT would leave with
        // these picks still waiting.
        waiting.push_back(std::async(std::launch::async, [rig] { return rig->picker.pick({"Choose a file", "Audio"}, {"wav"}); }));
    }
    {
        std::unique_lock lock(rig->shell.mutex);
        // All the places have to be taken before the extra pick starts, or it might get one of
        // them and wait like the rest.
        EXPECT_TRUE(rig->shell.changed.wait_for(lock, std::chrono::seconds(10),
                                                [&] { return rig->shell.posted == desktop::kMaxWaitingPicks; }));
    }
    auto extra = std::async(std::launch::async, [rig] { return rig->picker.pick({"Choose a file", "Audio"}, {"wav"}); });
    // Measured before end() is called, because end() releases waiting picks too and would make a
    // pick that wrongly waited look as if it had ended by itself.
    const bool ended = extra.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the pick beyond the bound waits for a dialog";
    {
        // The count still equals the bound, so the extra pick was turned away before it reached
        // the loop. The block gives the lock back before end() is called.
        std::lock_guard lock(rig->shell.mutex);
        EXPECT_EQ(rig->shell.posted, desktop::kMaxWaitingPicks) << "no dialog was asked for";
    }
    rig->picker.end();
    EXPECT_EQ(extra.get().kind, media_grants::PickerAnswer::Kind::NoAnswer);
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(w.get().kind, media_grants::PickerAnswer::Kind::NoAnswer);
    }
}

}  // namespace
}  // namespace vestral::testing
