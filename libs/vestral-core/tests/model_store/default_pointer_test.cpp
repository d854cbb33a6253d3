/*
 * Checks how default.json in the home folder is read into a DefaultPackPointer. An absent file is
 * a success holding nullopt, while a damaged or unreadable one is an error that names its path, so
 * callers have to test both the outer result and the optional inside it.
 */
#include "model_store/default_pointer.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vestral::model_store {
namespace {

using testing::StoreTree;

// Compact JSON without spaces; the column numbers expected further down count its characters.
const std::string kPointer =
    R"({"model_id":"m","quant":"q4_k_m","suffix":"q4","pull":"m:q4","path":"/x","sha256":"ab","size_bytes":5,)"
    R"("updated_at_unix_seconds":9})";

TEST(DefaultPackPointer, AbsentFileIsNoPointer) {
    StoreTree tree;
    auto pointer = read_default_pack_pointer(tree.home());
    ASSERT_TRUE(pointer);
    EXPECT_EQ(*pointer, std::nullopt);
}

TEST(DefaultPackPointer, ReadsWithoutCheckingValuesAndSkipsUnknownKeys) {
    StoreTree tree;
    std::string with_extra = kPointer;
    // Position 1 is just after the opening brace, so the text stays valid JSON with an unknown
    // nested key in front.
    with_extra.insert(1, R"("later":{"a":[1]},)");
    testing::write_bytes(tree.home() / "default.json", with_extra + "\n");
    auto pointer = read_default_pack_pointer(tree.home());
    ASSERT_TRUE(pointer && *pointer);
    // The digest "ab" is not 64 characters long and still comes through as written: reading does
    // not validate values.
    EXPECT_EQ(**pointer, (DefaultPackPointer{"m", "q4_k_m", "q4", "m:q4", "/x", "ab", 5, 9}));
}

TEST(DefaultPackPointer, ParseFailuresNameTheFile) {
    struct Case {
        std::string text, reader_message;
    };
    // Columns count from 1: without the last field the closing brace is character 102, and the
    // second "model_id" key ends at character 26.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {kPointer.substr(0, kPointer.find(",\"updated")) + "}", "missing field `updated_at_unix_seconds` at line 1 column 102"},
        {R"({"model_id":"m","model_id":"n"})", "duplicate field `model_id` at line 1 column 26"},
    };
    for (const auto& c : cases) {
        StoreTree tree;
        const auto path = tree.home() / "default.json";
        testing::write_bytes(path, c.text);
        auto pointer = read_default_pack_pointer(tree.home());
        ASSERT_FALSE(pointer) << c.text;
        EXPECT_EQ(pointer.error().to_string(), "Could not parse pull metadata '" + path.string() + "': " + c.reader_message);
    }
}

TEST(DefaultPackPointer, UnreadableFileIsAnIoError) {
    StoreTree tree;
    // A directory of that name exists but cannot be read as a file, which gives EISDIR instead of
    // the "absent" result.
    std::filesystem::create_directory(tree.home() / "default.json");
    auto pointer = read_default_pack_pointer(tree.home());
    ASSERT_FALSE(pointer);
    EXPECT_EQ(pointer.error().kind(), backend::PullError::Kind::PackFileIo);
    EXPECT_EQ(pointer.error().to_string(), "Could not read or write model pack file '" +
                                               (tree.home() / "default.json").string() + "': " +
                                               IoError::from_errno(EISDIR).to_string());
}

}  // namespace
}  // namespace vestral::model_store
