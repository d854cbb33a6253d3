// The SAN-M encoder with its prompt rows against the torch reference of make_encoder_goldens.py,
// block by block, and the requests and packs it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "../nn/nn_fixture.h"
#include "ggml.h"
#include "ggml_runtime/runner_memory.h"
#include "models/sensevoice/encoder_graph.h"
#include "models/sensevoice/runtime_contract.h"
#include "nn/sinusoid.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "packs/tensor_reader_open.h"
#include "stored_weights.h"
#include "test_support.h"

namespace vestral::models::sensevoice {
namespace {

using nn::test::Goldens;
using nn::test::GoldenTensor;
using nn::test::relative_to_largest;

// Small sizes that keep the real relations: the feature width 20 differs from the model width 16,
// so the first layer has another input width than the rest, and 16 splits evenly over 2 heads.
constexpr std::uint64_t kD = 20, kDm = 16, kHeads = 2, kFfn = 32, kK = 5, kVocab = 12, kPromptRows = 16;
constexpr std::uint64_t kFrameCounts[] = {1, 3, 9};
const SenseVoiceGeometry kGeometry{2, 1, kDm, kHeads, kDm / kHeads, kFfn, kK, kD, kVocab, 0};

// Read at the first call and then shared, so every test compares with the same arrays.
const Goldens& goldens() {
    static const Goldens g(std::string(VESTRAL_TEST_SOURCE_DIR) + "/encoder.bin");
    return g;
}

// The golden file mixes weights with inputs and results. Weights have a dot in their name and none
// of the listed prefixes; "enc.blk.0.attn.out.weight" passes because it merely contains "out". A
// new reference array needs one of these prefixes, or it would be written into the pack as a
// weight.
bool is_pack_tensor(const std::string& name) { return name.find('.') != std::string::npos && !name.starts_with("lfr.") && !name.starts_with("state.") && !name.starts_with("out"); }

// The weights that f16_matrices converts. Biases, norms, the fsmn kernels and the prompt table are
// left out.
bool is_matrix(const std::string& name) {
    return name == "ctc.head.weight" || name.ends_with(".attn.qkv.weight") || name.ends_with(".attn.out.weight") ||
           name.ends_with(".ffn.up.weight") || name.ends_with(".ffn.down.weight");
}

struct PackOptions {
    bool f16_matrices = false;
    // Runs when all tensors are gathered and before they are written, so a test can reshape,
    // replace or add one.
    std::function<void(std::map<std::string, GoldenTensor>&)> edit;
};

struct BuiltEncoder {
    // The pack is written in here. Tests declare the BuiltEncoder before the runtime, so the
    // runtime is destroyed first and the folder last.
    testing::TempDir dir;
    std::unique_ptr<SenseVoiceEncoderRuntime> runtime;
};

// Writes the goldens' weights as a pack, opens it, binds the weights and builds the runtime. Each
// step returns its error as text, so a test can tell by the message which step refused.
std::expected<std::unique_ptr<SenseVoiceEncoderRuntime>, std::string> build(BuiltEncoder& out, const PackOptions& options,
                                                                            const SenseVoiceGeometry& geometry = kGeometry) {
    std::map<std::string, GoldenTensor> tensors;
    for (const auto& [name, t] : goldens().all()) {
        if (is_pack_tensor(name)) tensors[name] = t;
    }
    // The CMVN vectors get constant values, since the tests here start from ready LFR rows and
    // compare no result that depends on them.
    tensors["frontend.cmvn.neg_mean"] = {{static_cast<std::int64_t>(kD)}, std::vector<float>(kD, -8.0f)};
    tensors["frontend.cmvn.inv_stddev"] = {{static_cast<std::int64_t>(kD)}, std::vector<float>(kD, 0.2f)};
    if (options.edit) options.edit(tensors);
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<ggml_runtime::GgufPackTensor> pack;
    bytes.reserve(tensors.size());
    for (const auto& [name, t] : tensors) {
        ggml_runtime::GgufPackTensor pt;
        pt.name = name;
        pt.dims.assign(t.dims.begin(), t.dims.end());
        auto stored = testing::stored_tensor(t.values, pt.dims, options.f16_matrices && is_matrix(name), testing::WeightType::F16);
        pt.type = stored.type;
        pt.data = bytes.emplace_back(std::move(stored.bytes));
        pack.push_back(std::move(pt));
    }
    ggml_runtime::PackMetadataMap metadata;
    // The architecture is the sole entry: the geometry is handed over by the caller and not read
    // from the pack.
    metadata["general.architecture"] = {std::string("sensevoice")};
    const auto path = out.dir / "encoder.vstr";
    // The sandboxed parse would re-run this test program as its helper.
    const testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, pack); !ok) return std::unexpected(ok.error().message);
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return std::unexpected(source.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) return std::unexpected(reader.error().to_string());
    // The pack is bound at the fixture's widths; only the depth follows the runtime's geometry.
    SenseVoiceGeometry bound = kGeometry;
    // A test can thus pass a wrong feature width in geometry and still get past the binding, so
    // that the refusal comes from the runtime's build.
    bound.n_layers = geometry.n_layers;
    auto weights = bind_sensevoice_tail_weights(*reader, bound);
    if (!weights) return std::unexpected(fmt_sensevoice_weight_error(weights.error()));
    auto runtime = build_sensevoice_encoder_runtime(*weights, geometry, *source, false);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    return std::move(*runtime);
}

