// The Zipformer import read back by an independent GGUF reader for each quantization, its pack
// passing the runtime contract (and one changed tensor failing it), and the folders it refuses
// without leaving a pack behind.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "checkpoint_fixture.h"
#include "f32_safetensors.h"
#include "models/xasr_zipformer/import/tensor_contract.h"

namespace vestral::models::xasr_zipformer {
namespace {

namespace fs = std::filesystem;
using Q = pack_import::ImportQuantization;

using testing::CheckpointTensor;
using testing::write_safetensors;

// Gives each test a scratch directory and a way to build source folders around hand-written
// tensors. The tests that need a complete checkpoint take it from the shared fixture instead.
class XasrImport : public test::TorchFolder {
protected:
    // A folder with the tiny configuration and tokens and the given tensors.
    fs::path folder_with(const std::vector<CheckpointTensor>& tensors, const std::string& tokens = "") {
        // Every call writes to the same folder, so a test that loops over cases replaces the
        // previous case's files. Without overwrite_existing the second copy of the configuration
        // would throw.
        const fs::path folder = dir.path() / "src";
        fs::create_directories(folder);
        fs::copy_file(test::checkpoint_folder() / "config.json", folder / "config.json", fs::copy_options::overwrite_existing);
        // An empty string selects the checkpoint's own tokens, so this helper cannot produce an
        // empty tokens.txt.
        testing::write_bytes(folder / "tokens.txt", tokens.empty() ? testing::read_bytes(test::checkpoint_folder() / "tokens.txt") : tokens);
        write_safetensors(folder / "model.safetensors", tensors);
        return folder;
    }
    // GoogleTest builds a new fixture object for each test, so a pack written by one test is not
    // found by another.
    testing::TempDir dir;
};

TEST_F(XasrImport, AnIndependentReaderSeesTheNamesDimsAndTypes) {
    struct Mode {
        Q q;
        const char* encoder;       // an encoder matrix, rows of 32
        const char* joiner;        // the output linear, rows of 128
        const char* joiner_short;  // the encoder projection, rows of 48
    };
    // Q8_0 packs blocks of 32 values, which rows of 32 and 128 fill and rows of 48 do not, so
    // those stay F16. Q4_K needs rows in multiples of 256; even the 2,432 of EE.out.weight is 9.5
    // times that, so the tiny matrices fall back to Q8_0.
    const Mode modes[] = {{Q::None, "F16", "F16", "F16"}, {Q::Q8_0, "Q8_0", "Q8_0", "F16"}, {Q::Q4_K, "Q8_0", "Q8_0", "F16"}};
    for (const Mode& m : modes) {
        // The upper-case extension is deliberate: the converter takes it as it takes .vstr.
        const fs::path pack = dir.path() / "tiny.VSTR", listing = dir.path() / "listing.txt";
        // All modes share one path; removing the last pack means the listing can only describe
        // this mode's conversion.
        fs::remove(pack);
        auto written = convert_local_xasr_zipformer_source_to_runtime_pack(test::import_request(test::checkpoint_folder(), pack, m.q));
        ASSERT_TRUE(written) << written.error().message;
        const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../testing/read_gguf.py";
        // The script's listing goes to a file and a nonzero exit ends the test, so a partial
        // listing is not compared.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + pack.string() + " > " + listing.string()).c_str()), 0);
        std::map<std::string, std::pair<std::string, std::string>> seen;
        std::ifstream in(listing);
        for (std::string name, dims, type; in >> name >> dims >> type;) seen[name] = {dims, type};
        // The map holds one entry per distinct name, so a repeated name would lower this count as
        // a missing one would. It is checked before the loop below, whose lookups may insert
        // entries.
        EXPECT_EQ(seen.size(), 16u + 2 + 49 * 2 + 9);
        const std::map<std::string, std::pair<std::string, std::string>> expected = {
            {"EE.conv.0.weight", {"3,3,1,8", "F32"}},
            {"EE.CX.PW1.weight", {"1,1,128,384", "F32"}},
            {"EE.out.weight", {"2432,32", m.encoder}},
            {"EE.out_norm.log_scale", {"1", "F32"}},
            {"E0.L0.FF1.IP.weight", {"32,64", m.encoder}},
            {"E1.L0.FF2.OP.weight", {"64,48", m.encoder}},
            {"E1.L0.CM1.DW.KC_scale", {"2,48,5", "F32"}},
            {"E1.L0.CM1.DW.CC.weight", {"3,1,48", "F32"}},
            {"E1.L0.BY.BY_scale", {"48", "F32"}},
            {"E1.L0.SAW.IP.weight", {"48,40", "F16"}},
            {"E1.DS.bias", {"2", "F32"}},
            {"decoder.EMB.weight", {"128,24", "F32"}},
            {"decoder.conv.weight", {"2,1,128", "F32"}},
            {"joiner.OL.weight", {"128,24", m.joiner}},
            {"joiner.encoder_proj.weight", {"48,128", m.joiner_short}},
            {"joiner.OL.bias", {"24", "F32"}},
        };
        // A name absent from the listing is looked up as an empty pair, which differs from every
        // expectation and fails here.
        for (const auto& [name, want] : expected) EXPECT_EQ(seen[name], want) << name << " " << static_cast<int>(m.q);
    }
}

TEST_F(XasrImport, TheImportedPackPassesTheContractAndAChangedTensorFailsIt) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.index);
    EXPECT_EQ(validate_xasr_runtime_pack(pack.metadata, *pack.index), std::nullopt);
    // The same contract reached from an opened source rather than from metadata and an index; both
    // report a pass as nullopt.
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    ASSERT_TRUE(source);
    EXPECT_EQ(xasr_runtime_contract_check(*source), std::nullopt);

