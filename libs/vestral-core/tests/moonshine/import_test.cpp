// The Moonshine import read back by an independent GGUF reader for each quantization, the
// refusals of folders the import cannot take (none leaves a pack behind), and the tensor contract
// on the imported index with one entry changed.
#include <functional>
#include <map>

#include "checkpoint_fixture.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "f32_safetensors.h"
#include "models/moonshine/tensor_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {
namespace {

namespace fs = std::filesystem;
using Q = pack_import::ImportQuantization;

// Each test gets its own fixture object, and with it a fresh temporary folder. Without torch the
// skip in `SetUp` keeps the test body from running.
class MoonshineImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    }
    vestral::testing::TempDir dir;
};

TEST_F(MoonshineImport, AnIndependentReaderSeesTheNamesDimsAndTypes) {
    // Every block-row matrix is Q8_0 under Q4_K too: no row here is 256 long.
    const struct {
        Q mode;
        const char* matrix;
    } modes[] = {{Q::None, "F32"}, {Q::Q8_0, "Q8_0"}, {Q::Q4_K, "Q8_0"}};
    for (const auto& m : modes) {
        const fs::path pack = dir.path() / "tiny.vstr", listing = dir.path() / "listing.txt";
        // The three modes share one pack path, so the previous mode's pack is removed first;
        // otherwise a listing could describe the wrong pack.
        fs::remove(pack);
        auto written = convert_local_moonshine_source_to_runtime_pack(test::import_request(pack, m.mode));
        ASSERT_TRUE(written) << written.error().message;
        const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../testing/read_gguf.py";
        // The script's output replaces the listing of the previous mode, and a non-zero exit ends
        // the test before the listing is read.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + pack.string() + " > " + listing.string()).c_str()), 0);
        std::map<std::string, std::pair<std::string, std::string>> seen;
        std::ifstream in(listing);
        // A record is three fields separated by whitespace, which works because the dims are
        // joined by commas into one word, as in `127,1,32`. A repeated name would overwrite its
        // earlier record and so lower the count checked next.
        for (std::string name, dims, type; in >> name >> dims >> type;) seen[name] = {dims, type};
        // 60 distinct names in all. This catches a missing or additional tensor that the sample
        // below does not name.
        EXPECT_EQ(seen.size(), 10u + 2 * 10 + 2 * 15);
        // Dims are listed with the row length first: `32,48` for the embedding means 48 rows of 32
        // values. Only the entries using `m.matrix` follow the quantization mode; convolutions,
        // norms and biases stay F32 in each of them.
        const std::map<std::string, std::pair<std::string, std::string>> expected = {
            {"enc.conv1.weight", {"127,1,32", "F32"}},          {"enc.conv2.weight", {"7,32,64", "F32"}},
            {"enc.conv2.bias", {"64", "F32"}},                  {"enc.groupnorm.bias", {"32", "F32"}},
            {"enc.blk.1.attn_q.weight", {"32,32", m.matrix}},   {"enc.blk.0.ffn_down.weight", {"64,32", m.matrix}},
            {"enc.blk.0.ffn_up.bias", {"64", "F32"}},           {"enc.out_norm.weight", {"32", "F32"}},
            {"dec.emb.weight", {"32,48", m.matrix}},            {"dec.blk.1.ffn_up.weight", {"32,128", m.matrix}},
            {"dec.blk.0.cross_v.weight", {"32,32", m.matrix}},  {"dec.blk.0.cross_norm.weight", {"32", "F32"}},
            {"dec.blk.1.ffn_norm.weight", {"32", "F32"}},       {"dec.out_norm.weight", {"32", "F32"}},
        };
        // `seen[name]` inserts an empty pair for an absent tensor, so that shows up as a mismatch.
        // The insertion would also change the map's size, which is why the count is checked
        // earlier.
        for (const auto& [name, want] : expected) EXPECT_EQ(seen[name], want) << name << " " << static_cast<int>(m.mode);
    }
}

