// The Parakeet pack contract: encoder obligations, the TDT metadata rules and the two-stage pack
// checks over written packs, and the weight reader's folding and refusals.
#include <fmt/format.h>

#include "models/parakeet/encoder_weights.h"
#include "models/parakeet/pack_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
using fastconformer::FastConformerGeometry;
using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// Full-size dimensions rather than the small fixture ones. The flag decides whether the linear
// layers carry biases.
FastConformerGeometry geometry(bool biases) { return {17, 1024, 4096, 9, 8, 128, 80, 256, biases}; }

TEST(FastConformerObligations, CountsNamesAndDerivedWidths) {
    // 17 layers of 39 tensors plus 12 subsampling tensors make 675. Without linear biases a layer
    // has 28, and 17 * 28 + 12 = 488.
    EXPECT_EQ(fastconformer::count_fastconformer_obligations(geometry(true)), 675u);
    EXPECT_EQ(fastconformer::count_fastconformer_obligations(geometry(false)), 488u);
    EXPECT_EQ(fastconformer::fastconformer_encoder_obligations(geometry(true)).size(), 675u);
    const auto with = fastconformer::fastconformer_layer_obligations(geometry(true), 10);
    const auto without = fastconformer::fastconformer_layer_obligations(geometry(false), 10);
    ASSERT_EQ(with.size(), 39u);
    ASSERT_EQ(without.size(), 28u);
    // The fixed indices used in this test (3, 8, 23) depend on the order of the layer list, so
    // inserting an obligation in front of one of them means updating the index.
    EXPECT_EQ(with[8].tensor, "enc.blk.10.attn.q.weight");
    // These 11 names are exactly the difference between 39 and 28 tensors. Norm biases are not
    // among them and stay required in both forms.
    const char* linear_biases[] = {"ff1.up", "ff1.down", "attn.q", "attn.k", "attn.v", "attn.out", "conv.pw1", "conv.dw", "conv.pw2", "ff2.up", "ff2.down"};
    for (const auto& o : without) {
        for (const char* b : linear_biases) EXPECT_NE(o.tensor, fmt::format("enc.blk.10.{}.bias", b));
    }
    // Three stride-2 stages halve the mel count, rounding up, and the result is multiplied by the
    // 256 channels: 80 gives 10 * 256 = 2560, and 81 goes through 41 and 21 to 11, so 11 * 256 =
    // 2816.
    for (auto [mels, flat] : {std::pair<std::uint64_t, std::uint64_t>{80, 2560}, {128, 4096}, {81, 2816}}) {
        FastConformerGeometry g = geometry(true);
        g.n_mels = mels;
        const auto sub = fastconformer::fastconformer_subsampling_obligations(g);
        ASSERT_EQ(sub.size(), 12u);
        EXPECT_EQ(sub[10].tensor, "enc.sub.linear.weight");
        EXPECT_TRUE(registry::tensor_shape_rule_passes(sub[10].rule, {flat, 1024})) << mels;
    }
    // The depthwise kernel with its size-1 middle dimension dropped, or moved, still passes.
    const auto& dw = with[23];
    ASSERT_EQ(dw.tensor, "enc.blk.10.conv.dw.weight");
    for (std::vector<std::uint64_t> dims : {std::vector<std::uint64_t>{9, 1, 1024}, {9, 1024}, {9, 1024, 1}}) {
        EXPECT_TRUE(registry::tensor_shape_rule_passes(dw.rule, dims));
    }
    // Entry 3 is the ff1.up bias of length 4096. The tolerance for size-1 dimensions shown above
    // for the depthwise kernel does not extend to it.
    EXPECT_FALSE(registry::tensor_shape_rule_passes(with[3].rule, {4096, 1})) << "a bias as [F, 1] is no span";
}

// Turns the map given to the pack writer into the form the parser yields, so metadata rules can be
// tested without writing and reading a file.
GgufMetadata as_gguf(const ggml_runtime::PackMetadataMap& map) {
    GgufMetadata m;
    for (const auto& [k, v] : map) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                // A value of a type outside this list is dropped silently, and its key is then
                // absent from the result. A new metadata type has to be added here before a test
                // can rely on it.
                if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                              std::is_same_v<T, bool> || std::is_same_v<T, float> || std::is_same_v<T, std::vector<std::string>> ||
                              std::is_same_v<T, std::vector<std::uint32_t>>)
                    m.values[k] = GgufMetadataValue{x};
            },
            v.v);
    }
    return m;
}

