// Media grants: the limits, identifier shapes, links, files changed after their grant, drop
// claims, picker extensions and saved-recording names.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "capture/recording_name.h"
#include "media_grants/media_grant_commands.h"
#include "test_support.h"

namespace vestral::media_grants {
namespace {

namespace fs = std::filesystem;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

// Runs media grants against real files in a temporary directory: a path is granted, resolved by
// its id, reopened and revoked. The registry holds the live grants, and the claims hold the native
// drops that a later command may use up. The three scope callbacks open no access themselves; they
// record the path and report success, so a test can tell which access was asked for and which was
// not. gtest builds a new fixture for each test, so every test starts with no grants, no claims
// and empty records. The last two tests exchange files and folders for links around the check, one
// of them from a second thread.
struct GrantFixture : ::testing::Test {
    TempDir dir;
    MediaGrantRegistry registry;
    NativeDropClaims claims;
    // A multiset, so that a second allow of the same path shows up: comparing with a single name
    // would pass wrongly if a set merged the two.
    std::multiset<fs::path> allowed;
    std::vector<fs::path> forbidden;
    // The callbacks capture this, and one of them fills file_access, which is declared further
    // down. That works because they run only when a test makes a grant or claim, after the whole
    // fixture is constructed.
    MediaScopes scopes{[this](const fs::path& p) {
                           allowed.insert(p);
                           return std::expected<void, std::string>();
                       },
                       [this](const fs::path& p) {
                           forbidden.push_back(p);
                           return std::expected<void, std::string>();
                       },
                       [this](const fs::path& p) {
                           file_access.push_back(p);
                           return std::expected<void, std::string>();
                       }};
    std::vector<fs::path> file_access;

