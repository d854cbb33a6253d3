// Refusals of the mel seam, the prelude and the encoder plan, each before any graph runs.
#include <gtest/gtest.h>

#include <cmath>

#include "compute_fixture.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;
using ggml_runtime::GraphBackendKind;
using EK = WhisperExecutorError::Kind;

// Sets just the two fields named here and leaves the rest at their defaults. A context of 1500
// goes with 3000 mel frames, which is the shape the tests below expect.
WhisperGgufMetadata metadata_1500() {
    WhisperGgufMetadata m;
    m.encoder_context_length = 1500;
    m.mels_count = 80;
    return m;
}

audio::AudioBuffer buffer(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
    return {audio::AudioSamples::shared(std::move(samples)), rate, channels};
}

TEST(WhisperMelSeam, RefusesAudioItCannotUse) {
    // Windows of this one buffer choose the fault: [0, 2) is finite, [1, 3) takes in the NaN and
    // [3, 4) holds the infinity alone. Bounds are half open, so [1, 1) is empty.
    const auto shared = std::make_shared<const std::vector<float>>(std::vector<float>{0.1f, 0.2f, NAN, INFINITY});
    // The first row is wrong in both rate and channels and must name the rate, which pins the
    // order of those two checks.
    const struct {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t start, end;
        const char* text;
    } cases[] = {
        {44100, 2, 0, 2, "sample_rate_hz=44100 (expected 16000)"},
        {16000, 2, 0, 2, "channels=2 (expected 1)"},
        {16000, 1, 1, 1, "samples_f32 is empty"},  // an empty window of a non-empty buffer
        {16000, 1, 1, 3, "samples_f32 contains non-finite values"},
        {16000, 1, 3, 4, "samples_f32 contains non-finite values"},
    };
    for (const auto& c : cases) {
        auto mel = whisper_mel_feature_input(
            metadata_1500(), {audio::AudioSamples::shared_range(shared, c.start, c.end), c.rate, c.channels});
        ASSERT_FALSE(mel) << c.text;
        EXPECT_EQ(mel.error().to_string(), std::string("whisper ggml executor mel/input preparation seam failed: ") + c.text);
    }
    // A NaN outside the window is not looked at.
    auto window = whisper_mel_feature_input(metadata_1500(), {audio::AudioSamples::shared_range(shared, 0, 2), 16000, 1});
    ASSERT_TRUE(window) << window.error().to_string();
    EXPECT_EQ(window->n_mels, 80u);
    // Two samples still give 3000 frames: the length follows the context, 2 * 1500, and not the
    // audio, so the values come to 80 * 3000 = 240000.
    EXPECT_EQ(window->n_frames, 3000u);
    EXPECT_EQ(window->values.size(), 80u * 3000u);
    EXPECT_EQ(window->source, "whisper-mel-feature-input-frontend-v0");
}

TEST(WhisperMelSeam, OverflowingContextIsRefused) {
    WhisperGgufMetadata m = metadata_1500();
    // This is 2^63, the smallest context whose double no longer fits in 64 bits: doubling it would
    // wrap to 0 frames.
    m.encoder_context_length = UINT64_MAX / 2 + 1;
    // One finite mono sample at 16000 Hz passes the audio checks, which leaves the context as the
    // reason for the refusal.
    auto mel = whisper_mel_feature_input(m, buffer({0.1f}, 16000, 1));
    ASSERT_FALSE(mel);
    EXPECT_EQ(mel.error().kind, EK::MelInputSeam);
    EXPECT_NE(mel.error().first.find("overflows target mel frame inference"), std::string::npos);
}