// Each case overwrites keys of the valid TDT fixture metadata and compares the whole error text.
// Where a case breaks two rules, the expected text shows which of them is checked first.
TEST(ParakeetTdtMetadata, RulesInCheckOrder) {
    struct Case {
        std::vector<std::pair<const char*, GgufMetadataValue>> changes;
        std::string error;  // empty: passes
    };
    using V = GgufMetadataValue;
    // The opening quote is left unclosed on purpose: each case appends its key and the closing
    // quote.
    const std::string k = "metadata 'parakeet-tdt.";
    // Integers may arrive as text: "+2" parses and "-2" does not. 4294967296 is 2^32, one more
    // than a u32 holds. In the durations texts the range end is exclusive and comes from
    // n_durations, so four entries against the fixture's unchanged count are measured against
    // 0..5.
    const Case cases[] = {
        {{}, ""},
        {{{"parakeet-tdt.scale_input", V{std::uint32_t{0}}}}, ""},
        {{{"parakeet-tdt.n_layers", V{std::string("+2")}}}, ""},
        {{{"parakeet-tdt.n_layers", V{std::string("-2")}}}, k + "n_layers' is invalid: cannot parse '-2' as u64: invalid digit found in string"},
        {{{"parakeet-tdt.blank_token_id", V{std::uint64_t{4294967296}}}}, k + "blank_token_id' is invalid: value does not fit target u32"},
        {{{"parakeet-tdt.blank_token_id", V{std::uint32_t{0}}}, {"parakeet-tdt.vocab_size", V{std::uint32_t{1025}}}},
         k + "blank_token_id' is invalid: blank 0 must be the last vocab slot (vocab_size 1025)"},
        {{{"parakeet-tdt.subsampling_factor", V{std::uint32_t{4}}}},
         k + "subsampling_factor' is invalid: the shared graph fixes three stride-2 subsampling stages (factor 8), got 4"},
        {{{"parakeet-tdt.n_layers", V{std::uint32_t{513}}}}, k + "n_layers' is invalid: value 513 exceeds the architecture ceiling 512"},
        {{{"parakeet-tdt.n_layers", V{std::uint32_t{0}}}}, k + "n_layers' is invalid: value must be greater than 0"},
        {{{"parakeet-tdt.hidden_size", V{std::uint32_t{1024}}}, {"parakeet-tdt.n_heads", V{std::uint32_t{8}}},
          {"parakeet-tdt.head_dim", V{std::uint32_t{64}}}},
         k + "head_dim' is invalid: head_dim 64 * n_heads 8 != hidden_size 1024"},
        // The predictor depth is checked after the factor, blank and width.
        {{{"parakeet-tdt.pred_layers", V{std::uint32_t{1}}}, {"parakeet-tdt.subsampling_factor", V{std::uint32_t{4}}}},
         k + "subsampling_factor' is invalid: the shared graph fixes three stride-2 subsampling stages (factor 8), got 4"},
        {{{"parakeet-tdt.pred_layers", V{std::uint32_t{1}}}}, k + "pred_layers' is invalid: parakeet-tdt runtime supports pred_layers 2 only, got 1"},
        {{{"parakeet-tdt.conv_kernel", V{std::uint32_t{8}}}}, k + "conv_kernel' is invalid: conv_kernel 8 must be odd"},
        {{{"parakeet-tdt.durations", V{std::vector<std::uint32_t>{0, 1, 2, 4}}}, {"parakeet-tdt.n_durations", V{std::uint32_t{4}}}},
         k + "durations' is invalid: durations [0, 1, 2, 4] must be the contiguous range 0..4"},
        {{{"parakeet-tdt.durations", V{std::vector<std::uint32_t>{0, 1, 2, 3}}}},
         k + "durations' is invalid: durations [0, 1, 2, 3] must be the contiguous range 0..5"},
        {{{"parakeet-tdt.durations", V{std::uint32_t{5}}}}, k + "durations' is invalid: missing durations array"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the changes of one case out of the next.
        GgufMetadata m = as_gguf(tdt_metadata());
        for (const auto& [key, value] : c.changes) m.values[key] = value;
        auto config = check_parakeet_tdt_metadata(m);
        if (c.error.empty()) {
            ASSERT_TRUE(config) << config.error().to_string();
            // Checked for each passing case, including the one that stores scale_input as the
            // integer 0 in place of a boolean: it must read as false.
            EXPECT_EQ(config->blank_token_id, kVocab - 1);
            EXPECT_EQ(config->scale_input, false);
        } else {
            ASSERT_FALSE(config) << c.error;
            EXPECT_EQ(config.error().to_string(), c.error);
        }
    }
}

// Goes through read_parakeet_ctc_config, whose error prints the key together with the reason. Only
// the kernel differs from the valid fixture metadata, so nothing else can cause the refusal.
TEST(ParakeetCtcMetadata, AnEvenKernelIsRefusedBeforeAnyRequest) {
    GgufMetadata m = as_gguf(ctc_metadata());
    m.values["parakeet.conv_kernel"] = GgufMetadataValue{std::uint32_t{8}};
    auto config = read_parakeet_ctc_config(m);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), "metadata 'parakeet.conv_kernel' is invalid: conv_kernel 8 must be odd");
}

