/*
 * Pins how required pack metadata is read: accepted values are handed back untouched, and of
 * several bad keys only the first in the reader's order is reported. Both tests start from a
 * complete map and change single entries.
 */
#include "arch/required_pack_metadata.h"

#include <gtest/gtest.h>

namespace vestral::arch {
namespace {

PackMetadata complete() {
    return {{"vestral.package.version", "1"},
            {"vestral.model.family", "whisper"},
            {"vestral.model.architecture", "whisper-encoder-decoder"},
            {"vestral.audio.frontend", "whisper.logmel.16khz.mono.v0"},
            {"vestral.decode.policy", "whisper.greedy.seq2seq.v1"}};
}

TEST(RequiredPackMetadata, ValuesAreKeptAsStored) {
    auto metadata = complete();
    metadata["vestral.model.family"] = " whisper\t";
    auto read = read_required_pack_metadata(metadata);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->model_family, " whisper\t");
    // Equal data pointers show that the result views the map's own strings, so the metadata must
    // outlive what was read from it.
    EXPECT_EQ(read->model_family.data(), metadata.at("vestral.model.family").data());
    EXPECT_EQ(read->decode_policy, "whisper.greedy.seq2seq.v1");
}

TEST(RequiredPackMetadata, FirstFailingKeyInOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt removes
        std::string expected;
    };
    // Two cases break two keys at once to fix the order: family comes before policy, and a blank
    // frontend is reported ahead of a missing policy, so missing keys are not gathered first.
    // Blank includes Unicode spaces such as U+00A0 and U+2003, not just ASCII ones.
    const std::vector<Case> cases{
        {{{"vestral.model.family", std::nullopt}, {"vestral.decode.policy", std::nullopt}},
         "MissingKey(\"vestral.model.family\")"},
        {{{"vestral.decode.policy", std::nullopt}, {"vestral.audio.frontend", " \u00a0 "}},
         "EmptyValue(\"vestral.audio.frontend\")"},
        {{{"vestral.package.version", ""}}, "EmptyValue(\"vestral.package.version\")"},
        {{{"vestral.decode.policy", "\u2003"}}, "EmptyValue(\"vestral.decode.policy\")"},
    };
    for (const auto& c : cases) {
        auto metadata = complete();
        for (const auto& [key, value] : c.changes) {
            if (value) {
                metadata[key] = *value;
            } else {
                metadata.erase(key);
            }
        }
        auto read = read_required_pack_metadata(metadata);
        ASSERT_FALSE(read) << c.expected;
        EXPECT_EQ(pack_metadata_key_error_debug(read.error()), c.expected);
    }
}

}  // namespace
}  // namespace vestral::arch
