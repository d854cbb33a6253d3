// The FireRed AED configuration reader and the pack's runtime metadata contract: the reader's
// checks in their order, the stages of the contract check, and the tensor list's extent.
#include "aed_fixture.h"
#include "heap_meter.h"
#include "models/firered_aed/import/runtime_contract.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_aed {
namespace {

using test::AedCheckpoint;
using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// The sizes satisfy the relations the reader checks: 8 heads of 64 make 512, the kernel 33 and
// table length 9999 are odd, and 32 channels times 19 make 608. The three token ids lie below the
// vocabulary size of 100. A row that replaces one value therefore breaks one thing. The frontend
// keys are left out, since the configuration reader does not need them.
GgufMetadata valid_metadata() {
    GgufMetadata m;
    const std::pair<const char*, std::uint32_t> keys[] = {
        {"firered.encoder.n_layers", 1}, {"firered.encoder.d_model", 512},  {"firered.encoder.n_heads", 8},      {"firered.encoder.head_dim", 64},
        {"firered.encoder.ffn_dim", 2048}, {"firered.encoder.conv_kernel", 33}, {"firered.encoder.subsample_channels", 32},
        {"firered.encoder.subsample_out_dim", 608}, {"firered.encoder.feature_dim", 80}, {"firered.encoder.pe_len", 9999},
        {"firered.decoder.n_layers", 1}, {"firered.decoder.ffn_dim", 2048}, {"firered.decoder.pe_len", 5000}, {"firered.vocab_size", 100},
        {"firered.sos_token_id", 0},    {"firered.eos_token_id", 1},       {"firered.pad_token_id", 2}};
    for (auto [key, value] : keys) m.values[key] = GgufMetadataValue{value};
    return m;
}

TEST(FireRedConfigReader, ChecksSizesThenRelationsThenIds) {
    // An empty message means the value must be accepted.
    struct Case {
        const char* key;
        GgufMetadataValue value;
        std::string message;
    };
    // A numeric string may carry spaces and a plus sign, while a float counts as a missing key. A
    // d_model of 0 would also break the head relation, yet the size error is expected, which shows
    // that sizes are checked first. Token id 100 is the first one outside a vocabulary of 100. The
    // last value is 2^32, one more than a u32 holds, so it is refused for its width before its
    // range matters.
    const Case cases[] = {
        {"firered.encoder.d_model", {std::string(" +512 ")}, ""},
        {"firered.encoder.d_model", {std::string("-512")}, "metadata 'firered.encoder.d_model' is invalid: cannot parse '-512' as u64: invalid digit found in string"},
        {"firered.encoder.d_model", {1.5f}, "missing required metadata key 'firered.encoder.d_model'"},
        {"firered.decoder.n_layers", {std::uint32_t{0}}, "metadata 'firered.decoder.n_layers' is invalid: value must be greater than 0"},
        {"firered.encoder.d_model", {std::uint32_t{0}}, "metadata 'firered.encoder.d_model' is invalid: value must be greater than 0"},
        {"firered.encoder.head_dim", {std::uint32_t{32}}, "metadata 'firered.encoder.head_dim' is invalid: n_heads 8 * head_dim 32 != d_model 512"},
        {"firered.encoder.conv_kernel", {std::uint32_t{32}}, "metadata 'firered.encoder.conv_kernel' is invalid: conv kernel 32 must be odd (symmetric padding)"},
        {"firered.encoder.pe_len", {std::uint32_t{10000}}, "metadata 'firered.encoder.pe_len' is invalid: rel-pos table length 10000 must be odd (2*max-1)"},
        {"firered.encoder.subsample_out_dim", {std::uint32_t{640}},
         "metadata 'firered.encoder.subsample_out_dim' is invalid: subsample_out_dim 640 != channels 32 x subsampled 80-mel width (608)"},
        {"firered.sos_token_id", {std::uint32_t{100}}, "metadata 'firered.sos_token_id' is invalid: token id 100 out of range for vocab_size 100"},
        {"firered.pad_token_id", {std::uint64_t{4294967296}}, "metadata 'firered.pad_token_id' is invalid: value does not fit target u32"},
    };
    for (const Case& c : cases) {
        GgufMetadata m = valid_metadata();
        m.values[c.key] = c.value;
        auto read = read_firered_config(m);
        // Success maps to an empty string, so one comparison covers accepted and refused rows
        // alike.
        EXPECT_EQ(read ? std::string() : read.error().to_string(), c.message) << c.key;
    }
}

TEST(FireRedTensorContract, ListsEveryRuntimeTensorOnce) {
    auto config = read_firered_config(valid_metadata());
    ASSERT_TRUE(config);
    const auto contract = build_firered_aed_tensor_contract(*config);
    // With one layer on each side the list has 73 entries. The encoder block fills indexes 0 to
    // 33, the 7 entries from 34 begin with the subsampling tensors, and the decoder block starts
    // at 34 + 7 = 41. The name checks below pin these boundaries, so a tensor added to an earlier
    // group shifts them.
    ASSERT_EQ(contract.size(), 34u + 7 + 24 + 8);
    EXPECT_EQ(contract.front().tensor, "enc.blk.0.ffn1.norm.weight");
    EXPECT_EQ(contract[34].tensor, "enc.subsample.conv1.weight");
    EXPECT_EQ(contract[41].tensor, "dec.blk.0.self_attn.norm.weight");
    EXPECT_EQ(contract.back().tensor, "firered.mel_filters");
}

// A declared layer count sizes the tensor list the pack check builds, about 7 KiB a layer; a count
// past the ceiling the FireRed LLM encoder shares is refused before the list is made.
TEST(FireRedTensorContract, LayerCountsPastTheCeilingAreRefusedBeforeTheListIsMade) {
    // The index holds no tensors, so a check that got as far as comparing tensors would answer
    // with a different message.
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot({});
    ASSERT_TRUE(index);
    // A pack that would otherwise reach the tensor list.
    GgufMetadata m = valid_metadata();
    // The contract check also refuses a pack without its frontend keys, as the n_fft case at the
    // end shows, so they are added to the valid set here.
    const std::pair<const char*, std::uint32_t> frontend[] = {
        {"firered.audio.sample_rate", 16000}, {"firered.audio.n_fft", 512}, {"firered.audio.frame_length_ms", 25}, {"firered.audio.frame_shift_ms", 10},
        {"firered.audio.n_mels", 80}};
    for (auto [key, value] : frontend) m.values[key] = GgufMetadataValue{value};
    for (const char* key : {"firered.encoder.n_layers", "firered.decoder.n_layers"}) {
        // Only one count is raised at a time; the other stays at 1, so the message must name the
        // key that was changed.
        GgufMetadata hostile = m;
        hostile.values[key] = GgufMetadataValue{std::uint32_t{100'000}};
        // Lowering the recorded peak to the current live size makes the later difference measure
        // this call and not earlier allocations.
        testing::peak_heap_bytes = testing::live_heap_bytes.load();
        const std::size_t before = testing::live_heap_bytes;
        EXPECT_EQ(validate_firered_aed_runtime_metadata(hostile, *index).value_or(""),
                  fmt::format("firered-aed runtime metadata contract validation failed: metadata '{}' is invalid: value 100000 exceeds the architecture "
                              "ceiling 512 (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the "
                              "model pack)",
                              key));
        // At about 7 KiB a layer, 100000 layers would need well over 600 MiB, so staying under 1
        // MiB shows that the list was never built.
        EXPECT_LT(testing::peak_heap_bytes - before, std::size_t{1} << 20) << key;
    }
}

TEST_F(AedCheckpoint, TheContractAcceptsTheImportAndReportsTheFirstFailingStage) {
    const test::OpenedPack pack(test::imported_pack());
    auto index = ggml_runtime::parse_gguf_tensor_index(*pack.source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    // No value means the pack is accepted. This has to hold first, so that the failures below can
    // be put down to the changed key.
    EXPECT_EQ(validate_firered_aed_runtime_metadata(pack.metadata, *index), std::nullopt);
    // The expected texts for metadata errors end with this advice, while those for tensor shape
    // errors do not.
    const std::string hint = " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)";
    struct Case {
        const char* key;
        GgufMetadataValue value;
        std::string message;
    };
    // Only the metadata is altered; the tensor index stays that of the imported pack. Declaring an
    // ffn_dim of 65 therefore clashes with the stored shape [32, 64], and a vocabulary of 32 with
    // the stored 31 rows. In the last row the tensors still fit, but 30 tokens cannot cover 31
    // ids, so the tokenizer stage answers.
    const Case cases[] = {
        {"firered.audio.sample_rate", GgufMetadataValue{std::uint32_t{8000}},
         "firered-aed frontend runtime metadata contract validation failed: metadata 'firered.audio.sample_rate' is invalid: pack declares 8000 but the "
         "firered-aed frontend is fixed at 16000" + hint},
        {"firered.decoder.ffn_dim", GgufMetadataValue{std::uint32_t{65}},
         "runtime tensor contract validation failed: firered-aed runtime tensor 'dec.blk.0.ffn.up.weight' has shape [32, 64]: FFN up projection must be "
         "d_model x ffn_dim in [in, out] storage"},
        {"firered.vocab_size", GgufMetadataValue{std::uint32_t{32}},
         "runtime tensor contract validation failed: firered-aed runtime tensor 'dec.tok_emb.weight' has shape [32, 31]: token embedding table must be "
         "d_model x vocab_size (get_rows source)"},
        {"tokenizer.ggml.tokens", GgufMetadataValue{std::vector<std::string>(30, "a")},
         "firered-aed tokenizer runtime metadata contract validation failed: metadata 'tokenizer.ggml.tokens' is invalid: tokenizer vocab carries 30 "
         "tokens but firered.vocab_size=31 requires coverage of every sampleable id" + hint},
    };
    for (const Case& c : cases) {
        GgufMetadata m = pack.metadata;
        m.values[c.key] = c.value;
        // The whole message is compared, so the stage named at its start is checked together with
        // the cause.
        EXPECT_EQ(validate_firered_aed_runtime_metadata(m, *index).value_or(""), c.message) << c.key;
    }
    // Removing a key needs its own copy, because the table above can only replace values. The
    // frontend stage must report the absence itself.
    GgufMetadata no_fft = pack.metadata;
    no_fft.values.erase("firered.audio.n_fft");
    EXPECT_EQ(validate_firered_aed_runtime_metadata(no_fft, *index).value_or(""),
              "firered-aed frontend runtime metadata contract validation failed: missing required metadata key 'firered.audio.n_fft'" + hint);
}

}  // namespace
}  // namespace vestral::models::firered_aed