TEST_F(MoonshineImport, FoldersTheImportCannotTakeAreRefusedWithoutAPack) {
    const std::string config = vestral::testing::read_bytes(test::checkpoint_folder() / "config.json");
    // Swaps the first occurrence of `from` in a copy of the good config. If the text is absent,
    // `replace` throws on the npos position, so no case can run on an unchanged config by
    // accident.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string c = config;
        const auto at = c.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return c.replace(at, from.size(), to);
    };
    struct Case {
        std::string config;
        std::string output;
        std::string package_id;
        std::string error;
    };
    // Each row spoils one thing. The first three edit the config: a factor of 0.01 on a head width
    // of 8 gives 0.08, which becomes a rotary width of 0, and 32 does not divide by 5 heads. The
    // last two keep the good config and spoil the request, with a blank package id and a wrong
    // output extension.
    const Case cases[] = {
        {replaced("\"vocab_size\": 48", "\"vocab_size\": 4000000000000"), "t.vstr", "tiny",
         "Moonshine vocab_size=4000000000000 does not match the embedding's 48 rows"},
        {replaced("\"partial_rotary_factor\": 0.5", "\"partial_rotary_factor\": 0.01"), "t.vstr", "tiny",
         "Moonshine rotary_dim=0 (head_dim=8, factor=0.01) is out of range"},
        {replaced("\"encoder_num_attention_heads\": 4", "\"encoder_num_attention_heads\": 5"), "t.vstr", "tiny",
         "Moonshine hidden_size must be divisible by n_heads"},
        {config, "t.vstr", "  ", "Moonshine local-source converter requires non-empty package_id"},
        {config, "t.gguf", "tiny", "local-source converter output '" + (dir.path() / "t.gguf").string() + "' must end with .vstr (Vestral native runtime pack)"},
    };
    // The tokenizer and weights are the same for all cases, so they are copied once and only
    // `config.json` is rewritten in the loop.
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    for (const char* file : {"tokenizer.json", "model.safetensors"}) fs::copy_file(test::checkpoint_folder() / file, folder / file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the import reads it.
        std::ofstream(folder / "config.json", std::ios::trunc) << c.config;
        auto request = test::import_request(dir.path() / c.output, Q::None);
        request.source_root = folder;
        request.package_id = c.package_id;
        auto written = convert_local_moonshine_source_to_runtime_pack(request);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.error);
        // Several cases write to the same output name, so a pack left by one of them would also
        // make later checks fail.
        EXPECT_FALSE(fs::exists(dir.path() / c.output));
    }
}