// A written pack of the seeded CTC encoder, with edits to its tensor list.
struct PackCase {
    // Label printed when the case fails; it does not affect the pack.
    const char* what;
    // Tensor names left out of the pack. A name the fixture lacks is ignored by erase, so a
    // misspelling would leave the pack complete.
    std::vector<std::string> dropped;
    std::string reshaped;  // stored with its dims reversed
    // The full expected error text, or empty when the pack must pass.
    std::string error;
};

// Edits a copy, so the goldens shared by the cases stay intact. The metadata is written as given.
void write_edited_pack(const std::filesystem::path& path, const Goldens& goldens, const ggml_runtime::PackMetadataMap& metadata,
                       const PackCase& c) {
    Goldens edited = goldens;
    // all() only gives a const view. Casting that away is permitted because the map belongs to the
    // non-const local copy.
    auto& all = const_cast<std::map<std::string, GoldenTensor>&>(edited.all());
    for (const auto& name : c.dropped) all.erase(name);
    // Only the dims are reversed; the values and their number stay the same, so the shape is the
    // sole difference. The name must exist, because operator[] would otherwise insert an empty
    // tensor.
    if (!c.reshaped.empty()) std::reverse(all[c.reshaped].dims.begin(), all[c.reshaped].dims.end());
    write_encoder_pack(path, edited, metadata, [](const std::string&) { return false; });
}

// Runs the same steps as for a real pack: open the file, parse the metadata and the tensor index
// within the runtime limits, then apply the contract of the chosen family. Only the contract's own
// result is returned.
std::expected<void, std::string> check_written(const std::filesystem::path& path, bool ctc) {
    auto source = ggml_runtime::open_runtime_source(path);
    // EXPECT is needed here because the ASSERT macros return void and do not compile in a function
    // with a return value.
    EXPECT_TRUE(source);
    auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    EXPECT_TRUE(m && index);
    return ctc ? check_parakeet_ctc_pack_contract(*m, *index) : check_parakeet_tdt_pack_contract(*m, *index);
}

