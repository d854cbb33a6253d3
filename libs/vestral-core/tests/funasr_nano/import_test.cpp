// The source metadata document, the checkpoint import (tensor set, element types, keys, token
// table) and the pack's runtime contract and tokenizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "checkpoint_fixture.h"
#include "arch/builtin_inventory.h"
#include "json/record.h"
#include "models/funasr_nano/import/meta_json.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "models/funasr_nano/tokenizer/pack_tokenizer.h"
#include "packs/gguf_write.h"

namespace vestral::models::funasr_nano {
namespace {

using test::FunasrNanoCheckpoint;
using ggml_runtime::GgufPackTensorType;

// A document that passes every check, so each case below can break it in one place. The
// cross-checks hold: 4 heads of 128 make 512, the adaptor's 1024 and 512 match the decoder and
// encoder widths, and 16 heads divide by 8. The values are positional, so reordering the struct's
// fields would shift them.
FunasrNanoMetaJson valid_meta() {
    FunasrNanoMetaJson m;
    m.enc = {2, 1, 512, 4, 128, 2048, 11, 560, std::nullopt};
    m.adp = {1, 8, 1024, 512};
    m.llm = {28, 1024, 16, 8, 128, 3072, 151936, 32768, std::nullopt, std::nullopt, 151644, 151645, 151643};
    return m;
}

// Rows with two faults pin the order of the checks: zero values first, then the layer and
// vocabulary ceilings, then the head product, then the kernel's parity. With d_model 500 and
// kernel 10 together, for example, the head product is what gets reported.
TEST(FunasrNanoMeta, ChecksRunInOrderWithTheirTexts) {
    struct Case {
        std::function<void(FunasrNanoMetaJson&)> change;
        std::optional<std::string> refusal;
    };
    // Limits are tried on both sides: 512 layers pass and 513 do not. Heads of 2^33 times 2^31
    // give 2^64, which does not fit 64 bits and must still count as a mismatch. The constants are
    // compared with some slack: rope_theta may be off by 0.5 but not by 2, and an rms_norm_eps of
    // 0 passes because it is only about 1e-6 away.
    const Case cases[] = {
        {[](auto&) {}, std::nullopt},
        {[](auto& m) { m.llm.vocab_size = 0, m.enc.tp_blocks = 0; }, "funasr-nano meta 'enc.tp_blocks' must be positive"},
        {[](auto& m) { m.adp.llm_dim = 0; }, "funasr-nano meta 'adp.llm_dim' must be positive"},
        {[](auto& m) { m.enc.n_layers = 512; }, std::nullopt},
        {[](auto& m) { m.enc.n_layers = 513; }, "funasr-nano meta 'enc.n_layers' value 513 exceeds the architecture ceiling 512"},
        {[](auto& m) { m.llm.n_layers = 1ull << 40, m.enc.d_model = 500; }, "funasr-nano meta 'llm.n_layers' value 1099511627776 exceeds the architecture ceiling 512"},
        {[](auto& m) { m.llm.vocab_size = 1'000'000; }, std::nullopt},
        {[](auto& m) { m.llm.vocab_size = 1'000'001, m.enc.d_model = 500; },
         "funasr-nano meta 'llm.vocab_size' value 1000001 exceeds the token list ceiling 1000000"},
        {[](auto& m) { m.enc.d_model = 500, m.enc.fsmn_kernel = 10; }, "funasr-nano enc n_heads 4 * head_dim 128 != d_model 500"},
        {[](auto& m) { m.enc.n_heads = 1ull << 33, m.enc.head_dim = 1ull << 31, m.enc.d_model = 0x10000; },
         "funasr-nano enc n_heads 8589934592 * head_dim 2147483648 != d_model 65536"},
        {[](auto& m) { m.enc.fsmn_kernel = 10; }, "funasr-nano enc fsmn_kernel 10 must be odd (mirrored padding)"},
        {[](auto& m) { m.llm.n_kv_heads = 6; }, "funasr-nano llm n_heads 16 is not divisible by n_kv_heads 6"},
        {[](auto& m) { m.enc.layer_norm_eps = 1e-5; }, std::nullopt},
        {[](auto& m) { m.enc.layer_norm_eps = 2e-5; },
         "funasr-nano meta 'enc.layer_norm_eps' 0.00002 disagrees with the runtime constant 0.000009999999747378752"},
        {[](auto& m) { m.llm.rope_theta = 1000000.5; }, std::nullopt},
        {[](auto& m) { m.llm.rope_theta = 1000002; }, "funasr-nano meta 'llm.rope_theta' 1000002 disagrees with the runtime constant 1000000"},
        {[](auto& m) { m.llm.rms_norm_eps = 0; }, std::nullopt},
        {[](auto& m) { m.llm.rms_norm_eps = 2.5e-6; },
         "funasr-nano meta 'llm.rms_norm_eps' 0.0000025 disagrees with the runtime constant 0.0000009999999974752427"},
        {[](auto& m) { m.adp.encoder_dim = 256; }, "funasr-nano adp.encoder_dim 256 != enc.d_model 512"},
        {[](auto& m) { m.adp.llm_dim = 896; }, "funasr-nano adp.llm_dim 896 != llm.d_model 1024"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so no change carries over to the next row.
        FunasrNanoMetaJson m = valid_meta();
        c.change(m);
        EXPECT_EQ(validate_funasr_nano_meta(m), c.refusal);
    }
}

TEST(FunasrNanoMeta, DocumentReadingRules) {
    const std::string enc = R"("enc":{"n_layers":1,"tp_blocks":1,"d_model":4,"n_heads":1,"head_dim":4,"ffn_dim":4,"fsmn_kernel":3,"feature_dim":560,"layer_norm_eps":null})";
    const std::string adp = R"("adp":{"n_layers":1,"n_heads":1,"llm_dim":4,"encoder_dim":4})";
    // The end id is inserted as raw text, so a case can hold a number the field cannot take. The
    // two optional decoder constants are left out, which must read as absent and not as an error.
    auto llm = [](std::string_view end) {
        return fmt::format(R"("llm":{{"n_layers":1,"d_model":4,"n_heads":1,"n_kv_heads":1,"head_dim":4,"ffn_dim":4,"vocab_size":9,"max_positions":9,"chatml_im_start_token_id":1,"chatml_im_end_token_id":{},"endoftext_token_id":3}})", end);
    };
    // The accepted form: a leading version key and a trailing newline do no harm, and an explicit
    // null leaves the optional empty.
    auto parsed = json::from_text<FunasrNanoMetaJson>("{\"version\":3," + enc + "," + adp + "," + llm("2") + "}\n");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_FALSE(parsed->enc.layer_norm_eps.has_value());
    EXPECT_EQ(parsed->llm.chatml_im_end_token_id, 2u);
    // Folds success into the word "parsed", so that acceptance and refusal can be compared as
    // plain strings.
    auto message = [](std::string_view text) {
        auto r = json::from_text<FunasrNanoMetaJson>(text);
        return r ? std::string("parsed") : r.error().to_string();
    };
    EXPECT_NE(message("{" + enc + "," + llm("2") + "}").find("missing field `adp`"), std::string::npos);
    EXPECT_NE(message("{" + enc + "," + adp + "," + adp + "," + llm("2") + "}").find("duplicate field `adp`"), std::string::npos);
    // 4294967296 is 2^32, one more than a 32-bit token id can hold. This row and the next two pin
    // only that the document is refused, not the wording.
    EXPECT_NE(message("{" + enc + "," + adp + "," + llm("4294967296") + "}"), "parsed");
    EXPECT_NE(message("{" + enc + "," + adp + "," + llm("2.5") + "}"), "parsed");
    EXPECT_NE(message("{" + enc + "," + adp + "," + llm("2") + "} x"), "parsed");
}

TEST_F(FunasrNanoCheckpoint, ImportWritesTheExactTensorSetTypesKeysAndTokens) {
    test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    EXPECT_EQ(validate_funasr_nano_runtime_contract(*pack.source), std::nullopt);
    // 13 × 3 SAN-M + 8 tails and projections + 16 adaptor + 3 + 11 × 2 decoder tensors.
    EXPECT_EQ(pack.index.tensors().size(), 13u * 3 + 8 + 16 + 3 + 22);
    // One sample of each kind: weight matrices and the embedding are stored as F16, while norms,
    // biases and the FSMN kernel stay in F32.
    const std::pair<std::string_view, GgufPackTensorType> types[] = {
        {"enc.blk.0.attn.qkv.weight", GgufPackTensorType::F16}, {"enc.blk.0.attn.fsmn.weight", GgufPackTensorType::F32},
        {"enc.blk.0.attn.norm.bias", GgufPackTensorType::F32},   {"blk.1.attn_q_norm.weight", GgufPackTensorType::F32},
        {"token_embd.weight", GgufPackTensorType::F16},          {"adaptor.blk.0.ffn.up.weight", GgufPackTensorType::F16},
    };
    for (auto [name, type] : types) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(pack.index, name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->ggml_type, static_cast<std::uint32_t>(type)) << name;
    }
    // Dims run from the row width outwards. Block 0 reads the 560-wide features and yields 48 = 3
    // x 16 values for query, key and value together; the FSMN weight has 11 taps for each of 16
    // channels.
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(pack.index, "enc.blk.0.attn.qkv.weight")->dims, (std::vector<std::uint64_t>{560, 48}));
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(pack.index, "enc.blk.1.attn.fsmn.weight")->dims, (std::vector<std::uint64_t>{11, 1, 16}));
    // The schema comes from the built-in descriptor, so a key added there fails this test until
    // the import writes it.
    for (std::string_view key : arch::find_builtin_descriptor(kFunasrNanoArchitecture)->hparam_schema) {
        EXPECT_TRUE(pack.metadata.values.contains(std::string(key))) << key;
    }
    auto tokenizer = load_funasr_nano_pack_tokenizer(pack.metadata);
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    // The table spans the whole vocabulary of 300. Id 260, just after the turn-end token, has a
    // filler name made from its own number.
    EXPECT_EQ(tokenizer->tokenizer.tokens.size(), 300u);
    EXPECT_EQ(tokenizer->tokenizer.tokens[259], "<|im_end|>");
    EXPECT_EQ(tokenizer->tokenizer.tokens[260], "<unused_260>");
    EXPECT_EQ(tokenizer->chatml_im_start_token_id, 258u);
    EXPECT_EQ(std::get<std::vector<std::string>>(pack.metadata.values.at("tokenizer.ggml.merges").v), std::vector<std::string>{"h i"});
    EXPECT_EQ(std::get<std::string>(pack.metadata.values.at("vestral.model.id").v), "tiny-funasr-nano");
}

