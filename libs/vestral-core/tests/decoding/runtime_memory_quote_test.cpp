/*
 * Checks 64-bit byte arithmetic for tensors, tokenizer metadata and materialization steps, using
 * indexes and metadata built in memory. Totals that fit must equal sums worked by hand, and totals
 * that would wrap must come back as errors whose text starts with the model name passed in. The
 * materialization test makes its calls in sequence on one tracker, because the retained and peak
 * counts carry over from call to call.
 */
#include "decoding/runtime_memory_quote.h"

#include <gtest/gtest.h>

#include <limits>

#include "decoding/phrase_bias_encoding.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::decoding {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Offsets step by a flat 32 whatever the dims say, so a shape whose byte count overflows can still
// be indexed. The result is dereferenced directly, so the tensors passed must form an index the
// builder accepts.
ggml_runtime::GgufTensorIndex index_of(std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.vstr", 0, {}};
    std::uint64_t offset = 0;
    for (auto& [name, dims] : tensors) {
        snapshot.tensors.push_back({name, dims, 0, "f32", 0, offset});
        offset += 32;
    }
    return *ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
}

TEST(RuntimeMemoryQuote, TensorBytes) {
    // "wide" overflows while its dims are multiplied together; "big" has an element count that
    // fits and overflows only at the times 4 for f32.
    const auto index = index_of({{"abc", {4, 5}}, {"wide", {kMax / 2, 3}}, {"big", {kMax / 2}}});
    // 3 name bytes, two 8-byte dims (16) and 4 * 5 * 4 = 80 bytes of f32 data; passing false
    // leaves out the 80.
    EXPECT_EQ(quote_named_tensor_bytes(index, "abc", true, "parakeet"), 3u + 16u + 80u);
    EXPECT_EQ(quote_named_tensor_bytes(index, "abc", false, "parakeet"), 3u + 16u);
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"gone", "parakeet: required tensor 'gone' is missing"},
        {"wide", "parakeet: tensor 'wide' element overflowed"},
        {"big", "parakeet: tensor 'big' f32 byte count overflowed"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, made before the call, so first() is this case's failure and
        // not one left by an earlier case.
        ggml_runtime::StageFailureCapture capture;
        auto quoted = quote_tensor_f32_bytes(index, c.name, "parakeet");
        ASSERT_FALSE(quoted) << c.name;
        EXPECT_EQ(quoted.error().to_string(), c.text);
        EXPECT_EQ(capture.first(), (ggml_runtime::StageFailure{"model_runtime_memory", c.text}));
    }
    const std::uint64_t parts[] = {kMax, 1};
    EXPECT_EQ(sum_quote_parts_checked(parts, "sensevoice", "weights").error().to_string(), "sensevoice: weights overflowed");
    EXPECT_EQ(quote_element_bytes_checked(kMax / 2, 4, "wav2vec2-ctc", "encoder layer descriptors").error().to_string(),
              "wav2vec2-ctc: encoder layer descriptors byte count overflowed");
    EXPECT_EQ(quote_element_bytes_checked(3, 4, "wav2vec2-ctc", "x"), 12u);
}

TEST(RuntimeMemoryQuote, MaterializationSteps) {
    MaterializationTracker tracker{"sensevoice"};
    ASSERT_TRUE(check_materialized_tensor_bytes(tracker, 100, 100, "encoder layer dequantization batch"));
    // 50 bytes come on top of the 100 still held, so the peak is 150; 10 of them stay, so 110 are
    // retained.
    ASSERT_TRUE(check_materialized_tensor_bytes(tracker, 50, 10, "CTC head dequantization batch"));
    EXPECT_EQ(tracker.retained_bytes, 110u);
    EXPECT_EQ(tracker.peak_bytes, 150u);
    // Retaining more than was materialized is refused, and a refused call must leave both counts
    // as they were.
    auto refused = check_materialized_tensor_bytes(tracker, 7, 8, "retained tail tensor");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "sensevoice: retained tail tensor retains 8 bytes after materializing only 7");
    EXPECT_EQ(tracker.retained_bytes, 110u);
    EXPECT_EQ(tracker.peak_bytes, 150u);
    // The 110 bytes already retained push kMax past 64 bits.
    EXPECT_EQ(check_materialized_tensor_bytes(tracker, kMax, 0, "feature projection norm").error().to_string(),
              "sensevoice: feature projection norm peak overflowed");
    // A later batch read while less is held leaves the peak where the first one put it.
    MaterializationTracker released{"wav2vec2-ctc"};
    ASSERT_TRUE(check_materialized_tensor_bytes(released, 100, 10, "feature projection materialization"));
    ASSERT_TRUE(check_materialized_tensor_bytes(released, 50, 50, "encoder norm"));
    EXPECT_EQ(released.peak_bytes, 100u);
    EXPECT_EQ(released.retained_bytes, 60u);
}

TEST(RuntimeMemoryQuote, TokenizerMetadata) {
    ggml_runtime::GgufMetadata m;
    EXPECT_EQ(quote_tokenizer_metadata(m, "parakeet-ctc").error().to_string(), "parakeet-ctc: tokenizer metadata is missing");
    // A value of the wrong element type gives the same error as an absent key.
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::uint32_t>{1, 2};
    EXPECT_EQ(quote_tokenizer_metadata(m, "parakeet-ctc").error().to_string(), "parakeet-ctc: tokenizer metadata is missing");
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"ab", "c"};
    // The two pieces hold 2 + 1 = 3 bytes, and the quote counts those bytes twice, next to two
    // strings and two vocabulary entries.
    EXPECT_EQ(quote_tokenizer_metadata(m, "parakeet-ctc"), 2 * sizeof(std::string) + 2 * sizeof(PieceVocabulary::value_type) + 2 * 3);
}

}  // namespace
}  // namespace vestral::decoding
