// Checkpoint folders (safetensors, config.json, tokenizer.json) built from the seeded reference
// weights under their checkpoint names, imported, checked by the pack contracts and run; the name
// table, the storage classes and the importer's refusals.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "f32_safetensors.h"
#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet/checkpoint_import.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "models/parakeet/pack_contract.h"
#include "pack_import/local_path_import.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "checkpoint_folder.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using pack_import::ImportQuantization;

using testing::CheckpointTensor;
using testing::write_safetensors;

// Without a mode the request asks for no quantization; the tests that want quantized matrices pass
// Q4_K.
pack_import::LocalSourceConverterRequest request(const fs::path& folder, const fs::path& out, ImportQuantization mode = ImportQuantization::None) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "parakeet-test";
    r.source_root = folder;
    r.output_path = out;
    r.quantization = mode;
    return r;
}

// Parses under the same limits that the tests use for the tensor index, so metadata too large for
// the runtime fails here as well.
ggml_runtime::GgufMetadata pack_metadata_of(const ggml_runtime::RuntimeSource& source) {
    auto m = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    EXPECT_TRUE(m) << m.error().message;
    return *m;
}

// The logits for every fixture length within `tolerance` of the reference `prefix`{T}, relative to
// its largest value; each frame's top token equal where the reference's top-1 margin exceeds twice that.
void expect_reference_logits(fastconformer::FastConformerEncoderRuntime& runtime, const Goldens& goldens, const std::string& prefix,
                             double tolerance) {
    for (std::uint64_t frames : kFrameCounts) {
        const std::string t = std::to_string(frames);
        const auto& mel = goldens["mel." + t];
        auto logits = fastconformer::compute_fastconformer_encoder(runtime, {mel.values, static_cast<std::uint64_t>(mel.dims[1]), static_cast<std::uint64_t>(mel.dims[0])});
        ASSERT_TRUE(logits) << logits.error().to_string();
        const std::vector<float>& reference = goldens[prefix + t].values;
        // The whole output is held to the tolerance first; the loop below adds the check that
        // matters for decoding, whether the same token wins.
        EXPECT_LE(relative_to_largest(logits->values, reference), tolerance) << "T " << frames;
        // The largest magnitude, not the largest value, since logits may all be negative. It turns
        // the relative tolerance into an absolute one for the margin test.
        float largest = 0;
        for (float v : reference) largest = std::max(largest, std::abs(v));
        for (std::size_t f = 0; f < logits->frames; ++f) {
            // Logits lie frame after frame, so frame f covers kVocab values from f * kVocab. Both
            // buffers must therefore hold at least frames * kVocab values.
            const auto row = std::span(reference).subspan(f * kVocab, kVocab);
            const auto got = std::span(logits->values).subspan(f * kVocab, kVocab);
            const auto top = std::max_element(row.begin(), row.end()) - row.begin();
            // Starting from minus infinity lets a negative logit become the runner-up.
            float second = -INFINITY;
            for (std::size_t v = 0; v < kVocab; ++v) {
                // The winner is left out by position and not by value, so a second token with the
                // same logit counts as runner-up and gives a margin of 0.
                if (static_cast<std::ptrdiff_t>(v) != top) second = std::max(second, row[v]);
            }
            // Within the tolerance the winner may drop and the runner-up may rise by the same
            // amount, so only a margin above twice that cannot flip. With a largest logit of 20
            // and a tolerance of 2e-3, each may move by 0.04, and frames with a margin of 0.08 or
            // less are not compared.
            if (row[top] - second > 2 * tolerance * largest) {
                EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), top) << "T " << frames << " frame " << f;
            }
        }
    }
}

// The same for the CTC encoder built from an imported pack.
void expect_pack_reference_logits(const ggml_runtime::RuntimeSource& source, const Goldens& goldens, const std::string& prefix, double tolerance) {
    // The pack is read back the long way: metadata gives the config, the config tells which
    // weights to read, and both go into the runtime that computes the logits. Each ASSERT guards
    // the dereference in the next step, but it leaves only this helper and not the test that
    // called it.
    auto config = read_parakeet_ctc_config(pack_metadata_of(source));
    ASSERT_TRUE(config) << config.error().to_string();
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto weights = read_parakeet_ctc_encoder_weights(*reader, *config);
    ASSERT_TRUE(weights) << weights.error().to_string();
    auto runtime = build_ctc_encoder_runtime(*weights, *config, source, false);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    expect_reference_logits(**runtime, goldens, prefix, tolerance);
}

