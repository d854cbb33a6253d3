// The checkpoint import: the written pack's names, storage kinds and keys (also read back by
// check_pack.py), and the refusals, each leaving no file at the output.
#include <fstream>

#include <fmt/format.h>

#include "checkpoint_fixture.h"
#include "models/qwen/checkpoint_import.h"
#include "models/qwen/pack_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "pack_import/local_path_import.h"

namespace vestral::models::qwen {
namespace {

namespace fs = std::filesystem;

// A copy of the seeded folder, changed by one case.
fs::path copy_folder(const testing::TempDir& dir) {
    // The folder's name matters: the local import builds the model id from it, and a later test
    // expects an id that starts with "source-".
    const fs::path to = dir.path() / "source";
    // The seeded folder is shared by the tests, so edits go to a copy and leave it as it was.
    fs::copy(test::checkpoint_folder().folder(), to, fs::copy_options::recursive);
    return to;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// a command reads the file. An existing file is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Rewrites the first shard with `edit` applied to its header (a dict) and its tensor bytes (a dict
// of name to a float32 array).
void edit_first_shard(const fs::path& folder, const std::string& edit) {
    // A safetensors file is an 8-byte little-endian header length, a JSON header and the tensor
    // bytes. The script reads these into `h` and `t`, runs the edit, then lays the tensors out
    // again in header order with new offsets, and pads the header with spaces to a multiple of 8
    // (13 bytes get 3 more). An edit has to keep the same names in both dicts, and the tensor it
    // changes must be in the first shard by name, or the script fails with a KeyError.
    const std::string script = "import json, struct, numpy as np, glob\n"
                               "p = sorted(glob.glob('" + folder.string() + "/*.safetensors'))[0]\n"
                               "b = open(p, 'rb').read(); n = struct.unpack('<Q', b[:8])[0]; h = json.loads(b[8:8 + n]); d = b[8 + n:]\n"
                               "t = {k: np.frombuffer(d[v['data_offsets'][0]:v['data_offsets'][1]], '<f4').copy() for k, v in h.items()}\n" +
                               edit + "\n"
                               "out, off = {}, 0\n"
                               "for k, v in h.items(): out[k] = dict(v, data_offsets=[off, off + t[k].nbytes]); off += t[k].nbytes\n"
                               "j = json.dumps(out).encode(); j += b' ' * (-len(j) % 8)\n"
                               "open(p, 'wb').write(struct.pack('<Q', len(j)) + j + b''.join(t[k].tobytes() for k in out))\n";
    const fs::path file = folder / "edit.py";
    write_text(file, script);
    // A Python error gives a non-zero status and fails the test here, so an edit that did not
    // happen is not mistaken for an import that accepted it.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + file.string()).c_str()), 0);
}

// Follows one import through its readers: convert, parse the written metadata, derive the
// configuration from it, then hold the tensor index against that configuration. Each step needs
// the result of the one before, hence the ASSERTs.
TEST(QwenCheckpointImport, MapsNamesStorageKindsAndKeysAsThePackContractReadsThem) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    struct Run {
        pack_import::ImportQuantization mode;
        const char* matrix_kind;  // a language-model matrix of row length 32
        const char* audio_kind;
    };
    // Q4_K still expects Q8_0 here: its blocks hold 256 values, which a row of 32 cannot fill,
    // while Q8_0 blocks hold exactly 32.
    for (const Run run : {Run{pack_import::ImportQuantization::None, "F16", "F16"}, Run{pack_import::ImportQuantization::Q8_0, "Q8_0", "Q8_0"},
                          Run{pack_import::ImportQuantization::Q4_K, "Q8_0", "Q8_0"}}) {
        SCOPED_TRACE(pack_import::import_quantization_name(run.mode));
        testing::TempDir dir;
        // The upper-case extension is deliberate input: the import must take .VSTR as it takes
        // .vstr, while the refusal test shows that .vstrx is turned down.
        auto request = test::import_request(test::checkpoint_folder().folder(), dir.path() / "tiny.VSTR");
        request.quantization = run.mode;
        auto written = convert_local_qwen_source_to_runtime_pack(request);
        ASSERT_TRUE(written) << written.error().message;
        auto source = ggml_runtime::open_runtime_source(*written);
        ASSERT_TRUE(source);
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(metadata);
        auto config = qwen3_asr_metadata_contract(*metadata);
        ASSERT_TRUE(config) << config.error().to_string();
        // Ids and size have to agree: the audio pad id 151676 is the last id of a vocabulary of
        // 151677.
        EXPECT_EQ(config->llm_vocab_size, 151677u);
        EXPECT_EQ(config->llm_head_dim, 16u);
        EXPECT_EQ(config->audio_pad_token_id, 151676u);
        EXPECT_EQ(config->eos_token_id, 151645u);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        ASSERT_TRUE(reader);
        auto contract = qwen3_asr_tensor_contract(*reader->index, *config);
        EXPECT_TRUE(contract) << contract.error().to_string();
        // Gives the stored type by name, or "absent" for a tensor the index does not have, so a
        // skipped tensor can be asserted like any other kind.
        auto kind = [&](const char* name) {
            const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader->index, name);
            return entry ? std::string(ggml_runtime::pack_tensor_type_name(static_cast<ggml_runtime::GgufPackTensorType>(entry->ggml_type)))
                         : std::string("absent");
        };
        EXPECT_EQ(kind("audio.mel_filters"), "F32");
        EXPECT_EQ(kind("audio.conv.1.weight"), "F16");  // kernels are never quantized
        EXPECT_EQ(kind("audio.blk.0.attn_q.weight"), run.audio_kind);
        EXPECT_EQ(kind("blk.1.attn_q.weight"), run.matrix_kind);
        EXPECT_EQ(kind("blk.1.ffn_down.weight"), run.mode == pack_import::ImportQuantization::None ? "F16" : "Q8_0");
        // Norms and biases are expected as F32 in all three runs, even in the unquantized one,
        // where the matrices become F16.
        EXPECT_EQ(kind("blk.0.attn_q_norm.weight"), "F32");
        EXPECT_EQ(kind("audio.blk.0.attn_q.bias"), "F32");
        EXPECT_EQ(kind("blk.0.attn_q.bias"), "absent");  // language-model biases are skipped
        // An independent GGUF reader checks every key, token array, name, dims and type.
        const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + written->string() + " " +
                                    test::checkpoint_folder().folder().string() + " " + std::to_string(static_cast<int>(run.mode));
        // The mode reaches the script as the enum's number, so renumbering ImportQuantization
        // changes what check_pack.py is told to expect. The command is printed on failure so it
        // can be run by hand.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
}

// Each case spoils either the copied folder or the request, and the conversion must then fail with
// the given text and leave nothing at the output path.
TEST(QwenCheckpointImport, RefusesBadRequestsAndFoldersLeavingNoPack) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture and get what they change through
        // the two parameters. Spaces alone count as blank, and the first case also blanks the
        // licence name to show that the package id is reported first.
        void (*change)(const fs::path& folder, pack_import::LocalSourceConverterRequest& request);
        std::string text;
    } cases[] = {
        {"blank package id", [](const fs::path&, auto& r) { r.package_id = "   "; r.license_name = ""; },
         "Qwen local-source converter requires non-empty package_id"},
        {"blank licence source", [](const fs::path&, auto& r) { r.license_source = " "; },
         "Qwen local-source converter requires non-empty license_source"},
        {"not a .vstr output", [](const fs::path&, auto& r) { r.output_path.replace_extension(".vstrx"); }, "must end with .vstr"},
        {"empty vocab.json", [](const fs::path& f, auto&) { write_text(f / "vocab.json", "{}"); }, "Qwen vocab.json cannot be empty"},
        {"a vocab id far out of range", [](const fs::path& f, auto&) { write_text(f / "vocab.json", R"({"a": 0, "b": 5000000000})"); },
         "Qwen vocab.json token id 5000000000 is out of range"},
        {"no shards",
         [](const fs::path& f, auto&) {
             // Only the shards go; the configuration and vocabulary stay, so the search for shards
             // is the step that fails.
             for (const auto& e : fs::directory_iterator(f)) {
                 if (e.path().extension() == ".safetensors") fs::remove(e.path());
             }
         },
         "Qwen local-source converter could not find any *.safetensors in"},
        {"an empty merges.txt", [](const fs::path& f, auto&) { write_text(f / "merges.txt", "#version: 0.2\n"); },
         "Qwen local-source converter wrote a pack whose tokenizer does not load"},
        {"a vocabulary size beyond u32",
         [](const fs::path& f, auto&) {
             // 5000000000 is above 4294967295, the largest u32, so the value fails while it is
             // being converted. If the pattern matched nothing, sed would still return 0, and the
             // import would then succeed and fail the test at the refusal check.
             ASSERT_EQ(std::system(("sed -i 's/\"vocab_size\": 151677/\"vocab_size\": 5000000000/' " + (f / "config.json").string()).c_str()), 0);
         },
         "Qwen config.json value for qwen3-asr.llm.vocab_size is invalid: value does not fit target u32"},
        {"a vocabulary size beyond the token table",
         [](const fs::path& f, auto&) {
             // 4000000000 does fit a u32, so this one gets past the conversion and is stopped by
             // the limit on the token table.
             ASSERT_EQ(std::system(("sed -i 's/\"vocab_size\": 151677/\"vocab_size\": 4000000000/' " + (f / "config.json").string()).c_str()), 0);
         },
         "Qwen config.json vocab_size 4000000000 exceeds the token table limit 1000000"},
        {"a layer index that is no number",
         [](const fs::path& f, auto&) {
             // The entry is renamed in the header and in the tensor dict alike, because the script
             // looks up the bytes by the header's names when it writes the shard.
             edit_first_shard(f, "k = 'thinker.model.layers.1.mlp.up_proj.weight'; h['thinker.model.layers.x.mlp.up_proj.weight'] = h.pop(k); "
                                 "t['thinker.model.layers.x.mlp.up_proj.weight'] = t.pop(k)");
         },
         "invalid numeric layer index in tensor suffix 'x.mlp.up_proj.weight': invalid digit found in string"},
        {"a non-finite norm weight", [](const fs::path& f, auto&) { edit_first_shard(f, "t['thinker.model.norm.weight'][3] = np.nan"); },
         "safetensors tensor 'thinker.model.norm.weight' contains non-finite F32 value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path folder = copy_folder(dir);
        auto request = test::import_request(folder, dir.path() / "out.vstr");
        // Runs after the request is filled in and before the conversion, so a case can change the
        // output path as well as the folder.
        c.change(folder, request);
        auto written = convert_local_qwen_source_to_runtime_pack(request);
        ASSERT_FALSE(written);
        // A search and not an equality, since some of the texts go on with details such as the
        // folder's path, which differs on each run.
        EXPECT_NE(written.error().message.find(c.text), std::string::npos) << written.error().message;
        // Uses the path as the case left it. For the empty merges.txt this matters most: that
        // refusal comes after a pack was written, so the file has to be removed again.
        EXPECT_FALSE(fs::exists(request.output_path));
    }
}

// A folder is Qwen3-ASR's by a thinker_config in its config.json and a vocab.json beside it.
TEST(QwenCheckpointImport, ALocalFolderIsRecognisedByItsConfigAndVocabulary) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    testing::TempDir dir;
    const fs::path folder = copy_folder(dir);
    auto installed = pack_import::import_local_path_into_store(dir.path() / "models", folder);
    ASSERT_TRUE(installed) << installed.error().message;
    // The id is the folder's name and the first 8 hex digits of the pack's SHA-256, so it follows
    // the content and cannot be a fixed string here.
    EXPECT_EQ(installed->installed.model_id, "source-" + installed->installed.sha256.substr(0, 8));

