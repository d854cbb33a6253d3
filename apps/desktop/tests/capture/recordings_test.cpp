#include "capture/recordings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "capture/recording_name.h"
#include "flush_log.h"
#include "refused_moves.h"
#include "small_disk.h"
#include "test_support.h"

namespace vestral::capture {
namespace {

namespace fs = std::filesystem;
using testing::FlushLog;
using testing::RefusedNoReplaceMoves;
using testing::TempDir;

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CaptureRecordings, OneSecondWavHeader) {
    TempDir dir;
    std::vector<std::int16_t> samples(16000);
    samples[0] = -2;
    samples[1] = 0x1234;
    auto saved = save_capture_recording(dir.path(), std::string("memo"), samples, 16000);
    ASSERT_TRUE(saved) << saved.error();
    const auto bytes = read_file(*saved);
    ASSERT_EQ(bytes.size(), 44u + 32000u);
    const std::vector<std::uint8_t> header = {
        'R', 'I', 'F', 'F', 0x24, 0x7d, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0x00, 0x7d, 0, 0};
    EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + 44), header);
    EXPECT_EQ(std::vector(bytes.begin() + 44, bytes.begin() + 48), (std::vector<std::uint8_t>{0xfe, 0xff, 0x34, 0x12}));
}

// The file as the saves wrote it when they held the whole capture in memory.
std::vector<std::uint8_t> whole_capture_wav(std::span<const std::int16_t> samples, std::uint32_t rate) {
    std::vector<std::uint8_t> out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto tag = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    tag("RIFF");
    u32(data + 36);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    tag("data");
    u32(data);
    for (std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
    return out;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
}

// A capture written as it comes, in frames or in uneven pieces, short or past the write buffer,
// saves the very bytes the whole capture at once gave.
TEST(CaptureRecordings, AWrittenCaptureSavesTheBytesOfTheWholeCapture) {
    const struct {
        std::size_t samples;
        std::size_t piece;
    } cases[] = {{1, 320}, {320, 320}, {32768, 320}, {32769, 7}, {100000, 320}, {100000, 33333}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} samples by {}", c.samples, c.piece));
        TempDir dir;
        std::vector<std::int16_t> samples(c.samples);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919 + 3);
        RecordingWriter writer(dir.path(), 16000);
        for (std::size_t at = 0; at < samples.size(); at += c.piece) {
            writer.append(std::span<const std::int16_t>(samples).subspan(at, std::min(c.piece, samples.size() - at)));
        }
        auto saved = writer.finish(std::string("memo"));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(read_file(*saved), whole_capture_wav(samples, 16000));
        EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{*saved});
    }
}

// A long capture holds no more than a small buffer: the samples are on disk as they come.
TEST(CaptureRecordings, ALongCaptureHoldsOnlyASmallBuffer) {
    TempDir dir;
    constexpr std::size_t kBound = 64 * 1024;
    const std::vector<std::int16_t> frame(320, 5);
    RecordingWriter writer(dir.path(), 16000);
    std::size_t most = 0;
    const std::size_t frames = 3 * 60 * 50;  // three minutes
    for (std::size_t i = 0; i < frames; ++i) {
        writer.append(frame);
        most = std::max(most, writer.buffered_bytes());
    }
    EXPECT_LE(most, kBound);
    const auto partial = entries(dir.path());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(partial[0].filename().string().starts_with(".")) << partial[0];
    EXPECT_GE(fs::file_size(partial[0]) + kBound, 44 + frames * 640);
    auto saved = writer.finish(std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::file_size(*saved), 44 + frames * 640);
}

// A capture given up (failed, or its thread ended without a save) leaves nothing in the folder.
TEST(CaptureRecordings, AnUnfinishedCaptureLeavesNoFile) {
    for (const std::size_t samples : {std::size_t{320}, std::size_t{200000}}) {
        SCOPED_TRACE(samples);
        TempDir dir;
        {
            RecordingWriter writer(dir.path(), 16000);
            writer.append(std::vector<std::int16_t>(samples, 9));
            ASSERT_EQ(entries(dir.path()).size(), 1u);
        }
        EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{});
    }
}