    ggml_runtime::GgufTensorIndexSnapshot snapshot = pack.index->snapshot();
    // Rebuilds the index from a copy of the snapshot with one tensor's dims replaced, so the cases
    // do not affect each other and the pack on disk is untouched. A misspelt name would change
    // nothing and look like a pass. The move inside the loop relies on names being unique.
    auto changed = [&](const std::string& name, std::vector<std::uint64_t> dims) {
        ggml_runtime::GgufTensorIndexSnapshot s = snapshot;
        for (auto& t : s.tensors) {
            if (t.name == name) t.dims = std::move(dims);
        }
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(s));
        EXPECT_TRUE(index);
        return validate_xasr_runtime_pack(pack.metadata, *index);
    };
    // The first dim is the row length, here 48 where the stack's width asks for 32.
    EXPECT_EQ(changed("E0.L0.FF1.IP.weight", {48, 64}),
              "runtime tensor contract validation failed: xasr-zipformer runtime tensor 'E0.L0.FF1.IP.weight' has shape [48,64]: "
              "expected a rank-2 matrix with input dim 32");
    EXPECT_EQ(changed("E0.L0.SAW.LP.weight", {8, 8, 1}),
              "runtime tensor contract validation failed: xasr-zipformer runtime tensor 'E0.L0.SAW.LP.weight' has shape [8,8,1]: expected rank 2");
    // The same tensor with two dims passes, so the refusal above is about rank, and the name is
    // known to match.
    EXPECT_EQ(changed("E0.L0.SAW.LP.weight", {8, 16}), std::nullopt);
    ggml_runtime::GgufTensorIndexSnapshot missing = snapshot;
    std::erase_if(missing.tensors, [](const auto& t) { return t.name == "joiner.OL.bias"; });
    EXPECT_EQ(validate_xasr_runtime_pack(pack.metadata, *ggml_runtime::gguf_tensor_index_from_snapshot(missing)),
              "runtime tensor contract validation failed: xasr-zipformer missing required runtime tensor 'joiner.OL.bias'");
    ggml_runtime::GgufMetadata short_context = pack.metadata;
    // Entry 1 is one frame short of the 23 it needs, while entry 0 stays long enough, so the
    // message has to name stack 1.
    short_context.values["xasr.left_context_len"] = ggml_runtime::GgufMetadataValue{std::string("48,22")};
    EXPECT_EQ(validate_xasr_runtime_pack(short_context, *pack.index),
              "xasr-zipformer stack 1 left context 22 is shorter than the 23 frames a chunk attends to");
    // Only the geometry matters before the tensors: widths the output stage cannot take are refused.
    auto widths = [&](const char* stacks, const char* dims) {
        // Returns the refusal for a made-up stack layout, or an empty string if it passes, which
        // none of the expectations match.
        ggml_runtime::GgufMetadata m = pack.metadata;
        // The stack count is the commas plus one: "512,768,256" has two commas and gives 3. It
        // must agree with the count passed in stacks.
        const std::size_t n = static_cast<std::size_t>(std::count(dims, dims + std::strlen(dims), ',')) + 1;
        // Repeats one value for every stack, as in "1,1,1" for three, so that all per-stack lists
        // have the same length.
        auto each = [n](const char* value) {
            std::vector<std::string> entries(n, value);
            return ggml_runtime::GgufMetadataValue{fmt::format("{}", fmt::join(entries, ","))};
        };
        m.values["xasr.num_stacks"] = ggml_runtime::GgufMetadataValue{std::string(stacks)};
        for (const char* key : {"xasr.num_encoder_layers", "xasr.query_head_dims", "xasr.value_head_dims", "xasr.num_heads", "xasr.cnn_module_kernels",
                                "xasr.downsampling_factors"}) {
            m.values[key] = each("1");
        }
        // A context of 64 is long enough to keep the left-context refusal out of the way, leaving
        // the widths to decide.
        m.values["xasr.left_context_len"] = each("64");
        m.values["xasr.encoder_dims"] = ggml_runtime::GgufMetadataValue{std::string(dims)};
        return validate_xasr_runtime_pack(m, *pack.index).value_or("");
    };
    // Stacks count from 0. In the first two lists stack 3 is 512 and 256 wide, under 768. The
    // third has no stack 3, but ends in 256 under a widest stack of 768 with only three stacks.
    for (auto [stacks, dims] : {std::pair{"6", "192,256,384,512,384,256"}, std::pair{"4", "192,256,512,256"}, std::pair{"3", "512,768,256"}}) {
        EXPECT_EQ(widths(stacks, dims), fmt::format("xasr-zipformer encoder widths [{}] do not fit the output stage (stack 3 at least 768 and stack 4 at least "
                                                    "512 wide when present, and five stacks for a 256-wide last stack under a 768-wide output)",
                                                    dims));
    }
    // Widths that fit get as far as the tensors, which this pack does not have.
    EXPECT_EQ(widths("6", "192,256,512,768,512,256"),
              "runtime tensor contract validation failed: xasr-zipformer runtime tensor 'EE.out.weight' has shape [2432,32]: expected shape [2432, 192]");
    // Only the first 40 characters are compared, enough to show the widths passed without fixing
    // which tensor is refused first.
    EXPECT_EQ(widths("3", "512,384,256").substr(0, 40), "runtime tensor contract validation faile");
    ggml_runtime::GgufMetadata no_blank = pack.metadata;
    no_blank.values.erase("xasr.blank_id");
    EXPECT_EQ(validate_xasr_runtime_pack(no_blank, *pack.index),
              "xasr-zipformer runtime metadata contract validation failed: missing required metadata key 'xasr.blank_id' (this pack was likely "
              "produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)");
}

