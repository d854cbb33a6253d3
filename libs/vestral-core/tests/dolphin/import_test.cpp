// The pack contract, the configuration rules, the prompt and the checkpoint import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "checkpoint_fixture.h"
#include "f32_safetensors.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/dolphin/import/pack_config.h"
#include "models/dolphin/import/prompt.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"
#include "token_list_bound.h"

namespace vestral::models::dolphin {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufTensorIndexSnapshot;
using Scheme = DolphinLanguageScheme;

// Keeps a pack as decoded metadata plus a plain tensor snapshot, both open to edits. The refusal
// tests copy one, change a key or a tensor in the copy and call contract() again, without writing
// a damaged file to disk.
struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(m && index);
        metadata = *m;
        tensors = index->snapshot();
    }
    // Rebuilds the index from the snapshot on each call, so edits made to tensors since the last
    // call count. No value means the pack is accepted; otherwise the string is the refusal text.
    std::optional<std::string> contract() const {
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(tensors);
        EXPECT_TRUE(index);
        return check_dolphin_pack_contract(metadata, *index);
    }
    // Searches by exact name and gives null for an absent tensor, which the tests also use to
    // prove absence. The pointer leads into tensors.tensors, so erasing or replacing elements
    // there can leave it dangling.
    const ggml_runtime::GgufTensorMetadata* find(std::string_view name) const {
        for (const auto& t : tensors.tensors) {
            if (t.name == name) return &t;
        }
        return nullptr;
    }
    // Touches the snapshot only; the metadata still describes the removed tensor, and that
    // mismatch is what the contract tests need. A name that is not there changes nothing.
    void erase(std::string_view name) { std::erase_if(tensors.tensors, [&](const auto& t) { return t.name == name; }); }
    GgufMetadata metadata;
    GgufTensorIndexSnapshot tensors;
};

// A skip raised in SetUp keeps the test body from running, so the tests of this fixture may use
// the checkpoint folder without checking for torch themselves. Tests that need no checkpoint use
// plain TEST and run everywhere.
class DolphinImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    }
};

TEST_F(DolphinImport, BothSchemesImportWithTheirKeysTablesAndLayouts) {
    for (Scheme scheme : {Scheme::CnDialect, Scheme::Multilingual}) {
        SCOPED_TRACE(test::scheme_name(scheme));
        const OpenedPack pack(test::imported_pack(scheme));
        EXPECT_EQ(pack.contract(), std::nullopt);
        // The config reader sees tensors only through this callback, as element counts. A position
        // table of dims {1, 5000, 32} counts 160000, which at width 32 means 5000 positions. An
        // absent tensor must give no value rather than 0, so that the reader can tell it from an
        // empty table.
        auto config = read_dolphin_config(pack.metadata, [&](std::string_view n) -> std::optional<std::uint64_t> {
            const auto* t = pack.find(n);
            if (!t) return std::nullopt;
            std::uint64_t c = 1;
            for (auto d : t->dims) c *= d;
            return c;
        });
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(config->encoder_n_layers, 1u);
        EXPECT_EQ(config->encoder_d_model, 32u);
        EXPECT_EQ(config->encoder_n_heads, 4u);
        EXPECT_EQ(config->encoder_cgmlp_units, 64u);
        EXPECT_EQ(config->encoder_max_ctx, 5000u);
        EXPECT_EQ(config->decoder_n_heads, 4u);
        EXPECT_EQ(config->decoder_max_ctx, 5000u);
        EXPECT_EQ(config->vocab_size, 120u);
        EXPECT_EQ(config->blank_token_id, 0u);
        EXPECT_EQ(config->sos_token_id, 2u);
        EXPECT_EQ(config->eos_token_id, 3u);
        EXPECT_EQ(*parse_dolphin_language_scheme(pack.metadata), scheme);
        // Counts by prefix, so ctc.blank_token_id and vestral.model.id are outside the 24. Adding
        // or dropping a key under dolphin. in the import has to change this number too.
        EXPECT_EQ(std::ranges::count_if(pack.metadata.values, [](const auto& kv) { return kv.first.starts_with("dolphin."); }), 24);
        EXPECT_EQ(std::get<std::string>(pack.metadata.values.at("vestral.model.id").v), "tiny-dolphin");
        EXPECT_EQ(std::get<std::uint32_t>(pack.metadata.values.at("dolphin.audio.n_fft").v), 512u);
        // Matrices keep the checkpoint's order in f16, vectors are f32, the decoder's table is synthesised.
        const auto* w1 = pack.find("encoder.encoders.0.feed_forward.w_1.weight");
        ASSERT_NE(w1, nullptr);
        EXPECT_EQ(w1->dims, (std::vector<std::uint64_t>{64, 32}));
        EXPECT_EQ(w1->type_name, "f16");
        EXPECT_EQ(pack.find("encoder.after_norm.bias")->type_name, "f32");
        EXPECT_EQ(pack.find("decoder.embed.1.pe")->dims, (std::vector<std::uint64_t>{1, 5000, 32}));
        EXPECT_EQ(pack.find("dolphin.mel_filters")->dims, (std::vector<std::uint64_t>{80, 257}));
        // The checkpoint's context module is not carried into a pack imported without a request
        // for it, so its tensors must be absent here.
        EXPECT_EQ(pack.find("context_module.context_decoder.weight"), nullptr);
        // Only the dialect scheme stores an encoder position table. For the multilingual pack the
        // callback above finds none, and encoder_max_ctx comes from the metadata key alone.
        EXPECT_EQ(pack.find("encoder.embed.pos_enc.pe") != nullptr, scheme == Scheme::CnDialect);
    }
}