// The golden file holds its arrays as floats, so the ids are cast back to integers.
std::vector<std::int32_t> prompt_ids() {
    std::vector<std::int32_t> ids;
    for (float v : goldens()["ids"].values) ids.push_back(static_cast<std::int32_t>(v));
    return ids;
}

TEST(SenseVoiceEncoder, LogitsFollowTheReferenceBlockByBlockWithPromptRowsFirst) {
    BuiltEncoder built;
    auto runtime = build(built, {});
    ASSERT_TRUE(runtime) << runtime.error();
    // The size of the prompt table, 16, not the number of ids a request picks from it.
    EXPECT_EQ((*runtime)->prompt_rows, kPromptRows);
    const auto ids = prompt_ids();
    for (std::uint64_t frames : kFrameCounts) {
        const std::string f = std::to_string(frames);
        // When passed, the taps receive the state after each block, so a mismatch can be placed at
        // the block where it starts.
        SenseVoiceEncoderTaps taps;
        auto out = compute_sensevoice_encoder(**runtime, {goldens()["lfr." + f].values, frames, ids}, &taps);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->rows, ids.size() + frames);
        // Two encoder blocks and one tp block. An ASSERT, because the loop builds a golden name
        // from each index.
        ASSERT_EQ(taps.states.size(), 3u);
        for (std::size_t k = 0; k < taps.states.size(); ++k) {
            // Shifted by one because "state.F.0" is the input of the first block, which the
            // position encoding test uses.
            EXPECT_LE(relative_to_largest(taps.states[k], goldens()["state." + f + "." + std::to_string(k + 1)].values), 1e-4)
                << "F " << frames << " block " << k;
        }
        EXPECT_LE(relative_to_largest(out->values, goldens()["out." + f].values), 1e-4) << "F " << frames;
    }
}

TEST(SenseVoiceEncoder, F16PackFollowsTheReferenceOfRoundedProjections) {
    BuiltEncoder built;
    auto runtime = build(built, {.f16_matrices = true});
    ASSERT_TRUE(runtime) << runtime.error();
    const auto ids = prompt_ids();
    for (std::uint64_t frames : kFrameCounts) {
        const std::string f = std::to_string(frames);
        auto out = compute_sensevoice_encoder(**runtime, {goldens()["lfr." + f].values, frames, ids});
        ASSERT_TRUE(out) << out.error().to_string();
        // Compared with "out16", the reference computed with rounded projections, and with a wider
        // bound than the F32 pack's 1e-4.
        EXPECT_LE(relative_to_largest(out->values, goldens()["out16." + f].values), 2e-3) << "F " << frames;
    }
}