TEST_F(FunasrNanoCheckpoint, QuantizedImportKeepsNarrowRowsAndTheAudioSideOnQ8) {
    test::OpenedPack pack(test::imported_pack("", pack_import::ImportQuantization::Q4_K));
    // A block format needs rows that are a multiple of its block size: 560 leaves 16 over after 17
    // blocks of 32, so that matrix stays F16. The decoder's 32-wide rows fill one Q8_0 block but
    // not the 256-value super-block of a k-quant, so they are Q8_0 although Q4_K was asked for.
    // Norms stay F32.
    const std::pair<std::string_view, GgufPackTensorType> types[] = {
        {"enc.blk.0.attn.qkv.weight", GgufPackTensorType::F16},  // 560 is not a multiple of 32
        {"enc.blk.1.attn.qkv.weight", GgufPackTensorType::F16},  // nor is 16
        {"adaptor.linear2.weight", GgufPackTensorType::Q8_0},    {"blk.0.attn_q.weight", GgufPackTensorType::Q8_0},
        {"output.weight", GgufPackTensorType::Q8_0},             {"blk.0.ffn_down.weight", GgufPackTensorType::Q8_0},
        {"blk.0.attn_k_norm.weight", GgufPackTensorType::F32},
    };
    for (auto [name, type] : types) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(pack.index, name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->ggml_type, static_cast<std::uint32_t>(type)) << name;
    }
}