TEST(ParakeetImport, CtcFolderBecomesAPackThatComputesTheReferenceLogits) {
    testing::TempDir dir;
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    write_folder(dir / "ctc", goldens, ctc_config());
    // The extension is compared without case.
    const auto out = dir / "ctc.VSTR";
    auto imported = convert_local_parakeet_ctc_source_to_runtime_pack(request(dir / "ctc", out));
    ASSERT_TRUE(imported) << imported.error().message;
    // The blank is the last of the 33 slots, id 32, as the folder's pad_token_id says.
    EXPECT_EQ(imported->blank_token_id, kVocab - 1);
    auto source = ggml_runtime::open_runtime_source(out);
    ASSERT_TRUE(source) << source.error().message;
    // The contract check returns the reason for a refusal, so an empty optional means that the
    // pack is accepted.
    EXPECT_EQ(parakeet_ctc_runtime_contract_check(*source), std::nullopt);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    for (const auto& t : index->tensors()) {
        // Batch norm's count of training batches is a part of the checkpoint that inference has no
        // use for, so it must not reach the pack.
        EXPECT_NE(t.name, "enc.blk.0.conv.bn.num_batches_tracked");
        // Matrices and CTC position biases f16, the rest f32.
        const bool half = t.name.find("pos_bias") != std::string::npos || t.name == "ctc.head.weight" ||
                          (t.name.starts_with("enc.blk.") && t.name.ends_with(".weight") && t.name.find(".norm.") == std::string::npos &&
                           t.name.find(".bn.") == std::string::npos && t.name.find("conv.") == std::string::npos);
        // Type 1 is F16 and type 0 is F32. `enc.blk.0.ff1.up.weight` must be 1, while a layer's
        // convolution kernels, its norms and everything in the subsampling stage must be 0.
        EXPECT_EQ(t.ggml_type, half ? 1u : 0u) << t.name;
    }
    // Runs the graph on the stored weights, which shows that values and layout survived the import
    // and not only names and types.
    expect_pack_reference_logits(*source, goldens, "out16.", 2e-3);
}

// A quantizing import stores the layers' matrices and the 32-wide head as Q8_0: the logits follow
// the reference of those rounded weights, and so do the tokens wherever it is clear.
TEST(ParakeetImport, AQuantizedCtcPackComputesTheReferenceOfItsRoundedWeights) {
    testing::TempDir dir;
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    write_folder(dir / "ctc", goldens, ctc_config());
    // The mode asks for Q4_K, but K-quants pack 256 values to a block and the head's rows have 32,
    // so the head falls back to Q8_0, whose blocks hold 32.
    auto imported = convert_local_parakeet_ctc_source_to_runtime_pack(request(dir / "ctc", dir / "ctc.vstr", ImportQuantization::Q4_K));
    ASSERT_TRUE(imported) << imported.error().message;
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source) << source.error().message;
    // The tolerance is 15 times that of the f16 pack. By the margin rule in
    // expect_reference_logits, a frame's token is compared only where it leads by more than 6
    // percent of the largest logit.
    expect_pack_reference_logits(*source, goldens, "out8.", 3e-2);
}

