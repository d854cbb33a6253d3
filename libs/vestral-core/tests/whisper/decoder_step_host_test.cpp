// Host-side pieces of a decoder step: token checks, the stored embedding tables of an imported
// pack and the cross-attention profile.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "compute_fixture.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/decoder/decoder_step_host.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

TEST(WhisperDecoderHost, PrefixTokenChecksInOrder) {
    // In order, the limits are 4 planned tokens, a vocabulary of 10 and 6 position embeddings.
    // Three tokens from position 3 end exactly at 6 and pass, from 4 they end at 7 and fail, and
    // id 10 is the first one outside the vocabulary.
    const DecoderStepLimits limits{4, 10, 6};
    const std::vector<std::uint32_t> three{1, 2, 3};
    const struct {
        std::vector<std::uint32_t> ids;
        std::uint64_t start;
        std::string error;
    } cases[] = {
        {{}, 0, "decoder_prefix_tokens must be non-empty"},
        {{1, 2, 3, 4, 5}, 0, "decoder_prefix_tokens length 5 exceeds planned token_count 4"},
        {three, ~0ull - 1, "decoder token position range overflows usize"},
        {three, 3, ""},
        {three, 4, "decoder token positions [4, 7) exceed position embedding size 6"},
        {{1, 10}, 0, "decoder_prefix_tokens contains out-of-vocabulary token id"},
    };
    // The start of ~0ull - 1 plus three tokens wraps to 1, which is below 6, so overflow has to be
    // caught before the end is compared with the embedding size.
    for (const auto& c : cases) {
        auto ok = check_decoder_prefix_tokens(limits, "decoder_prefix_tokens", c.ids, c.start);
        // Success maps to an empty string, so accepted and refused prefixes share one table.
        EXPECT_EQ(ok ? std::string() : ok.error().message, c.error);
        EXPECT_TRUE(ok || ok.error().kind == WhisperDecoderGraphError::Kind::InputInvalid);
    }
}

TEST(WhisperDecoderHost, CrossAttentionProfileOfTheLastTokenOverHeads) {
    // frames 2, tokens 2, heads 2: value (f, t, h) at f + 2·(t + 2·h).
    const std::vector<float> weights{9, 9, 1, 3, 9, 9, 3, 1};
    // For the last token, t = 1, head 0 reads indices 2 and 3 (values 1, 3) and head 1 reads 6 and
    // 7 (values 3, 1). The frames sum to 4 and 4, and dividing by the total of 8 gives 0.5 each.
    // The nines belong to token 0 and must not show up.
    EXPECT_EQ(*reduce_cross_attention_output(weights, 2, 2, 2), (std::vector<float>{0.5f, 0.5f}));
    // Both frames sum to 0 here, and dividing by that total would turn the profile into NaN.
    const std::vector<float> zero_last{9, 9, 0, 0, 9, 9, 0, 0};
    EXPECT_EQ(*reduce_cross_attention_output(zero_last, 2, 2, 2), (std::vector<float>{0, 0})) << "a zero sum stays unnormalised";
    const struct {
        std::vector<float> weights;
        std::uint64_t frames, tokens, heads;
        std::string error;
    } refusals[] = {
        {{}, 0, 1, 1, "decoder cross-attention output has an empty dimension"},
        {{1, 2, 3}, 2, 1, 1, "decoder cross-attention output length mismatch: got 3, expected 2"},
        {{INFINITY, 1}, 2, 1, 1, "decoder cross-attention output contains non-finite values"},
    };
    for (const auto& r : refusals) EXPECT_EQ(reduce_cross_attention_output(r.weights, r.frames, r.tokens, r.heads).error().message, r.error);
}

// Row `row` of an F32 tensor of the fixture checkpoint.
std::vector<float> checkpoint_row(const std::string& name, std::uint64_t row, std::uint64_t width) {
    // A safetensors file starts with an 8-byte little-endian header length, then a JSON header,
    // then the tensor data. The length is read straight into an integer, which relies on a
    // little-endian host.
    std::ifstream in(tiny_whisper_dir() / "model.safetensors", std::ios::binary);
    std::uint64_t header_size = 0;
    in.read(reinterpret_cast<char*>(&header_size), 8);
    std::string header(header_size, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header_size));
    auto json = json::parse(header);
    EXPECT_TRUE(json);
    const auto begin = json->find(name)->find("data_offsets")->as_array()->front().as_number()->u64();
    std::vector<float> values(width);
    // The offsets in the header count from the end of the header, hence the added 8 + header_size.
    // Row 3 of width 192 then starts 3 * 192 * 4 = 2304 bytes into its tensor.
    in.seekg(static_cast<std::streamoff>(8 + header_size + begin + row * width * 4));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(width * 4));
    return values;
}

// The pack labels the token table's dims reversed; its rows are still the checkpoint's rows, as
// the decoder's tensor source hands them to the graphs that gather them.
TEST(WhisperDecoderHost, EmbeddingTablesHoldTheCheckpointRowsOfAnImportedPack) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const WhisperDecoderTensorBinding& b = runtime.binding.decoder;
    const DecoderMaterializationSeam seam(runtime.decoder);
    auto tokens = seam.f32_values(b.token_embedding.name);
    ASSERT_TRUE(tokens) << tokens.error().to_string();
    auto positions = seam.f32_values(b.positional_embedding.name);
    ASSERT_TRUE(positions) << positions.error().to_string();
    const std::uint64_t width = b.n_text_state;
    // Sizes alone cannot tell a table from its transpose, so the loop below also compares values
    // at row * width + k.
    ASSERT_EQ(tokens->size(), b.n_vocab * width);
    ASSERT_EQ(positions->size(), b.n_text_ctx * width);
    // The last pair takes the final row of each table, where a wrong row count or stride would
    // show. The first pair spells out its type so that the list's element type can be deduced.
    for (const auto& [id, position] : {std::pair<std::uint64_t, std::uint64_t>{50258, 3}, {1386, 4}, {b.n_vocab - 1, b.n_text_ctx - 1}}) {
        const auto token = checkpoint_row("model.decoder.embed_tokens.weight", id, width);
        const auto at = checkpoint_row("model.decoder.embed_positions.weight", position, width);
        // Rounding to f16 costs at most about 0.0005 of a normal value, inside the relative 1e-3,
        // and the added 1e-2 keeps a floor of 1e-5 for weights near zero. Positions get the
        // tighter float comparison because they are expected back at full precision.
        for (std::uint64_t k = 0; k < width; ++k) {
            // The pack holds the token table as f16.
            EXPECT_NEAR((*tokens)[id * width + k], token[k], 1e-3 * (std::fabs(token[k]) + 1e-2)) << id << " " << k;
            EXPECT_FLOAT_EQ((*positions)[position * width + k], at[k]) << position << " " << k;
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
