/*
 * Checks how the detector's weights are read from a binary blob: an 8-byte header length, a JSON
 * header naming each tensor's type, shape and data range, then the data itself. Most tests build a
 * valid blob with the fixture's layout, change one thing and parse the result; the first also
 * reads the blob embedded in the program. The expected texts are exact, so they fix both the
 * wording of the refusals and the order in which the checks run. The memory quote is tested on the
 * parsed weights.
 */
#include <gtest/gtest.h>

#include <functional>

#include "stream_vad_fixture.h"
#include "vad/embedded_blob.h"

namespace vestral::vad {
namespace {

using test::BlobLayout;

// Turns both outcomes into text, so a case that should parse sits in the same table as the
// refusals, with "parsed" as its expected value.
std::string parse_error(const std::vector<uint8_t>& blob) {
    auto parsed = parse_stream_vad_weights_from(blob);
    return parsed ? std::string("parsed") : parsed.error().to_string();
}

TEST(StreamVadWeights, EmbeddedBlobHasTheLayoutsByteCounts) {
    const std::span<const uint8_t> blob = embedded_stream_vad_blob();
    // The parts add up to the whole: 8 + 3827 + 2272428 = 2276263.
    ASSERT_EQ(blob.size(), 2276263u);
    uint64_t header = 0;
    std::memcpy(&header, blob.data(), 8);
    EXPECT_EQ(header, 3827u);
    EXPECT_EQ(blob.size() - 8 - header, 2272428u);
    auto weights = parse_stream_vad_weights();
    ASSERT_TRUE(weights) << weights.error().to_string();
    auto quote = quote_stream_vad_weights(*weights);
    ASSERT_TRUE(quote);
    // The quote is 684 bytes below the data section, as it counts the memory of the weight vectors
    // and not the blob's bytes.
    EXPECT_EQ(*quote, 2271744u);
}

TEST(StreamVadWeights, ValuesComeFromTheirOwnRanges) {
    // In this layout value i of the tensor with ordinal k is k + i / 65536. A read from a wrong
    // offset or a neighbouring tensor therefore shows up as a wrong number. These sums are exact
    // in a float, so they are compared for equality.
    auto w = parse_stream_vad_weights_from(BlobLayout::standard().bytes());
    ASSERT_TRUE(w) << w.error().to_string();
    // Tensor ordinals of the layout: fc1.weight 0, block6.lookback 32, out.bias 36, cmvn.mean 37.
    EXPECT_EQ(w->fc1_w[1], 1.0f / 65536.0f);
    EXPECT_EQ(w->blocks[6].lookback[2559], 32.0f + 2559.0f / 65536.0f);
    EXPECT_EQ(w->out_b, 36.0f);
    EXPECT_EQ(w->cmvn_mean[79], 37.0f + 79.0f / 65536.0f);
    EXPECT_EQ(w->cmvn_inv_stddev[0], 38.0f);
    EXPECT_EQ(w->dnn_b.size(), 256u);
}

struct ParseCase {
    const char* name;
    std::function<void(BlobLayout&)> mutate;
    std::string expected;
};

TEST(StreamVadWeights, FirstFailureInCheckOrderIsReported) {
    // The end offset of the case whose range runs one byte too far. Every case starts from the
    // same standard layout, so the value can be worked out once.
    const std::string data_end = std::to_string(BlobLayout::standard().data.size() + 1);
    const ParseCase cases[] = {
        {"lookahead in the hyper-parameters", [](BlobLayout& b) { b.set_hparams({8, 1, 256, 128, 20, 1, 1, 1, 80, 1}); },
         "firered Stream-VAD checkpoint hyperparameters [8, 1, 256, 128, 20, 1, 1, 1, 80, 1] do not match the "
         "hand-written forward pass's compiled-in constants [8, 1, 256, 128, 20, 1, 0, 1, 80, 1] (N2 must be 0 -- a "
         "non-zero lookahead means this is not actually the causal Stream-VAD checkpoint)"},
        {"hparams as F32", [](BlobLayout& b) { b.at("hparams").dtype = "F32"; },
         "firered Stream-VAD tensor 'hparams' has unexpected dtype 'F32' (only F32/I32 supported)"},
        {"hparams as a matrix", [](BlobLayout& b) { b.at("hparams").shape = {2, 5}; },
         "firered Stream-VAD tensor 'hparams' has shape [2, 5], expected [10]"},
        {"transposed fc1 with the right byte length", [](BlobLayout& b) { b.at("dfsmn.fc1.weight").shape = {80, 256}; },
         "firered Stream-VAD tensor 'dfsmn.fc1.weight' has shape [80, 256], expected [256, 80]"},
        {"reversed range",
         [](BlobLayout& b) {
             // An end below the begin must be caught before the length is taken, since the
             // unsigned difference 5 - 10 would wrap to a huge number.
             b.at("dfsmn.fc1.bias").begin = 10;
             b.at("dfsmn.fc1.bias").end = 5;
         },
         "firered Stream-VAD tensor 'dfsmn.fc1.bias' data range [10, 5] is out of bounds"},
        {"range one byte past the data", [](BlobLayout& b) { b.at("dfsmn.dnn.bias").end = b.data.size() + 1; },
         "firered Stream-VAD tensor 'dfsmn.dnn.bias' data range [2269696, " + data_end + "] is out of bounds"},
        {"one value short", [](BlobLayout& b) { b.at("dfsmn.fc2.bias").end -= 4; },
         "firered Stream-VAD tensor 'dfsmn.fc2.bias' has 508 data bytes, expected 512"},
        {"blocks are read before the first layers",
         [](BlobLayout& b) {
             // Two tensors are missing, and the text names only one. This fixes the order of
             // reading: the missing block tensor is met before fc1.weight.
             b.remove("dfsmn.fc1.weight");
             b.remove("dfsmn.block3.lookback");
         },
         "firered Stream-VAD weights are missing tensor 'dfsmn.block3.lookback'"},
        {"hyper-parameters are read first",
         [](BlobLayout& b) {
             // With the same two tensors gone as well as hparams, the refusal names hparams.
             b.remove("dfsmn.fc1.weight");
             b.remove("dfsmn.block3.lookback");
             b.remove("hparams");
         },
         "firered Stream-VAD weights are missing tensor 'hparams'"},
        {"I32 where F32 belongs", [](BlobLayout& b) { b.at("out.bias").dtype = "I32"; },
         "firered Stream-VAD tensor 'out.bias' has unexpected dtype 'I32' (only F32/I32 supported)"},
        {"three data offsets", [](BlobLayout& b) { b.at("out.weight").offsets_text = "[1, 2, 3]"; },
         "firered Stream-VAD weights header is not valid JSON: invalid length 3, expected an array of 2 offsets"},
        {"header is an array", [](BlobLayout& b) { b.as_array = true; },
         "firered Stream-VAD weights header is not valid JSON: invalid type: sequence, expected a map at line 1 column 0"},
        {"extra tensor and extra member",
         [](BlobLayout& b) {
             // Neither the unused tensor, though its F16 type would be refused in a tensor that is
             // read, nor the nested member nobody asks for may stop the parse.
             b.entries.push_back({"dfsmn.extra", "F16", {3}, 0, 6, {}, {}});
             b.at("dfsmn.fc1.weight").extra_member = R"("note": {"trained": false})";
         },
         "parsed"},
    };
    for (const ParseCase& c : cases) {
        // Each case changes its own new layout, so no change carries over to the next.
        BlobLayout blob = BlobLayout::standard();
        c.mutate(blob);
        EXPECT_EQ(parse_error(blob.bytes()), c.expected) << c.name;
    }
}

TEST(StreamVadWeights, ShortBlobsAreTruncated) {
    const std::vector<uint8_t> whole = BlobLayout::standard().bytes();
    uint64_t header = 0;
    std::memcpy(&header, whole.data(), 8);
    // The cut keeps the header length but ends inside the header, so the size needed can still be
    // reported: the 8 length bytes plus the header.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 100);
    EXPECT_EQ(parse_error(cut), fmt::format("firered Stream-VAD weights blob is truncated (len 100, need at least {})", 8 + header));
    // Five bytes do not even hold the header length, so only those 8 bytes can be asked for.
    const std::vector<uint8_t> no_length(whole.begin(), whole.begin() + 5);
    EXPECT_EQ(parse_error(no_length), "firered Stream-VAD weights blob is truncated (len 5, need at least 8)");
    std::vector<uint8_t> huge_length = whole;
    // Eight bytes of 0xFF are a length of 2^64 - 1. Adding 8 would wrap to 7 and make the blob
    // look long enough; the reported need stays at the largest 64-bit value.
    std::memset(huge_length.data(), 0xFF, 8);
    EXPECT_EQ(parse_error(huge_length),
              fmt::format("firered Stream-VAD weights blob is truncated (len {}, need at least 18446744073709551615)",
                          whole.size()));
}

TEST(StreamVadWeights, QuoteCountsCapacitiesOfTheWeightVectors) {
    auto w = parse_stream_vad_weights_from(BlobLayout::standard().bytes());
    ASSERT_TRUE(w);
    // Reserving changes only the capacity; the size stays 256. The quote grows by 4 * (1000 - 256)
    // = 2976 bytes, so it follows memory held rather than values stored.
    w->dnn_b.reserve(1000);
    auto quote = quote_stream_vad_weights(*w);
    ASSERT_TRUE(quote);
    EXPECT_EQ(*quote, 2271744u + 4 * (1000 - 256));
}

}  // namespace
}  // namespace vestral::vad
