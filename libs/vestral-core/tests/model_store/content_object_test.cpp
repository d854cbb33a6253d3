/*
 * Checks how SHA-256 digests are validated and how the path of a content object is turned into its
 * digest and back. No test creates a file, so the results depend on the spelling of the strings
 * and paths alone.
 */
#include "backend/content_object.h"

#include <gtest/gtest.h>

namespace vestral::backend {
namespace {

const std::string kLower(64, 'a');
const std::string kUpper(64, 'A');

TEST(Sha256Digest, HexDigitsOfEitherCase) {
    EXPECT_TRUE(parse_sha256_hex_digest("sha256", kLower));
    EXPECT_TRUE(parse_sha256_hex_digest("sha256", kUpper));
    // Digits and upper case letters may be mixed in one digest; the later lower-case test is the
    // stricter of the two.
    EXPECT_TRUE(parse_sha256_hex_digest("sha256", std::string(32, '0') + std::string(32, 'F')));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(63, 'a') + " ", std::string()}) {
        auto r = parse_sha256_hex_digest("sha256", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "sha256 must be exactly 64 hex characters");
    }
    EXPECT_TRUE(is_lower_hex_sha256(kLower));
    EXPECT_FALSE(is_lower_hex_sha256(kUpper));
}

TEST(ContentObjectDigest, RecognisesOnlyTheExactLayout) {
    const std::filesystem::path store = "/m/objects/sha256";
    EXPECT_EQ(content_object_digest(store / kLower / "content"), kLower);
    EXPECT_EQ(content_object_relative_path(kLower), std::filesystem::path("objects/sha256") / kLower / "content");
    // Each path differs from the accepted one in a single element: digest case, digest length (63
    // or 65), the case of the file name, or a folder name. None may yield a digest.
    for (const auto& p : {store / kUpper / "content", store / std::string(63, 'a') / "content",
                          store / std::string(65, 'a') / "content", store / kLower / "Content",
                          std::filesystem::path("/m/objects/sha-256") / kLower / "content",
                          std::filesystem::path("/m/objects/other") / kLower / "content"}) {
        EXPECT_EQ(content_object_digest(p), std::nullopt) << p;
    }
}

TEST(ContentObjectDigest, UnderAGivenRoot) {
    const auto path = std::filesystem::path("/a/objects/sha256") / kLower / "content";
    EXPECT_EQ(content_object_digest_under(path, "/a", true), kLower);
    // Root and path are the same as in the accepted call, so the flag alone turns the result into
    // nullopt.
    EXPECT_EQ(content_object_digest_under(path, "/a", false), std::nullopt);
    EXPECT_EQ(content_object_digest_under(path, "/b", true), std::nullopt);
    EXPECT_EQ(content_object_digest(path), kLower);
}

}  // namespace
}  // namespace vestral::backend
