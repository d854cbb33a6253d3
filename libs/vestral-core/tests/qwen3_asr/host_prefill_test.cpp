// Copying a prefill graph's per-layer key and value rows into the host cache: rows land at their
// absolute positions, the chunk's last hidden row comes back, and every short read-back is named.
#include <gtest/gtest.h>

#include "models/qwen/host_prefill.h"

namespace vestral::models::qwen {
namespace {

// A key or value row is 1 x 32 = 32 floats and a hidden row 4, so a mix-up of the two widths
// shows. With a single head, position p starts at p * kHeadDim in the cache.
constexpr std::uint64_t kLayers = 2, kHeads = 1, kHeadDim = 32, kWidth = kHeads * kHeadDim, kDModel = 4;

// Room for 4 positions in each of 2 layers. F32 storage is what lets the tests take the rows out
// as std::vector<float>.
qwen_decoder::QwenHostKvCache host_cache() {
    auto cache = qwen_decoder::build_qwen_host_kv_cache(kLayers, 4, kHeads, kHeadDim, ggml_runtime::KvElementType::F32, false);
    EXPECT_TRUE(cache);
    return cache ? std::move(*cache) : qwen_decoder::QwenHostKvCache{};
}

// `rows` positions: row i of layer l holds the value 10·l + i (keys) and its negation (values);
// hidden row i holds i.
qwen_decoder::WholeDecoderStepOutput prefill_output(std::uint64_t rows) {
    qwen_decoder::WholeDecoderStepOutput out;
    for (std::uint64_t l = 0; l < kLayers; ++l) {
        std::vector<float> keys, values;
        for (std::uint64_t i = 0; i < rows; ++i) {
            // Layer 1, row 2 holds 12 in all 32 floats, and -12 in its values, so a row copied
            // from the wrong layer, row or side is recognisable.
            keys.insert(keys.end(), kWidth, float(10 * l + i));
            values.insert(values.end(), kWidth, -float(10 * l + i));
        }
        out.layer_kv.emplace_back(std::move(keys), std::move(values));
    }
    for (std::uint64_t i = 0; i < rows; ++i) out.hidden.insert(out.hidden.end(), kDModel, float(i));
    return out;
}

// Three rows written from position 1 fill positions 1 to 3 of 4. The returned hidden row is row 2,
// the last of the chunk.
TEST(Qwen3AsrPrefillRows, RowsLandAtTheirPositionsAndTheLastHiddenRowReturns) {
    auto cache = host_cache();
    auto last = copy_qwen3_asr_prefill_kv_rows(cache, kHeads, kHeadDim, kDModel, 1, 3, prefill_output(3));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, std::vector<float>(kDModel, 2.0f));
    for (std::uint64_t l = 0; l < kLayers; ++l) {
        const auto& keys = std::get<std::vector<float>>(cache[l].keys);
        const auto& values = std::get<std::vector<float>>(cache[l].values);
        for (std::uint64_t p = 1; p <= 3; ++p) {
            // Position p holds source row p - 1: layer 1, position 3 expects 12. The key is
            // checked at the first float of its row and the value at the last, which covers both
            // ends of a copied row.
            EXPECT_EQ(keys[p * kHeadDim], float(10 * l + p - 1)) << l << " " << p;
            EXPECT_EQ(values[p * kHeadDim + kHeadDim - 1], -float(10 * l + p - 1)) << l << " " << p;
        }
    }
}

TEST(Qwen3AsrPrefillRows, AShortOrMismatchedReadBackIsNamed) {
    auto fewer_layers = prefill_output(2);
    fewer_layers.layer_kv.pop_back();
    auto short_keys = prefill_output(2);
    short_keys.layer_kv[1].first.resize(kWidth);
    auto short_values = prefill_output(2);
    // One float into the second row, 33 of 64: a row that is only partly there must be refused
    // too.
    short_values.layer_kv[0].second.resize(kWidth + 1);
    auto short_hidden = prefill_output(2);
    short_hidden.hidden.pop_back();
    // Zero rows leave no last row to return, so rows - 1 would wrap. Offset 3 with 2 rows needs
    // positions 3 and 4; the first fits and the second is the one named.
    const struct {
        const char* name;
        qwen_decoder::WholeDecoderStepOutput output;
        std::uint64_t offset, rows;
        std::string text;
    } cases[] = {
        {"layers", fewer_layers, 0, 2, "qwen3-asr prefill layer-KV count mismatch"},
        {"keys", short_keys, 0, 2, "qwen3-asr prefill K row out of bounds"},
        {"values", short_values, 0, 2, "qwen3-asr prefill V row out of bounds"},
        {"hidden", short_hidden, 0, 2, "qwen3-asr prefill final hidden out of bounds"},
        {"no rows", prefill_output(2), 0, 0, "qwen3-asr prefill final-hidden offset overflowed"},
        {"beyond the cache", prefill_output(2), 3, 2, "qwen3-asr kv-cache write position 4 exceeds max_positions=4"},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so rows written before a refusal cannot reach the next one.
        auto cache = host_cache();
        auto copied = copy_qwen3_asr_prefill_kv_rows(cache, kHeads, kHeadDim, kDModel, c.offset, c.rows, c.output);
        ASSERT_FALSE(copied) << c.name;
        EXPECT_EQ(copied.error(), c.text) << c.name;
    }
    auto cache = host_cache();
    // UINT64_MAX x 2 wraps to a huge but wrong width, so the product itself has to be checked.
    auto wide = copy_qwen3_asr_prefill_kv_rows(cache, UINT64_MAX, 2, kDModel, 0, 1, prefill_output(1));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), "qwen3-asr prefill KV row width overflowed");
}

}  // namespace
}  // namespace vestral::models::qwen
