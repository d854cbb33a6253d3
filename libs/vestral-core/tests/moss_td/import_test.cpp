// The checkpoint import: the seeded folder becomes a pack the contract accepts, with the renamed
// tensors at their types and the tokenizer tables; and the configuration refusals, each leaving no
// pack behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "checkpoint_fixture.h"
#include "json/record.h"
#include "models/moss_td/import/checkpoint_config.h"
#include "models/moss_td/import/checkpoint_import.h"
#include "models/moss_td/import/runtime_contract.h"

namespace vestral::models::moss_td {
namespace {

using pack_import::ImportQuantization;

// A missing key throws from at() and a value of another type throws from std::get, so either one
// fails the calling test instead of reading a wrong value. The type is checked too: a number
// stored as text does not pass u32_of.
std::string text_of(const ggml_runtime::GgufMetadata& m, const std::string& key) { return std::get<std::string>(m.values.at(key).v); }
std::uint32_t u32_of(const ggml_runtime::GgufMetadata& m, const std::string& key) { return std::get<std::uint32_t>(m.values.at(key).v); }

// Turns the finder's null for an absent name into an exception that carries the name, so callers
// can read fields from the result directly. A check that a tensor is absent has to call the finder
// itself, as the one for lm_head.weight does below.
const ggml_runtime::GgufTensorMetadata& tensor(const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    const auto* t = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (t == nullptr) throw std::runtime_error(std::string(name));
    return *t;
}

TEST(MossTdImport, WritesAPackTheContractAccepts) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    // Has to be an ASSERT, since the next line dereferences the source.
    ASSERT_TRUE(pack.source);
    // The contract returns its refusal as an optional, so nullopt means the pack was accepted.
    EXPECT_EQ(validate_moss_td_runtime_contract(*pack.source), std::nullopt);
    const auto& m = pack.metadata;
    EXPECT_EQ(text_of(m, "general.architecture"), "moss-transcribe-diarize-whisper-qwen3");
    // The id is stored with its outer spaces. Only the emptiness check looks past blanks, as the "
    // " id at the end of the refusal test shows.
    EXPECT_EQ(text_of(m, "vestral.model.id"), " tiny-moss ");
    // The two floating-point settings are kept as decimal text and compared as strings, so another
    // spelling of the same number, such as 1e-06, would fail here.
    EXPECT_EQ(text_of(m, "moss_td.llm.rope_theta"), "1000000");
    EXPECT_EQ(text_of(m, "moss_td.llm.rms_norm_eps"), "0.000001");
    EXPECT_EQ(u32_of(m, "moss_td.llm.max_positions"), 8192u);
    EXPECT_EQ(u32_of(m, "moss_td.llm.vocab_size"), 264u);
    EXPECT_EQ(u32_of(m, "moss_td.llm.audio_pad_token_id"), 261u);
    const auto& tokens = std::get<std::vector<std::string>>(m.values.at("tokenizer.ggml.tokens").v);
    // Stops the test on a wrong size, because the lines below index up to 263, the last valid
    // entry of 264.
    ASSERT_EQ(tokens.size(), 264u);
    EXPECT_EQ(tokens[256], "hi");
    EXPECT_EQ(tokens[257], "<|im_start|>");
    // An id inside the vocabulary that has no token of its own gets a placeholder built from its
    // number, so the list has one entry for each id up to vocab_size.
    EXPECT_EQ(tokens[263], "<unused_263>");
    EXPECT_EQ(std::get<std::vector<std::string>>(m.values.at("tokenizer.ggml.merges").v), std::vector<std::string>{"h i"});