TEST(ParakeetPackContract, FirstFailingObligationInListOrder) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    const std::string missing = "runtime tensor contract validation failed: parakeet-ctc runtime tensor contract is missing required tensor ";
    // The cases with two dropped tensors list them in the reverse of the contract's order, so the
    // expected name proves that the report follows the obligation list. The last case reverses the
    // head's dims from [32, 33] to [33, 32].
    const PackCase cases[] = {
        {"complete", {}, "", ""},
        {"no ff1 up bias", {"enc.blk.0.ff1.up.bias"}, "", missing + "'enc.blk.0.ff1.up.bias'"},
        {"subsampling before layers", {"enc.blk.0.ff1.up.bias", "enc.sub.layers.6.bias"}, "", missing + "'enc.sub.layers.6.bias'"},
        {"layer 0 before layer 1", {"enc.blk.1.attn.q.weight", "enc.blk.0.out.norm.bias"}, "", missing + "'enc.blk.0.out.norm.bias'"},
        {"head stored [V, H]", {}, "ctc.head.weight",
         "runtime tensor contract validation failed: parakeet-ctc runtime tensor 'ctc.head.weight' has shape [33, 32]: CTC head must be "
         "ggml [hidden_size, vocab] for the ordered head matmul"},
    };
    for (const PackCase& c : cases) {
        testing::TempDir dir;
        write_edited_pack(dir / "p.vstr", goldens, ctc_metadata(), c);
        auto ok = check_written(dir / "p.vstr", true);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << c.what << ": " << ok.error();
        } else {
            ASSERT_FALSE(ok) << c.what;
            EXPECT_EQ(ok.error(), c.error) << c.what;
        }
    }
    // Second part: the tensors are complete and only the metadata is bad, so the error carries the
    // metadata prefix instead of the tensor one. With 33 vocabulary slots the largest valid blank
    // is 32.
    ggml_runtime::PackMetadataMap bad = ctc_metadata();
    ggml_runtime::put_pack_metadata_u32(bad, "ctc.blank_token_id", 33);
    testing::TempDir dir;
    write_encoder_pack(dir / "p.vstr", goldens, bad, [](const std::string&) { return false; });
    auto refused = check_written(dir / "p.vstr", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "parakeet-ctc runtime metadata contract validation failed: metadata 'ctc.blank_token_id' is invalid: blank 33 out of range for "
              "vocab_size 33 (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the "
              "model pack)");
}

TEST(ParakeetPackContract, TdtEncoderNeedsNoLinearBiases) {
    // The TDT fixture has no linear biases; its contract then stops at the first predictor tensor.
    testing::TempDir dir;
    write_encoder_pack(dir / "p.vstr", encoder_goldens("encoder_tdt.bin"), tdt_metadata(), [](const std::string&) { return false; });
    auto ok = check_written(dir / "p.vstr", false);
    ASSERT_FALSE(ok);
    // A refusal is the expected outcome. Naming a predictor tensor, and not one starting with
    // "enc.", shows that the whole encoder part was accepted.
    EXPECT_EQ(ok.error(), "runtime tensor contract validation failed: parakeet-tdt runtime tensor contract is missing required tensor 'dec.embed.weight'");
}