TEST(ParakeetImport, TdtFolderBecomesAPackTheContractAccepts) {
    testing::TempDir dir;
    write_folder(dir / "tdt", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_config());
    // Asks for Q4_K like the CTC test above, to show that the same mode gives other types in a TDT
    // pack.
    auto imported = convert_local_parakeet_tdt_source_to_runtime_pack(request(dir / "tdt", dir / "tdt.vstr", ImportQuantization::Q4_K));
    ASSERT_TRUE(imported) << imported.error().message;
    auto source = ggml_runtime::open_runtime_source(dir / "tdt.vstr");
    ASSERT_TRUE(source);
    EXPECT_EQ(parakeet_tdt_runtime_contract_check(*source), std::nullopt);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    for (const auto& t : index->tensors()) {
        if (t.name == "enc.blk.0.ff1.up.weight") {
            EXPECT_EQ(t.ggml_type, 8u);  // a TDT pack takes Q8_0 only
        }
        // Unlike in a CTC pack, where the position biases are f16, a TDT pack keeps them at f32.
        if (t.name == "enc.blk.0.attn.pos_bias_u") {
            EXPECT_EQ(t.ggml_type, 0u);
        }
        // An LSTM stacks the weights of its four gates in one matrix, 4 * kJoint rows of kJoint
        // values. Pack dims list the row length first, so the checkpoint's order appears reversed.
        // The matrix stays f16 although a quantizing mode was asked for.
        if (t.name == "dec.lstm.1.w_hh") {
            EXPECT_EQ(t.ggml_type, 1u);
            EXPECT_EQ(t.dims, (std::vector<std::uint64_t>{kJoint, 4 * kJoint}));
        }
    }
}

// The packs as a reader of the bare file format lists them: exactly the tensors, dims and types the
// engine's reader indexes, every tensor of the contract with dims its rule takes, and the head
// stored as the mode asks.
TEST(ParakeetImport, AnIndependentReaderSeesTheContractsNamesDimsAndTypes) {
    testing::TempDir dir;
    const Goldens ctc = encoder_goldens("encoder_ctc.bin");
    const Goldens tdt = merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin"));
    struct Case {
        bool is_tdt;
        ImportQuantization mode;
        const char* head;  // the CTC head's type: a 32-wide row takes Q8_0 under Q4_K
    };
    // A TDT pack has no CTC head, so its case carries a null and the last check is skipped.
    const Case cases[] = {{false, ImportQuantization::None, "F16"}, {false, ImportQuantization::Q4_K, "Q8_0"},
                          {true, ImportQuantization::Q4_K, nullptr}};
    // The type numbers as GGUF stores them, with the names that the script prints. A type outside
    // this table makes the lookup below throw, which fails the test.
    const std::map<std::uint32_t, std::string> type_names = {{0, "F32"}, {1, "F16"}, {8, "Q8_0"}, {11, "Q3_K"}, {12, "Q4_K"}};
    int written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(written);
        const auto folder = dir / fmt::format("f{}", written);
        // The counter is raised only here, after the folder has used it, so that folder and pack
        // of one case share a number.
        const auto out = dir / fmt::format("p{}.vstr", written++);
        write_folder(folder, c.is_tdt ? tdt : ctc, c.is_tdt ? tdt_config() : ctc_config());
        auto imported = c.is_tdt ? convert_local_parakeet_tdt_source_to_runtime_pack(request(folder, out, c.mode))
                                 : convert_local_parakeet_ctc_source_to_runtime_pack(request(folder, out, c.mode));
        ASSERT_TRUE(imported) << imported.error().message;
        const fs::path listing = dir / "listing.txt";
        const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../testing/read_gguf.py";
        // The listing is overwritten for each case. A failing script stops the test before an old
        // or half-written listing could be read.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + out.string() + " > " + listing.string()).c_str()), 0);
        std::map<std::string, std::pair<std::string, std::string>> seen;
        std::ifstream in(listing);
        // Each line holds three fields split by white space, which works because dims are joined
        // by commas without blanks, such as 1024,2.
        for (std::string name, dims, type; in >> name >> dims >> type;) seen[name] = {dims, type};

        auto source = ggml_runtime::open_runtime_source(out);
        ASSERT_TRUE(source);
        auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(index);
        // Equal counts and a match for each indexed name together mean that both readers see the
        // same set. The count has to be compared first: looking up a missing name in `seen`
        // inserts an empty entry and would change its size.
        EXPECT_EQ(seen.size(), index->tensors().size());
        for (const auto& t : index->tensors()) EXPECT_EQ(seen[t.name], std::make_pair(fmt::format("{}", fmt::join(t.dims, ",")), type_names.at(t.ggml_type))) << t.name;
        const auto metadata = pack_metadata_of(*source);
        // The list of required tensors depends on the layer count and sizes in the pack, so it is
        // derived from the metadata just written and not from the fixture's constants.
        const auto obligations = c.is_tdt ? parakeet_tdt_tensor_obligations(check_parakeet_tdt_metadata(metadata).value())
                                          : parakeet_ctc_tensor_obligations(read_parakeet_ctc_config(metadata).value());
        // The contract's own rule, which also takes dims of size 1 (a pointwise kernel as [1, C, 2C]).
        for (const auto& o : obligations) {
            // Splits a text such as 1024,2 back into numbers. A required tensor that the script
            // did not list has empty text and so gives an empty list of dims to the rule.
            std::vector<std::uint64_t> dims;
            std::istringstream listed(seen[o.tensor].first);
            for (std::string d; std::getline(listed, d, ',');) dims.push_back(std::stoull(d));
            EXPECT_TRUE(registry::tensor_shape_rule_passes(o.rule, dims)) << o.tensor << " " << seen[o.tensor].first;
        }
        if (c.head != nullptr) {
            EXPECT_EQ(seen["ctc.head.weight"].second, c.head);
        }
    }
}