    // Dims are in ggml order, with the row length first: the embedding that the checkpoint
    // declares as [264, 32] is {32, 264} here. The last two fields are the type names expected
    // from the plain import and from the Q4_K import.
    struct Row {
        const char* name;
        std::vector<std::uint64_t> dims;
        const char* none;
        const char* q4_k;
    };
    // Convolution, position and token embedding weights stay f16 in both imports, and biases and
    // norms stay f32. The linear weights change type, and under Q4_K they are expected as q8_0:
    // their row lengths 32, 64 and 128 are multiples of the 32-value q8_0 block, but none is a
    // multiple of the 256-value Q4_K block.
    const Row rows[] = {
        {"moss.enc.conv1.weight", {3, 80, 32}, "f16", "f16"},
        {"moss.enc.conv1.bias", {32}, "f32", "f32"},
        {"moss.enc.pos_embd.weight", {32, 1500}, "f16", "f16"},
        {"moss.enc.blk.0.ffn_up.weight", {32, 128}, "f16", "q8_0"},
        {"moss.enc.blk.0.ffn_down.weight", {128, 32}, "f16", "q8_0"},
        {"moss.adaptor.linear1.weight", {128, 32}, "f16", "q8_0"},
        {"moss.adaptor.norm.bias", {32}, "f32", "f32"},
        {"moss.llm.tok_embd.weight", {32, 264}, "f16", "f16"},
        {"moss.llm.blk.1.ffn_down.weight", {64, 32}, "f16", "q8_0"},
        {"moss.llm.blk.0.attn_q_norm.weight", {8}, "f32", "f32"},
    };
    const test::OpenedPack quantized(test::imported_pack(ImportQuantization::Q4_K));
    EXPECT_EQ(validate_moss_td_runtime_contract(*quantized.source), std::nullopt);
    for (const Row& r : rows) {
        EXPECT_EQ(tensor(pack.index, r.name).dims, r.dims) << r.name;
        EXPECT_EQ(tensor(pack.index, r.name).type_name, r.none) << r.name;
        EXPECT_EQ(tensor(quantized.index, r.name).type_name, r.q4_k) << r.name;
    }
    // The output layer shares the token embedding, so a separate tensor of this name must not
    // appear in the pack.
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(pack.index, "lm_head.weight"), nullptr);
    // An independent GGUF reader checks every key, token, name, dims and type of both imports.
    for (const auto q : {ImportQuantization::None, ImportQuantization::Q4_K}) {
        // The script gets the pack, the source folder it is compared with and the quantization as
        // the integer value of the enum, so renumbering ImportQuantization changes what the script
        // receives.
        const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + test::imported_pack(q).string() + " " +
                                    test::made_folder().path.string() + " " + std::to_string(static_cast<int>(q));
        // Zero means the shell started the script and it exited with success. The command is
        // printed on failure so that it can be run again by hand.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The role follows the name: attention and linear weights under the encoder and adaptor
    // prefixes share 0, the language model's weight gets 1, and a bias gets 5 even though it sits
    // under the encoder prefix.
    EXPECT_EQ(classify_moss_tensor_role("moss.enc.blk.0.attn_q.weight"), 0);
    EXPECT_EQ(classify_moss_tensor_role("moss.adaptor.linear1.weight"), 0);
    EXPECT_EQ(classify_moss_tensor_role("moss.llm.blk.0.attn_q.weight"), 1);
    EXPECT_EQ(classify_moss_tensor_role("moss.enc.conv1.bias"), 5);
}

// A copy of the seeded folder with one file's text edited.
std::filesystem::path edited_copy(const std::filesystem::path& root, const std::string& file, const std::string& from, const std::string& to) {
    std::filesystem::create_directories(root);
    for (const auto& entry : std::filesystem::directory_iterator(test::made_folder().path)) {
        // Only regular files at the top level of the folder are copied; subfolders are passed
        // over.
        if (!entry.is_regular_file()) continue;
        std::filesystem::copy_file(entry.path(), root / entry.path().filename(), std::filesystem::copy_options::overwrite_existing);
    }
    // Binary mode and the raw stream iterator keep each byte, whitespace included. This matters
    // because model.safetensors goes through the same path and holds tensor data after its JSON
    // header.
    std::ifstream in(root / file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    in.close();
    // Only the first occurrence is edited, so the text in a row must be specific enough to hit the
    // intended place, down to the space after the colon.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Calling replace with npos would throw. With the guard, a missing text is reported by the
    // EXPECT above and the file is written back unchanged.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the import opens it.
    std::ofstream(root / file, std::ios::binary) << text;
    return root;
}

TEST(MossTdImport, RefusesWhatItDoesNotTarget) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    struct Case {
        const char* file;
        const char* from;
        const char* to;
        const char* error;
    };
    // The numbers sit just past a rule or far past it: 129 against 32 * 4 = 128, 4 heads over 3,
    // id 270 in a vocabulary of 264. The id 1099511627776 is 2^40, whose low 32 bits are zero, so
    // narrowing it before the limit check would turn it into id 0. The safetensors row swaps two
    // dimensions without changing the length of the header text or the element count, so the
    // header's stated length and data offsets still hold and the shape check is what refuses it.
    const Case cases[] = {
        {"config.json", "\"attention_bias\": false", "\"attention_bias\": true",
         "moss-transcribe-diarize text_config.attention_bias=true is not the verified Qwen3 (no-bias) parameterization this importer targets"},
        {"config.json", "\"tie_word_embeddings\": true", "\"tie_word_embeddings\": false",
         "moss-transcribe-diarize config.tie_word_embeddings=false is unsupported: this importer expects no separate lm_head.weight tensor"},
        {"config.json", "\"num_key_value_heads\": 2", "\"num_key_value_heads\": 3",
         "moss-transcribe-diarize text_config num_attention_heads 4 is not a multiple of num_key_value_heads 3"},
        {"config.json", "\"adaptor_input_dim\": 128", "\"adaptor_input_dim\": 129",
         "moss-transcribe-diarize config.adaptor_input_dim 129 != d_model 32 * audio_merge_size 4 (128)"},
        {"config.json", "\"encoder_layers\": 2", "\"encoder_layers\": 1000000000",
         "moss-transcribe-diarize audio_config.encoder_layers value 1000000000 exceeds the architecture ceiling 512"},
        {"config.json", "\"num_hidden_layers\": 2", "\"num_hidden_layers\": 1000000000",
         "moss-transcribe-diarize text_config.num_hidden_layers value 1000000000 exceeds the architecture ceiling 512"},
        {"config.json", "\"audio_token_id\": 261", "\"audio_token_id\": 260",
         "moss-transcribe-diarize tokenizer.json '<|audio_pad|>' id 261 != config.json audio_token_id 260"},
        {"tokenizer.json", "\"id\": 261", "\"id\": 270",
         "moss-transcribe-diarize tokenizer.json added token '<|audio_pad|>' id 270 is beyond text_config.vocab_size 264"},
        {"tokenizer.json", "\"id\": 261", "\"id\": 1099511627776",
         "moss-transcribe-diarize tokenizer.json added token id 1099511627776 exceeds the token table limit 1000000"},
        {"tokenizer.json", "<|audio_end|>", "<|audio_fin|>", "moss-transcribe-diarize tokenizer.json 'added_tokens' has no '<|audio_end|>' entry"},
        {"model.safetensors", "\"model.language_model.embed_tokens.weight\": {\"dtype\": \"F32\", \"shape\": [264, 32]",
         "\"model.language_model.embed_tokens.weight\": {\"dtype\": \"F32\", \"shape\": [32, 264]",
         "moss-transcribe-diarize embed_tokens shape [32, 264] != expected [264, 32]"},
    };
    testing::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        // A fresh numbered folder for each row keeps one row's edit, and any pack it might write,
        // out of the next row.
        const auto root = edited_copy(dir.path() / std::to_string(n++), c.file, c.from, c.to);
        const auto out = root / "pack.vstr";
        SCOPED_TRACE(c.to);
        // Bounded: a declared count the import loops over fails its row instead of hanging the run.
        const auto refusal = testing::text_from_bounded_child(std::chrono::seconds(120), std::size_t{4} << 30, [&] {
            // Success is turned into the text "imported", which matches no expected error, so a
            // folder that is wrongly accepted fails the comparison below.
            auto written = convert_local_moss_transcribe_diarize_source_to_runtime_pack(test::import_request(root, out));
            return written ? std::string("imported") : written.error().message;
        });
        // Compared as an optional, so a child that gives back no text fails the row as well.
        EXPECT_EQ(refusal, std::optional<std::string>(c.error));
        // A refusal must not leave a pack at the output path, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The folder here is the unedited one, so the blank id is the only ground for refusal. Two
    // spaces count as empty.
    auto unnamed = test::import_request(test::made_folder().path, dir.path() / "x.vstr");
    unnamed.package_id = "  ";
    EXPECT_EQ(convert_local_moss_transcribe_diarize_source_to_runtime_pack(unnamed).error().message,
              "moss-transcribe-diarize local-source converter requires non-empty model_id");
}

// The adaptor's input width is the audio width times the merge size as numbers: widths whose
// product wraps past 64 bits to the stated one are refused, not taken for it.
TEST(MossTdConfigCheck, AnAdaptorWidthMatchedOnlyByAWrappedProductIsRefused) {
    // D, M and A stand where numbers belong, so this text is not valid JSON until the loop below
    // has replaced all three.
    const std::string config = R"({"audio_config": {"num_mel_bins": 80, "d_model": D, "encoder_layers": 1, "encoder_attention_heads": 2,)"
                               R"( "encoder_ffn_dim": 128, "max_source_positions": 1500}, "text_config": {"vocab_size": 264, "hidden_size": 32,)"
                               R"( "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,)"
                               R"( "rms_norm_eps": 1e-06, "rope_theta": 1000000, "max_position_embeddings": 40960, "attention_bias": false},)"
                               R"( "audio_token_id": 261, "audio_merge_size": M, "adaptor_input_dim": A, "tie_word_embeddings": true})";
    // An empty refusal means the config is accepted. In the second row 2^33 * 2^31 = 2^64, which
    // wraps to 0, the stated width. In the third, (2^34 + 2) * 2^30 = 2^64 + 2^31, which wraps to
    // 2147483648, again the stated width. A plain 64-bit multiplication would accept both.
    struct Case {
        const char *d_model, *merge, *adaptor;
        std::optional<std::string> refusal;
    } cases[] = {
        {"32", "4", "128", std::nullopt},
        {"8589934592", "2147483648", "0",
         "moss-transcribe-diarize config.adaptor_input_dim 0 != d_model 8589934592 * audio_merge_size 2147483648 (past 64 bits)"},
        {"17179869186", "1073741824", "2147483648",
         "moss-transcribe-diarize config.adaptor_input_dim 2147483648 != d_model 17179869186 * audio_merge_size 1073741824 (past 64 bits)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_model);
        std::string text = config;
        for (auto [mark, value] : {std::pair{"D", c.d_model}, std::pair{"M", c.merge}, std::pair{"A", c.adaptor}}) {
            // The mark is searched with its colon and space, three characters in all, so a letter
            // inside a key name cannot match. The inserted values are digits and cannot create a
            // new mark.
            text.replace(text.find(std::string(": ") + mark), 3, std::string(": ") + value);
        }
        // Parsing must succeed even for the huge widths, so that the refusal is known to come from
        // the check and not from the reader.
        auto parsed = json::from_text<MossConfigJson>(text);
        ASSERT_TRUE(parsed) << text;
        auto checked = check_moss_td_config(*parsed);
        // Success becomes nullopt, so accepted and refused rows go through one comparison.
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().message), c.refusal);
    }
}

