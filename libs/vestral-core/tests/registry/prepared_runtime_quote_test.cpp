/*
 * Checks the arithmetic that predicts a runtime's memory before it is built. Components are added
 * one at a time to a quote that keeps a running retained sum and the largest single component, and
 * finishing the quote turns these into retained and peak bytes. The tensor and tokenizer helpers
 * feed the same two totals, so the tests read both to see how a helper splits its bytes into
 * components. Overflow is reported as a failure with an exact text instead of wrapping.
 */
#include "registry/prepared_runtime_quote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "decoding/phrase_bias_encoding.h"

#include "pack_test_packs.h"

namespace vestral::registry {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Components of 10, 40 and 30 bytes retain 80, and the peak adds the largest once more: 80 + 40 =
// 120. A quote with no components finishes with a peak of zero and is not an error.
TEST(PreparedRuntimeQuote, PeakIsRetainedPlusTheLargestComponent) {
    PreparedRuntimeQuote quote{prepared_runtime_resource_id(PreparedRuntimeType::Whisper, "sha256:ab"), 0, 0};
    for (uint64_t bytes : {10, 40, 30}) ASSERT_TRUE(add_prepared_runtime_component(quote, bytes, "part"));
    auto finished = finish_prepared_runtime_quote(quote);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->retained_bytes, 80u);
    EXPECT_EQ(finished->peak_bytes, 120u);
    EXPECT_EQ(finished->resource_id, "prepared-runtime:vestral_core::models::whisper::ggml_executor::WhisperPreparedRuntime:sha256:ab");
    auto empty = finish_prepared_runtime_quote({"prepared-runtime:x:y", 0, 0});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->peak_bytes, 0u);
}

// Adding 2 to kMax - 1 would wrap, so the add fails and the retained sum keeps its old value.
// Finishing can overflow by itself, because retained bytes and largest component may each fit
// while their sum does not.
TEST(PreparedRuntimeQuote, OverflowsFailWithTheirTextsAndLeaveTheQuoteUnchanged) {
    PreparedRuntimeQuote quote{"prepared-runtime:x:y", kMax - 1, 1};
    auto sum = add_prepared_runtime_component(quote, 2, "decoder");
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().detail, "decoder retained-byte sum overflowed");
    EXPECT_EQ(sum.error().stage, "prepared_runtime_quote");
    EXPECT_EQ(quote.retained_bytes, kMax - 1);
    auto peak = finish_prepared_runtime_quote({"prepared-runtime:x:y", kMax - 1, 2});
    ASSERT_FALSE(peak);
    EXPECT_EQ(peak.error().detail, "prepared-runtime construction peak overflowed");
    // kMax / 4 elements of 8 bytes pass the 64-bit range. The quote is already nearly full here,
    // so the logical byte count text also shows that the product is checked before the running
    // sum.
    EXPECT_EQ(quote_u64_elements(quote, kMax / 4, "dims table").error().detail, "dims table logical byte count overflowed");
    // Here the two counts, kMax / 8 and 16, already overflow when multiplied with each other.
    EXPECT_EQ(quote_layer_table_elements(quote, kMax / 8, 16, "layer table").error().detail, "layer table logical byte count overflowed");
}

