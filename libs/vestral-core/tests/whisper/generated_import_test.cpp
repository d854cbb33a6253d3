// Generated checkpoint folders (make_checkpoints.py): every quantisation mode, the tokenizer
// and weight-type variants, and the converter's refusals.
#include <gtest/gtest.h>

#include "models/whisper/import/checkpoint_import.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "test_support.h"
#include "whisper_fixture.h"

namespace vestral::models::whisper {
namespace {

namespace fs = std::filesystem;
using pack_import::ImportQuantization;

// The folder of generated checkpoints is static and fetched once for the whole suite, while the
// output directory is a plain member. gtest builds a new fixture object for each test, so no test
// sees packs written by another, and the checks for absent files rely on that.
class GeneratedCheckpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folders_ = testing::generated_checkpoints();
        ASSERT_FALSE(folders_.empty());
    }
    static fs::path folder(const std::string& name) { return folders_ / name; }

    // Builds a valid request that a test may then spoil in one field. The output name joins
    // variant and mode, so several modes of one variant can be imported within a test without
    // colliding. Calling it again with the same arguments in the same test gives the same path,
    // which the refusal test uses to look for leftovers.
    pack_import::LocalSourceConverterRequest request(const std::string& variant, ImportQuantization mode = ImportQuantization::None) {
        pack_import::LocalSourceConverterRequest r;
        r.package_id = "gen";
        r.model_language = "en";
        r.source_root = folder(variant);
        r.output_path = out_.path() / (variant + "-" + std::string(pack_import::import_quantization_name(mode)) + ".vstr");
        r.source_name = "local:" + variant;
        r.source_revision = "local";
        r.license_name = "unspecified";
        r.license_source = "unspecified";
        r.quantization = mode;
        return r;
    }

    // Runs the whole chain of import, load and materialise, and stops at the first failure. Import
    // and load errors get a prefix and materialisation errors do not, so a failed assertion tells
    // which stage refused.
    std::expected<MaterializedWhisperRuntime, std::string> import_and_materialize(const std::string& variant,
                                                                                   ImportQuantization mode = ImportQuantization::None) {
        auto r = request(variant, mode);
        auto imported = convert_local_whisper_hf_source_to_runtime_pack(r);
        if (!imported) return std::unexpected("import: " + imported.error().message);
        auto pack = load_whisper_pack(r.output_path);
        if (!pack) return std::unexpected("load: " + pack.error());
        auto runtime = materialize_whisper_runtime(*pack);
        if (!runtime) return std::unexpected(runtime.error().to_string());
        // The value inside the expected is an lvalue, so without the move it would be copied into
        // the result. The loaded pack ends with this function, and callers look at the runtime
        // alone.
        return std::move(*runtime);
    }

    static fs::path folders_;
    vestral::testing::TempDir out_;
};

fs::path GeneratedCheckpoints::folders_;

TEST_F(GeneratedCheckpoints, KBlockModesQuantizeWholeBlockDecoderRowsAndMaterialise) {
    struct Case {
        ImportQuantization mode;
        std::uint32_t decoder_type;
    };
    // The numbers are ggml types: 11 is Q3_K, 12 is Q4_K and 8 is Q8_0. A K type needs rows made
    // of whole blocks of 256 weights, which the decoder rows of this checkpoint provide. The tiny
    // fixture, with its width of 192, takes type 8 in the same two K modes.
    for (auto [mode, decoder_type] : {Case{ImportQuantization::Q3_K, 11}, Case{ImportQuantization::Q4_K, 12}, Case{ImportQuantization::Q8_0, 8}}) {
        auto runtime = import_and_materialize("base", mode);
        ASSERT_TRUE(runtime) << runtime.error();
        for (auto name : {"model.decoder.layers.0.self_attn.q_proj.weight", "model.decoder.layers.0.fc1.weight", "model.decoder.layers.0.fc2.weight"}) {
            ASSERT_TRUE(runtime->decoder.quantized.contains(name)) << name;
            EXPECT_EQ(runtime->decoder.quantized.at(name).ggml_type, decoder_type) << name;
        }
        // Encoder weights always take Q8_0, stored input-output.
        const auto& fc2 = runtime->encoder.layers[0].tensors[kEncFc2Weight];
        // The encoder expectation stays outside the per-mode table because it does not vary: type
        // 8 even where the decoder gets 11 or 12.
        EXPECT_EQ(fc2.ggml_type, 8u);
        EXPECT_EQ(fc2.dims, (std::vector<std::uint64_t>{512, 256}));
    }
}

TEST_F(GeneratedCheckpoints, TokenizerAndWeightVariantsMaterialise) {
    // No mode is passed, so these imports are unquantised. The variants differ in tokenizer source
    // or weight encoding but must end with the same 12 tokens and the same start token id 7. BF16
    // weights are accepted here, whereas the refusal test expects a BF16 bias to be turned down.
    for (auto variant : {"tokenizer_json", "f16", "bf16", "extra"}) {
        auto runtime = import_and_materialize(variant);
        ASSERT_TRUE(runtime) << variant << ": " << runtime.error();
        EXPECT_EQ(runtime->tokenizer.tokens.size(), 12u) << variant;
        EXPECT_EQ(runtime->tokenizer.sot_id, 7u) << variant;
    }
    // Without num_mel_bins the pack would say 80, which this folder's 8-mel convolution
    // contradicts: refused before the conversion, and nothing is written.
    auto r = request("no_mels_no_heads");
    auto converted = convert_local_whisper_hf_source_to_runtime_pack(r);
    ASSERT_FALSE(converted);
    EXPECT_NE(converted.error().message.find("config.num_mel_bins (80) does not match the 8 input channels of model.encoder.conv1.weight"),
              std::string::npos)
        << converted.error().message;
    EXPECT_FALSE(fs::exists(r.output_path));
    // Without decoder_attention_heads the decoder takes the encoder's count.
    auto heads = request("no_heads");
    ASSERT_TRUE(convert_local_whisper_hf_source_to_runtime_pack(heads));
    auto pack = load_whisper_pack(heads.output_path);
    ASSERT_TRUE(pack);
    // The count is stored as text, so it is read as a string and compared with "4". Had it been
    // written as a number, std::get would throw instead of giving a wrong match.
    EXPECT_EQ(std::get<std::string>(pack->metadata.values.at("whisper.decoder.attention.head_count").v), "4");
}