// A disk that fills while a capture runs: the capture goes on, its hidden file goes at once so
// the disk has its room back, and the save fails as a write on a full disk does.
TEST(CaptureRecordings, AFullDiskFailsTheSaveNotTheCapture) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        vestral::testing::SmallDisk disk(dir.path() / "disk", "size=1m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const fs::path folder = disk.at / "Vestral Recordings";
        RecordingWriter writer(folder, 16000);
        const std::vector<std::int16_t> frame(320, 5);
        std::size_t most = 0;
        for (int i = 0; i < 50 * 60; ++i) {  // a minute: 1.9 MB
            writer.append(frame);
            most = std::max(most, writer.buffered_bytes());
        }
        EXPECT_LE(most, 64u * 1024);
        EXPECT_EQ(entries(folder), std::vector<fs::path>{});
        auto saved = writer.finish(std::string("memo"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), std::strerror(ENOSPC));
        EXPECT_EQ(entries(folder), std::vector<fs::path>{});
        // Room again: the next capture saves.
        auto next = save_capture_recording(folder, std::string("memo"), frame, 16000);
        ASSERT_TRUE(next) << next.error();
    });
}

TEST(CaptureRecordings, SavesNeverReplaceAndLeaveNoPartialFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "Vestral Recordings" / "nested";
    const std::vector<std::int16_t> a(320, 1), b(640, 2);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto first = save_capture_recording(folder, std::string("Team sync #3"), a, 16000);
    auto second = save_capture_recording(folder, std::string("Team sync #3"), b, 16000);
    auto unnamed = save_capture_recording(folder, std::nullopt, a, 16000);
    ASSERT_TRUE(first && second && unnamed);
    const std::string stem = first->stem().string();
    ASSERT_TRUE(stem.starts_with("Team-sync--3-")) << stem;
    EXPECT_GE(std::stoll(stem.substr(13)), before);
    if (second->stem().string().starts_with(stem)) {
        EXPECT_EQ(second->filename().string(), stem + "-2.wav");
    }
    EXPECT_EQ(read_file(*first).size(), 44u + 640u);
    EXPECT_EQ(read_file(*second).size(), 44u + 1280u);
    EXPECT_TRUE(unnamed->filename().string().starts_with("recording-"));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".wav") << e.path();
    }
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(save_capture_recording(folder, std::string("x"), {}, 16000).error(), "no audio was captured");
    // The user's voice: files and the folders made for them are the user's alone.
    for (const fs::path& p : {*first, folder, folder.parent_path()}) {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, p == *first ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::owner_all) << p;
    }
}

// A recording another program already saved under the name a save comes to is kept as it is, the
// save taking the next suffix, also on a disk that cannot rename without replacing (FUSE ones,
// older network mounts; 0: it can).
TEST(CaptureRecordings, ASaveNeverReplacesAFileUnderItsName) {
    for (const int move_refusal : {0, EINVAL}) {
        SCOPED_TRACE(move_refusal);
        TempDir dir;
        const fs::path folder = dir.path() / "Vestral Recordings";
        fs::create_directories(folder);
        // The names of this second and the next few, so the save meets one however the clock turns.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::set<fs::path> theirs;
        for (int s = 0; s < 5; ++s) {
            theirs.insert(folder / fmt::format("memo-{}.wav", now + s));
            std::ofstream(*theirs.rbegin()) << "theirs";
        }
        const std::vector<std::int16_t> samples(320, 1);
        RefusedNoReplaceMoves refused(move_refusal);
        auto saved = save_capture_recording(folder, std::string("memo"), samples, 16000);
        ASSERT_TRUE(saved) << saved.error();
        const std::string stem = saved->stem().string();
        ASSERT_TRUE(stem.ends_with("-2")) << *saved;
        EXPECT_TRUE(theirs.contains(folder / (stem.substr(0, stem.size() - 2) + ".wav"))) << *saved;
        EXPECT_EQ(read_file(*saved).size(), 44u + 640u);
        for (const fs::path& p : theirs) {
            EXPECT_EQ(read_file(p), std::vector<std::uint8_t>({'t', 'h', 'e', 'i', 'r', 's'})) << p;
        }
        std::set<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path());
        theirs.insert(*saved);
        EXPECT_EQ(found, theirs);
    }
}