TEST_F(DolphinImport, QuantizedMatricesAreReversedAndVectorsStayF32) {
    testing::TempDir dir;
    // The upper-case suffix is deliberate input: it is accepted here, while out.gguf is refused
    // further down, so the suffix check ignores case.
    auto written = convert_local_dolphin_wenet_source_to_runtime_pack(test::import_request(Scheme::Multilingual, dir / "q.VSTR", pack_import::ImportQuantization::Q4_K));
    ASSERT_TRUE(written) << written.error().message;
    const OpenedPack pack(dir / "q.VSTR");
    EXPECT_EQ(pack.contract(), std::nullopt);
    const auto* w1 = pack.find("encoder.encoders.0.feed_forward.w_1.weight");
    // The unquantized pack lists the same matrix as {64, 32}. Quantized blocks run along a row, so
    // the row length of 32 comes first here; the element count stays 2048.
    EXPECT_EQ(w1->dims, (std::vector<std::uint64_t>{32, 64}));
    // Q4_K was requested, but its blocks hold 256 values and a row of 32 cannot fill one. The
    // import falls back to q8_0, whose blocks hold 32.
    EXPECT_EQ(w1->type_name, "q8_0");
    // A row of 19·32 values is a multiple of 32 as well; the decoder's rows of 32 are not of 256.
    EXPECT_EQ(pack.find("decoder.output_layer.weight")->type_name, "q8_0");
    // A convolution kernel is left in f16 even when quantization is requested, unlike the linear
    // matrices above.
    EXPECT_EQ(pack.find("encoder.embed.conv.0.weight")->type_name, "f16");
    EXPECT_EQ(pack.find("ctc.ctc_lo.bias")->type_name, "f32");
    // A GGUF reader of its own checks the keys, the token list, every name, dims and type, and the
    // synthesised tables of both schemes' packs and of this quantized one.
    const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + test::checkpoint_folder().string() +
                                " cn_dialect:none=" + test::imported_pack(Scheme::CnDialect).string() +
                                " multilingual:none=" + test::imported_pack(Scheme::Multilingual).string() + " multilingual:q4_k=" + (dir / "q.VSTR").string();
    // The script has to exit with status 0. The whole command is printed on failure so that it can
    // be run again by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(DolphinImport, RefusalsWriteNoFile) {
    testing::TempDir dir;
    const auto folder = test::checkpoint_folder() / "cn_dialect";
    // Every call overwrites the same units.txt, so a case has to run its import before the next
    // case asks for its text.
    auto units = [&](const std::string& text) {
        std::ofstream(dir / "units.txt", std::ios::binary) << text;
        return dir / "units.txt";
    };
    std::ifstream in(folder / "units.txt");
    std::string vocab{std::istreambuf_iterator<char>(in), {}};
    const std::string without_eos = [&] {
        std::string v = vocab;
        // The replacement has the same seven characters and keeps id 3, so the ids stay dense and
        // parsing succeeds. The import then fails on the missing token name and not on a missing
        // id. If the fixture's vocabulary lost this line, find would give npos and replace would
        // throw.
        v.replace(v.find("<eos> 3"), 7, "<eoz> 3");
        return v;
    }();
    const std::string without_tw = [&] {
        std::string v = vocab;
        v.replace(v.find("<TW>"), 4, "<TX>");
        return v;
    }();
    struct Case {
        std::filesystem::path output;
        std::string units;
        std::string message;
    };
    // Each case breaks one input and leaves the others valid, so the message shows which check
    // refused it. The text "context" is a marker and not a vocabulary; the loop below handles it.
    const Case cases[] = {
        {dir / "out.gguf", vocab, "must end with .vstr"},
        {dir / "out.vstr", without_eos, "dolphin checkpoint vocab has no '<eos>' token"},
        {dir / "out.vstr", without_tw, "dolphin pack vocab cannot honor advertised dialect code \"zh-tw\": this dolphin pack vocab has no '<TW>' region token for language zh-tw"},
        {dir / "out.vstr", "a 0\nb 1\nd 3\n", "dolphin units.txt is missing token id 2"},
        {dir / "out.vstr", "context", "dolphin checkpoint context module has d_model 32, hotword biasing needs 768"},
    };
    for (const Case& c : cases) {
        DolphinImportRequest r = test::import_request(Scheme::CnDialect, c.output);
        r.units = units(c.units);
        // The marker case needs the valid vocabulary and a different checkpoint. The comma
        // operator puts both assignments under the if, and they replace the units path set just
        // before.
        if (c.units == "context") r.units = folder / "units.txt", r.checkpoint = test::checkpoint_folder() / "context_32" / "model.safetensors";
        auto written = convert_local_dolphin_wenet_source_to_runtime_pack(r);
        ASSERT_FALSE(written) << c.message;
        EXPECT_NE(written.error().message.find(c.message), std::string::npos) << written.error().message;
        // Four of the cases share out.vstr, so a file left behind by one refusal would also fail
        // the cases after it.
        EXPECT_FALSE(std::filesystem::exists(c.output));
    }
}

