// The FastConformer encoder of both variants against the torch reference, state by state, and the
// request shapes it refuses.
#include <functional>

#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
using fastconformer::EncoderTaps;
using fastconformer::LogMelFeatures;

// The directory is declared before the runtime on purpose. Members are destroyed in reverse order,
// so the runtime, which binds matrices from the pack written in that directory, is released first.
struct BuiltEncoder {
    testing::TempDir dir;
    std::unique_ptr<fastconformer::FastConformerEncoderRuntime> runtime;
};

ggml_runtime::GgufMetadata read_metadata(const ggml_runtime::RuntimeSource& source) {
    auto m = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    EXPECT_TRUE(m) << m.error().message;
    return *m;
}

// Answers no for every tensor name, so a pack written with it holds no tensor as F16.
bool f32_only(const std::string&) { return false; }

// Runs the whole import path: write the pack, open it, read the config, read the weights the
// config calls for, build the runtime. The three callables select the variant. An ASSERT in here
// returns only from this helper, so a failed step leaves out.runtime null and the calling test has
// to check it before use. Source, config, reader and weights are locals, so the runtime must keep
// working after they are gone.
template <class ReadConfig, class ReadWeights, class Build, class StoreF16 = decltype(&f32_only)>
void build_encoder(BuiltEncoder& out, const Goldens& goldens, const ggml_runtime::PackMetadataMap& metadata, ReadConfig read_config,
                   ReadWeights read_weights, Build build, StoreF16 as_f16 = f32_only) {
    // The pack goes into the caller's directory, not a local one, so that it is still there while
    // the caller uses the runtime.
    const auto path = out.dir / "encoder.vstr";
    write_encoder_pack(path, goldens, metadata, as_f16);
    auto source = ggml_runtime::open_runtime_source(path);
    ASSERT_TRUE(source) << source.error().message;
    auto config = read_config(read_metadata(*source));
    ASSERT_TRUE(config) << config.error().to_string();
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto weights = read_weights(*reader, *config);
    ASSERT_TRUE(weights) << weights.error().to_string();
    auto runtime = build(*weights, *config, *source, false);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    out.runtime = std::move(*runtime);
}

// The golden tensor lists its mel bins in dims[0] and its frames in dims[1], while LogMelFeatures
// takes the frames first, hence the swap. The result refers to the values of the golden, so the
// golden has to outlive it.
LogMelFeatures features(const GoldenTensor& mel) {
    return {mel.values, static_cast<std::uint64_t>(mel.dims[1]), static_cast<std::uint64_t>(mel.dims[0])};
}

// Compares the state after every step, not just the output, so that a mismatch shows the first
// state at which the graph departs from the reference. The width is the only thing that differs
// between the variants here; the goldens carry everything else.
void expect_matches_reference(fastconformer::FastConformerEncoderRuntime& runtime, const Goldens& goldens, std::uint64_t width) {
    for (std::uint64_t frames : kFrameCounts) {
        const std::string t = std::to_string(frames);
        EncoderTaps taps;
        auto out = fastconformer::compute_fastconformer_encoder(runtime, features(goldens["mel." + t]), &taps);
        ASSERT_TRUE(out) << out.error().to_string();
        // Subsampling by eight rounds up: 9 frames give (9 + 7) / 8 = 2 output frames, and 8
        // frames give 1.
        EXPECT_EQ(out->frames, (frames + 7) / 8);
        EXPECT_EQ(out->width, width);
        // There is one state more than there are layers. This has to be an ASSERT because the loop
        // below builds a golden name from each index, and a surplus state would have no golden.
        ASSERT_EQ(taps.states.size(), kLayers + 1);
        for (std::size_t k = 0; k < taps.states.size(); ++k) {
            // The error is relative to the largest value, so elements near zero do not need to
            // match to a relative 1e-4 of their own size.
            EXPECT_LE(relative_to_largest(taps.states[k], goldens["state." + t + "." + std::to_string(k)].values), 1e-4)
                << "T " << frames << " state " << k;
        }
        // Checked apart from the states: if they all match and this does not, the difference lies
        // in the head.
        EXPECT_LE(relative_to_largest(out->values, goldens["out." + t].values), 1e-4) << "T " << frames << " head";
    }
}