// A config whose keys the pack's reader would refuse is refused before a tensor is converted, in
// the reader's words; an accepted one gives the config's values.
TEST(MoonshineConfigKeys, RefusesWhatThePackReaderRefuses) {
    auto base = json::from_text<MoonshineConfigJson>(
        R"({"vocab_size": 48, "hidden_size": 32, "encoder_num_hidden_layers": 2, "decoder_num_hidden_layers": 2, "encoder_num_attention_heads": 4, )"
        R"("intermediate_size": 64, "max_position_embeddings": 32, "partial_rotary_factor": 0.5, "rope_theta": 10000.0, "bos_token_id": 1, "eos_token_id": 2})");
    ASSERT_TRUE(base);
    auto keys = moonshine_config_keys(*base);
    ASSERT_TRUE(keys) << keys.error().message;
    // The head width is not a config key but is derived: 32 / 4 = 8. `std::get` throws if another
    // alternative is held, so this checks the stored type as well as the value.
    EXPECT_EQ(std::get<std::uint32_t>(keys->at("moonshine.head_dim").v), 8u);
    // The theta is held as text, without the fraction the config wrote.
    EXPECT_EQ(std::get<std::string>(keys->at("moonshine.rope_theta").v), "10000");
    using C = MoonshineConfigJson;
    // The part shared by all refusals. What follows it names the pack's key, not the config's: a
    // zero `intermediate_size` is reported as `moonshine.encoder.ffn_dim`.
    const std::string reader = "Moonshine config gives pack metadata the runtime refuses: moonshine GGUF metadata ";
    // The upper bounds are probed one past the edge: 513 layers against a ceiling of 512, and
    // token id 48 where the last valid id is 47. A theta of 1e300 is finite as a double but beyond
    // the float range of about 3.4e38, hence the `inf` in its message.
    const std::pair<std::function<void(C&)>, std::string> cases[] = {
        {[](C& c) { c.encoder_num_hidden_layers = 0; }, "'moonshine.encoder.n_layers' is invalid: value must be greater than 0"},
        {[](C& c) { c.decoder_num_hidden_layers = 513; }, "'moonshine.decoder.n_layers' is invalid: value 513 exceeds the architecture ceiling 512"},
        {[](C& c) { c.intermediate_size = 0; }, "'moonshine.encoder.ffn_dim' is invalid: value must be greater than 0"},
        {[](C& c) { c.max_position_embeddings = 0; }, "'moonshine.decoder.max_ctx' is invalid: value must be greater than 0"},
        {[](C& c) { c.eos_token_id = 48; }, "'moonshine.decoder.eos_token_id' is invalid: token id 48 out of range for vocab_size 48"},
        {[](C& c) { c.rope_theta = 0; }, "'moonshine.rope_theta' is invalid: rope_theta=0 must be finite and positive"},
        {[](C& c) { c.rope_theta = 1e300; }, "'moonshine.rope_theta' is invalid: rope_theta=inf must be finite and positive"},
    };
    for (const auto& [change, error] : cases) {
        // Every case starts from a new copy of the accepted config, so the changes do not add up.
        C c = *base;
        change(c);
        auto refused = moonshine_config_keys(c);
        ASSERT_FALSE(refused) << error;
        EXPECT_EQ(refused.error().message, reader + error);
    }
}

// A vocabulary one past a pack's token list is refused, though the embedding agrees with it,
// before a slot is made per id; the folder needs no torch.
TEST(MoonshineImportBounds, AVocabularyPastTheTokenListIsRefusedWithoutAPack) {
    vestral::testing::TempDir dir;
    // One past the limit, the smallest count that has to be refused.
    const std::uint64_t rows = decoding::kMaxGgufBpeTokens + 1;
    const fs::path folder = dir.path() / "folder", pack = dir.path() / "t.vstr";
    fs::create_directories(folder);
    // The doubled braces are literal braces to fmt; the single pair takes the row count, which
    // keeps the config in agreement with the embedding written below.
    std::ofstream(folder / "config.json")
        << fmt::format(R"({{"vocab_size": {}, "hidden_size": 32, "encoder_num_hidden_layers": 2, "decoder_num_hidden_layers": 2, )"
                       R"("encoder_num_attention_heads": 4, "intermediate_size": 64, "max_position_embeddings": 32, "partial_rotary_factor": 0.5, )"
                       R"("rope_theta": 10000.0, "bos_token_id": 1, "eos_token_id": 2}})",
                       rows);
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"vocab": {"a": 0}}})";
    // One column is enough although `hidden_size` says 32, because the expected refusal is about
    // the count. It keeps the weights near 4 MB, where 32 columns would take about 128 MB.
    vestral::testing::write_safetensors(folder / "model.safetensors", {{"model.decoder.embed_tokens.weight", {rows, 1}, std::vector<float>(rows)}});
    auto written = convert_local_moonshine_source_to_runtime_pack(vestral::testing::local_import_request("tiny-moonshine", folder, pack));
    ASSERT_FALSE(written);
    // The numbers are spelled out, so a change of the token limit has to be made here too.
    EXPECT_EQ(written.error().message, "Moonshine vocab_size=1000001 exceeds the token table limit 1000000");
    EXPECT_FALSE(fs::exists(pack));
}

}  // namespace
}  // namespace vestral::models::moonshine

