/*
 * Checks the GPU diagnostics report by writing desktop.log and desktop.log.old into a temporary
 * home folder and examining the JSON text that comes back. Small helpers build the logs: one makes
 * a file larger than the part that is read, the other makes numbered events whose order can be
 * checked. Most tests pass the folder in directly, while the last goes through the command, which
 * has to find the home folder from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "desktop_shell/gpu_diagnostics.h"
#include "json/reader.h"
#include "test_support.h"

namespace vestral::desktop_shell {
namespace {

using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

const std::filesystem::path kFixtures = std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "fixtures" / "gpu_diagnostics";

// A desktop.log of 600,000 bytes ending in `tail`: events before the 512 KiB window, and an event
// line that begins exactly where the window starts, so it is read only as a cut-off first line.
std::string oversized_log(const std::string& tail) {
    constexpr size_t kTotal = 600'000;
    constexpr size_t kWindowStart = kTotal - kGpuDiagnosticsTailBytes;  // 75,712
    const std::string outside = "2025-01-01T23:00:00.000Z gpu-provider: {\"event\":\"before-the-window\"}\n";
    std::string log;
    while (log.size() + outside.size() + 10 < kWindowStart) log += outside;
    // The loop stops with more than 10 bytes still free, so this subtraction cannot wrap. The x
    // filler has no newline and ends exactly at kWindowStart, which puts the cut-off event on the
    // first byte of the window.
    log.append(kWindowStart - log.size(), 'x');
    log += "2025-01-02T00:00:00.000Z gpu-provider: {\"event\":\"cut-off\"}\n";
    // Fills up with lines of 99 f's and a newline; the last one may be shorter, down to a bare
    // newline, so the total is exact. The tail has to fit in the space left, because the count is
    // unsigned.
    for (size_t remaining = kTotal - tail.size() - log.size(); remaining > 0;) {
        const size_t n = std::min<size_t>(remaining, 100);
        log += std::string(n - 1, 'f') + '\n';
        remaining -= n;
    }
    return log + tail;
}

// Adding 100 keeps the milliseconds at three digits for i up to 899: event 44 is stamped .144Z and
// named e44.
std::string event_line(int i) {
    return "2025-02-01T00:00:00." + std::to_string(100 + i) + "Z gpu-provider: {\"event\":\"e" + std::to_string(i) + "\"}\n";
}

TEST(GpuDiagnostics, FixtureLogsGiveTheGoldenReport) {
    TempDir home;
    std::filesystem::copy_file(kFixtures / "desktop.log.old", home / "desktop.log.old");
    const std::string log = oversized_log(read_bytes(kFixtures / "desktop.log.tail"));
    // Checks the helper's arithmetic first, since a wrong size would move the window and make the
    // golden comparison misleading.
    ASSERT_EQ(log.size(), 600'000u);
    write_bytes(home / "desktop.log", log);
    auto report = collect_gpu_diagnostics_in(home.path());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(*report, read_bytes(kFixtures / "report.golden.json"));
}

TEST(GpuDiagnostics, KeepsTheNewest256EventsOldestFirst) {
    TempDir home;
    std::string old_log, log;
    for (int i = 0; i < 150; ++i) old_log += event_line(i);
    for (int i = 150; i < 300; ++i) log += event_line(i);
    write_bytes(home / "desktop.log.old", old_log);
    write_bytes(home / "desktop.log", log);
    auto report = collect_gpu_diagnostics_in(home.path());
    ASSERT_TRUE(report.has_value());
    auto parsed = json::parse(*report);
    ASSERT_TRUE(parsed.has_value());
    const auto* events = parsed->find("recent_gpu_events")->as_array();
    ASSERT_EQ(events->size(), 256u);
    for (size_t k = 0; k < events->size(); ++k) {
        // Of 300 events the first 44 fall away. The old log supplies e44 to e149, which is 106
        // events, and the current log the other 150, so index 0 is e44 and index 255 is e299.
        EXPECT_EQ(*(*events)[k].find("event")->as_string(), "e" + std::to_string(44 + k));
    }
}

TEST(GpuDiagnostics, MissingLinksAndFoldersContributeNothing) {
    TempDir home;
    // A folder stands where the old log belongs and a link where the current one does. The link's
    // target holds a readable event, yet the list stays empty: links are not followed.
    std::filesystem::create_directory(home / "desktop.log.old");
    write_bytes(home / "elsewhere.log", event_line(1));
    std::filesystem::create_symlink(home / "elsewhere.log", home / "desktop.log");
    auto report = collect_gpu_diagnostics_in(home.path());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report,
              "{\n"
              "  \"arch\": \"x86_64\",\n"
              "  \"desktop_version\": \"0.1.24\",\n"
              "  \"platform\": \"linux\",\n"
              "  \"recent_gpu_events\": [],\n"
              "  \"schema_version\": 1\n"
              "}");
}

TEST(GpuDiagnostics, UnreadableLogFailsTheWholeReport) {
    TempDir home;
    ::chmod(home.path().c_str(), 0755);
    write_bytes(home / "desktop.log", event_line(1));
    write_bytes(home / "desktop.log.old", event_line(0));
    ::chmod((home / "desktop.log.old").c_str(), 0);
    // Root ignores file modes, so the check runs without privileges; the folder is opened to 0755
    // so that such a user can still reach the files. One unreadable log is enough to fail, even
    // with the other one readable.
    const int code = testing::run_unprivileged([&] {
        auto report = collect_gpu_diagnostics_in(home.path());
        return !report.has_value() && report.error() == "Could not read GPU diagnostics.";
    });
    EXPECT_EQ(code, 0);
}

TEST(GpuDiagnostics, CommandNeedsAHomeDirectory) {
    // Both variables have to be out of the way, or the command would find a real home folder. An
    // empty HOME counts as none.
    ScopedEnv no_home("VESTRAL_HOME", std::nullopt);
    ScopedEnv empty_profile("HOME", "");
    auto report = commands::collect_gpu_diagnostics();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Could not locate GPU diagnostics.");
}

}  // namespace
}  // namespace vestral::desktop_shell