// Whatever label the page gives, the file name fits the file system and the recordings scan reads
// it back: a long label is cut, one that leaves no name part is taken as none.
TEST(CaptureRecordings, EveryLabelGivesAFileNameTheScanReadsBack) {
    TempDir dir;
    const fs::path folder = dir.path() / "Vestral Recordings";
    const std::vector<std::int16_t> samples(320, 1);
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    const struct {
        std::string label;
        std::string name_part;
    } rows[] = {
        {std::string(300, 'a'), std::string(200, 'a')},
        {accented, std::string(200, '-')},
        {"", "recording"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label.substr(0, 12));
        for (int n = 0; n < 2; ++n) {  // a second save within the same second takes a suffix
            auto saved = save_capture_recording(folder, row.label, samples, 16000);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_TRUE(saved->filename().string().starts_with(row.name_part + "-")) << *saved;
            EXPECT_TRUE(resolve_recording_path(*saved)) << *saved;
        }
    }
}

// A power cut right after a save keeps the recording: its folder is flushed once the name is in it.
TEST(CaptureRecordings, TheFolderIsFlushedAfterTheRename) {
    TempDir dir;
    const fs::path folder = dir.path() / "Vestral Recordings";
    const std::vector<std::int16_t> samples(320, 1);
    FlushLog log;
    auto saved = save_capture_recording(folder, std::string("memo"), samples, 16000);
    ASSERT_TRUE(saved) << saved.error();
    const auto seen = log.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, folder);
    EXPECT_EQ(seen.back().names, std::vector<std::string>{saved->filename().string()});
}

// A save killed before its rename leaves the recording under a hidden name: the next save removes
// it once its writer has ended, and keeps a running writer's file and a link of that name.
TEST(CaptureRecordings, ASaveRemovesOnlyADeadWritersLeftover) {
    TempDir dir;
    const fs::path folder = dir.path() / "Vestral Recordings";
    fs::create_directories(folder);
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    auto leftover = [](pid_t writer, int counter) { return fmt::format(".recording.vestral-write-{}-{}.tmp", writer, counter); };
    std::ofstream(dir.path() / "elsewhere.wav") << "x";
    std::ofstream(folder / leftover(ended, 1)) << "voice";
    std::ofstream(folder / leftover(::getppid(), 1)) << "voice";
    fs::create_symlink(dir.path() / "elsewhere.wav", folder / leftover(ended, 2));
    auto saved = save_capture_recording(folder, std::string("memo"), std::vector<std::int16_t>(320, 1), 16000);
    ASSERT_TRUE(saved) << saved.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> kept = {leftover(::getppid(), 1), leftover(ended, 2), saved->filename().string()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names, kept);
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.wav"));
}