// A reader of its own holds the pack against its folder: the 23 keys, the tokens and merges, and
// every tensor's name, dims and type.
TEST_F(FunasrNanoCheckpoint, AnIndependentReaderFindsTheFoldersKeysTokensAndTensors) {
    // The script reports through its exit status, so any non-zero result fails the test, and the
    // printed command can be run again by hand.
    const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + test::imported_pack().string() +
                                " " + test::source_folder().string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The Q4_K pack as a reader of the bare file format lists it: every name, its dims and its type.
TEST_F(FunasrNanoCheckpoint, AnIndependentReaderSeesTheQuantizedPacksNamesDimsAndTypes) {
    const std::filesystem::path pack = test::imported_pack("", pack_import::ImportQuantization::Q4_K);
    testing::TempDir dir;
    const std::filesystem::path listing = dir.path() / "listing.txt";
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../testing/read_gguf.py";
    // Asserted, because without a listing every comparison below would fail for the wrong reason.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + pack.string() + " > " + listing.string()).c_str()), 0);
    std::map<std::string, std::pair<std::string, std::string>> seen;
    std::ifstream in(listing);
    // Each line is name, dims and type separated by white space; dims are joined by commas, so
    // they read as one word. A name listed twice would collapse into one entry and leave the count
    // short.
    for (std::string name, dims, type; in >> name >> dims >> type;) seen[name] = {dims, type};
    // Must come before the loop below, whose lookups insert an empty entry for a name that was not
    // listed and would change the size.
    EXPECT_EQ(seen.size(), 13u * 3 + 8 + 16 + 3 + 22);
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"enc.blk.0.attn.qkv.weight", {"560,48", "F16"}}, {"enc.blk.1.attn.fsmn.weight", {"11,1,16", "F32"}},
        {"blk.0.attn_q.weight", {"32,32", "Q8_0"}},       {"blk.1.attn_k_norm.weight", {"8", "F32"}},
        {"output.weight", {"32,300", "Q8_0"}},            {"token_embd.weight", {"32,300", "Q8_0"}},
    };
    for (const auto& [name, want] : expected) EXPECT_EQ(seen[name], want) << name;
}