// The CTC variant ends in one logit per vocabulary entry, so the expected width is kVocab.
TEST(FastConformerEncoder, CtcLogitsFollowTheReferenceLayerByLayer) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    BuiltEncoder built;
    build_encoder(built, goldens, ctc_metadata(), read_parakeet_ctc_config, read_parakeet_ctc_encoder_weights, build_ctc_encoder_runtime);
    ASSERT_TRUE(built.runtime);
    expect_matches_reference(*built.runtime, goldens, kVocab);
}

// Compares with the out16 goldens, which come from rounded weights, and allows 2e-3 instead of
// 1e-4. Only the final output is compared, so no taps are passed.
TEST(FastConformerEncoder, CtcLogitsOfAnF16PackFollowTheReferenceOfRoundedWeights) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    BuiltEncoder built;
    // The matrices the graph binds from the pack, as an F16 import stores them.
    auto matrix = [](const std::string& name) {
        // These two matrices lie outside the layer blocks, so the slot table below cannot find
        // them.
        if (name == "enc.sub.linear.weight" || name == "ctc.head.weight") return true;
        if (!name.starts_with("enc.blk.")) return false;
        for (std::size_t slot = 0; slot < fastconformer::kLayerSlotCount; ++slot) {
            // The dot in front of the slot name makes the match start at a whole name component. A
            // slot called ff1.up.weight would match enc.blk.1.ff1.up.weight but not a name in
            // which other letters run into ff1.
            if (fastconformer::is_matrix_slot(slot) && name.ends_with(std::string(".") + fastconformer::kLayerSlots[slot])) return true;
        }
        return false;
    };
    build_encoder(built, goldens, ctc_metadata(), read_parakeet_ctc_config, read_parakeet_ctc_encoder_weights, build_ctc_encoder_runtime,
                  matrix);
    ASSERT_TRUE(built.runtime);
    for (std::uint64_t frames : kFrameCounts) {
        const std::string t = std::to_string(frames);
        auto out = fastconformer::compute_fastconformer_encoder(*built.runtime, features(goldens["mel." + t]));
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_LE(relative_to_largest(out->values, goldens["out16." + t].values), 2e-3) << "T " << frames;
    }
}

// This variant ends in features of width kJoint instead of logits. Its metadata check doubles as
// the config reader, since it returns the config that the weight reader and the build take.
TEST(FastConformerEncoder, TdtFeaturesFollowTheReferenceWithZeroBiasesAndNoInputScaling) {
    const Goldens goldens = encoder_goldens("encoder_tdt.bin");
    BuiltEncoder built;
    build_encoder(built, goldens, tdt_metadata(), check_parakeet_tdt_metadata, read_parakeet_tdt_encoder_weights, build_tdt_encoder_runtime);
    ASSERT_TRUE(built.runtime);
    // Checked on the built runtime, so a wrong flag is reported by itself before it shows up as a
    // mismatch in every state.
    EXPECT_FALSE(built.runtime->config.scale_input);
    expect_matches_reference(*built.runtime, goldens, kJoint);
}