TEST(WhisperPrelude, RefusesMismatchedMelAndShortPositionalTables) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    // A silent mel whose value count agrees with its 80 by 3000 shape. Each case below spoils one
    // thing in a copy of it or of the spec, so the refusal can be traced to that change.
    WhisperMelFeatures mel{std::vector<float>(80 * 3000, 0.0f), kWhisperMelSeamId, 80, 3000};
    WhisperPreludeSpec spec = whisper_prelude_spec(runtime, mel).value();
    WhisperPreludeSpec wide = spec;
    wide.mel_bins = 128;
    auto mismatch = whisper_encoder_prelude_graph(runtime.encoder, wide, mel, GraphBackendKind::Cpu);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(),
              "whisper ggml executor mel/input preparation seam failed: mel shape mismatch from source "
              "'whisper-mel-feature-input-frontend-v0': got (3000, 80), expected (3000, 128)");
    WhisperMelFeatures short_mel = mel;
    // Leaves 239999 values under a header that still says 80 by 3000, so the shape fields match
    // the spec and the value count is what gives it away.
    short_mel.values.pop_back();
    EXPECT_EQ(whisper_encoder_prelude_graph(runtime.encoder, spec, short_mel, GraphBackendKind::Cpu).error().kind, EK::MelInputSeam);
    // The actor's slot refuses it as well, once it has built its runtime.
    CachedPreludeRuntime slot;
    auto slot_short = build_whisper_encoder_prelude(slot, runtime.encoder, spec, short_mel, GraphBackendKind::Cpu);
    ASSERT_FALSE(slot_short);
    EXPECT_EQ(slot_short.error().kind, EK::MelInputSeam);
    WhisperPreludeSpec beyond = spec;
    // The 3000 mel frames shrink to 1500 positions on the way through the prelude. Lowering the
    // spec's capacity to 1000 is enough for a refusal, although the runtime's own table still has
    // 1500 rows.
    beyond.positional_capacity = 1000;
    auto capacity = whisper_encoder_prelude_graph(runtime.encoder, beyond, mel, GraphBackendKind::Cpu);
    ASSERT_FALSE(capacity);
    EXPECT_EQ(capacity.error().to_string(),
              "whisper ggml executor encoder prelude primitive 'encoder.positional_embedding.slice' is unsupported: "
              "projected frames 1500 exceed positional capacity 1000");
    // Asks for one row more than the table's 1500, the nearest request that must fail; the width
    // of 192 is the model's own.
    auto rows = slice_prelude_positional_embedding(runtime.encoder.positional_embedding, 1501, 192);
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().first.find("has 1500 positions but prelude requires 1501"), std::string::npos) << rows.error().first;
    MaterializedWhisperTensor quantized = runtime.encoder.conv1_weight;
    // The payload and the tensor's own type are both changed, so the two agree that it is
    // quantized. Three bytes are enough because the type is refused, not the contents.
    quantized.values = QuantizedTensorBytes{{1, 2, 3}, 8};
    quantized.ggml_type = 8;
    auto kernel = bind_whisper_prelude_conv_weights(quantized, spec.conv1);
    ASSERT_FALSE(kernel);
    EXPECT_NE(kernel.error().first.find("has quantized ggml type 8, expected f16/f32"), std::string::npos);
}

TEST(WhisperEncoderPlan, ChecksInOrderAndConvertsBindingFailures) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const WhisperTracer tracer{};
    // A width of 0 is wrong here too, yet the frame count is reported, so frames are checked
    // before the hidden size.
    EXPECT_EQ(run_whisper_encoder_plan(tracer, runtime, 0, 0).error().to_string(),
              "whisper ggml executor mel/input preparation seam failed: frames must be > 0");
    EXPECT_EQ(run_whisper_encoder_plan(tracer, runtime, 1500, 100).error().first,
              "input hidden_size=100 does not match whisper.encoder.embedding_length=192");
    // Built field by field with empty braces where the runtime holds what this test does not need.
    // The 0 is the resolved tensor count, and the metadata still declares three layers.
    MaterializedWhisperRuntime broken{runtime.binding, runtime.index_snapshot, {}, runtime.encoder_layout, {},
                                      runtime.tokenizer, runtime.materialization_seam, 0, runtime.metadata};
    // The copy now has two faults, no resolved tensors and a missing layer. The first must be
    // reported; raising the count to 1 below then lets the layer check, 3 against 2, speak.
    broken.encoder_layout.layers.pop_back();
    auto unresolved = run_whisper_encoder_plan(tracer, broken, 1500, 192);
    EXPECT_EQ(unresolved.error().kind, EK::EncoderPrimitiveUnsupported);
    EXPECT_EQ(unresolved.error().second, "materialization seam 'gguf-tensor-data-reader-v0' resolved no tensors");
    broken.resolved_tensor_count = 1;
    EXPECT_EQ(run_whisper_encoder_plan(tracer, broken, 1500, 192).error().first,
              "encoder layer count mismatch (metadata=3, binding=2)");
    broken.encoder_layout = runtime.encoder_layout;
    // The layers are whole again, so the plan gets as far as the final norm. Emptying the bias
    // alone is reported under the name of the norm.
    broken.encoder_layout.layer_norm_bias = {};
    EXPECT_EQ(run_whisper_encoder_plan(tracer, broken, 1500, 192).error().first,
              "encoder missing required tensor 'layer_norm'");
    auto plan = run_whisper_encoder_plan(tracer, runtime, 1500, 192);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->layers.size(), 3u);
    // The feed-forward width is four times the hidden size: 4 * 192 = 768.
    EXPECT_EQ(plan->layers[0].fc1.output_dim, 768u);
    EXPECT_EQ(plan->primitives.size(), 12u);
}