    // config.json keeps its thinker_config, so the lost vocabulary alone makes the folder
    // unrecognised.
    fs::remove(folder / "vocab.json");
    // A second, empty store, so the model installed above plays no part in this answer.
    auto refused = pack_import::import_local_path_into_store(dir.path() / "models-2", folder);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("model_type"), std::string::npos) << refused.error().message;
}

// The mel filters are made from config.json's band count before any tensor is read: a count no
// front end has is refused first, before the shards are even looked for.
TEST(QwenCheckpointImport, AMelBandCountBeyondAnyFrontEndIsRefusedFirst) {
    // 4096 itself is allowed: that case gets as far as the search for shards and fails there,
    // which shows that the limit is inclusive and is checked earlier. The folder is written by
    // hand, so this test needs no torch.
    struct Case {
        const char* bands;
        std::string refusal;
    } cases[] = {
        {"4097", "Qwen config.json audio_config.num_mel_bins 4097 exceeds the limit 4096"},
        {"4000000000", "Qwen config.json audio_config.num_mel_bins 4000000000 exceeds the limit 4096"},
        {"4096", "Qwen local-source converter could not find any *.safetensors in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bands);
        testing::TempDir dir;
        // In a fmt format string a doubled brace gives a single one, and the lone {} takes the
        // band count.
        write_text(dir.path() / "config.json", fmt::format(R"({{"thinker_config": {{"audio_config": {{"num_mel_bins": {}}}, "text_config": {{}}}}}})", c.bands));
        write_text(dir.path() / "vocab.json", R"({"a": 0})");
        auto written = convert_local_qwen_source_to_runtime_pack(test::import_request(dir.path(), dir.path() / "out.vstr"));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message.find(c.refusal), std::string::npos) << written.error().message;
    }
}