// A name without a mapping is no error: the mapper returns nothing and the tensor is left out of
// the pack.
TEST(ParakeetImport, NamesMapByTheTableAndOddLayerNumbersAreSkipped) {
    struct Case {
        std::string_view checkpoint;
        ParakeetVariant variant;
        std::optional<std::string_view> pack;
    };
    // The layer number is parsed and printed anew, so +7 and 007 both come out as 7. A sign
    // without digits, a negative number, a letter, or twenty nines, which exceed 64 bits, give no
    // mapping. The variant counts as well: the CTC head is unknown to TDT and the LSTM is unknown
    // to CTC.
    const Case cases[] = {
        {"encoder.layers.+7.norm_out.bias", ParakeetVariant::Ctc, "enc.blk.7.out.norm.bias"},
        {"encoder.layers.007.self_attn.bias_u", ParakeetVariant::Ctc, "enc.blk.7.attn.pos_bias_u"},
        {"encoder.layers.-1.norm_out.bias", ParakeetVariant::Ctc, std::nullopt},
        {"encoder.layers.+.norm_out.bias", ParakeetVariant::Ctc, std::nullopt},
        {"encoder.layers.x.norm_out.bias", ParakeetVariant::Ctc, std::nullopt},
        {"encoder.layers.99999999999999999999.norm_out.bias", ParakeetVariant::Ctc, std::nullopt},
        {"encoder.layers.0.conv.norm.num_batches_tracked", ParakeetVariant::Ctc, std::nullopt},
        {"encoder.layers.0.self_attn.q_proj.bias", ParakeetVariant::Tdt, std::nullopt},
        {"encoder.subsampling.layers.0.weight", ParakeetVariant::Tdt, "enc.sub.layers.0.weight"},
        {"decoder.lstm.weight_ih_l+1", ParakeetVariant::Tdt, "dec.lstm.1.w_ih"},
        {"decoder.lstm.weight_xx_l0", ParakeetVariant::Tdt, std::nullopt},
        {"decoder.lstm.bias_hh_l0", ParakeetVariant::Ctc, std::nullopt},
        {"ctc_head.weight", ParakeetVariant::Tdt, std::nullopt},
        {"joint.head.bias", ParakeetVariant::Tdt, "joint.out.bias"},
    };
    for (const auto& c : cases) {
        auto mapped = map_parakeet_tensor_name(c.checkpoint, c.variant);
        EXPECT_EQ(mapped ? std::optional<std::string_view>(mapped->pack_name) : std::nullopt, c.pack) << c.checkpoint;
    }
}