// Every refusal is followed by a good request on the same runtime, whose output must still match
// the golden. State left behind by a refused request would show up there.
TEST(FastConformerEncoder, RefusedRequestsLeaveTheRuntimeUsable) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    BuiltEncoder built;
    build_encoder(built, goldens, ctc_metadata(), read_parakeet_ctc_config, read_parakeet_ctc_encoder_weights, build_ctc_encoder_runtime);
    ASSERT_TRUE(built.runtime);
    LogMelFeatures nine = features(goldens["mel.9"]);
    LogMelFeatures short_list = nine;
    // Drops one of the 80 x 9 = 720 values but leaves the frame and bin counts as they were, so
    // only the length check can notice it.
    short_list.values = short_list.values.first(short_list.values.size() - 1);
    // The list has the full 128 x 9 = 1152 values of its claimed shape, so the bin count is the
    // only thing wrong with this input.
    const std::vector<float> wide_values(128 * 9, 0.5f);
    const LogMelFeatures wide{wide_values, 9, 128};
    // The bin count is the right one, so the refusal can only come from the missing frames.
    const LogMelFeatures empty{{}, 0, kMels};
    const std::pair<LogMelFeatures, std::string> cases[] = {
        {wide, "parakeet-ctc encoder shape error: mel.n_mels (128) does not match metadata.n_mels (80)"},
        {empty, "parakeet-ctc encoder shape error: FastConformer requires at least one mel frame"},
        // The upload would take the shorter list and leave the last value stale.
        {short_list, "parakeet-ctc encoder shape error: mel feature list holds 719 values, expected 80 x 9"},
    };
    for (const auto& [input, text] : cases) {
        auto out = fastconformer::compute_fastconformer_encoder(*built.runtime, input);
        // Stops the test if the input was accepted, because error() may only be read when there is
        // no value.
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error().to_string(), text);
        auto again = fastconformer::compute_fastconformer_encoder(*built.runtime, nine);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_LE(relative_to_largest(again->values, goldens["out.9"].values), 1e-4);
    }
}

// The build refuses what it cannot place: a zero or odd width (the position encoding takes d / 2
// frequencies), a subsampling tensor the reader did not give, a matrix the pack does not hold for zero-copy binding, and a
// depthwise kernel of the wrong rank.
TEST(FastConformerEncoder, TheRuntimeBuildRefusesWhatItCannotPlace) {
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    testing::TempDir dir;
    write_encoder_pack(dir / "full.vstr", goldens, ctc_metadata(), f32_only);
    // This pack lacks a single layer matrix. It is never given to the tensor reader: the weights
    // come from the full pack and only the build gets the cut source, so the failure arises at
    // binding and not at reading.
    write_encoder_pack(dir / "cut.vstr", without(goldens, {"enc.blk.1.ff1.up.weight"}), ctc_metadata(), f32_only);
    auto full = ggml_runtime::open_runtime_source(dir / "full.vstr");
    auto cut = ggml_runtime::open_runtime_source(dir / "cut.vstr");
    ASSERT_TRUE(full && cut);
    auto config = read_parakeet_ctc_config(read_metadata(*full));
    ASSERT_TRUE(config);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*full);
    ASSERT_TRUE(reader);
    auto read = read_parakeet_ctc_encoder_weights(*reader, *config);
    ASSERT_TRUE(read);
    using Change = std::function<void(fastconformer::FastConformerEncoderWeights&, ParakeetCtcRuntimeConfig&)>;
    // A case changes the weights or the config, or swaps the source by way of cut_pack. The text
    // leaves out the family prefix, which the loop adds.
    struct Case {
        Change change;
        bool cut_pack;
        std::string text;
    };
    // Each case departs from a build that would succeed in one respect only, so its message can be
    // traced to that change. The cut pack case changes neither weights nor config. The last case
    // gives the depthwise kernel two dimensions, kKernel 9 and kHidden 32, which is the [9, 32] in
    // its message.
    const Case cases[] = {
        {[](auto&, auto& c) { c.hidden_size = 31; }, false, "FastConformer hidden size must be positive and even, got 31"},
        {[](auto&, auto& c) { c.hidden_size = 0; }, false, "FastConformer hidden size must be positive and even, got 0"},
        {[](auto& w, auto&) { std::erase_if(w.subsampling, [](const auto& t) { return t.name == "enc.sub.layers.3.weight"; }); }, false,
         "missing subsampling tensor 'enc.sub.layers.3.weight'"},
        {[](auto&, auto&) {}, true,
         "2-D linear 'enc.blk.1.ff1.up.weight' could not be bound zero-copy from the runtime pack (loaded weight context missing or "
         "tensor absent); host payload was dropped"},
        {[](auto& w, auto&) { w.layers[0].slots[fastconformer::kConvDwWeightSlot].dims = {kKernel, kHidden}; }, false,
         "f16 depthwise 'enc.blk.0.conv.dw.weight' rank [9, 32]"},
    };
    for (const Case& c : cases) {
        // Every case works on fresh copies, since a change made in place would carry over into the
        // cases after it.
        auto weights = *read;
        auto changed = *config;
        c.change(weights, changed);
        auto runtime = build_ctc_encoder_runtime(weights, changed, c.cut_pack ? *cut : *full, false);
        ASSERT_FALSE(runtime) << c.text;
        EXPECT_EQ(runtime.error().to_string(), "parakeet-ctc encoder shape error: " + c.text);
    }
}