TEST_F(GeneratedCheckpoints, AnUntiedOutputProjectionTakesTheTokenEmbeddingsForm) {
    auto runtime = import_and_materialize("untied");
    ASSERT_TRUE(runtime) << runtime.error();
    const auto& decoder = runtime->binding.decoder;
    // In the tied fixture the output projection is bound to the token embedding's name; here it
    // must be bound to a tensor of its own. The checks that follow require the same dims as the
    // embedding and type 1, F16, so either tensor can be read in the same way.
    EXPECT_EQ(decoder.output_projection.name, "model.decoder.output_projection.weight");
    EXPECT_EQ(decoder.output_projection.tensor.dims, decoder.token_embedding.tensor.dims);
    EXPECT_EQ(decoder.output_projection.tensor.ggml_type, 1u);
    EXPECT_TRUE(runtime->decoder.f16.contains("model.decoder.output_projection.weight"));
    EXPECT_EQ(runtime->decoder.capacity, 26u + 5);
}

TEST_F(GeneratedCheckpoints, RefusalsInTheConvertersOrder) {
    struct Case {
        std::string variant;
        std::string error;
    };
    // Expected texts are matched as substrings, since some of them, such as "invalid type: null,
    // expected a sequence", are just part of a longer message. In the heads case, 256 divided by 5
    // leaves 1, so the width cannot be split evenly.
    const Case cases[] = {
        {"whisper_v3", "Whisper local-source converter expected config.model_type whisper, got 'whisper_v3'"},
        {"five_heads", "Whisper local-source converter requires config.d_model (256) to be divisible by config.encoder_attention_heads (5)"},
        {"forced_three", "Whisper local-source converter requires forced_decoder_ids entries of length 2, found [1, 2, 3]"},
        {"forced_null", "invalid type: null, expected a sequence"},
        {"bom", "expected value at line 1 column 1"},
        {"vocab_mismatch", "Whisper local-source GGUF tokenizer vocab size 12 does not match config.vocab_size 13"},
        {"bf16_bias",
         "Whisper local-source GGUF import supports only F32/F16 safetensors tensors this round; tensor 'model.encoder.conv1.bias' has dtype 'BF16'"},
    };
    for (const auto& c : cases) {
        auto r = convert_local_whisper_hf_source_to_runtime_pack(request(c.variant));
        ASSERT_FALSE(r) << c.variant;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        // The request is built a second time to get the path. It matches the one used above
        // because the name depends on variant and mode alone, within the same output directory.
        EXPECT_FALSE(fs::exists(request(c.variant).output_path));
    }
    auto exists = request("base");
    // A directory is placed where the pack should go. Anything already present at the output path
    // must lead to a refusal, not just an earlier pack file.
    fs::create_directories(exists.output_path);
    EXPECT_NE(convert_local_whisper_hf_source_to_runtime_pack(exists).error().message.find("already exists"), std::string::npos);
    // This and the next request start from "base", which imports without trouble in other tests,
    // so the changed field is what brings the refusal.
    auto extension = request("base");
    extension.output_path = out_.path() / "pack.gguf";
    EXPECT_NE(convert_local_whisper_hf_source_to_runtime_pack(extension).error().message.find("must end with .vstr"), std::string::npos);
    auto blank = request("base");
    // The id is blank rather than empty, so it has to be trimmed before the test for emptiness.
    // The output path is still the one occupied by the directory made above, yet the expected
    // message is about the id. The id must therefore be checked before the path.
    blank.package_id = "  ";
    EXPECT_EQ(convert_local_whisper_hf_source_to_runtime_pack(blank).error().message, "Whisper local-source converter requires non-empty package_id");
}

TEST_F(GeneratedCheckpoints, AMissingSlotFailsTheRuntimeContractAndLeavesNoPack) {
    auto r = request("missing");
    auto converted = convert_local_whisper_hf_source_to_runtime_pack(r);
    ASSERT_FALSE(converted);
    // The message comes from the verifier that examines the pack after it has been written. A
    // missing tensor is thus found late, when output already exists on disk and has to be cleared
    // away again.
    EXPECT_NE(converted.error().message.find("written VSTR pack failed its production verifier: runtime tensor contract validation failed: "
                                             "missing required whisper gguf tensor slot 'decoder.layers.0.fc2.bias'"),
              std::string::npos)
        << converted.error().message;
    EXPECT_FALSE(fs::exists(r.output_path));
    // The whole directory can be required to be empty because it is new for this test and nothing
    // else writes to it. This also catches leftovers under a temporary name, which the check of
    // the final path would miss.
    EXPECT_TRUE(fs::is_empty(r.output_path.parent_path())) << "no staging file is left";
}

}  // namespace
}  // namespace vestral::models::whisper