// The token list is padded to config.json's vocabulary: one past the bound of a pack's token list
// is refused before any padding is made.
TEST(QwenCheckpointImport, AVocabularyPastThePackTokenListIsRefusedBeforeItIsPadded) {
    // `refusal` is none where the vocabulary is accepted. The first two cases sit on either side
    // of the bound: 1000000 passes and 1000001 does not.
    struct Case {
        std::uint64_t vocab;
        std::optional<std::string> refusal;
    } cases[] = {
        {1'000'000, std::nullopt},
        {1'000'001, "Qwen config.json vocab_size 1000001 exceeds the token table limit 1000000"},
        {16'777'216, "Qwen config.json vocab_size 16777216 exceeds the token table limit 1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vocab);
        auto config = parse_qwen3_asr_config_json(fmt::format(R"({{"thinker_config": {{"audio_config": {{}}, "text_config": {{"vocab_size": {}}}}}}})", c.vocab));
        ASSERT_TRUE(config);
        auto keys = qwen3_asr_config_keys(*config, {"a"});
        if (c.refusal) {
            // The word "accepted" stands in when there is no error to read, so a wrongly accepted
            // configuration shows up as a plain text difference.
            EXPECT_EQ(keys ? std::string("accepted") : keys.error().message, *c.refusal);
        } else {
            ASSERT_TRUE(keys) << keys.error().message;
            // One real token and a vocabulary of 1000000 leave ids 1 to 999999 to be filled. A
            // filler token is named after its id, so the last is <unused_999999>, and the real
            // token keeps id 0.
            EXPECT_EQ(keys->tokens.size(), c.vocab);
            EXPECT_EQ(keys->tokens.front(), "a");
            EXPECT_EQ(keys->tokens.back(), "<unused_999999>");
        }
    }
}

// Keys the pack's reader refuses are refused before a tensor is read, in its words, for both the
// recogniser's keys and the forced aligner's.
TEST(QwenCheckpointImport, KeysThePackReaderRefusesAreRefused) {
    // Values left out take defaults, which is where 896 and 16 come from: 896 does not divide by
    // 13, nor 16 by 3. The presence of classify_num selects the aligner's keys, whatever its
    // value, as even 0 is refused in the aligner's words.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"audio_config": {"encoder_attention_heads": 13}, "text_config": {}})",
         "qwen3-asr GGUF metadata 'qwen3-asr.audio.d_model' is invalid: qwen3-asr.audio.d_model=896 must be divisible by qwen3-asr.audio.n_heads=13"},
        {R"({"audio_config": {}, "text_config": {"num_key_value_heads": 3}})",
         "qwen3-asr GGUF metadata 'qwen3-asr.llm.n_heads' is invalid: qwen3-asr.llm.n_heads=16 must be divisible by qwen3-asr.llm.n_kv_heads=3"},
        {R"({"classify_num": 5000, "audio_config": {"encoder_attention_heads": 13}, "text_config": {}})",
         "qwen3-forced-aligner runtime GGUF metadata 'qwen3_forced_aligner.audio.d_model' is invalid: audio d_model 896 must be divisible by audio "
         "n_heads 13"},
        {R"({"classify_num": 0, "audio_config": {}, "text_config": {}})",
         "qwen3-forced-aligner runtime GGUF metadata 'qwen3_forced_aligner.llm.classify_num' is invalid: value must be greater than 0"},
    };
    for (const auto& [thinker, refusal] : cases) {
        auto config = parse_qwen3_asr_config_json(fmt::format(R"({{"thinker_config": {}}})", thinker));
        // Parsing must succeed: these values are well-formed JSON numbers, and only their relation
        // to each other is refused, when the keys are made.
        ASSERT_TRUE(config) << thinker;
        auto keys = qwen3_asr_config_keys(*config, {"a"});
        EXPECT_EQ(keys ? std::string("accepted") : keys.error().message, "Qwen config gives pack metadata the runtime refuses: " + refusal) << thinker;
    }
    // The defaults alone are accepted, so each refusal above is due to the one value its case
    // sets.
    auto plain = parse_qwen3_asr_config_json(R"({"thinker_config": {"audio_config": {}, "text_config": {}}})");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(qwen3_asr_config_keys(*plain, {"a"}));
}