TEST(ParakeetImport, OnlyTheCtcHeadTakesTheRequestedKQuant) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> shape;
        GgufPackTensorType type;
        std::vector<std::uint64_t> dims;
    };
    // The row length, last in the shape, decides the head's type under Q4_K. 1024 is four blocks
    // of 256, so it takes the K-quant; 640 is no multiple of 256 but is twenty blocks of 32, so it
    // takes Q8_0; 1000 is a multiple of neither and stays F16. A layer matrix takes Q8_0 even at
    // 1024, and kernels and biases stay F32. The dims expected are the shape reversed.
    const Case cases[] = {
        {"ctc_head.weight", {2, 1024}, GgufPackTensorType::Q4_K, {1024, 2}},
        {"ctc_head.weight", {2, 640}, GgufPackTensorType::Q8_0, {640, 2}},
        {"ctc_head.weight", {2, 1000}, GgufPackTensorType::F16, {1000, 2}},
        {"encoder.layers.0.feed_forward1.linear1.weight", {2, 1024}, GgufPackTensorType::Q8_0, {1024, 2}},
        {"encoder.layers.0.conv.depthwise_conv.weight", {4, 1, 3}, GgufPackTensorType::F32, {3, 1, 4}},
        {"encoder.layers.0.norm_out.bias", {4}, GgufPackTensorType::F32, {4}},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        std::uint64_t n = 1;
        for (auto d : c.shape) n *= d;
        std::vector<float> values(n);
        // Sines give finite values that differ from one another and are the same in every run.
        for (std::uint64_t i = 0; i < n; ++i) values[i] = std::sin(float(i));
        // The same file is written again in each round. The mapping opened below lives only until
        // the round ends, so it is gone before the file under it changes.
        write_safetensors(dir / "m.safetensors", {{c.name, c.shape, values}});
        auto file = pack_import::open_mapped_safetensors_at(dir / "m.safetensors");
        ASSERT_TRUE(file) << file.error().message;
        auto tensors = map_parakeet_checkpoint_tensors(*file, ParakeetVariant::Ctc, ImportQuantization::Q4_K);
        ASSERT_TRUE(tensors) << tensors.error().message;
        ASSERT_EQ(tensors->size(), 1u);
        EXPECT_EQ((*tensors)[0].type, c.type) << c.name << " " << c.shape.back();
        EXPECT_EQ((*tensors)[0].dims, c.dims) << c.name;
        // Bytes of the labelled type: the imported fixture packs have no row long enough for a K-quant.
        EXPECT_EQ((*tensors)[0].bytes.size(), ggml_runtime::pack_tensor_byte_length(c.name, c.dims, c.type).value_or(0)) << c.name;
    }
}

