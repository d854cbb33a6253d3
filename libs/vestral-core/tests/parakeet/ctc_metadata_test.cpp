/*
 * Checks the CTC metadata rules on hand-built maps, without a pack file or any tensors. Every test
 * starts from valid_pack, changes a few keys and passes the map to check_parakeet_ctc_metadata
 * together with a callback that says how many tensors the encoder needs. The tests compare the key
 * and the message of the error separately, and cases with two faults fix the order of the checks.
 * The last test varies only the callback's count to probe the tensor ceiling and its overflow.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "models/parakeet/runtime_config.h"

namespace vestral::models::parakeet {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// The values satisfy the rules that link keys: 8 heads * 128 = 1024 hidden, and blank 1024 lies
// below the vocabulary size 1025. A test that changes one of them must keep these links in mind,
// or it may trigger another refusal.
GgufMetadata valid_pack() {
    GgufMetadata m;
    // Everything is stored as u64, which lets a case hold a number too large for the u32 target.
    auto put = [&](const char* key, std::uint64_t v) { m.values[key] = GgufMetadataValue{v}; };
    put("parakeet.n_layers", 17);
    put("parakeet.hidden_size", 1024);
    put("parakeet.n_heads", 8);
    put("parakeet.head_dim", 128);
    put("parakeet.ffn_dim", 4096);
    put("parakeet.conv_kernel", 9);
    put("parakeet.n_mels", 80);
    put("parakeet.subsampling_factor", 8);
    put("parakeet.subsampling_channels", 256);
    put("parakeet.vocab_size", 1025);
    put("ctc.blank_token_id", 1024);
    return m;
}

// A stand-in for the encoder's binding plan: a few stack tensors plus a fixed count per layer.
std::uint64_t bindings(const ParakeetCtcGeometry& g) { return 10 + g.n_layers * 30; }

struct Refusal {
    const char* key;
    std::uint64_t value;
    // The key expected in the error. When also_key is set, it tells which of the two faults was
    // reported.
    const char* error_key;
    std::string message;
    const char* also_key = nullptr;  // a second change, for check order
    std::uint64_t also_value = 0;
};

TEST(ParakeetCtcMetadata, ReadsAValidGeometry) {
    auto g = check_parakeet_ctc_metadata(valid_pack(), bindings);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->n_layers, 17u);
    EXPECT_EQ(g->hidden_size, 1024u);
    EXPECT_EQ(g->subsampling_factor, 8u);
    EXPECT_EQ(g->vocab_size, 1025u);
    EXPECT_EQ(g->blank_token_id, 1024u);

    // Both limits are inclusive: 512 layers is exactly the ceiling. Blank 0 is allowed for CTC,
    // whereas the TDT rules demand the last vocabulary slot.
    auto edge = valid_pack();
    edge.values["parakeet.n_layers"] = GgufMetadataValue{std::uint64_t{512}};
    edge.values["ctc.blank_token_id"] = GgufMetadataValue{std::uint64_t{0}};
    EXPECT_TRUE(check_parakeet_ctc_metadata(edge, bindings));
}

TEST(ParakeetCtcMetadata, RefusesWithTheKeyAndText) {
    const Refusal cases[] = {
        {"parakeet.subsampling_factor", 4, "parakeet.subsampling_factor",
         "the shared graph fixes three stride-2 subsampling stages (factor 8), got 4"},
        {"ctc.blank_token_id", 1025, "ctc.blank_token_id", "blank 1025 out of range for vocab_size 1025"},
        {"ctc.blank_token_id", std::uint64_t{1} << 32, "ctc.blank_token_id", "value does not fit target u32"},
        {"parakeet.head_dim", 64, "parakeet.head_dim", "head_dim 64 * n_heads 8 != hidden_size 1024"},
        {"parakeet.n_layers", 513, "parakeet.n_layers", "value 513 exceeds the architecture ceiling 512"},
        {"parakeet.n_layers", 0, "parakeet.n_layers", "value must be greater than 0"},
        {"parakeet.vocab_size", 1'000'001, "parakeet.vocab_size", "value 1000001 exceeds the architecture ceiling 1000000"},
        {"parakeet.conv_kernel", 4097, "parakeet.conv_kernel", "value 4097 exceeds the architecture ceiling 4096"},
        // Positivity is checked for every key before any ceiling.
        {"parakeet.subsampling_channels", 0, "parakeet.subsampling_channels", "value must be greater than 0", "parakeet.n_layers", 513},
    };
    // The second change is applied after the first. In the last case 0 channels and 513 layers are
    // both wrong, and the zero must win.
    for (const auto& c : cases) {
        auto pack = valid_pack();
        pack.values[c.key] = GgufMetadataValue{c.value};
        if (c.also_key != nullptr) pack.values[c.also_key] = GgufMetadataValue{c.also_value};
        auto g = check_parakeet_ctc_metadata(pack, bindings);
        ASSERT_FALSE(g) << c.message;
        EXPECT_EQ(g.error().key, c.error_key) << c.message;
        EXPECT_EQ(g.error().message, c.message);
    }

    // An absent key is told apart from a bad value by the error kind, not by the message.
    auto missing = valid_pack();
    missing.values.erase("parakeet.ffn_dim");
    auto g = check_parakeet_ctc_metadata(missing, bindings);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, ggml_runtime::MetadataEntryError::Kind::Missing);
    EXPECT_EQ(g.error().key, "parakeet.ffn_dim");

    // The product is 1024 * 65536 = 67108864, far from the hidden size of 65536. The message
    // prints the two factors and not the product.
    auto overflow = valid_pack();
    overflow.values["parakeet.n_heads"] = GgufMetadataValue{std::uint64_t{1024}};
    overflow.values["parakeet.head_dim"] = GgufMetadataValue{std::uint64_t{65536}};
    overflow.values["parakeet.hidden_size"] = GgufMetadataValue{std::uint64_t{65536}};
    auto mismatch = check_parakeet_ctc_metadata(overflow, bindings);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "head_dim 65536 * n_heads 1024 != hidden_size 65536");
}

TEST(ParakeetCtcMetadata, TensorObligationCeiling) {
    // The callback ignores the geometry and returns a fixed count, so the limit can be reached
    // while all metadata stays valid.
    auto at = [](std::uint64_t encoder) {
        return check_parakeet_ctc_metadata(valid_pack(), [=](const ParakeetCtcGeometry&) { return encoder; });
    };
    // The check adds 2 to the encoder's count: 999998 gives exactly 1000000 and passes, 999999
    // gives 1000001 and is refused under the layer key.
    EXPECT_TRUE(at(999'998));
    auto over = at(999'999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().key, "parakeet.n_layers");
    EXPECT_EQ(over.error().message, "geometry constructs 1000001 tensor obligations, exceeding the ceiling 1000000");
    // Adding 2 to the maximum minus 1 would wrap to 0 and pass the ceiling. The sum must stop at
    // the largest u64 instead, which is the number in the message.
    auto saturated = at(std::numeric_limits<std::uint64_t>::max() - 1);
    ASSERT_FALSE(saturated);
    EXPECT_EQ(saturated.error().message,
              "geometry constructs 18446744073709551615 tensor obligations, exceeding the ceiling 1000000");
}

}  // namespace
}  // namespace vestral::models::parakeet