namespace vestral::models::moonshine {
namespace {

// The imported pack's tensor index with one entry changed or taken away.
class MoonshineTensorContract : public ::testing::Test {
protected:
    // Imports the f32 pack and keeps two things from it: the tensor index as an editable snapshot,
    // and the geometry read from its metadata. A failed assertion here keeps the test body from
    // running on half-filled members.
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        auto index = ggml_runtime::parse_gguf_tensor_index(*opened, ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(index);
        snapshot = index->snapshot();
        auto m = ggml_runtime::parse_gguf_metadata_bounded(opened->path_text(), opened->bytes(), ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(m);
        geometry = *read_moonshine_geometry(*m);
    }
    // Runs the contract on the index with the entry `name` given new dims, or removed when `dims`
    // is nullopt. Returns the error text, or an empty string when the contract accepts the index.
    std::string check(const std::string& name, std::optional<std::vector<std::uint64_t>> dims) const {
        // The edit is made on a copy, so the fixture's snapshot stays as imported and the cases do
        // not affect one another.
        auto changed = snapshot;
        auto it = std::ranges::find(changed.tensors, name, &ggml_runtime::GgufTensorMetadata::name);
        EXPECT_NE(it, changed.tensors.end()) << name;
        if (dims) it->dims = *dims;
        else changed.tensors.erase(it);
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(changed));
        // The index itself has to accept the changed entry, so that a refusal returned below is
        // the contract's own.
        EXPECT_TRUE(index);
        auto ok = check_moonshine_tensor_contract(*index, geometry);
        return ok ? "" : ok.error().to_string();
    }
    ggml_runtime::GgufTensorIndexSnapshot snapshot;
    // Stays as the pack declares it while the tensors change, so each case sets one altered tensor
    // against unaltered sizes.
    MoonshineGeometry geometry;
};

// An empty expected error means the change is accepted. The two convolution weights fail on their
// rank, one with too few dims and one with too many. The decoder's `ffn_up` needs twice the
// feed-forward width, 2 * 64 = 128, so 64 is refused, and a norm one short of the model width is
// refused with the expected length in the message.
TEST_F(MoonshineTensorContract, ShapesAndPresenceAreCheckedInOrder) {
    const std::tuple<std::string, std::optional<std::vector<std::uint64_t>>, std::string> cases[] = {
        {"enc.conv1.weight", std::vector<std::uint64_t>{127, 32}, "moonshine GGUF tensor 'enc.conv1.weight' has invalid shape [127, 32]: expected rank-3 conv1 weight"},
        {"enc.conv3.weight", std::vector<std::uint64_t>{3, 64, 32, 1},
         "moonshine GGUF tensor 'enc.conv3.weight' has invalid shape [3, 64, 32, 1]: expected rank-3 conv weight"},
        {"enc.conv2.bias", std::vector<std::uint64_t>{128}, ""},  // its length is free
        {"dec.emb.weight", std::vector<std::uint64_t>{48, 32}, ""},  // either orientation
        {"enc.blk.1.ffn_up.bias", std::nullopt, "moonshine missing required GGUF tensor 'enc.blk.1.ffn_up.bias'"},
        {"dec.blk.0.cross_k.weight", std::nullopt, "moonshine missing required GGUF tensor 'dec.blk.0.cross_k.weight'"},
        {"dec.blk.1.ffn_up.weight", std::vector<std::uint64_t>{32, 64},
         "moonshine GGUF tensor 'dec.blk.1.ffn_up.weight' has invalid shape [32, 64]: expected decoder gated FFN fc1 matrix (2*ffn_dim x d_model)"},
        {"enc.out_norm.weight", std::vector<std::uint64_t>{31},
         "moonshine GGUF tensor 'enc.out_norm.weight' has invalid shape [31]: expected d_model-sized vector; expected [32]"},
    };
    for (const auto& [name, dims, error] : cases) EXPECT_EQ(check(name, dims), error) << name;
}

}  // namespace
}  // namespace vestral::models::moonshine