TEST(PreparedRuntimeQuote, TensorsByTheirByteRule) {
    // A tensor without dims counts as one element. "huge" overflows while its elements are
    // counted, since kMax / 2 times 3 does not fit, whereas the count of "wide" fits and overflows
    // once multiplied by the 4 bytes of an f32.
    auto index = test_packs::index_of({{"scalar", {}}, {"w", {4, 5}}, {"huge", {kMax / 2, 3}}, {"wide", {kMax / 2}}});
    struct Case {
        std::string name;
        TensorByteRule rule;
        uint64_t bytes;
        std::string failure;
    };
    // The stored payload of "w" is 0 bytes in this index, so the larger-of rule falls back on its
    // 4 * 5 * 4 = 80 f32 bytes. The overflow of "wide" has a different text under each of the two
    // rules that reach it.
    const Case cases[] = {
        {"scalar", TensorByteRule::F32Values, 4, ""},
        {"scalar", TensorByteRule::F16Values, 2, ""},
        {"w", TensorByteRule::F32Values, 80, ""},
        {"w", TensorByteRule::StoredPayload, 0, ""},
        {"w", TensorByteRule::LargerOfF32AndStored, 80, ""},
        {"huge", TensorByteRule::F32Values, 0, "tensor 'huge' element count overflowed"},
        {"wide", TensorByteRule::F32Values, 0, "wide logical byte count overflowed"},
        {"wide", TensorByteRule::LargerOfF32AndStored, 0, "tensor 'wide' f32 byte count overflowed"},
        {"gone", TensorByteRule::F32Values, 0, "required prepared-runtime tensor 'gone' is missing from GGUF index"},
    };
    for (const auto& c : cases) {
        PreparedRuntimeQuote quote{"prepared-runtime:x:y", 0, 0};
        auto added = require_prepared_runtime_tensor(quote, index, c.name, c.rule);
        if (c.failure.empty()) {
            ASSERT_TRUE(added) << c.name;
            EXPECT_EQ(quote.retained_bytes, c.bytes) << c.name;
        } else {
            ASSERT_FALSE(added) << c.name;
            EXPECT_EQ(added.error().detail, c.failure);
            EXPECT_EQ(quote.retained_bytes, 0u);
        }
    }
    PreparedRuntimeQuote meta{"prepared-runtime:x:y", 0, 0};
    ASSERT_TRUE(require_prepared_runtime_tensor_meta(meta, index, "w"));
    // One byte of name and two dims of 8 bytes. They are separate components, so the largest is 16
    // and not 17.
    EXPECT_EQ(meta.retained_bytes, 1u + 16u);
    EXPECT_EQ(meta.largest_component_bytes, 16u);

    // Name, type name, then the dims twice.
    PreparedRuntimeQuote owned{"prepared-runtime:x:y", 0, 0};
    ASSERT_TRUE(require_owned_tensor_metadata(owned, index, "w"));
    EXPECT_EQ(owned.retained_bytes, 1u + 3u + 16u + 16u);
    // The two copies of the dims are added as separate components of 16 bytes; a single one would
    // give 32 here and raise the peak.
    EXPECT_EQ(owned.largest_component_bytes, 16u);
    EXPECT_EQ(require_owned_tensor_metadata(owned, index, "gone").error().detail,
              "required prepared-runtime tensor 'gone' is missing from GGUF index");
}

TEST(PreparedRuntimeQuote, TokenizerTables) {
    using ggml_runtime::GgufMetadataValue;
    // The sizes of standard library types differ between platforms, so the expected totals are
    // built from sizeof instead of fixed numbers.
    const uint64_t id_entry = sizeof(std::string);
    const uint64_t piece_entry = sizeof(decoding::PieceVocabulary::value_type);
    ggml_runtime::GgufMetadata lists;
    lists.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<std::string>{"ab", "c"}};
    lists.values["tokenizer.ggml.merges"] = GgufMetadataValue{std::vector<std::string>{"a b"}};
    ggml_runtime::GgufMetadata integers;
    // Token ids in place of token texts. The helpers treat such a list like an absent key: they
    // succeed and add nothing.
    integers.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<uint32_t>{1, 2}};
    using Quote = std::expected<void, StageFailure> (*)(PreparedRuntimeQuote&, const ggml_runtime::GgufMetadata&);
    struct Case {
        const char* name;
        Quote quote;
        const ggml_runtime::GgufMetadata* metadata;
        uint64_t retained, largest;
    };
    const ggml_runtime::GgufMetadata none;
    // Token table: 3 text bytes, 2 spans of 8, 4 slots of 4; merge table: 3 bytes, 1 span, 2 slots.
    const uint64_t token_table = 3 + 2 * 8 + 4 * 4, merge_table = 3 + 8 + 2 * 4;
    const Case cases[] = {
        {"bpe", &quote_prepared_bpe_tables, &lists, token_table + merge_table, token_table},
        // Owned text: the token texts twice.
        {"piece", &quote_prepared_piece_tables, &lists, 2 * 3 + 2 * id_entry + 2 * piece_entry, std::max(2 * id_entry, 2 * piece_entry)},
        {"bpe without tokenizer keys", &quote_prepared_bpe_tables, &none, 0, 0},
        {"piece without tokenizer keys", &quote_prepared_piece_tables, &none, 0, 0},
        {"bpe tokens that are not texts", &quote_prepared_bpe_tables, &integers, 0, 0},
        {"piece tokens that are not texts", &quote_prepared_piece_tables, &integers, 0, 0},
    };
    for (const auto& c : cases) {
        PreparedRuntimeQuote quote{"prepared-runtime:x:y", 0, 0};
        ASSERT_TRUE(c.quote(quote, *c.metadata)) << c.name;
        EXPECT_EQ(quote.retained_bytes, c.retained) << c.name;
        EXPECT_EQ(quote.largest_component_bytes, c.largest) << c.name;
    }
}

}  // namespace
}  // namespace vestral::registry