TEST(ParakeetImport, RefusedFoldersWriteNothing) {
    testing::TempDir dir;
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    const Goldens tdt = merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin"));
    // The last two fields have defaults, so most cases give four strings; only TDT cases and the
    // one with a gap in its tokenizer say more.
    struct Case {
        std::string folder, config, output, expected;
        bool is_tdt = false;
        std::string tokenizer = tokenizer_json();
    };
    const std::string ctc = ctc_config();
    // The text replaced, key with quotes, colon and digit, is 22 characters long. The config stays
    // valid JSON and differs in this one value.
    const auto factor_4 = [](std::string config) { return config.replace(config.find("\"subsampling_factor\":8"), 22, "\"subsampling_factor\":4"); };
    // Each case has an output name of its own, so a pack left by one case cannot be taken for the
    // output of another. Several values sit just past a limit: 2^32 for fields of 32 bits, 1000001
    // against a limit of 1000000, and blank 31 where the last slot is 32.
    const std::vector<Case> cases = {
        {"ctc", ctc, "out.gguf", "must end with .vstr"},
        {"ctc", ctc, "out", "must end with .vstr"},
        {"ctc", R"({"encoder_config":)" + encoder_config(false) + R"(,"vocab_size":33})", "a.vstr", "pad_token_id"},
        {"ctc", R"({"encoder_config":)" + encoder_config(false, 1ull << 32) + R"(,"vocab_size":33,"pad_token_id":32})", "b.vstr",
         "parakeet-ctc config.json encoder_config.hidden_size 4294967296: value does not fit target u32"},
        {"ctc", R"({"encoder_config":)" + encoder_config(false) + R"(,"vocab_size":1000001,"pad_token_id":32})", "c.vstr",
         "parakeet-ctc vocab_size 1000001 exceeds the limit 1000000"},
        {"ctc", ctc, "d.vstr", "parakeet-ctc tokenizer is missing token for id 17", false, tokenizer_json(17)},
        // Counts are integers: a count written as a float is no count.
        {"ctc", R"({"encoder_config":)" + encoder_config(false) + R"(,"vocab_size":33.0,"pad_token_id":32})", "i.vstr",
         "invalid type: floating point `33.0`, expected u64"},
        {"ctc", R"({"encoder_config":)" + encoder_config(false) + R"(,"vocab_size":33,"pad_token_id":4294967296})", "j.vstr",
         "invalid value: integer `4294967296`, expected u32"},
        {"tdt", tdt_config("[1, 2, 3]"), "e.vstr", "parakeet-tdt durations [1, 2, 3] must be the contiguous range 0..n", true},
        {"tdt", tdt_config("[]"), "f.vstr", "parakeet-tdt durations [] must be the contiguous range 0..n", true},
        {"tdt", tdt_config("[0, 1, 2, 3, 4]", kVocab - 2), "g.vstr", "parakeet-tdt blank_token_id 31 must be the last vocab slot (vocab_size 33)", true},
        {"tdt", tdt_config("[0, 1, 2, 3, 4]", kVocab - 1, 1), "h.vstr", "parakeet-tdt importer supports the 2-layer LSTM predictor only, got 1", true},
        // Keys the pack's reader refuses are refused before a tensor is converted, in its words.
        {"ctc", factor_4(ctc), "k.vstr",
         "parakeet-ctc config gives pack metadata the runtime refuses: metadata 'parakeet.subsampling_factor' is invalid: the shared graph fixes "
         "three stride-2 subsampling stages (factor 8), got 4"},
        {"tdt", factor_4(tdt_config()), "l.vstr",
         "parakeet-tdt config gives pack metadata the runtime refuses: metadata 'parakeet-tdt.subsampling_factor' is invalid: the shared graph "
         "fixes three stride-2 subsampling stages (factor 8), got 4", true},
    };
    for (const auto& c : cases) {
        const auto folder = dir / c.folder;
        write_folder(folder, c.is_tdt ? tdt : goldens, c.config);
        // Written after write_folder so that the case's own tokenizer is the one in place. Cases
        // of one kind share a folder, and writing it each time also undoes a tokenizer left by the
        // case before.
        testing::write_bytes(folder / "tokenizer.json", c.tokenizer);
        const auto out = dir / c.output;
        auto r = request(folder, out);
        auto imported = c.is_tdt ? convert_local_parakeet_tdt_source_to_runtime_pack(r) : convert_local_parakeet_ctc_source_to_runtime_pack(r);
        ASSERT_FALSE(imported) << c.expected;
        EXPECT_NE(imported.error().message.find(c.expected), std::string::npos) << imported.error().message;
        // A refusal must not leave even a partial pack at the output path, whichever step it came
        // from.
        EXPECT_FALSE(fs::exists(out)) << c.output;
    }
}

TEST(ParakeetImport, TwoSpellingsOfOneLayerAreADuplicateDestination) {
    testing::TempDir dir;
    // Both 3 and 03 parse to layer 3. The two tensors hold the same values, so the refusal rests
    // on the names alone and not on a conflict in the data.
    write_safetensors(dir / "m.safetensors", {{"encoder.layers.3.norm_out.bias", {2}, {1, 2}}, {"encoder.layers.03.norm_out.bias", {2}, {1, 2}}});
    auto file = pack_import::open_mapped_safetensors_at(dir / "m.safetensors");
    ASSERT_TRUE(file);
    auto tensors = map_parakeet_checkpoint_tensors(*file, ParakeetVariant::Ctc, ImportQuantization::None);
    // The import must refuse instead of letting one tensor silently replace the other, and its
    // message names the pack tensor that both would fill.
    ASSERT_FALSE(tensors);
    EXPECT_EQ(tensors.error().message, "parakeet-ctc import mapped duplicate destination tensor 'enc.blk.3.out.norm.bias'");
}