// Reads a complete pack first and compares the result with the goldens, then reads packs with
// tensors removed. The config of the first pack is reused for the others, since their metadata is
// identical.
TEST(FastConformerWeights, ReaderFoldsReleasesAndRefuses) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    testing::TempDir dir;
    write_encoder_pack(dir / "p.vstr", goldens, ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "p.vstr");
    ASSERT_TRUE(source);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto config = read_parakeet_ctc_config(*m);
    ASSERT_TRUE(config);
    auto weights = read_parakeet_ctc_encoder_weights(*reader, *config);
    ASSERT_TRUE(weights) << weights.error().to_string();
    ASSERT_EQ(weights->layers.size(), kLayers);
    ASSERT_EQ(weights->subsampling.size(), 12u);
    // Entry 10 is the linear projection after subsampling. The reader returns matrices with their
    // name and dims but without host values, so empty values here do not mean a missing tensor.
    EXPECT_TRUE(weights->subsampling[10].values.empty());
    EXPECT_EQ(weights->subsampling[10].dims, (std::vector<std::uint64_t>{160, kHidden}));
    EXPECT_TRUE(weights->head_weight.values.empty());
    // The head bias is a vector and keeps its values, one per vocabulary slot, unlike the head
    // matrix above.
    EXPECT_EQ(weights->head_bias.values.size(), kVocab);
    const auto& layer = weights->layers[1];
    // The same split for each slot of a layer: values are empty exactly for the matrix slots, and
    // names follow the slot table.
    for (std::size_t slot = 0; slot < fastconformer::kLayerSlotCount; ++slot) {
        EXPECT_EQ(layer.slots[slot].name, fmt::format("enc.blk.1.{}", fastconformer::kLayerSlots[slot]));
        EXPECT_EQ(layer.slots[slot].values.empty(), fastconformer::is_matrix_slot(slot)) << slot;
    }
    // The fold equals eval BatchNorm: (conv(x, w) + b - mean) * scale + beta, per channel.
    const auto& g = goldens.all();
    // The expected values come from the goldens, not from the pack just read, so an error in
    // writing or reading shows up as well as one in folding.
    const auto& w = g.at("enc.blk.1.conv.dw.weight").values;
    const auto& gamma = g.at("enc.blk.1.conv.bn.weight").values;
    const auto& beta = g.at("enc.blk.1.conv.bn.bias").values;
    const auto& mean = g.at("enc.blk.1.conv.bn.mean").values;
    const auto& var = g.at("enc.blk.1.conv.bn.var").values;
    const auto& b = g.at("enc.blk.1.conv.dw.bias").values;
    for (std::size_t c = 0; c < kHidden; ++c) {
        // The 1e-5 is added to the variance before the root, as BatchNorm does in evaluation.
        // Leaving it out would shift the scale most for channels with a small variance.
        const double scale = gamma[c] / std::sqrt(double(var[c]) + 1e-5);
        for (std::size_t t = 0; t < kKernel; ++t) {
            // The kernel holds its kKernel taps per channel side by side, so c * kKernel + t
            // addresses tap t of channel c. All taps of a channel share one scale.
            EXPECT_NEAR(layer.slots[fastconformer::kConvDwWeightSlot].values[c * kKernel + t], w[c * kKernel + t] * scale, 1e-6);
        }
        // The original bias goes through the normalisation too: the mean is subtracted before
        // scaling, and beta is added unscaled.
        EXPECT_NEAR(layer.slots[fastconformer::kConvDwBiasSlot].values[c], (b[c] - mean[c]) * scale + beta[c], 1e-6);
    }

    struct ReadCase {
        std::vector<std::string> dropped;
        std::string named;  // empty: the read passes
    };
    // The first case passes: the reader accepts a pack without this weight and bias pair and
    // returns a shorter subsampling list, 12 - 2 = 10 entries. The other three drop required
    // matrices, whose values the reader would not have kept in any case.
    const ReadCase cases[] = {
        {{"enc.sub.layers.2.weight", "enc.sub.layers.2.bias"}, ""},
        {{"enc.sub.linear.weight"}, "enc.sub.linear.weight"},
        {{"enc.blk.1.attn.k.weight"}, "enc.blk.1.attn.k.weight"},
        {{"ctc.head.weight"}, "ctc.head.weight"},
    };
    for (const ReadCase& c : cases) {
        testing::TempDir d;
        // Only the dropped list matters here; the label, reshaping and error fields of PackCase
        // stay empty.
        write_edited_pack(d / "p.vstr", goldens, ctc_metadata(), {"", c.dropped, "", ""});
        auto s = ggml_runtime::open_runtime_source(d / "p.vstr");
        auto r = ggml_runtime::open_gguf_tensor_reader(*s);
        ASSERT_TRUE(r);
        auto read = read_parakeet_ctc_encoder_weights(*r, *config);
        if (c.named.empty()) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(read->subsampling.size(), 10u);
            continue;
        }
        ASSERT_FALSE(read) << c.named;
        const std::string text = read.error().to_string();
        // Just the prefix and the tensor name are fixed, so the wording between them may change
        // without breaking the test.
        EXPECT_TRUE(text.starts_with("parakeet-ctc encoder weight read failed: ")) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
    }
}