// A checkpoint without position tables gets tables of 5000 rows at its own width; a width that
// would make them far larger than the checkpoint is refused before anything is made.
TEST(DolphinImportBounds, AWidthTooLargeForTheTablesTheImportMakesIsRefused) {
    testing::TempDir dir;
    // V equals the three lines written to units.txt below. Four heads divide both widths tried,
    // giving head sizes of 8 and 1024, so the shapes stay consistent and only the width differs
    // between the runs.
    constexpr std::uint64_t V = 3, heads = 4;
    // Builds a tensor of zeros with an empty name, which the caller fills in. The value count is
    // the product of the shape: {3, 32} gives 96 floats.
    auto zeros = [](std::vector<std::uint64_t> shape) {
        std::uint64_t n = 1;
        for (auto d : shape) n *= d;
        return testing::CheckpointTensor{{}, shape, std::vector<float>(n)};
    };
    // Writes a one-layer checkpoint of width D without encoder.embed.pos_enc.pe, which forces the
    // import to make that table itself. The width goes into the file name, so the two runs do not
    // overwrite each other.
    auto checkpoint = [&](std::uint64_t D) {
        std::vector<testing::CheckpointTensor> tensors;
        const std::pair<const char*, std::vector<std::uint64_t>> shapes[] = {
            {"ctc.ctc_lo.weight", {V, D}},
            {"decoder.after_norm.weight", {D}},
            {"decoder.decoders.0.feed_forward.w_1.weight", {8, D}},
            {"decoder.output_layer.weight", {V, D}},
            {"encoder.after_norm.weight", {D}},
            {"encoder.encoders.0.attn.pos_bias_u", {heads, D / heads}},
            {"encoder.encoders.0.cgmlp.channel_proj1.0.weight", {8, D}},
            {"encoder.encoders.0.cgmlp.csgu.conv.weight", {4, 1, 3}},
            {"encoder.encoders.0.depthwise_conv_fusion.weight", {8, 1, 3}},
            {"encoder.encoders.0.feed_forward.w_1.weight", {8, D}},
            {"encoder.global_cmvn.mean", {80}},
        };
        for (const auto& [name, shape] : shapes) {
            tensors.push_back(zeros(shape));
            tensors.back().name = name;
        }
        const auto path = dir / fmt::format("d{}.safetensors", D);
        testing::write_safetensors(path, tensors);
        return path;
    };
    std::ofstream(dir / "units.txt", std::ios::binary) << "<blank> 0\n<sos> 1\n<eos> 2\n";
    for (std::uint64_t D : {std::uint64_t{32}, std::uint64_t{4096}}) {
        SCOPED_TRACE(D);
        DolphinImportRequest r{checkpoint(D), dir / "units.txt", dir / "out.vstr", "wide"};
        auto written = convert_local_dolphin_wenet_source_to_runtime_pack(r);
        ASSERT_FALSE(written);
        const std::string too_wide = "dolphin checkpoint has no 'encoder.embed.pos_enc.pe' and its d_model 4096 is too wide to make one: at most 3355";
        // A narrow checkpoint gets as far as its vocabulary.
        EXPECT_NE(written.error().message.find(D == 32 ? "cannot honor advertised dialect code" : too_wide), std::string::npos) << written.error().message;
        EXPECT_FALSE(std::filesystem::exists(r.output));
    }
}