TEST(WhisperEncoderPlan, ProjectionsBindByTheirDeclaredLayout) {
    WhisperRuntimeTensorDescriptor square{"q", {8, 8}, 64, RuntimeLinearWeightLayout::Unknown};
    // Both dimensions equal the input, so the shape cannot say which one is the input side. The
    // declared layout below settles it: input-output binds as stored, output-input binds
    // transposed.
    auto ambiguous = bind_whisper_linear_projection("encoder.layer[0]", "self_attn.q_proj.weight", &square, 8, std::nullopt);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().message, "ambiguous square projection requires runtime_linear_weight_layout metadata for input_dim=8");
    square.linear_layout = RuntimeLinearWeightLayout::InputOutput;
    EXPECT_FALSE(bind_whisper_linear_projection("l", "r", &square, 8, std::nullopt)->transposed);
    square.linear_layout = RuntimeLinearWeightLayout::OutputInput;
    EXPECT_TRUE(bind_whisper_linear_projection("l", "r", &square, 8, std::nullopt)->transposed);
    // Stored [4, 8]: read as 8 -> 4 when undeclared, refused in each layout's words when it disagrees.
    const struct {
        RuntimeLinearWeightLayout layout;
        std::uint64_t input;
        const char* refusal;
    } wide[] = {
        {RuntimeLinearWeightLayout::Unknown, 8, nullptr},
        {RuntimeLinearWeightLayout::Unknown, 5, "expected one dimension to match input_dim=5"},
        {RuntimeLinearWeightLayout::InputOutput, 8, "prepared input-output projection input_dim=4 does not match expected 8"},
        {RuntimeLinearWeightLayout::OutputInput, 4, "prepared output-input projection input_dim=8 does not match expected 4"},
    };
    for (const auto& c : wide) {
        const WhisperRuntimeTensorDescriptor d{"w", {4, 8}, 32, c.layout};
        auto bound = bind_whisper_linear_projection("l", "r", &d, c.input, std::nullopt);
        // A binding that succeeds is turned into an empty text, and a null refusal likewise, so
        // one comparison covers both outcomes and no null pointer reaches the string.
        EXPECT_EQ(bound ? std::string() : bound.error().message, c.refusal ? c.refusal : "");
        if (bound) {
            EXPECT_TRUE(bound->transposed && bound->output_dim == 4u);
        }
    }
    WhisperRuntimeTensorDescriptor fc2{"model.encoder.layers.3.fc2.weight", {5120, 1024}, 5120 * 1024,
                                       RuntimeLinearWeightLayout::InputOutput};
    // The input side, 5120, agrees, so the check moves on to the output side. Passing 1280 asks
    // for that check; the calls above pass no expected output and skip it.
    auto wrong = bind_whisper_linear_projection("encoder.layer[3]", "fc2.weight", &fc2, 5120, 1280);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "projection output_dim=1024 does not match expected 1280");
    // The error carries the descriptor's full tensor name, not the short role given to the call.
    EXPECT_EQ(wrong.error().tensor, "model.encoder.layers.3.fc2.weight");
}

}  // namespace
}  // namespace vestral::models::whisper