TEST_F(XasrImport, FoldersTheImportCannotTakeAreRefusedWithoutAPack) {
    const std::vector<float> one{0.5f};
    // Compaction turns the 28-byte prefix into the 6 bytes of "E0.L0.", so the name comes to 6 +
    // 60 = 66 bytes, over the limit of 63.
    const std::string long_name = "encoder.encoders.0.layers.0." + std::string(60, 'x');
    struct Case {
        std::vector<CheckpointTensor> tensors;
        std::string tokens, output, error;
    };
    // Each case is meant to break one rule, and the whole message is compared, so a case that
    // trips an earlier check fails. In the two-tensor infinity case the order of the checks is
    // itself what is tested.
    const Case cases[] = {
        {{{"a.bias", {1}, one}}, "", "t.gguf",
         "local-source converter output '" + (dir.path() / "t.gguf").string() + "' must end with .vstr (Vestral native runtime pack)"},
        {{{"a.bias", {1}, one}}, "<blk> 0\nbad\n", "t.vstr", "xasr-zipformer tokens.txt line 2 is not '<symbol> <id>': \"bad\""},
        {{{"a.bias", {1}, one}}, "<blk> 0\n", "t.vstr", "xasr-zipformer tokens.txt is missing token for id 1"},
        {{{"a.bias", {1}, one}}, "<blk> 0\n\xff 1\n", "t.vstr", "xasr-zipformer tokens.txt is not valid UTF-8"},
        {{}, "", "t.vstr", "safetensors header must include at least one tensor entry"},
        {{{long_name, {1}, one}}, "", "t.vstr",
         fmt::format("xasr-zipformer compacted name 'E0.L0.{}' (66 bytes) exceeds the GGUF 63-byte limit (from '{}')", std::string(60, 'x'), long_name)},
        // Names are checked before any tensor is converted: the earlier tensor's infinity is not met.
        {{{"a.weight", {2}, {1.0f, std::numeric_limits<float>::infinity()}}, {long_name, {1}, one}}, "", "t.vstr",
         fmt::format("xasr-zipformer compacted name 'E0.L0.{}' (66 bytes) exceeds the GGUF 63-byte limit (from '{}')", std::string(60, 'x'), long_name)},
        {{{"E0.L0.x", {1}, one}, {"encoder.encoders.0.layers.0.x", {1}, one}}, "", "t.vstr",
         "xasr-zipformer name compaction collided on 'E0.L0.x' (from 'encoder.encoders.0.layers.0.x')"},
        {{{"a.weight", {2}, {1.0f, std::numeric_limits<float>::infinity()}}}, "", "t.vstr", "safetensors tensor 'a.weight' contains non-finite F32 value"},
        {{{"encoder_embed.out_norm.log_scale", {}, one}}, "", "t.vstr", "xasr-zipformer tensor 'encoder_embed.out_norm.log_scale' has no dimensions"},
    };
    for (const Case& c : cases) {
        const fs::path folder = folder_with(c.tensors, c.tokens);
        // All cases after the first share t.vstr, so each must leave nothing there for the next.
        const fs::path output = dir.path() / c.output;
        auto written = convert_local_xasr_zipformer_source_to_runtime_pack(test::import_request(folder, output, Q::None));
        // This has to stop the test, since error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(written) << c.error;
        EXPECT_EQ(written.error().message, c.error);
        EXPECT_FALSE(fs::exists(output)) << c.error;
    }
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