TEST(SenseVoiceEncoder, RefusedRequestsLeaveTheRuntimeUsable) {
    BuiltEncoder built;
    auto runtime = build(built, {});
    ASSERT_TRUE(runtime) << runtime.error();
    const auto ids = prompt_ids();
    const auto& three = goldens()["lfr.3"].values;
    const std::vector<std::int32_t> none, beyond{4, 1, 2, 16};
    struct Case {
        std::span<const float> lfr;
        std::uint64_t frames;
        std::span<const std::int32_t> ids;
        const char* text;
    };
    // In order: 59 values are one short of 3 x 20; an empty list is refused as well; 40 values are
    // two good rows where three are announced; index 16 lies one past the last row, 15; no ids at
    // all fail later, while the graph is built.
    const Case cases[] = {
        {std::span(three).first(three.size() - 1), 3, ids, "sensevoice encoder shape error: SenseVoice LFR payload 59 is not a positive multiple of 20"},
        {std::span(three).first(0), 0, ids, "sensevoice encoder shape error: SenseVoice LFR payload 0 is not a positive multiple of 20"},
        {std::span(three).first(40), 3, ids, "sensevoice encoder shape error: lfr feature list holds 40 values, expected 20 x 3"},
        {three, 3, beyond, "sensevoice encoder shape error: SenseVoice prompt index 16 exceeds 16 rows"},
        {three, 3, none, "sensevoice encoder graph build failed at 'new_prompt_ids'"},
    };
    for (const Case& c : cases) {
        auto out = compute_sensevoice_encoder(**runtime, {c.lfr, c.frames, c.ids});
        ASSERT_FALSE(out) << c.text;
        // Compares the beginning, so a message may go on with further detail.
        EXPECT_TRUE(out.error().to_string().starts_with(c.text)) << out.error().to_string();
        // A good request after each refusal, checked against the reference, shows that nothing of
        // the refused one stays behind.
        auto again = compute_sensevoice_encoder(**runtime, {three, 3, ids});
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_LE(relative_to_largest(again->values, goldens()["out.3"].values), 1e-4);
    }
}

// A request of the shape before computes in the installed session; another shape builds anew,
// and a refused build leaves nothing to reuse.
TEST(SenseVoiceEncoder, RequestsOfOneShapeShareTheSessionGraph) {
    BuiltEncoder built;
    auto runtime = build(built, {});
    ASSERT_TRUE(runtime) << runtime.error();
    SenseVoiceEncoderRuntime& rt = **runtime;
    const auto ids = prompt_ids();
    // The runtime keeps one session at a time: going back to 3 frames after 9 builds a third
    // graph, although that shape was built before.
    const struct {
        std::uint64_t frames;
        std::uint64_t builds;
    } steps[] = {{3, 1}, {3, 1}, {9, 2}, {9, 2}, {3, 3}};
    for (const auto& step : steps) {
        const std::string f = std::to_string(step.frames);
        auto out = compute_sensevoice_encoder(rt, {goldens()["lfr." + f].values, step.frames, ids});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(rt.graph_builds, step.builds) << "F " << step.frames;
        EXPECT_LE(relative_to_largest(out->values, goldens()["out." + f].values), 1e-4) << "F " << step.frames;
    }
    const std::vector<std::int32_t> none;
    // Three frames as in the last step, but without ids, so the installed session does not fit and
    // a build is started, which fails.
    ASSERT_FALSE(compute_sensevoice_encoder(rt, {goldens()["lfr.3"].values, 3, none}));
    EXPECT_FALSE(rt.session_tensors);
    auto again = compute_sensevoice_encoder(rt, {goldens()["lfr.3"].values, 3, ids});
    ASSERT_TRUE(again) << again.error().to_string();
    // The loop ended at 3; the refused build counts as the fourth and this one as the fifth. Had
    // the old session survived, the count would have stayed lower.
    EXPECT_EQ(rt.graph_builds, 5u);
}