// A TDT build's refusal names its own family, whichever step made it.
TEST(FastConformerEncoder, ATdtRuntimeBuildRefusalNamesTheTdtFamily) {
    testing::TempDir dir;
    write_encoder_pack(dir / "tdt.vstr", encoder_goldens("encoder_tdt.bin"), tdt_metadata(), f32_only);
    auto source = ggml_runtime::open_runtime_source(dir / "tdt.vstr");
    ASSERT_TRUE(source);
    auto config = check_parakeet_tdt_metadata(read_metadata(*source));
    ASSERT_TRUE(config);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    auto weights = read_parakeet_tdt_encoder_weights(*reader, *config);
    ASSERT_TRUE(weights);
    // Changed after the read has succeeded, so the refusal comes from the build. It is the same
    // change as in the CTC case above; only the family in the message differs.
    weights->layers[0].slots[fastconformer::kConvDwWeightSlot].dims = {kKernel, kHidden};
    auto runtime = build_tdt_encoder_runtime(*weights, *config, *source, false);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().to_string(), "parakeet-tdt encoder shape error: f16 depthwise 'enc.blk.0.conv.dw.weight' rank [9, 32]");
}

}  // namespace
}  // namespace vestral::models::parakeet

namespace vestral::models::parakeet {
namespace {

// Every tensor of a contract list, seeded values of its shape.
void write_contract_pack(const std::filesystem::path& path, const std::vector<TensorObligation>& obligations,
                         const ggml_runtime::PackMetadataMap& metadata) {
    // Holds the payloads until the pack is written. Room for every obligation is reserved up
    // front, so emplace_back does not move the buffers that are already filled.
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    bytes.reserve(obligations.size());
    // The one state runs on through all the tensors, so the same obligation list gives the same
    // pack each time.
    std::uint32_t state = 1;
    for (const TensorObligation& o : obligations) {
        std::vector<std::uint64_t> dims;
        // An exact shape is taken over as it is and a vector length becomes a single dimension.
        // Any other rule leaves dims empty, and the product below then stays at 1.
        if (const auto* exact = std::get_if<registry::ExactDims>(&o.rule)) dims = exact->dims;
        if (const auto* span = std::get_if<registry::VectorLen>(&o.rule)) dims = {span->n};
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> values(n);
        // The state wraps modulo 2^32. Its top 24 bits fit a float exactly, and dividing by 2^24
        // and subtracting 0.5 gives values from -0.5 up to but not including 0.5. The first state
        // is 1664525 + 1013904223 = 1015568748, which shifts to 3967065 and ends as about -0.2635.
        for (float& v : values) v = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
        // A variance must stay positive for the BatchNorm fold.
        if (o.tensor.ends_with("conv.bn.var"))
            for (float& v : values) v += 1.0f;
        auto& data = bytes.emplace_back(n * 4);
        std::memcpy(data.data(), values.data(), data.size());
        tensors.push_back({o.tensor, dims, data, ggml_runtime::GgufPackTensorType::F32});
    }
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    ASSERT_TRUE(ok) << ok.error().message;
}

// A d 4 CTC encoder of `layers` layers on the contract pack's values, over 16 mel frames (T' 2).
std::expected<fastconformer::EncoderOutput, std::string> compute_tiny_encoder(std::uint32_t layers, EncoderTaps* taps = nullptr) {
    ggml_runtime::PackMetadataMap m;
    // The one table feeds both the pack's metadata and the config, so the two cannot disagree. The
    // hidden size has to equal heads times head size, here 1 x 4.
    const std::pair<const char*, std::uint32_t> keys[] = {
        {"parakeet.n_layers", layers}, {"parakeet.hidden_size", 4}, {"parakeet.n_heads", 1},         {"parakeet.head_dim", 4},
        {"parakeet.ffn_dim", 4},    {"parakeet.conv_kernel", 3}, {"parakeet.n_mels", 8},          {"parakeet.subsampling_factor", 8},
        {"parakeet.subsampling_channels", 2}, {"parakeet.vocab_size", 2}, {"ctc.blank_token_id", 1}};
    for (auto [k, v] : keys) ggml_runtime::put_pack_metadata_u32(m, k, v);
    // The config is read from metadata made in memory because it is needed before there is a pack:
    // the obligations that say which tensors to write are derived from it.
    ggml_runtime::GgufMetadata metadata;
    for (auto [k, v] : keys) metadata.values[k] = ggml_runtime::GgufMetadataValue{v};
    auto config = read_parakeet_ctc_config(metadata);
    if (!config) return std::unexpected(config.error().to_string());
    // Declared ahead of the source, reader and runtime, and so destroyed after them.
    testing::TempDir dir;
    write_contract_pack(dir / "deep.vstr", parakeet_ctc_tensor_obligations(*config), m);
    auto source = ggml_runtime::open_runtime_source(dir / "deep.vstr");
    if (!source) return std::unexpected(source.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) return std::unexpected(reader.error().to_string());
    auto weights = read_parakeet_ctc_encoder_weights(*reader, *config);
    if (!weights) return std::unexpected(weights.error().to_string());
    auto runtime = build_ctc_encoder_runtime(*weights, *config, *source, false);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    const std::vector<float> mel(8 * 16, 0.25f);
    auto out = fastconformer::compute_fastconformer_encoder(**runtime, {mel, 16, 8}, taps);
    if (!out) return std::unexpected(out.error().to_string());
    // The value is moved into a new expected because the error type differs: the encoder's own
    // error has already been turned into a string above.
    return std::move(*out);
}

TEST(FastConformerEncoder, ADeepPackBuildsItsArenaFromTheTensorCount) {
    // 120 layers: 24 x 120 + 13 arena tensors, more than a 1 MiB context holds.
    ASSERT_GT((24 * 120 + 13) * ggml_tensor_overhead(), 1048576u);
    auto out = compute_tiny_encoder(120);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->frames, 2u);
    // The seeded weights have no reference output, so the values are only required to be finite.
    for (float v : out->values) EXPECT_TRUE(std::isfinite(v));
}

// The graph's storage holds a layer's live tensors: memory no longer read is reused, so more
// layers add only the states the taps keep (8 floats each here, a few hundred bytes with padding).
TEST(FastConformerEncoder, WorkingBytesGrowOnlyByTheTappedStates) {
    // The two encoders differ only in depth, 2 layers against 24, so the difference in working
    // bytes is due to the 22 extra layers and their states.
    EncoderTaps shallow, deep;
    ASSERT_TRUE(compute_tiny_encoder(2, &shallow));
    ASSERT_TRUE(compute_tiny_encoder(24, &deep));
    // Without this a count that was never filled in would pass the next check as 0 against 0.
    EXPECT_GT(shallow.working_bytes, 0u);
    // A tapped state is 2 frames of width 4, or 32 bytes of floats. The limit of 256 bytes for
    // each of the 22 extra layers, 5632 in all, leaves room for padding but not for a layer's
    // other tensors.
    EXPECT_LE(deep.working_bytes, shallow.working_bytes + 22 * 256) << shallow.working_bytes;
}

}  // namespace
}  // namespace vestral::models::parakeet