TEST_F(FunasrNanoCheckpoint, ImportRefusalsNameTheFirstFault) {
    testing::TempDir out;
    auto refusal = [&](const std::string& variant) {
        // Converts one faulty variant of the source folder and returns the refusal. Each variant
        // has its own output name, so the check that follows proves that this very import left no
        // pack behind.
        auto r = convert_local_funasr_nano_source_to_runtime_pack(test::import_request(test::source_folder(variant), out / (variant + ".vstr")), check_funasr_nano_written_tokenizer);
        EXPECT_FALSE(std::filesystem::exists(out / (variant + ".vstr"))) << variant;
        return r ? std::string("imported") : r.error().message;
    };
    EXPECT_EQ(refusal("missing"), "funasr-nano source is missing tensor 'blk.0.attn_q.weight'");
    EXPECT_EQ(refusal("extra"), "funasr-nano source carries unexpected tensor 'adaptor.extra.weight'");
    // Source shapes are given outermost dimension first, the reverse of the pack's order: [48,
    // 560] here is the tensor the pack lists as 560, 48.
    EXPECT_EQ(refusal("misshaped"), "funasr-nano tensor 'enc.blk.0.attn.qkv.weight' has shape [48, 559], expected [48, 560]");
    EXPECT_EQ(refusal("narrow"), "funasr-nano adaptor linear1 has 48 rows, expected 64");
    EXPECT_NE(refusal("nomerges").find("Fun-ASR-Nano GGUF tokenizer merges cannot be empty"), std::string::npos);

    auto request = test::import_request(test::source_folder(), out / "x.gguf");
    EXPECT_NE(convert_local_funasr_nano_source_to_runtime_pack(request, check_funasr_nano_written_tokenizer).error().message.find("must end with .vstr"), std::string::npos);
    // The same request is used again with an accepted kind of name and an id of blanks only, so
    // the id is now the fault; white space does not count as a value.
    request.output_path = out / "blank.VSTR";
    request.package_id = " \t ";
    EXPECT_EQ(convert_local_funasr_nano_source_to_runtime_pack(request, check_funasr_nano_written_tokenizer).error().message, "funasr-nano local-source converter requires non-empty model_id");
}