// The session's working storage holds a block's live tensors, whatever the depth of the stack:
// extra copies of the second encoder block leave it as it was.
TEST(SenseVoiceEncoder, SessionWorkingBytesDoNotGrowWithTheLayerCount) {
    std::uint64_t bytes[2] = {};
    for (std::uint64_t i = 0; i < 2; ++i) {
        const std::uint64_t layers = i == 0 ? 2 : 6;
        SenseVoiceGeometry geometry = kGeometry;
        geometry.n_layers = layers;
        BuiltEncoder built;
        // Fills layers 2 to 5 with the tensors of layer 1. Layer 0 cannot be the model for them,
        // since its projection reads 20-wide features and not 16-wide states. With two layers the
        // loop does nothing.
        auto runtime = build(built, {.edit = [&](auto& t) {
                                 const std::string second = sensevoice_layer_prefix(SenseVoiceStack::Encoder, 1);
                                 for (std::uint64_t l = 2; l < layers; ++l) {
                                     // The length of this layer's own prefix, cut off each name to
                                     // leave the part that is the same in every layer.
                                     const std::size_t prefix = sensevoice_layer_prefix(SenseVoiceStack::Encoder, l).size();
                                     for (const auto& c : sensevoice_layer_tensor_contract(geometry, SenseVoiceStack::Encoder, l)) {
                                         t[c.tensor] = t[second + c.tensor.substr(prefix)];
                                     }
                                 }
                             }},
                             geometry);
        ASSERT_TRUE(runtime) << runtime.error();
        // The graph has to be built before its memory can be measured, so a request is run first.
        auto out = compute_sensevoice_encoder(**runtime, {goldens()["lfr.9"].values, 9, prompt_ids()});
        ASSERT_TRUE(out) << out.error().to_string();
        bytes[i] = ggml_runtime::graph_working_bytes((*runtime)->session.session->graph());
        // Keeps two zero readings from passing as equal below.
        EXPECT_GT(bytes[i], 0u);
    }
    EXPECT_EQ(bytes[1], bytes[0]);
}

TEST(SenseVoiceEncoder, MisshapenPacksFailAtTheirStep) {
    {
        // The projection is bound by name; its width shows at the first graph.
        BuiltEncoder built;
        auto runtime = build(built, {.edit = [](auto& t) {
            auto& qkv = t["enc.blk.1.attn.qkv.weight"];
            // 32 x 24 holds the same 768 values as 16 x 48, so the pack is written and bound
            // without complaint, and the multiplication with 16-wide states is the first step to
            // notice.
            qkv.dims = {2 * kDm, 3 * kDm / 2};  // same values, twice the input width
        }});
        ASSERT_TRUE(runtime) << runtime.error();
        auto out = compute_sensevoice_encoder(**runtime, {goldens()["lfr.1"].values, 1, prompt_ids()});
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().to_string().starts_with("sensevoice encoder graph build failed at 'ggml_mul_mat(sanm_qkv)'"))
            << out.error().to_string();
    }
    {
        BuiltEncoder built;
        auto runtime = build(built, {.edit = [](auto& t) {
            auto& fsmn = t["tp.blk.0.attn.fsmn.weight"];
            // Drops the kernel to two dimensions. Unlike the projection above, this is caught
            // while the runtime is built, so no request is needed.
            fsmn.dims = {static_cast<std::int64_t>(kK), static_cast<std::int64_t>(kDm)};
        }});
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error(), "sensevoice encoder shape error: f16 fsmn kernel 'tp.blk.0.attn.fsmn.weight' rank [5, 16]");
    }
}