TEST(FastConformerWeights, FoldRefusesDisagreeingChannelCounts) {
    // 18 values are 9 taps for each of 2 channels. The channel count is the length of the bias,
    // and the other four vectors must agree with it.
    std::vector<float> dw(18, 1.0f), dw_b(2, 0.0f);
    const std::vector<float> two{1, 1}, one{1};
    auto short_var = fastconformer::fold_batch_norm(dw, dw_b, two, two, two, one);
    ASSERT_FALSE(short_var);
    EXPECT_EQ(short_var.error(), "per-channel sizes disagree: dw_bias=2 gamma=2 beta=2 mean=2 var=1");
    std::vector<float> odd(17, 1.0f);
    // 17 values cannot be split over 2 channels, so the kernel is refused although all per-channel
    // sizes agree.
    EXPECT_EQ(fastconformer::fold_batch_norm(odd, dw_b, two, two, two, two).error(), "depthwise weight 17 not divisible by channels 2");
    // An empty kernel with a bias folds the bias alone.
    std::vector<float> none;
    std::vector<float> bias{2, 4};
    // The variances are chosen so that adding 1e-5 gives 1 and 4, hence scales 1 and 0.5. Channel
    // 0 becomes (2 - 1) * 1 + 1 = 2 and channel 1 becomes (4 - 2) * 0.5 + 0 = 1.
    const std::vector<float> gamma{1, 1}, beta{1, 0}, mean{1, 2}, var{1 - 1e-5f, 4 - 1e-5f};
    // The fold works in place: the results are read from the bias vector that was passed in.
    ASSERT_TRUE(fastconformer::fold_batch_norm(none, bias, gamma, beta, mean, var));
    EXPECT_NEAR(bias[0], 2.0f, 1e-5f);
    EXPECT_NEAR(bias[1], 1.0f, 1e-5f);
}

TEST(FastConformerWeights, TdtReadUsesZeroBiasesEvenWhenThePackHasThem) {
    // The CTC encoder's tensors (biases included) plus the TDT projection.
    Goldens goldens = encoder_goldens("encoder_ctc.bin");
    const Goldens tdt_goldens = encoder_goldens("encoder_tdt.bin");
    // Writes through this reference change goldens itself, both for the first pack and for the
    // refusal pack further down.
    auto& all = const_cast<std::map<std::string, GoldenTensor>&>(goldens.all());
    all["enc.proj.weight"] = tdt_goldens["enc.proj.weight"];
    all["enc.proj.bias"] = tdt_goldens["enc.proj.bias"];
    testing::TempDir dir;
    write_encoder_pack(dir / "p.vstr", goldens, tdt_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "p.vstr");
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    auto config = check_parakeet_tdt_metadata(as_gguf(tdt_metadata()));
    ASSERT_TRUE(config);
    auto weights = read_parakeet_tdt_encoder_weights(*reader, *config);
    ASSERT_TRUE(weights) << weights.error().to_string();
    const auto& layer = weights->layers[0];
    for (std::size_t slot = 0; slot < fastconformer::kLayerSlotCount; ++slot) {
        // The depthwise bias is left out because the batch-norm fold writes into it: even from a
        // zero bias it becomes -mean * scale + beta, which is generally not zero.
        if (!fastconformer::is_linear_bias_slot(slot) || slot == fastconformer::kConvDwBiasSlot) continue;
        const auto& bias = layer.slots[slot];
        // The zeros have full length, so the graph can add them like real biases. The pack holds
        // the CTC biases, so zeros prove that these were not used.
        EXPECT_EQ(bias.values, std::vector<float>(bias.dims[0], 0.0f)) << bias.name;
    }
    EXPECT_EQ(layer.slots[3].dims, std::vector<std::uint64_t>{kFfn});
    EXPECT_EQ(layer.slots[22].dims, std::vector<std::uint64_t>{2 * kHidden});
    // The head fields hold the encoder projection for TDT, where the CTC read fills them from the
    // CTC head.
    EXPECT_EQ(weights->head_bias.name, "enc.proj.bias");
    // A projection bias of the wrong length is refused by name.
    all["enc.proj.bias"].dims = {kJoint - 1};
    all["enc.proj.bias"].values.pop_back();
    testing::TempDir other;
    write_encoder_pack(other / "p.vstr", goldens, tdt_metadata(), [](const std::string&) { return false; });
    auto s2 = ggml_runtime::open_runtime_source(other / "p.vstr");
    auto r2 = ggml_runtime::open_gguf_tensor_reader(*s2);
    auto refused = read_parakeet_tdt_encoder_weights(*r2, *config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "parakeet-tdt tensor 'enc.proj.bias' has 31 elements, expected 32");
}

}  // namespace
}  // namespace vestral::models::parakeet