// Older builds staged saves as ".recording-XXXXXX.partial", naming no writer: a save removes
// such a leftover once it is an hour old and nobody holds it open, and nothing else.
TEST(CaptureRecordings, ASaveRemovesAnOldBuildsLeftoverOnlyWhenOldAndClosed) {
    TempDir dir;
    const fs::path folder = dir.path() / "Vestral Recordings";
    fs::create_directories(folder);
    std::ofstream(dir.path() / "elsewhere.wav") << "x";
    const auto hours_ago = [](int hours) { return fs::file_time_type::clock::now() - std::chrono::hours(hours); };
    struct Case {
        std::string name;
        int age_hours;
        bool held_open;
        bool removed;
    } cases[] = {
        {".recording-a1B2c3.partial", 2, false, true},
        {".recording-d4E5f6.partial", 0, false, false},
        {".recording-g7H8i9.partial", 2, true, false},
        {".recording-short.partial", 2, false, false},
        {".recording-j0K1l2.partial.wav", 2, false, false},
    };
    std::vector<std::ifstream> held;
    for (const Case& c : cases) {
        std::ofstream(folder / c.name) << "voice";
        fs::last_write_time(folder / c.name, hours_ago(c.age_hours));
        if (c.held_open) held.emplace_back(folder / c.name);
    }
    fs::create_symlink(dir.path() / "elsewhere.wav", folder / ".recording-m3N4o5.partial");
    fs::last_write_time(dir.path() / "elsewhere.wav", hours_ago(2));
    auto saved = save_capture_recording(folder, std::string("memo"), std::vector<std::int16_t>(320, 1), 16000);
    ASSERT_TRUE(saved) << saved.error();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(folder / ".recording-m3N4o5.partial"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.wav"));
}

TEST(CaptureRecordings, PruneByRetention) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, int days_old) {
        std::ofstream(dir.path() / name) << "x";
        fs::last_write_time(dir.path() / name, now - std::chrono::hours(24 * days_old));
    };
    struct Case {
        std::string retention;
        std::uint64_t removed;
    };
    const Case cases[] = {{"never", 0}, {"forever", 0}, {"week", 3}, {"month", 2}, {"quarter", 1}, {"year", 0}, {"last5", 1}};
    for (const Case& c : cases) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        for (int days : {0, 1, 8, 31, 91, 6}) make("r-" + std::to_string(days) + ".wav", days);
        make("notes.txt", 400);
        auto removed = prune_recordings(dir.path(), c.retention);
        ASSERT_TRUE(removed) << c.retention;
        EXPECT_EQ(*removed, c.removed) << c.retention;
        EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "r-91.wav"));  // last5 took the oldest
    EXPECT_EQ(prune_recordings(dir.path() / "missing", "week").value(), 0u);
}

// Recordings dated after the clock (set back) outrank a new one; the one just saved still stays,
// in place of the oldest of the five. Without it the five newest stay.
TEST(CaptureRecordings, LastFiveKeepsTheRecordingJustSaved) {
    TempDir dir;
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24 * 30);
    struct Case {
        bool keep_saved;
        std::set<std::string> left;
    };
    const std::set<std::string> ahead_names = {"r-1.wav", "r-2.wav", "r-3.wav", "r-4.wav", "r-5.wav", "r-6.wav"};
    const Case cases[] = {{true, {"saved", "r-3.wav", "r-4.wav", "r-5.wav", "r-6.wav"}},
                          {false, {"r-2.wav", "r-3.wav", "r-4.wav", "r-5.wav", "r-6.wav"}}};
    for (const Case& c : cases) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        for (int i = 1; i <= 6; ++i) {
            const fs::path path = dir.path() / fmt::format("r-{}.wav", i);
            std::ofstream(path) << "x";
            fs::last_write_time(path, ahead + std::chrono::minutes(i));
        }
        auto saved = save_capture_recording(dir.path(), std::string("memo"), std::vector<std::int16_t>(16, 1), 16000);
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ(last_saved_recording(), *saved);
        auto removed = prune_recordings(dir.path(), "last5", c.keep_saved ? last_saved_recording() : std::nullopt);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, 2u);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            left.insert(ahead_names.contains(name) ? name : "saved");
        }
        EXPECT_EQ(left, c.left) << c.keep_saved;
    }
}