TEST(SenseVoicePositionEncoding, HostRowsMatchTheReferenceInput) {
    const auto& table = goldens()["embed.prompt.weight"].values;
    std::vector<std::vector<float>> prompt;
    // Row id covers the values from id x 20 up to (id + 1) x 20, so id 2 takes values 40 to 59.
    for (std::int32_t id : prompt_ids()) prompt.emplace_back(table.begin() + id * kD, table.begin() + (id + 1) * kD);
    for (std::uint64_t frames : kFrameCounts) {
        const std::string f = std::to_string(frames);
        auto rows = nn::sanm_position_encoding(prompt, goldens()["lfr." + f].values, kD, kDm);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->rows, prompt.size() + frames);
        // "state.F.0" is the reference's input to the first block: prompt rows, then features,
        // with the positions added.
        EXPECT_LE(relative_to_largest(rows->values, goldens()["state." + f + ".0"].values), 1e-6) << "F " << frames;
    }
}

TEST(SenseVoicePositionEncoding, OddWidthLeavesItsLastColumnAndBadInputsAreNamed) {
    const std::vector<float> lfr(10, 0.0f);
    // Ten zeros at width 5 make two rows, and with zero features the output is the position signal
    // alone. Width 5 gives two pairs, with sines in columns 0 and 1 and cosines in 2 and 3, so
    // values 4 and 9 are the untouched last column.
    auto odd = nn::sanm_position_encoding({}, lfr, 5, 4);
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->rows, 2u);
    EXPECT_EQ(odd->values[4], 0.0f);
    EXPECT_EQ(odd->values[9], 0.0f);
    EXPECT_NE(odd->values[2], 0.0f);  // cos of the first pair

    const std::vector<std::vector<float>> short_prompt{std::vector<float>(4, 1.0f), std::vector<float>(3, 1.0f)};
    // Width 0 gets the same message as a length that does not divide, so it has to be caught
    // before any division. In the last case 6 is a multiple of 2, which leaves the width itself as
    // the cause.
    const struct {
        std::span<const std::vector<float>> prompt;
        std::vector<float> lfr;
        std::uint64_t dim;
        const char* text;
    } cases[] = {
        {{}, std::vector<float>(7), 4, "lfr feature length 7 is not a multiple of feature dim 4"},
        {{}, std::vector<float>(7), 0, "lfr feature length 7 is not a multiple of feature dim 0"},
        {short_prompt, std::vector<float>(4), 4, "prompt row has 3 values, expected feature dim 4"},
        {{}, std::vector<float>(6), 2, "feature dim 2 too small for sinusoidal PE"},
    };
    for (const auto& c : cases) {
        auto out = nn::sanm_position_encoding(c.prompt, c.lfr, c.dim, 4);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(out.error(), c.text);
    }
}

TEST(SenseVoiceEncoder, FeatureWidthsWithoutSinusoidPairsRefuseTheRuntime) {
    // 2 is too narrow and 21 is odd. The host function above accepts an odd width and leaves a
    // column, but the runtime refuses one outright, before any request.
    for (std::uint64_t dim : {2u, 21u}) {
        SenseVoiceGeometry geometry = kGeometry;
        geometry.feature_dim = dim;
        BuiltEncoder built;
        auto runtime = build(built, {}, geometry);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error(), "sensevoice encoder shape error: SenseVoice feature dim " + std::to_string(dim) + " cannot form sinusoidal pairs");
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice

namespace vestral::models::sensevoice {
namespace {

// The committed reference is what make_encoder_goldens.py writes: re-run it where torch is installed.
TEST(SenseVoiceGoldens, ScriptReproducesTheCommittedFile) {
    if (!vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
    testing::TempDir out;
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_encoder_goldens.py";
    ASSERT_EQ(std::system(("OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " --out " + out.path().string()).c_str()), 0);
    const Goldens fresh((out / "encoder.bin").string());
    // The loop below goes over the committed names, so a tensor that just the fresh file has would
    // be missed without comparing the counts.
    ASSERT_EQ(fresh.all().size(), goldens().all().size());
    for (const auto& [name, tensor] : goldens().all()) {
        EXPECT_EQ(fresh[name].dims, tensor.dims) << name;
        // Close within 1e-6, not equal bit for bit, which leaves room for the last digits to
        // differ between machines.
        nn::test::expect_close(fresh[name].values, tensor.values, 1e-6, name);
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice
