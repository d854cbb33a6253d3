/*
 * Checks how a path-encoded request and a Range header become a slice of a granted media file:
 * status, content range, content type and bytes. Each test writes its files into a fresh temporary
 * folder, grants one through allow, then asks slice for it by its encoded path. A slice carries a
 * shared descriptor, so how long a test keeps one alive decides how many more can be opened.
 * Nothing is served before allow or after forbid.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/facilities/media_assets.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

// Escapes slashes and spaces only, so "/tmp/my talk.wav" becomes "%2Ftmp%2Fmy%20talk.wav". Any
// other character, a percent sign included, passes through as it is, so test file names must need
// no further escaping.
std::string encode(const std::filesystem::path& p) {
    std::string out;
    for (char c : p.string()) out += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// An empty content_range goes with a whole-file 200. The bytes are compared only for 200 and 206,
// so in a 416 row that field is unused.
struct RangeCase {
    const char* range;
    int status;
    const char* content_range;
    const char* bytes;
};

class MediaAssetSlices : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MediaAssetSlices, AnswerTheRangeAskedFor) {
    TempDir dir;
    // The space in the name makes every range case depend on the path being decoded as well.
    const auto file = std::filesystem::canonical(dir.path()) / "my talk.wav";
    write_bytes(file, "0123456789");
    platform::MediaAssets assets;
    assets.allow(file);
    const RangeCase& c = GetParam();
    platform::AssetSlice slice = assets.slice(encode(file), c.range);
    EXPECT_EQ(slice.status, c.status);
    EXPECT_EQ(slice.content_range, c.content_range);
    if (slice.status == 200 || slice.status == 206) {
        EXPECT_EQ(slice.content_type, "audio/wav");
        auto bytes = platform::read_slice(slice);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, c.bytes);
    }
}

// The file has ten bytes, so its last offset is 9. An end past it is clamped (8-40 gives 8-9), a
// suffix counts back from the end (-3 starts at 10 - 3 = 7), and a suffix longer than the file
// starts at 0. A start of 10 or a suffix of zero selects no byte and gets 416.
INSTANTIATE_TEST_SUITE_P(Ranges, MediaAssetSlices,
                         ::testing::Values(RangeCase{"", 200, "", "0123456789"},
                                           RangeCase{"bytes=2-5", 206, "bytes 2-5/10", "2345"},
                                           RangeCase{"bytes=7-", 206, "bytes 7-9/10", "789"},
                                           RangeCase{"bytes=8-40", 206, "bytes 8-9/10", "89"},
                                           RangeCase{"bytes=-3", 206, "bytes 7-9/10", "789"},
                                           RangeCase{"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
                                           RangeCase{"bytes=10-", 416, "bytes */10", ""},
                                           RangeCase{"bytes=-0", 416, "bytes */10", ""},
                                           // Not one well-formed range: the whole file.
                                           RangeCase{"bytes=5-2", 200, "", "0123456789"},
                                           RangeCase{"bytes=0-1,4-5", 200, "", "0123456789"},
                                           RangeCase{"items=0-1", 200, "", "0123456789"}));

TEST(MediaAssets, OnlyAllowedFilesAreServedAndForbiddingEndsIt) {
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    write_bytes(root / "a.wav", "a");
    write_bytes(root / "b.wav", "b");
    std::filesystem::create_symlink(root / "a.wav", root / "link.wav");
    platform::MediaAssets assets;
    assets.allow(root / "a.wav");
    EXPECT_EQ(assets.slice(encode(root / "a.wav"), "").status, 200);
    EXPECT_EQ(assets.slice(encode(root / "link.wav"), "").status, 200);  // the same file
    EXPECT_EQ(assets.slice(encode(root / "b.wav"), "").status, 404);
    EXPECT_EQ(assets.slice(encode(root / "sub" / ".." / "b.wav"), "").status, 404);
    EXPECT_EQ(assets.slice("a.wav", "").status, 404);
    EXPECT_EQ(assets.slice(encode(root / "missing.wav"), "").status, 404);
    assets.forbid(root / "a.wav");
    EXPECT_EQ(assets.slice(encode(root / "a.wav"), "bytes=0-").status, 404);
}

// Each reply holds its file until it is sent: a page asking thousands of times at once is told
// to come back (503) rather than take every descriptor; a reply sent gives its place back.
TEST(MediaAssets, SlicesOpenAtOnceAreBounded) {
    TempDir dir;
    const auto file = std::filesystem::canonical(dir.path()) / "a.wav";
    write_bytes(file, "0123456789");
    platform::MediaAssets assets;
    assets.allow(file);
    std::vector<platform::AssetSlice> open;
    for (std::size_t i = 0; i < platform::kMaxOpenAssetSlices; ++i) {
        // Whole-file and range requests alternate, so both kinds are shown to take a place.
        open.push_back(assets.slice(encode(file), i % 2 == 0 ? "" : "bytes=2-"));
        EXPECT_NE(open.back().file, nullptr) << i;
    }
    for (const char* range : {"", "bytes=0-1"}) {
        platform::AssetSlice refused = assets.slice(encode(file), range);
        EXPECT_EQ(refused.status, 503) << range;
        EXPECT_EQ(refused.file, nullptr) << range;
    }
    // A copy held elsewhere (a reply's stream) keeps the place; the last one frees it.
    std::shared_ptr<const UniqueFd> held = open.back().file;
    open.pop_back();
    EXPECT_EQ(assets.slice(encode(file), "").status, 503);
    held.reset();
    // This slice is a temporary that dies with its statement, so the one freed place is available
    // again for the next request.
    EXPECT_EQ(assets.slice(encode(file), "bytes=0-1").status, 206);
    EXPECT_EQ(assets.slice(encode(file), "").status, 200);
}

TEST(MediaAssets, ALongRangeIsAnsweredInPartsAPlayerAsksAgainFor) {
    TempDir dir;
    const auto file = std::filesystem::canonical(dir.path()) / "long.mp4";
    write_bytes(file, std::string(platform::kMaxAssetSlice + 10, 'x'));
    platform::MediaAssets assets;
    assets.allow(file);
    // From offset 5 there are kMaxAssetSlice + 5 bytes left, five more than one reply carries.
    platform::AssetSlice slice = assets.slice(encode(file), "bytes=5-");
    EXPECT_EQ(slice.status, 206);
    EXPECT_EQ(slice.length, platform::kMaxAssetSlice);
    EXPECT_EQ(slice.content_type, "video/mp4");
    // The last offset is inclusive: 5 + kMaxAssetSlice - 1. The total after the slash is still the
    // full file size, which tells a player there is more to ask for.
    EXPECT_EQ(slice.content_range, "bytes 5-" + std::to_string(platform::kMaxAssetSlice + 4) + "/" + std::to_string(platform::kMaxAssetSlice + 10));
}

}  // namespace
}  // namespace vestral::testing