TEST(ParakeetImport, LocalPathImportTakesBothFolderKindsIntoTheStore) {
    testing::TempDir dir;
    write_folder(dir / "my-ctc", encoder_goldens("encoder_ctc.bin"), ctc_config());
    write_folder(dir / "my-tdt", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_config());
    for (const auto* name : {"my-ctc", "my-tdt"}) {
        // No variant is passed: the import has to tell from the folder itself whether it is CTC or
        // TDT. Both go into one store, so the second import also runs beside an installed pack.
        auto installed = pack_import::import_local_path_into_store(dir / "models", dir / name);
        ASSERT_TRUE(installed) << name << ": " << installed.error().message;
        // The id is the folder's name, a dash and the first 8 characters of the pack's hash, so
        // two different packs from folders of the same name get different ids.
        EXPECT_EQ(installed->installed.model_id, std::string(name) + "-" + installed->installed.sha256.substr(0, 8));
        // A local import without a requested mode is labelled by the type of its matrices,
        // although norms and kernels in it are f32.
        EXPECT_EQ(installed->installed.quant, "f16");
    }
}

TEST(ParakeetImport, FolderKindFollowsTheConfigKeys) {
    EXPECT_EQ(parakeet_folder_kind(ctc_config()), ParakeetFolderKind::Ctc);
    EXPECT_EQ(parakeet_folder_kind(tdt_config()), ParakeetFolderKind::Tdt);
    // The presence of durations is not enough to make a folder TDT when the model type names
    // another model.
    EXPECT_EQ(parakeet_folder_kind(R"({"model_type":"whisper","durations":[0]})"), ParakeetFolderKind::None);
    // Text that does not parse gives None and no error, so the caller can go on to treat the
    // folder as another kind.
    EXPECT_EQ(parakeet_folder_kind("not json"), ParakeetFolderKind::None);
}

// Both variants read the same encoder keys; only TDT reads `scale_input`.
TEST(ParakeetImport, BothVariantsReadTheEncoderKeysAndOnlyTdtScaleInput) {
    // `value` is raw JSON, so a string has to bring its own quotes. The key is added right after
    // dropout, inside the same object.
    auto with_scale = [](std::string config, std::string_view value) {
        const std::string from = R"("dropout":0.1)";
        return config.replace(config.find(from), from.size(), fmt::format(R"("dropout":0.1,"scale_input":{})", value));
    };
    // A generic lambda, so that it takes the encoder config of either variant. The two arrays must
    // list the fields in the same order, since they are compared by position.
    auto expect_encoder = [](const auto& e) {
        const std::uint64_t got[] = {e.hidden_size,  e.num_hidden_layers, e.num_attention_heads, e.intermediate_size,
                                     e.conv_kernel_size, e.num_mel_bins, e.subsampling_factor,    e.subsampling_conv_channels};
        const std::uint64_t want[] = {kHidden, kLayers, kHeads, kFfn, kKernel, kMels, 8, kChannels};
        EXPECT_TRUE(std::ranges::equal(got, want));
    };
    // A string would be refused wherever a boolean is read, as the last check shows for TDT. That
    // the CTC config still parses proves that it does not read the key at all.
    const auto ctc = parse_parakeet_ctc_config_json(with_scale(ctc_config(), R"("yes")"));
    ASSERT_TRUE(ctc) << ctc.error().message;
    expect_encoder(ctc->encoder_config);

    std::string tdt_text = tdt_config();
    const std::string off = R"("scale_input":false)";
    // The TDT config already has the key, so its value is swapped in place; adding it as for CTC
    // would make the key appear twice.
    tdt_text.replace(tdt_text.find(off), off.size(), R"("scale_input":true)");
    const auto tdt = parse_parakeet_tdt_config_json(tdt_text);
    ASSERT_TRUE(tdt) << tdt.error().message;
    expect_encoder(tdt->encoder_config);
    EXPECT_TRUE(tdt->encoder_config.scale_input);
    // The text replaced, `"scale_input":true`, is 18 characters long. Only the type of the value
    // changes from the config accepted just above, so the refusal can come from nothing else.
    tdt_text.replace(tdt_text.find(R"("scale_input":true)"), 18, R"("scale_input":"yes")");
    EXPECT_FALSE(parse_parakeet_tdt_config_json(tdt_text));
}

}  // namespace
}  // namespace vestral::models::parakeet