    // Writes first, because fs::canonical fails on a path that does not exist. The canonical form
    // matters since the temporary directory may itself be reached through a link, while tests
    // compare the result with the paths that grants and scopes report. The default content is five
    // bytes long, which the size check in IdentifierShapes relies on.
    fs::path file(const std::string& name, const std::string& bytes = "media") {
        write_bytes(dir / name, bytes);
        return fs::canonical(dir / name);
    }
};

TEST_F(GrantFixture, SixtyFifthGrantIsRefusedUntilOneIsRevoked) {
    fs::path media = file("a.wav");
    std::string first;
    // The same file is granted every time, so the limit counts grants and not distinct files. Each
    // grant also gets an id of its own form: 32 lowercase hex digits.
    for (int i = 0; i < 64; ++i) {
        auto view = grant_media_path(registry, scopes, media);
        ASSERT_TRUE(view) << view.error();
        if (i == 0) first = view->id;
        EXPECT_EQ(view->id.size(), 32u);
        EXPECT_EQ(view->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(grant_media_path(registry, scopes, media).error(), "Too many media grants are live. Close unused media and retry.");
    // Revoking takes the count from 64 to 63. The other 63 grants are for the same path, so the
    // scope must not be withdrawn yet; it would cut them off from their file.
    ASSERT_TRUE(revoke_media_grant(registry, scopes, first));
    EXPECT_TRUE(forbidden.empty()) << "other grants still hold the file";
    EXPECT_TRUE(grant_media_path(registry, scopes, media));
}

TEST_F(GrantFixture, IdentifierShapes) {
    auto view = grant_media_path(registry, scopes, file("a.wav")).value();
    EXPECT_EQ(view.display_name, "a.wav");
    EXPECT_EQ(view.size_bytes, 5u);
    std::string upper = view.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string id;
        std::string error;
    };
    // The shape is judged before the lookup. Ids of 31 or 33 characters, or with a "g" in them,
    // fail on shape, while 32 capital "A"s pass it and fail only because no such grant is live.
    const std::string shape = "Selected media grant id has an invalid shape.";
    for (const auto& c : {Case{std::string(31, 'a'), shape}, Case{std::string(33, 'a'), shape},
                          Case{std::string(31, 'a') + "g", shape},
                          Case{std::string(32, 'A'), "Selected media grant is unknown, expired, or revoked."}}) {
        EXPECT_EQ(resolve_media_grant(registry, c.id).error(), c.error) << c.id;
    }
    // An id made of digits alone has no letters to raise, so its upper form is the live id itself
    // and would resolve. In every other case the lookup must tell the two apart.
    if (upper != view.id) {
        EXPECT_FALSE(resolve_media_grant(registry, upper));
    }
    // Revoking is idempotent for a well-formed id, so closing media twice is no error, but a
    // malformed id is still reported.
    EXPECT_TRUE(revoke_media_grant(registry, scopes, std::string(32, 'b')));  // not live: no error
    EXPECT_EQ(revoke_media_grant(registry, scopes, "short").error(), shape);
    ASSERT_TRUE(revoke_media_grant(registry, scopes, view.id));
    // Exactly one entry: neither the unknown id nor the malformed one reached the scope, and the
    // last grant on the file withdrew it.
    EXPECT_EQ(forbidden, std::vector<fs::path>{fs::path(view.path)});
}

TEST_F(GrantFixture, LinksFoldersAndSpecialFilesAreRefused) {
    fs::path target = file("real.wav");
    fs::create_symlink(target, dir / "link.wav");
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading blocks until a writer appears, so code that opened it in the
    // ordinary way would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // Nothing that never ends or never answers is read: devices and sockets are refused unopened.
    UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket.wav").string();
    // sun_path is a fixed array. The strict comparison keeps one byte for the terminating zero,
    // which the zeroed address already holds, so a long temporary path stops the test here instead
    // of being cut.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding is what creates socket.wav in the folder.
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The link is refused although it leads to a regular file, so the path itself is judged and
    // not what it points to.
    for (const fs::path& path : {dir / "link.wav", dir / "folder", dir / "pipe.wav", dir / "socket.wav", fs::path("/dev/zero"),
                                 fs::path("/dev/urandom")}) {
        EXPECT_EQ(grant_media_path(registry, scopes, path).error(), kNotRegularFileText) << path;
    }
    EXPECT_EQ(grant_media_path(registry, scopes, dir / "missing.wav").error(),
              "selected media path could not be inspected: No such file or directory (os error 2)");
    // A refusal must leave nothing behind: no grant that uses up a slot and no path opened in the
    // scope.
    EXPECT_TRUE(registry.grants.empty());
    EXPECT_TRUE(allowed.empty());
}

TEST_F(GrantFixture, ANameThatIsNotUtf8IsRefusedWithoutAGrant) {
    // The byte 0xFF cannot occur in UTF-8. The escape ends at the dot, which is not a hex digit.
    const fs::path media = file("talk\xff.wav");
    EXPECT_EQ(grant_media_path(registry, scopes, media).error(), "Selected media path is not valid UTF-8.");
    EXPECT_TRUE(registry.grants.empty());
    EXPECT_TRUE(allowed.empty());
}

TEST_F(GrantFixture, AGrantKeepsToWhatWasPickedWhenItsPathIsSwapped) {
    struct Swap {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers; what they need
        // comes in as the folder and the file.
        void (*apply)(const fs::path& folder, const fs::path& media);
    };
    // In all three cases the granted file still exists with its content unchanged, and only the
    // way to it differs. In the first and third the old path even leads to the same file through a
    // link, so comparing the file's identity alone would accept it.
    for (const Swap& swap :
         {Swap{"file replaced by a link to it",
               [](const fs::path&, const fs::path& media) {
                   fs::rename(media, media.string() + ".moved");
                   fs::create_symlink(media.string() + ".moved", media);
               }},
          Swap{"folder renamed", [](const fs::path& folder, const fs::path&) { fs::rename(folder, folder.string() + "-renamed"); }},
          Swap{"folder replaced by a link to it", [](const fs::path& folder, const fs::path&) {
                   fs::rename(folder, folder.string() + "-renamed");
                   fs::create_directory_symlink(folder.string() + "-renamed", folder);
               }}}) {
        // Each case works in its own folder, because a swap leaves renamed files and links behind.
        const fs::path folder = dir / swap.what;
        fs::create_directory(folder);
        const fs::path media = file(std::string(swap.what) + "/talk.wav");
        auto view = grant_media_path(registry, scopes, media).value();
        auto grant = resolve_media_grant(registry, view.id).value();
        swap.apply(folder, media);
        auto reopened = inspect_selected_media(*grant);
        ASSERT_FALSE(reopened) << swap.what;
        // Only the start of the text is compared, since the rest depends on how the path fails: a
        // link in the way and a missing folder give different system errors.
        EXPECT_TRUE(reopened.error().starts_with("selected media could not be opened safely: ")) << reopened.error();
    }
}

TEST_F(GrantFixture, FileChangedAfterItsGrantIsRefusedAtUse) {
    struct Change {
        const char* what;
        void (*apply)(const fs::path&);
    };
    // Each change defeats a weaker comparison. Rewriting alters the size from 5 to 11 bytes,
    // replacing puts a different file with the same five bytes at the path, and the last one keeps
    // file and content and moves only the modification time by five seconds.
    for (const Change& change :
         {Change{"rewritten", [](const fs::path& p) { write_bytes(p, "other bytes"); }},
          Change{"replaced", [](const fs::path& p) {
                     write_bytes(p.string() + ".new", "media");
                     fs::rename(p.string() + ".new", p);
                 }},
          Change{"re-timestamped", [](const fs::path& p) {
                     fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
                 }}}) {
        fs::path media = file(std::string(change.what) + ".wav");
        auto view = grant_media_path(registry, scopes, media).value();
        auto grant = resolve_media_grant(registry, view.id).value();
        // The untouched file must reopen first; otherwise the refusal below could have another
        // cause than the change.
        EXPECT_TRUE(inspect_selected_media(*grant)) << change.what;
        change.apply(media);
        auto reopened = inspect_selected_media(*grant);
        ASSERT_FALSE(reopened) << change.what;
        EXPECT_EQ(reopened.error(), kChangedAfterGrantText) << change.what;
    }
}

TEST_F(GrantFixture, DropClaimsAreConsumedOncePerDelivery) {
    fs::path media = file("drop.wav");
    EXPECT_EQ(claim_dropped_media_grant(claims, registry, scopes, media.string()).error(),
              "Dropped path was not received from a native file drop event.");
    // Two drops of one file, the second spelled with a "." in its path, give two claims that both
    // match the plain path. Two grants therefore succeed and the third finds nothing left.
    record_native_drop(claims, media);
    record_native_drop(claims, dir / "." / "drop.wav");
    EXPECT_TRUE(claim_dropped_media_grant(claims, registry, scopes, media.string()));
    EXPECT_TRUE(claim_dropped_media_grant(claims, registry, scopes, media.string()));
    EXPECT_FALSE(claim_dropped_media_grant(claims, registry, scopes, media.string()));

    fs::path first = file("first.wav");
    record_native_drop(claims, first);
    // With the claim for first.wav this makes 65, one more than the queue holds, so the oldest is
    // pushed out and only claims for drop.wav remain.
    for (int i = 0; i < 64; ++i) record_native_drop(claims, media);
    EXPECT_FALSE(consume_native_drop_claim(claims, first));
    EXPECT_TRUE(consume_native_drop_claim(claims, media));
    // Media and model drops draw on the same claims but open access differently. The single entry
    // in file_access comes from this call; the earlier media claims did not go through that
    // callback.
    EXPECT_EQ(allow_dropped_model_path(claims, scopes, media.string()).value(), media.string());
    EXPECT_EQ(file_access, std::vector<fs::path>{media});
}

TEST_F(GrantFixture, ADroppedModelPathThatIsNotUtf8IsNeverGrantedAccess) {
    const fs::path pack = file("pack\xff.vstr");
    record_native_drop(claims, pack);
    EXPECT_EQ(allow_dropped_model_path(claims, scopes, pack.string()).error(), "Dropped model path is not valid UTF-8.");
    EXPECT_TRUE(file_access.empty());
}

TEST_F(GrantFixture, RefusedDropGrantLeavesTheClaimForItsPathOnly) {
    const std::string not_dropped = "Dropped path was not received from a native file drop event.";
    fs::path other = file("other.wav");
    std::vector<std::string> held;
    // Takes up every slot, so that a good file such as full.wav can be refused by the limit alone.
    // The ids are kept so that one slot can be freed at the end.
    for (int i = 0; i < 64; ++i) held.push_back(grant_media_path(registry, scopes, other).value().id);
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string refusal;
        // Chooses the command that uses the claim: the dropped model path when true, the media
        // grant when false.
        bool as_model;
    } cases[] = {
        {"full.wav", "Too many media grants are live. Close unused media and retry.", false},
        {"pipe.wav", std::string(kNotRegularFileText), false},
        {"pipe.wav", "Dropped model path is not a regular file.", true},
    };
    // The grants stay at 64 throughout, yet the pipe is refused for what it is, so the file is
    // inspected before the limit is applied.
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        // Only full.wav is written here; the pipe already exists and must stay a pipe.
        if (!fs::exists(path)) file(c.name);
        record_native_drop(claims, path);
        auto claim = [&]() -> std::string {
            if (c.as_model) {
                auto allowed = allow_dropped_model_path(claims, scopes, path.string());
                return allowed ? "ok" : allowed.error();
            }
            auto view = claim_dropped_media_grant(claims, registry, scopes, path.string());
            return view ? "ok" : view.error();
        };
        EXPECT_EQ(claim(), c.refusal) << c.name;
        // The same refusal twice shows that the claim was put back. Had the first attempt used it
        // up, the second would say that the path was never dropped.
        EXPECT_EQ(claim(), c.refusal) << c.name << ": claimed again";
        EXPECT_EQ(claim_dropped_media_grant(claims, registry, scopes, other.string()).error(), not_dropped) << c.name;
        // Also empties the queue for the next case, which may use the same path again.
        EXPECT_TRUE(consume_native_drop_claim(claims, path)) << c.name << ": the claim is still there";
    }