// A recording that cannot be removed is passed over: the others go, and the first failure is the
// error, in the text the callers log. One that vanished meanwhile is no failure.
TEST(CaptureRecordings, PruneGoesOnPastARecordingThatCannotBeRemoved) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string retention;
        std::set<std::string> doomed;
        std::vector<int> errors;  // by call, in the prune's order; later calls remove
    };
    const Case cases[] = {
        {"week", {"r-8.wav", "r-31.wav", "r-91.wav", "r-200.wav"}, {EBUSY}},
        {"last5", {"r-31.wav", "r-91.wav", "r-200.wav"}, {EBUSY}},
        {"week", {"r-8.wav", "r-31.wav", "r-91.wav", "r-200.wav"}, {EBUSY, 0, EACCES}},
        {"week", {"r-8.wav", "r-31.wav", "r-91.wav", "r-200.wav"}, {ENOENT}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        std::vector<std::string> names;
        for (int days : {0, 1, 2, 6, 8, 31, 91, 200}) {
            names.push_back("r-" + std::to_string(days) + ".wav");
            std::ofstream(dir.path() / names.back()) << "x";
            fs::last_write_time(dir.path() / names.back(), now - std::chrono::hours(24 * days));
        }
        std::vector<std::string> calls;
        std::set<std::string> stuck;
        std::optional<std::string> first_failure;
        std::uint64_t gone = 0;
        auto removed = prune_recordings(dir.path(), c.retention, std::nullopt, [&](int dir_fd, const std::string& name) {
            const int error = calls.size() < c.errors.size() ? c.errors[calls.size()] : 0;
            calls.push_back(name);
            if (error != 0 && error != ENOENT) {
                stuck.insert(name);
                if (!first_failure) {
                    first_failure = fmt::format("Could not remove recording {}: {}", (dir.path() / name).string(), std::strerror(error));
                }
                return error;
            }
            const int unlinked = unlink_entry(dir_fd, name);
            if (error == 0 && unlinked == 0) ++gone;
            return error != 0 ? error : unlinked;
        });
        EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), c.doomed) << c.retention;
        EXPECT_EQ(calls.size(), c.doomed.size()) << c.retention;
        for (const std::string& name : names) {
            EXPECT_EQ(fs::exists(dir.path() / name), !c.doomed.contains(name) || stuck.contains(name)) << c.retention << " " << name;
        }
        if (first_failure) {
            ASSERT_FALSE(removed) << c.retention;
            EXPECT_EQ(removed.error(), *first_failure);
        } else {
            ASSERT_TRUE(removed) << removed.error();
            EXPECT_EQ(*removed, gone);
            EXPECT_EQ(gone, c.doomed.size() - 1);  // the one that vanished by itself is not counted
        }
    }
}

// Only the folder's own recordings go: not the user's other sound files, not what a link in it
// names, not what lies below it. A folder that is itself a link is pruned where the link leads,
// where the recordings are saved too.
TEST(CaptureRecordings, PruneTakesOnlyTheRecordingsOfTheFolder) {
    TempDir root;
    const fs::path folder = root.path() / "Vestral Recordings";
    const fs::path elsewhere = root.path() / "Music";
    fs::create_directories(folder / "take-1.wav");
    fs::create_directories(elsewhere);
    const auto year_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const fs::path& path : {folder / "live-1700000000.wav", folder / "interview.wav", folder / "take-1.wav" / "inner-1.wav",
                                 elsewhere / "song-1.wav", elsewhere / "song.wav"}) {
        std::ofstream(path) << "x";
        fs::last_write_time(path, year_ago);
    }
    fs::create_symlink(elsewhere / "song-1.wav", folder / "linked-1.wav");

    auto removed = prune_recordings(folder, "week");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(fs::exists(folder / "live-1700000000.wav"));
    EXPECT_TRUE(fs::exists(folder / "interview.wav"));
    EXPECT_TRUE(fs::is_symlink(folder / "linked-1.wav"));
    EXPECT_TRUE(fs::exists(elsewhere / "song-1.wav"));
    EXPECT_TRUE(fs::exists(folder / "take-1.wav" / "inner-1.wav"));

    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    auto saved = save_capture_recording(folder, "dictation", std::vector<std::int16_t>(16, 1), 16000);
    ASSERT_TRUE(saved) << saved.error();
    fs::last_write_time(*saved, year_ago);
    auto through_link = prune_recordings(folder, "last5");
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(*through_link, 0u);
    through_link = prune_recordings(folder, "week");
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(*through_link, 2u);
    EXPECT_FALSE(fs::exists(*saved));
    EXPECT_TRUE(fs::exists(elsewhere / "song.wav"));
}

}  // namespace
}  // namespace vestral::capture