// The seeded folder with one text of its metadata document replaced.
TEST_F(FunasrNanoCheckpoint, ImportRefusesWidthsTheRuntimeCannotServe) {
    // The text to search for and the refusal expected. The search takes the first match, so
    // "n_layers": 2 hits the encoder's count and "n_layers": 1 the adaptor's. The replacements sit
    // in a second array matched by index, so a new row has to be added to both at the same place.
    const std::pair<std::string, std::string> cases[] = {
        {"\"feature_dim\": 560", "funasr-nano meta 'enc.feature_dim' 512 must be 560, the 7 × 80 LFR width"},
        {"\"max_positions\": 1024", "funasr-nano funasr.llm.max_positions 4294967296: value does not fit target u32"},
        {"\"n_layers\": 2", "funasr-nano meta 'enc.n_layers' value 1000000000 exceeds the architecture ceiling 512"},
        {"\"tp_blocks\": 1", "funasr-nano meta 'enc.tp_blocks' value 1000000000 exceeds the architecture ceiling 512"},
        {"\"n_layers\": 1", "funasr-nano meta 'adp.n_layers' value 1000000000 exceeds the architecture ceiling 512"},
    };
    const std::string replacement[] = {"\"feature_dim\": 512", "\"max_positions\": 4294967296", "\"n_layers\": 1000000000", "\"tp_blocks\": 1000000000",
                                       "\"n_layers\": 1000000000"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        testing::TempDir dir;
        // Works on a private copy, since other tests read the same source folder. The copy is
        // recursive for the sake of the tokenizer directory.
        for (const char* part : {"funasr_nano_meta.json", "model.safetensors", "Qwen3-0.6B"}) {
            std::filesystem::create_directories(dir.path() / "src");
            std::filesystem::copy(test::source_folder() / part, dir.path() / "src" / part, std::filesystem::copy_options::recursive);
        }
        const auto meta_path = dir.path() / "src" / "funasr_nano_meta.json";
        std::string meta = testing::read_bytes(meta_path);
        const auto at = meta.find(cases[i].first);
        // Stops here if the document's spacing or values ever change; otherwise the replacement
        // would have no valid position.
        ASSERT_NE(at, std::string::npos) << cases[i].first;
        meta.replace(at, cases[i].first.size(), replacement[i]);
        testing::write_bytes(meta_path, meta);
        // Bounded: a declared count the import sizes its tensor list from fails its row instead of
        // taking the machine's memory.
        const auto refusal = testing::text_from_bounded_child(std::chrono::seconds(120), std::size_t{4} << 30, [&] {
            // Runs in the child under 120 seconds and 4 GiB, so its result can only come back as
            // text, with "imported" standing for success.
            auto r = convert_local_funasr_nano_source_to_runtime_pack(test::import_request(dir.path() / "src", dir.path() / "out.vstr"), check_funasr_nano_written_tokenizer);
            return r ? std::string("imported") : r.error().message;
        });
        EXPECT_EQ(refusal, std::optional<std::string>(cases[i].second));
    }
}

// The pack's metadata with one key replaced, against the contract and the tokenizer.
class FunasrNanoPackMetadata : public FunasrNanoCheckpoint {
protected:
    // A skip in the base SetUp only returns from that function, so it is checked again here before
    // a pack is opened. The optional allows the pack to be built this late.
    void SetUp() override {
        FunasrNanoCheckpoint::SetUp();
        if (!IsSkipped()) pack_.emplace(test::imported_pack());
    }
    // Changes a copy of the metadata and pairs it with the unchanged tensor index. Calls therefore
    // do not affect one another, and a changed key can be made to contradict the tensors actually
    // present.
    std::string contract_with(const std::string& key, ggml_runtime::GgufMetadataValue value) const {
        ggml_runtime::GgufMetadata m = pack_->metadata;
        m.values[key] = std::move(value);
        return validate_funasr_nano_pack_contract(m, pack_->index).value_or("passes");
    }
    // The tokenizer is loaded from the metadata alone, without the contract having run, so the
    // refusals seen through this helper are the loader's own.
    std::string tokenizer_with(const std::string& key, ggml_runtime::GgufMetadataValue value) const {
        ggml_runtime::GgufMetadata m = pack_->metadata;
        m.values[key] = std::move(value);
        auto t = load_funasr_nano_pack_tokenizer(m);
        return t ? std::string("passes") : t.error();
    }
    std::optional<test::OpenedPack> pack_;
};