TEST(DolphinUnits, ParsesTheLastWhiteSpaceAndNumbersEveryLine) {
    // Ids may come in any order, and the result is indexed by id: "<b> 0" is the second entry in
    // the text but lands at index 0. Splitting at the last white space keeps "a b" as one token;
    // the empty line and the carriage return leave no trace.
    auto ok = parse_dolphin_units("a 1\n\n<b> 0\r\na b 2\nc\t3\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::vector<std::string>{"<b>", "a", "a b", "c"}));
    // A long line is quoted by its head of whole characters.
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "\u00e9";
    // The x and 39 two-byte characters make 40 characters in 79 bytes. The single-byte x puts the
    // following characters at odd offsets, so a plain cut at 80 bytes would split one and leave
    // invalid UTF-8 in the message.
    const std::string head = "x" + long_text.substr(0, 39 * 2) + "\"\u2026";
    const std::pair<std::string, std::string> refusals[] = {
        {"a 0\n\nabc\n", "dolphin units.txt line 3 is not '<token> <id>': \"abc\""},
        {"x" + long_text + "\n", "dolphin units.txt line 1 is not '<token> <id>': \"" + head},
        {"a x" + long_text + "\n", "dolphin units.txt line 1 has an unparseable id \"" + head + ": invalid digit found in string"},
        {"a -1\n", "dolphin units.txt line 1 has an unparseable id \"-1\": invalid digit found in string"},
        {"a 0 \n", "dolphin units.txt line 1 has an unparseable id \"\": cannot parse integer from empty string"},
        {"a 0\nb 0\n", "dolphin units.txt has a duplicate id 0"},
        {"a 0\nb 1\nc 3\n", "dolphin units.txt is missing token id 2"},
        {"\n\n", "dolphin units.txt produced an empty vocab"},
        {"a\x80 0\n", "dolphin units.txt is not valid UTF-8"},
    };
    for (auto [text, message] : refusals) {
        auto r = parse_dolphin_units(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
}

TEST(DolphinUnits, ReadsAsManyTokensAsAPackMayHoldAndNoMore) {
    testing::expect_token_list_bound([](std::string_view text) { return parse_dolphin_units(text); }, "dolphin units.txt has more than 1000000 tokens");
}

TEST_F(DolphinImport, ContractRefusesMissingTensorsWrongCountsAndVocabulary) {
    // Each block below edits its own copy of this pack, so no change carries over into the next
    // block.
    const OpenedPack imported(test::imported_pack(Scheme::CnDialect));
    {
        OpenedPack p = imported;
        p.erase("encoder.embed.pos_enc.pe");
        // Without the table the key still says 5000; the geometry then asks for the table.
        EXPECT_EQ(p.contract(), "runtime tensor contract validation failed: dolphin missing required runtime tensor 'encoder.embed.pos_enc.pe'");
        // The same pack without the table is accepted once the key says multilingual: the encoder
        // table is required by the dialect scheme only.
        p.metadata.values["dolphin.language.scheme"].v = std::string("multilingual");
        EXPECT_EQ(p.contract(), std::nullopt);
    }
    {
        OpenedPack p = imported;
        for (auto& t : p.tensors.tensors) {
            // The shape becomes 32 x 63 = 2016 elements where the geometry asks for 32 x 64 =
            // 2048. The refusal is stated in elements, not in dimensions.
            if (t.name == "encoder.encoders.0.merge_proj.weight") t.dims = {32, 63};
        }
        EXPECT_EQ(p.contract(),
                  "runtime tensor contract validation failed: dolphin runtime tensor 'encoder.encoders.0.merge_proj.weight' has 2016 elements, expected 2048");
    }
    {
        OpenedPack p = imported;
        std::get<std::vector<std::string>>(p.metadata.values["tokenizer.ggml.tokens"].v).pop_back();
        EXPECT_EQ(p.contract(), "runtime tensor contract validation failed: dolphin 'tokenizer.ggml.tokens' has 119 tokens, expected 120 (vocab_size)");
    }
    {
        OpenedPack p = imported;
        // The table still has 160000 values, or 5000 rows of 32. When table and key disagree the
        // pack is refused; neither silently overrides the other.
        p.metadata.values["dolphin.encoder.max_ctx"].v = std::uint32_t{3000};
        auto refusal = p.contract();
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find("baked position table 'encoder.embed.pos_enc.pe' implies max_ctx 5000, metadata scalar says 3000"), std::string::npos) << *refusal;
        EXPECT_TRUE(refusal->starts_with("dolphin runtime metadata contract validation failed: metadata 'dolphin.encoder.max_ctx' is invalid: "));
    }
}

// A small configuration that satisfies every rule: 2 heads of 4 make the width 8, cgmlp_units is
// even, both kernels are odd and the token ids are below 10. It has to stay valid, or the cases
// below would report a fault other than the one they introduce.
GgufMetadata config_metadata() {
    GgufMetadata m;
    const std::pair<const char*, std::uint32_t> values[] = {
        {"dolphin.encoder.n_layers", 1},   {"dolphin.encoder.d_model", 8},     {"dolphin.encoder.n_heads", 2},  {"dolphin.encoder.head_dim", 4},
        {"dolphin.encoder.ffn_dim", 16},   {"dolphin.encoder.cgmlp_units", 8}, {"dolphin.encoder.cgmlp_kernel", 3},
        {"dolphin.encoder.merge_kernel", 3}, {"dolphin.encoder.feature_dim", 80}, {"dolphin.encoder.max_ctx", 50},
        {"dolphin.decoder.n_layers", 1},   {"dolphin.decoder.n_heads", 2},     {"dolphin.decoder.ffn_dim", 16}, {"dolphin.decoder.max_ctx", 40},
        {"dolphin.vocab_size", 10},        {"dolphin.sos_token_id", 1},        {"dolphin.eos_token_id", 2},     {"ctc.blank_token_id", 0}};
    for (auto [k, v] : values) m.values[k].v = v;
    return m;
}

TEST(DolphinConfigRules, FirstFailureNamesItsKey) {
    const TensorElementCount none = [](std::string_view) { return std::nullopt; };
    // Reports 1001 elements for the encoder table, one more than 125 rows of 8, and nothing for
    // other names.
    const TensorElementCount table_1000 = [](std::string_view n) -> std::optional<std::uint64_t> {
        return n == "encoder.embed.pos_enc.pe" ? std::optional<std::uint64_t>(1001) : std::nullopt;
    };
    struct Case {
        std::vector<std::pair<std::string, ggml_runtime::GgufMetadataValue>> edits;
        std::vector<std::string> erased;
        TensorElementCount tensors;
        std::string message;
    };
    // Some cases carry two faults at once and expect only the earlier one: d_model before n_heads,
    // n_heads before vocab_size, blank before sos. They fix the order of the checks, so reordering
    // the reader changes these messages.
    const Case cases[] = {
        {{{"dolphin.encoder.d_model", {std::uint32_t{0}}}, {"dolphin.encoder.n_heads", {std::uint32_t{0}}}}, {}, none,
         "metadata 'dolphin.encoder.d_model' is invalid: value must be greater than 0"},
        {{}, {"dolphin.encoder.n_heads", "dolphin.vocab_size"}, none, "missing required metadata key 'dolphin.encoder.n_heads'"},
        {{{"dolphin.encoder.head_dim", {std::uint32_t{3}}}}, {}, none, "metadata 'dolphin.encoder.head_dim' is invalid: head_dim 3 * n_heads 2 != d_model 8"},
        {{{"dolphin.encoder.cgmlp_units", {std::uint32_t{7}}}}, {}, none,
         "metadata 'dolphin.encoder.cgmlp_units' is invalid: cgmlp_units 7 must be even for the CSGU split"},
        {{{"dolphin.encoder.merge_kernel", {std::uint32_t{4}}}}, {}, none,
         "metadata 'dolphin.encoder.merge_kernel' is invalid: depthwise conv kernel 4 must be odd for symmetric padding"},
        {{{"ctc.blank_token_id", {std::uint32_t{10}}}, {"dolphin.sos_token_id", {std::uint32_t{11}}}}, {}, none,
         "metadata 'ctc.blank_token_id' is invalid: token id 10 out of range for vocab_size 10"},
        {{}, {"dolphin.decoder.max_ctx"}, none, "missing required metadata key 'dolphin.decoder.max_ctx'"},
        {{{"dolphin.encoder.n_layers", {std::uint32_t{100'000}}}}, {}, none,
         "metadata 'dolphin.encoder.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {{{"dolphin.decoder.n_layers", {std::uint32_t{100'000}}}}, {}, none,
         "metadata 'dolphin.decoder.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {{}, {}, table_1000,
         "metadata 'dolphin.encoder.max_ctx' is invalid: baked position table 'encoder.embed.pos_enc.pe' has 1001 elements, not a multiple of d_model 8"},
    };
    for (const Case& c : cases) {
        GgufMetadata m = config_metadata();
        // Edits replace the whole value, type included, and erasures follow, so a key named in
        // both lists would end up missing.
        for (const auto& [k, v] : c.edits) m.values[k] = v;
        for (const auto& k : c.erased) m.values.erase(k);
        auto config = read_dolphin_config(m, c.tensors);
        ASSERT_FALSE(config) << c.message;
        EXPECT_EQ(config.error().to_string(), c.message);
    }
    GgufMetadata m = config_metadata();
    // The accepting counterpart: a number stored as the text "6" is read as 6, and a missing
    // encoder max_ctx is taken from the table, 560 elements / 8 = 70. The decoder case above, with
    // no table, shows that the key is required when nothing can replace it.
    m.values["dolphin.encoder.n_layers"].v = std::string("6");
    m.values.erase("dolphin.encoder.max_ctx");
    auto config = read_dolphin_config(m, [](std::string_view n) -> std::optional<std::uint64_t> {
        return n == "encoder.embed.pos_enc.pe" ? std::optional<std::uint64_t>(8 * 70) : std::nullopt;
    });
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->encoder_n_layers, 6u);
    EXPECT_EQ(config->encoder_max_ctx, 70u);
}

TEST(DolphinConfigRules, SchemeIsByteExactAndDefaultsToDialects) {
    GgufMetadata m;
    EXPECT_EQ(*parse_dolphin_language_scheme(m), Scheme::CnDialect);
    // A value that is not a string counts as absent and gives the default; only a string with an
    // unknown spelling is an error.
    m.values["dolphin.language.scheme"].v = std::uint32_t{1};
    EXPECT_EQ(*parse_dolphin_language_scheme(m), Scheme::CnDialect);
    m.values["dolphin.language.scheme"].v = std::string("multilingual");
    EXPECT_EQ(*parse_dolphin_language_scheme(m), Scheme::Multilingual);
    m.values["dolphin.language.scheme"].v = std::string("xx");
    EXPECT_EQ(parse_dolphin_language_scheme(m).error(),
              "dolphin language scheme metadata is invalid: unrecognized 'dolphin.language.scheme' value \"xx\" (expected 'cn_dialect' or 'multilingual')");
    m.values["dolphin.language.scheme"].v = std::string("Multilingual");
    EXPECT_FALSE(parse_dolphin_language_scheme(m));
}

// The role is decided from the name alone, as the function is given no shape or type. A position
// table shares its role with a bias, although it is a matrix.
TEST(DolphinConfigRules, TensorRoles) {
    EXPECT_EQ(dolphin_tensor_role("encoder.encoders.0.attn.linear_q.weight"), 0);
    EXPECT_EQ(dolphin_tensor_role("decoder.output_layer.weight"), 1);
    EXPECT_EQ(dolphin_tensor_role("ctc.ctc_lo.weight"), 1);
    EXPECT_EQ(dolphin_tensor_role("encoder.after_norm.bias"), 5);
    EXPECT_EQ(dolphin_tensor_role("decoder.embed.1.pe"), 5);
}

TEST(DolphinPrompt, LanguagesRegionsAndMissingTokens) {
    // A token's id is its index here. "<CN>" occurs at 2 and again at 8, and the prompt must take
    // the first.
    std::vector<std::string> vocab = {"<sos>", "<zh>", "<CN>", "<asr>", "<notimestamp>", "<TW>", "<ct>", "<SHANGHAI>", "<CN>"};
    auto plain = build_dolphin_cn_dialect_prompt(vocab, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->ids, (std::array<std::uint32_t, 5>{0, 1, 2, 3, 4}));
    EXPECT_EQ(plain->language, "zh");
    auto tw = build_dolphin_cn_dialect_prompt(vocab, std::string(" ZH-TW "));
    ASSERT_TRUE(tw);
    // Only the region slot moves, from "<CN>" at 2 to "<TW>" at 5. The code is trimmed and
    // lowercased before lookup, and that normalized form is what the result reports as its
    // language.
    EXPECT_EQ(tw->ids[2], 5u);
    EXPECT_EQ(tw->language, "zh-tw");
    EXPECT_EQ(build_dolphin_cn_dialect_prompt(vocab, std::string("Zh-Shanghai"))->ids[2], 7u);
    // A language of only spaces is treated like none given and yields the default prompt.
    EXPECT_EQ(build_dolphin_prompt_token_ids(vocab, std::string("  "))->ids, (std::array<std::uint32_t, 5>{0, 1, 2, 3, 4}));
    // The flag picks the builder. Each builder first checks the code against its own list: yue is
    // unknown to the dialect builder, but the multilingual one knows it and fails later, on a
    // token this vocabulary lacks. An underscore is not taken for a hyphen.
    const std::tuple<bool, const char*, const char*> refusals[] = {
        {false, "yue", "language yue is not a recognition code this Dolphin model supports"},
        {true, "zh-shanghai", "language zh-shanghai is not a recognition code this Dolphin model supports"},
        {false, "zh_tw", "language zh_tw is not a recognition code this Dolphin model supports"},
        {true, "yue", "this dolphin pack vocab has no '<NULL>' region token for language yue"},
        {true, "ja", "this dolphin pack vocab has no '<ja>' language token for language ja"},
    };
    for (auto [multilingual, language, message] : refusals) {
        auto r = multilingual ? build_dolphin_prompt_token_ids(vocab, std::string(language)) : build_dolphin_cn_dialect_prompt(vocab, std::string(language));
        ASSERT_FALSE(r) << language;
        EXPECT_EQ(r.error().to_string(), message);
    }
    // With an empty vocabulary every lookup would fail; the message names "<sos>", the first token
    // of the prompt.
    EXPECT_EQ(build_dolphin_cn_dialect_prompt({}, std::nullopt).error().to_string(), "this dolphin pack vocab has no '<sos>' control token");
}

}  // namespace
}  // namespace vestral::models::dolphin