// An array fills the fields by position: the first value, 80, lands in num_mel_bins and the sixth,
// 1500, in max_source_positions.
TEST(MossTdConfigRecords, ReadObjectsAndArrays) {
    auto audio = json::from_text<MossAudioConfigJson>("[80, 1280, 32, 20, 5120, 1500]");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->num_mel_bins, 80u);
    EXPECT_EQ(audio->max_source_positions, 1500u);
    // The unknown key "x" is ignored, even with an array as its value.
    EXPECT_TRUE(json::from_text<MossAudioConfigJson>(
        R"({"num_mel_bins":80,"d_model":8,"encoder_layers":1,"encoder_attention_heads":2,"encoder_ffn_dim":32,"max_source_positions":1500,"x":[1]})"));
    const std::string text = R"({"vocab_size":8,"hidden_size":8,"intermediate_size":8,"num_hidden_layers":1,"num_attention_heads":2,)"
                             R"("num_key_value_heads":1,"head_dim":4,"rms_norm_eps":1e-6,"rope_theta":1000000,"max_position_embeddings":64,"attention_bias":false})";
    // An integer literal is accepted for a floating-point field; the reverse is refused below.
    EXPECT_EQ(json::from_text<MossTextConfigJson>(text).value().rope_theta, 1e6f);
    // Each call edits a fresh copy of the valid text, so a refusal comes from that one change
    // alone. The text to replace must be present, since replace throws on npos.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return json::from_text<MossTextConfigJson>(t);
    };
    // A whole number written as 4.0 is not taken for an integer field.
    EXPECT_FALSE(edit("\"head_dim\":4", "\"head_dim\":4.0"));
    EXPECT_FALSE(edit("\"attention_bias\":false", "\"attention_bias\":0"));
    // A repeated key is refused; neither the first nor the last value wins.
    EXPECT_FALSE(edit("\"vocab_size\":8,", "\"vocab_size\":8,\"vocab_size\":9,"));
    EXPECT_FALSE(edit("\"head_dim\":4,", ""));
    // A short array is refused, so the fields without a value are not left at a default.
    EXPECT_FALSE(json::from_text<MossAudioConfigJson>("[80, 1280, 32]"));
}

}  // namespace
}  // namespace vestral::models::moss_td