    // A claim put back keeps its place: it is the first to go when the queue is full.
    record_native_drop(claims, dir / "pipe.wav");
    // One claim for the pipe and 63 for the other file fill the queue at 64. The refused claim is
    // taken and put back, then one more drop pushes out the oldest. Had the pipe's claim gone back
    // to the end, another would have been pushed out and the pipe would still be claimable.
    for (int i = 0; i < 63; ++i) record_native_drop(claims, other);
    EXPECT_EQ(claim_dropped_media_grant(claims, registry, scopes, (dir / "pipe.wav").string()).error(), kNotRegularFileText);
    record_native_drop(claims, other);
    EXPECT_EQ(claim_dropped_media_grant(claims, registry, scopes, (dir / "pipe.wav").string()).error(), not_dropped);

    // Once the cause is gone the kept claim grants the file, and is used up.
    record_native_drop(claims, dir / "full.wav");
    // Leaves 63 grants, so the claim kept for full.wav can now become the 64th.
    ASSERT_TRUE(revoke_media_grant(registry, scopes, held.front()));
    EXPECT_TRUE(claim_dropped_media_grant(claims, registry, scopes, (dir / "full.wav").string()));
    EXPECT_EQ(claim_dropped_media_grant(claims, registry, scopes, (dir / "full.wav").string()).error(), not_dropped);
}

TEST_F(GrantFixture, PasteGrantsTheFirstRegularFile) {
    fs::path folder = dir / "folder";
    fs::create_directories(folder);
    fs::path media = file("pasted.wav");
    // The missing path and the folder are passed over without an error, pasted.wav is granted, and
    // second.wav is left alone, as the single grant in the registry confirms.
    auto view = paste_clipboard_media_grant(registry, scopes, {(dir / "missing.wav").string(), folder.string(), media.string(),
                                                               file("second.wav").string()});
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->display_name, "pasted.wav");
    EXPECT_EQ(registry.grants.size(), 1U);
    // A clipboard with no usable file is not a failure: the call succeeds and holds an empty
    // optional, so both layers are checked.
    auto none = paste_clipboard_media_grant(registry, scopes, {folder.string()});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(PickerExtensionsTest, NormalisedOrRefused) {
    // Outer spaces and leading dots go and letters are lowered, so " .MP3 " becomes "mp3" and
    // "..wav" becomes "wav". The last entry has 16 letters, the longest accepted.
    EXPECT_EQ(validate_picker_extensions({" .MP3 ", "..wav", "abcdefghijklmnop"}).value(),
              (std::vector<std::string>{"mp3", "wav", "abcdefghijklmnop"}));
    // In turn: nothing left after the dot, a dot inside, 17 letters, and a letter outside ASCII.
    // The valid "wav" beside each does not help, since one bad entry refuses the whole list.
    for (const char* bad : {".", "tar.gz", "abcdefghijklmnopq", "m\xC3\xA4p"}) {
        EXPECT_EQ(validate_picker_extensions({"wav", bad}).error(), "Media picker extension is invalid.") << bad;
    }
    EXPECT_EQ(validate_picker_extensions({}).error(), "Media picker extensions are missing or excessive.");
    EXPECT_EQ(validate_picker_extensions(std::vector<std::string>(65, "wav")).error(),
              "Media picker extensions are missing or excessive.");
}

TEST_F(GrantFixture, SavedRecordingsOnlyFromTheRecordingsFolder) {
    fs::path recordings = dir / "Vestral Recordings";
    fs::create_directories(recordings / "sub");
    write_bytes(recordings / "meeting-notes-1700000000.wav", "RIFF");
    write_bytes(recordings / "sub" / "meeting-1700000000.wav", "RIFF");
    EXPECT_TRUE(grant_saved_recording(registry, scopes, recordings, (recordings / "meeting-notes-1700000000.wav").string()));
    // The name is well formed, so the refusal comes from the place: a recording must lie directly
    // in the folder, not below it.
    EXPECT_EQ(grant_saved_recording(registry, scopes, recordings, (recordings / "sub" / "meeting-1700000000.wav").string()).error(),
              "Path is not a Vestral-managed session recording.");
    EXPECT_TRUE(capture::resolve_recording_path("a-+12.wav"));
    // In turn: no title before the dash, an underscore in the title, a sign without digits, a
    // capital extension, and a number too large for 64 bits. The accepted name above shows that a
    // plus sign before digits is allowed.
    for (const char* name : {"-12.wav", "my_talk-12.wav", "talk-+.wav", "talk-12.WAV", "talk-99999999999999999999.wav"}) {
        EXPECT_FALSE(capture::resolve_recording_path(name)) << name;
    }
}


// A link swapped in for a checked recording must never make a grant of the file it leads to,
// however the swaps fall between the checks: every grant that is made is of a file in the folder.
TEST_F(GrantFixture, ALinkSwappedInForARecordingNeverGrantsItsTarget) {
    // Canonical, so that the parent folder of a granted path can be compared with it directly.
    const fs::path recordings = fs::canonical(dir.path()) / "recordings";
    fs::create_directories(recordings);
    const fs::path outside = file("secret.wav", "secret");
    const fs::path name = recordings / "rec-1700000000.wav";
    write_bytes(name, "RIFF");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Both are prepared under other names in the same folder and then renamed over the
        // recording. A rename replaces its target in one step, so the reader finds either the file
        // or the link and no gap between them.
        const fs::path as_file = recordings / ".file", as_link = recordings / ".link";
        for (bool link = true; !stop; link = !link) {
            // Errors go into ec because an exception leaving the thread's function would end the
            // whole test program.
            std::error_code ec;
            if (link) {
                fs::create_symlink(outside, as_link, ec);
                fs::rename(as_link, name, ec);
            } else {
                write_bytes(as_file, "RIFF");
                fs::rename(as_file, name, ec);
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto view = grant_saved_recording(registry, scopes, recordings, name.string());
        // Being refused while the link is in place is expected; only grants that were made are
        // judged.
        if (!view) continue;
        EXPECT_EQ(fs::path(view->path).parent_path(), recordings) << view->path;
        // Without this the limit of 64 live grants would be reached and every later round would be
        // refused.
        EXPECT_TRUE(revoke_media_grant(registry, scopes, view->id));
        if (fs::path(view->path).parent_path() != recordings) break;
    }
    stop = true;
    // The thread uses stop and the paths by reference, and destroying a std::thread that is still
    // joinable ends the program, so it is joined before they go out of scope.
    swapper.join();
}

// A recording judged in its folder, whose folder is then swapped for a link to one holding a file
// of the same name: the grant is refused, and a grant made before it is not reopened through the
// link either, even where the link leads to the very same file.
TEST_F(GrantFixture, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
    // Canonical, because a link higher up in the temporary path could itself cause a refusal and
    // hide the one under test.
    const fs::path root = fs::canonical(dir.path());
    const fs::path recordings = root / "recordings";
    const fs::path outside = root / "outside";
    fs::create_directories(recordings);
    fs::create_directories(outside);
    const fs::path name = recordings / "rec-1700000000.wav";
    write_bytes(name, "RIFF");
    write_bytes(outside / name.filename(), "secret");
    auto held = grant_resolved_media_path(registry, scopes, name);
    ASSERT_TRUE(held) << held.error();
    const auto grant = resolve_media_grant(registry, held->id).value();

    fs::rename(recordings, root / "recordings.away");
    fs::create_directory_symlink(outside, recordings);
    auto refused = grant_resolved_media_path(registry, scopes, name);
    ASSERT_FALSE(refused) << refused->path;
    // Error 20 is ENOTDIR: the folder's place is now taken by a link, which is not followed as a
    // directory.
    EXPECT_EQ(refused.error(), "selected media path could not be inspected: Not a directory (os error 20)");
    // Only the grant made before the swap has left a trace, in the scope and in the registry.
    EXPECT_EQ(allowed, std::multiset<fs::path>{name});
    EXPECT_EQ(registry.grants.size(), 1u);

    // A hard link is the same file under a second name. It is made as same.wav and renamed because
    // a hard link cannot be created over an existing name. The old path now leads to the very file
    // that was granted, so only the link in the path is left as a reason to refuse.
    fs::create_hard_link(root / "recordings.away" / name.filename(), outside / "same.wav");
    fs::rename(outside / "same.wav", outside / name.filename());
    EXPECT_FALSE(inspect_selected_media(*grant));
}

}  // namespace
}  // namespace vestral::media_grants