// A name has three possible outcomes: a pack name, none for a tensor the import leaves out, or a
// refusal. The index is parsed as a number and written anew, so "+3" becomes blk.3, while "x" is
// refused and so is "7" with nothing after it.
TEST(QwenCheckpointImport, LayerNamesParseTheirIndexOrAreRefused) {
    struct Case {
        const char* checkpoint;
        // None on its own means the tensor is skipped; with a refusal text it only fills the
        // place.
        std::optional<std::string> pack;
        std::string refusal;
    } cases[] = {
        {"thinker.model.layers.12.mlp.down_proj.weight", "blk.12.ffn_down.weight", ""},
        {"thinker.model.layers.+3.self_attn.q_norm.weight", "blk.3.attn_q_norm.weight", ""},
        {"thinker.audio_tower.layers.0.fc1.bias", "audio.blk.0.ffn_up.bias", ""},
        {"thinker.model.layers.0.self_attn.q_proj.bias", std::nullopt, ""},
        {"thinker.audio_tower.conv_out.weight", "audio.conv_out.weight", ""},
        {"audio.mel_window", std::nullopt, ""},
        {"thinker.model.layers.x.mlp.up_proj.weight", std::nullopt,
         "invalid numeric layer index in tensor suffix 'x.mlp.up_proj.weight': invalid digit found in string"},
        {"thinker.model.layers.7", std::nullopt, "invalid layer tensor suffix '7'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint);
        auto mapped = map_qwen_checkpoint_name(c.checkpoint);
        // The refusal is looked at first, because such a case also has no pack name and would
        // otherwise read as a skipped tensor.
        if (!c.refusal.empty()) {
            ASSERT_FALSE(mapped);
            EXPECT_EQ(mapped.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(mapped) << mapped.error();
        EXPECT_EQ(*mapped, c.pack);
    }
    // The output head and the token embedding each have a class apart from the decoder matrices,
    // unlike in the aligner's function, where token_embd.weight shares its class with a bias. As
    // there, attn_q changes class with its suffix.
    EXPECT_EQ(qwen3_asr_tensor_class("output.weight"), 3);
    EXPECT_EQ(qwen3_asr_tensor_class("token_embd.weight"), 2);
    EXPECT_EQ(qwen3_asr_tensor_class("audio.proj1.weight"), 0);
    EXPECT_EQ(qwen3_asr_tensor_class("blk.0.attn_q.weight"), 1);
    EXPECT_EQ(qwen3_asr_tensor_class("blk.0.attn_q.bias"), 5);
}

}  // namespace
}  // namespace vestral::models::qwen