TEST_F(FunasrNanoPackMetadata, ContractReadersAndObligations) {
    using V = ggml_runtime::GgufMetadataValue;
    // Refusals of the metadata stage carry this prefix and the hint below. Those of the tensor
    // stage have a different prefix and no hint, so the text shows which stage refused.
    const std::string meta = "funasr-nano runtime metadata contract validation failed: ";
    const std::string hint = " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)";
    EXPECT_EQ(contract_with("funasr.enc.fsmn_kernel", V{std::uint32_t{10}}),
              meta + "metadata 'funasr.enc.fsmn_kernel' is invalid: fsmn kernel 10 must be odd (symmetric padding)" + hint);
    EXPECT_EQ(contract_with("funasr.enc.head_dim", V{std::uint32_t{7}}), meta + "metadata 'funasr.enc.head_dim' is invalid: n_heads 2 * head_dim 7 != d_model 16" + hint);
    // 1026 leaves 2 over when divided by 4.
    EXPECT_EQ(contract_with("funasr.adp.llm_dim", V{std::uint32_t{1026}}),
              meta + "metadata 'funasr.adp.llm_dim' is invalid: llm_dim 1026 is not a multiple of adaptor FFN reduction 4" + hint);
    EXPECT_EQ(contract_with("funasr.adp.n_heads", V{std::uint32_t{0}}), meta + "metadata 'funasr.adp.n_heads' is invalid: value must be greater than 0" + hint);
    EXPECT_EQ(contract_with("funasr.llm.vocab_size", V{std::uint32_t{1000001}}),
              meta + "metadata 'funasr.llm.vocab_size' is invalid: value 1000001 exceeds the architecture ceiling 1000000" + hint);
    // Ids run from 0 to 299, so 300 is the first one out of range.
    EXPECT_EQ(contract_with("funasr.llm.endoftext_token_id", V{std::uint32_t{300}}),
              meta + "metadata 'funasr.llm.endoftext_token_id' is invalid: token id 300 out of range for vocab_size 300" + hint);
    // A count stored as text is parsed as a number: "+2" equals the pack's real layer count and
    // passes, while trailing characters are refused.
    EXPECT_EQ(contract_with("funasr.llm.n_layers", V{std::string("+2")}), "passes");
    EXPECT_NE(contract_with("funasr.llm.n_layers", V{std::string("2x")}).find("cannot parse '2x' as u64"), std::string::npos);
    // Three layers are valid as metadata. The fault appears only when the tensors are looked up,
    // as the pack ends at blk.1.
    EXPECT_EQ(contract_with("funasr.llm.n_layers", V{std::uint32_t{3}}),
              "runtime tensor contract validation failed: funasr-nano runtime tensor contract is missing required tensor 'blk.2.attn_norm.weight'");
    EXPECT_EQ(contract_with("funasr.enc.feature_dim", V{std::uint32_t{80}}).find("runtime tensor contract validation failed: funasr-nano runtime tensor "
                                                                                 "'enc.blk.0.attn.norm.weight' has shape [560]: "),
              0u);
}

TEST_F(FunasrNanoPackMetadata, TokenizerRefusals) {
    using V = ggml_runtime::GgufMetadataValue;
    // The model name is matched without regard to case or surrounding blanks.
    EXPECT_EQ(tokenizer_with("tokenizer.ggml.model", V{std::string(" GPT2 ")}), "passes");
    EXPECT_EQ(tokenizer_with("tokenizer.ggml.model", V{std::string("llama")}), "Fun-ASR-Nano GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'llama'");
    // The token count must equal the declared size exactly: even one token more than the
    // vocabulary is refused.
    EXPECT_EQ(tokenizer_with("funasr.llm.vocab_size", V{std::uint32_t{299}}), "Fun-ASR-Nano GGUF tokenizer token count 300 does not match declared vocab_size 299");
    EXPECT_EQ(tokenizer_with("tokenizer.ggml.merges", V{std::vector<std::string>{}}), "Fun-ASR-Nano GGUF tokenizer merges cannot be empty");
    EXPECT_EQ(tokenizer_with("funasr.llm.endoftext_token_id", V{std::uint32_t{300}}), "Fun-ASR-Nano tokenizer token id 300 is out of range for vocab size 300");
    EXPECT_EQ(tokenizer_with("funasr.llm.endoftext_token_id", V{std::uint32_t{299}}), "passes");
}

TEST(FunasrNanoRoles, ClassifierByName) {
    // Encoder, adaptor and tp weights share role 0 and decoder weights take 1. The suffix counts
    // too: the same encoder tensor moves from 0 to 5 when its name ends in .bias.
    EXPECT_EQ(classify_funasr_nano_tensor_role("enc.blk.0.attn.qkv.weight"), 0);
    EXPECT_EQ(classify_funasr_nano_tensor_role("adaptor.linear1.weight"), 0);
    EXPECT_EQ(classify_funasr_nano_tensor_role("tp.norm.weight"), 0);
    EXPECT_EQ(classify_funasr_nano_tensor_role("token_embd.weight"), 1);
    EXPECT_EQ(classify_funasr_nano_tensor_role("blk.0.ffn_up.weight"), 1);
    EXPECT_EQ(classify_funasr_nano_tensor_role("enc.blk.0.attn.qkv.bias"), 5);
}

}  // namespace
}  // namespace vestral::models::funasr_nano
