// The request path against an independent PyTorch recompute of the trained checkpoint and of a
// seeded random one (tight: f16-rounded weights and product inputs with tanh GELU; loose: f32
// with erf GELU), and the equalities between the runtime's own ways: flash and plain attention,
// direct and actor-resident prelude, resident and uploaded encoder weights, cached steps and
// recompute.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "common/env.h"
#include "compute_fixture.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;
using ggml_runtime::GraphBackendKind;

struct Stages {
    WhisperMelFeatures mel;
    WhisperPreludeOutput prelude;
    WhisperEncoderPlan plan;
    WhisperEncoderOutput encoder;
};

Stages run_stages(const MaterializedWhisperRuntime& runtime) {
    const WhisperTracer tracer{};
    auto audio = read_wav(tiny_whisper_dir() / "samples" / "s2_number.wav");
    auto mel = whisper_mel_feature_input(runtime.metadata, audio);
    EXPECT_TRUE(mel);
    auto prelude = whisper_encoder_prelude_graph(runtime.encoder, whisper_prelude_spec(runtime, *mel).value(), *mel, GraphBackendKind::Cpu);
    EXPECT_TRUE(prelude) << prelude.error().to_string();
    auto plan = run_whisper_encoder_plan(tracer, runtime, prelude->projected_frames, prelude->hidden);
    EXPECT_TRUE(plan) << plan.error().to_string();
    WhisperEncoderSession session;
    auto encoded = run_whisper_encoder_session(tracer, session, {4, runtime.encoder, *plan, prelude->values, GraphBackendKind::Cpu});
    EXPECT_TRUE(encoded) << encoded.error().to_string();
    return {std::move(*mel), std::move(*prelude), std::move(*plan), std::move(*encoded)};
}

const Stages& stages() {
    static const Stages s = run_stages(tiny_runtime());
    return s;
}

std::vector<float> first_step_logits(WhisperPersistentDecoder& decoder, const WhisperEncoderOutput& encoder) {
    EXPECT_TRUE(decoder.populate_cross_cache(encoder.values));
    auto logits = decoder.step(kEnglishPrompt, 0);
    EXPECT_TRUE(logits) << logits.error().to_string();
    return logits ? logits->logits : std::vector<float>{};
}

struct Reference {
    std::vector<float> prelude, encoder, logits;  // logits after every prompt token
    std::vector<float> cross_attention;           // the last token's, in the last layer, mean over heads
    std::span<const float> after(std::size_t tokens, std::size_t vocab) const {
        return std::span(logits).subspan((tokens - 1) * vocab, vocab);
    }
};

// Runs the PyTorch recompute of a checkpoint folder on a mel matrix and prompt.
std::array<Reference, 2> torch_reference(const std::filesystem::path& checkpoint, const WhisperMelFeatures& mel,
                                         std::span<const std::uint32_t> prompt, std::uint64_t frames, std::uint64_t hidden,
                                         std::uint64_t vocab) {
    vestral::testing::TempDir dir;
    {
        std::ofstream in(dir / "input.bin", std::ios::binary);
        const std::uint32_t dims[2] = {static_cast<std::uint32_t>(mel.n_mels), static_cast<std::uint32_t>(mel.n_frames)};
        in.write(reinterpret_cast<const char*>(dims), 8);
        in.write(reinterpret_cast<const char*>(mel.values.data()), static_cast<std::streamsize>(mel.values.size() * 4));
        const std::uint32_t n = prompt.size();
        in.write(reinterpret_cast<const char*>(&n), 4);
        in.write(reinterpret_cast<const char*>(prompt.data()), n * 4);
    }
    const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) +
                                "/whisper_reference.py '" + checkpoint.string() + "' '" + (dir / "input.bin").string() + "' '" +
                                (dir / "output.bin").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream out(dir / "output.bin", std::ios::binary);
    std::array<Reference, 2> refs;
    auto read = [&](std::vector<float>& v, std::uint64_t n) {
        v.resize(n);
        out.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * 4));
    };
    for (Reference& r : refs) {
        read(r.prelude, frames * hidden);
        read(r.encoder, frames * hidden);
        read(r.logits, vocab * prompt.size());
        read(r.cross_attention, frames);
    }
    EXPECT_TRUE(out) << "reference output is short";
    return refs;
}

TEST(WhisperReference, PreludeEncoderAndFirstStepLogitsMatchTorch) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Stages& s = stages();
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    const std::vector<float> logits = first_step_logits(decoder, s.encoder);
    const auto [tight, erf] =
        torch_reference(tiny_whisper_dir(), s.mel, kEnglishPrompt, s.encoder.frames, s.encoder.hidden, decoder.dims().vocab);
    EXPECT_LE(relative_error(s.prelude.values, tight.prelude), 1e-3);
    EXPECT_LE(relative_error(s.encoder.values, tight.encoder), 1e-3);
    const std::size_t vocab = decoder.dims().vocab;
    EXPECT_LE(relative_error(logits, tight.after(kEnglishPrompt.size(), vocab)), 1e-3);
    EXPECT_LE(relative_error(s.encoder.values, erf.encoder), 2e-2);
    EXPECT_LE(relative_error(logits, erf.after(kEnglishPrompt.size(), vocab)), 2e-2);

    // Language detection reads the logits after the start-of-transcript token alone.
    const std::span<const float> after_sot = tight.after(1, vocab);
    std::string top;
    float best = -INFINITY;
    for (std::string_view code : whisper_language_codes) {
        auto id = whisper_token_id(runtime.tokenizer, fmt::format("<|{}|>", code));
        if (id && after_sot[*id] > best) best = after_sot[*id], top = code;
    }
    EXPECT_EQ(detect_whisper_language(decoder, runtime.tokenizer), top);
}

// The stages of a random checkpoint (width 256, one layer each side unless named otherwise, 4 encoder
// positions, 8 mels, 12 tokens) imported with `quantization`, on a seeded random mel matrix, the prompt
// filling the 4 decoder positions; beside the PyTorch recompute of the checkpoint itself.
struct RandomCheckpointRun {
    std::vector<float> prelude, encoder, logits, cross_attention;
    std::uint64_t vocab = 0;
    ggml_type cross_store = GGML_TYPE_COUNT;
    std::array<Reference, 2> torch;
};

// The encoder's input and plan for a random checkpoint imported with `quantization`.
struct RandomEncoderInput {
    vestral::testing::TempDir dir;
    std::unique_ptr<MaterializedWhisperRuntime> runtime;
    WhisperMelFeatures mel;
    std::optional<WhisperPreludeOutput> prelude;
    std::optional<WhisperEncoderPlan> plan;

    WhisperEncoderGraphRequest request() const { return {4, runtime->encoder, *plan, prelude->values, GraphBackendKind::Cpu}; }
};

void prepare_random_encoder_input(pack_import::ImportQuantization quantization, const std::string& variant, RandomEncoderInput& in) {
    const std::filesystem::path checkpoints = generated_checkpoints();
    ASSERT_FALSE(checkpoints.empty());
    ASSERT_TRUE(import_pack(checkpoints / variant, in.dir / "random.vstr", quantization));
    in.runtime = materialized_pack(in.dir / "random.vstr");
    ASSERT_TRUE(in.runtime);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    in.mel.n_mels = 8;
    in.mel.n_frames = 8;
    for (int i = 0; i < 64; ++i) in.mel.values.push_back(normal(rng));
    auto spec = whisper_prelude_spec(*in.runtime, in.mel);
    ASSERT_TRUE(spec) << spec.error().to_string();
    auto prelude = whisper_encoder_prelude_graph(in.runtime->encoder, *spec, in.mel, GraphBackendKind::Cpu);
    ASSERT_TRUE(prelude) << prelude.error().to_string();
    in.prelude.emplace(std::move(*prelude));
    auto plan = run_whisper_encoder_plan(WhisperTracer{}, *in.runtime, in.prelude->projected_frames, in.prelude->hidden);
    ASSERT_TRUE(plan) << plan.error().to_string();
    in.plan.emplace(std::move(*plan));
}

// With `anchors` the step also reads the cross attention the word-time anchors take.
void run_random_checkpoint(pack_import::ImportQuantization quantization, RandomCheckpointRun& run,
                           const std::string& variant = "base", bool anchors = false) {
    RandomEncoderInput in;
    prepare_random_encoder_input(quantization, variant, in);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    WhisperEncoderSession session;
    auto encoded = run_whisper_encoder_session(WhisperTracer{}, session, in.request());
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    WhisperPersistentDecoder decoder = build_decoder(*in.runtime);
    ASSERT_TRUE(decoder.populate_cross_cache(encoded->values));
    const std::vector<std::uint32_t> prompt{7, 8, 10, 11};
    auto logits = decoder.step(prompt, 0, anchors);
    ASSERT_TRUE(logits) << logits.error().to_string();
    run.vocab = decoder.dims().vocab;
    run.cross_store = decoder.cross_cache_type();
    run.torch = torch_reference(generated_checkpoints() / variant, in.mel, prompt, encoded->frames, encoded->hidden, run.vocab);
    run.prelude = std::move(in.prelude->values);
    run.encoder = std::move(encoded->values);
    run.logits = std::move(logits->logits);
    run.cross_attention = std::move(logits->cross_attention);
}

TEST(WhisperReference, RandomCheckpointMatchesTorch) {
    RandomCheckpointRun run;
    run_random_checkpoint(pack_import::ImportQuantization::None, run);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto& [tight, erf] = run.torch;
    EXPECT_EQ(run.cross_store, GGML_TYPE_F16) << "a float pack's keys and values keep f16";
    EXPECT_LE(relative_error(run.prelude, tight.prelude), 1e-3);
    EXPECT_LE(relative_error(run.encoder, tight.encoder), 1e-3);
    EXPECT_LE(relative_error(run.logits, tight.after(4, run.vocab)), 1e-3);
    EXPECT_LE(relative_error(run.encoder, erf.encoder), 2e-2);
    EXPECT_LE(relative_error(run.logits, erf.after(4, run.vocab)), 2e-2);
}

// Its q8_0 pack within the quantised weights' tolerance, with the cross-attention store in q8_0.
TEST(WhisperReference, Q8_0RandomCheckpointMatchesTorch) {
    RandomCheckpointRun run;
    run_random_checkpoint(pack_import::ImportQuantization::Q8_0, run);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Reference& tight = run.torch[0];
    EXPECT_EQ(run.cross_store, GGML_TYPE_Q8_0);
    EXPECT_LE(relative_error(run.encoder, tight.encoder), 3e-2);
    EXPECT_LE(relative_error(run.logits, tight.after(4, run.vocab)), 3e-2);
}

// Cross attention that falls on few frames, read from a q8_0 store by the word-time anchors, against
// the recompute of the pack's own weights: two decoder layers whose cross queries and keys are scaled
// up, every linear weight already a q8_0 value. Near-uniform weights would hide a misread head,
// layer or block scale.
TEST(WhisperReference, Q8_0CrossStoreAnchorWeightsMatchTorch) {
    RandomCheckpointRun run;
    run_random_checkpoint(pack_import::ImportQuantization::Q8_0, run, "peaked_q8_0", true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(run.cross_store, GGML_TYPE_Q8_0);
    EXPECT_LE(relative_error(run.cross_attention, run.torch[0].cross_attention), 3e-2);
}

// Sets an environment switch for one scope.
class ScopedEnvOverlay {
public:
    ScopedEnvOverlay(const char* name, std::optional<std::string> value) : name_(name), old_(env_var(name)) {
        set_env_overlay(name_, std::move(value));
    }
    ~ScopedEnvOverlay() { set_env_overlay(name_, old_); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

WhisperEncoderOutput encode_again(const Stages& s) {
    WhisperEncoderSession session;
    auto out = run_whisper_encoder_session(WhisperTracer{}, session, {4, tiny_runtime().encoder, s.plan, s.prelude.values, GraphBackendKind::Cpu});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : WhisperEncoderOutput{};
}

TEST(WhisperReference, PlainAttentionEqualsFlashAttention) {
    const Stages& s = stages();
    ScopedEnvOverlay off("VESTRAL_WHISPER_GGML_DISABLE_ENCODER_FLASH_ATTN", "0");  // presence decides
    EXPECT_LE(relative_error(encode_again(s).values, s.encoder.values), 1e-3);
}

// Without resident weights every weight is a graph input of each run, sent beside the hidden input:
// matrices as f16, norm and bias vectors as f32. The output is the resident one bit for bit.
TEST(WhisperReference, UploadedEncoderWeightsEqualResidentOnes) {
    const Stages& s = stages();
    ScopedEnvOverlay trace_on("VESTRAL_WHISPER_GGML_TRACE", "");
    std::uint64_t count = 1, bytes = s.prelude.values.size() * 4;
    auto vector = [&](std::uint64_t width) {
        ++count;
        bytes += 4 * width;
    };
    auto matrix = [&](const LinearProjectionBinding& l) {
        ++count;
        bytes += 2 * l.input_dim * l.output_dim;
    };
    auto norm = [&](const LayerNormBinding& n) {
        vector(n.weight.dims.back());
        vector(n.weight.dims.back());
    };
    for (const EncoderLayerPlan& l : s.plan.layers) {
        norm(l.self_attn_layer_norm);
        for (const LinearProjectionBinding* w : {&l.q_proj, &l.k_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2}) matrix(*w);
        for (const LinearProjectionBinding* b : {&l.q_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2}) vector(b->output_dim);  // k has no bias
        norm(l.final_layer_norm);
    }
    norm(s.plan.final_norm);
    const struct {
        const char* value;
        bool resident;
        std::uint64_t count, bytes;
    } cases[] = {{"1", true, 1, s.prelude.values.size() * 4}, {" off ", false, count, bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnvOverlay residency("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS", c.value);
        WhisperEncoderSession session;
        ::testing::internal::CaptureStderr();
        auto out = run_whisper_encoder_session(WhisperTracer{}, session, {4, tiny_runtime().encoder, s.plan, s.prelude.values, GraphBackendKind::Cpu});
        const std::string trace = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, s.encoder.values);
        ASSERT_TRUE(session.state);
        EXPECT_EQ(session.state->resident.has_value(), c.resident);
        EXPECT_NE(trace.find(fmt::format("stage=encoder_graph event=detail status=ok upload_count={} upload_bytes={} ", c.count, c.bytes)),
                  std::string::npos)
            << trace;
    }
}

// Quantized matrices travel as their blocks and give the resident output; either way a quantized
// matrix stored output-input is refused.
TEST(WhisperReference, Q8_0UploadedEncoderWeightsEqualResidentOnes) {
    RandomEncoderInput in;
    prepare_random_encoder_input(pack_import::ImportQuantization::Q8_0, "base", in);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(std::holds_alternative<QuantizedTensorBytes>(in.runtime->encoder.layers[0].tensors[kEncFc1Weight].values));
    WhisperEncoderPlan transposed = *in.plan;
    transposed.layers[0].fc1.transposed = true;
    std::vector<std::vector<float>> outputs;
    for (const char* residency : {"on", "off"}) {
        SCOPED_TRACE(residency);
        ScopedEnvOverlay resident("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS", residency);
        WhisperEncoderSession session;
        auto out = run_whisper_encoder_session(WhisperTracer{}, session, in.request());
        ASSERT_TRUE(out) << out.error().to_string();
        outputs.push_back(std::move(out->values));
        WhisperEncoderSession fresh;  // a kept session would reuse the weights it holds
        auto refused = run_whisper_encoder_session(WhisperTracer{}, fresh, {4, in.runtime->encoder, transposed, in.prelude->values,
                                                                            GraphBackendKind::Cpu});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().first,
                  fmt::format("quantized linear projection '{}' requires input-output layout", transposed.layers[0].fc1.name));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
}

// The layer-0 probes are read beside the output from its own compute: the output is the one computed
// without them, and the two probe lines come in order, with resident weights or uploaded ones.
TEST(WhisperEncoderGraph, LayerZeroProbesLeaveTheOutputAsItWas) {
    const Stages& s = stages();
    ScopedEnvOverlay probes("VESTRAL_WHISPER_GGML_TRACE_ENCODER_LAYER0", "");  // presence decides
    for (const char* residency : {"on", "off"}) {
        SCOPED_TRACE(residency);
        ScopedEnvOverlay resident("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS", residency);
        ::testing::internal::CaptureStderr();
        const WhisperEncoderOutput out = encode_again(s);
        const std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.values, s.encoder.values);
        const std::size_t norm = trace.find("stage=encoder_layer0_probe event=layer0_attn_norm ");
        const std::size_t q = trace.find("stage=encoder_layer0_probe event=layer0_q ");
        ASSERT_NE(norm, std::string::npos) << trace;
        ASSERT_NE(q, std::string::npos) << trace;
        EXPECT_LT(norm, q);
    }
}

// A graph build stops at its first refusal, a weight it cannot find or a step the runner refuses,
// and reports that one whatever would have failed after it; with resident weights the session's
// weight build refuses a missing weight or a norm without dims before the graph is built.
TEST(WhisperEncoderGraph, ReportsTheFirstRefusalOfTheBuild) {
    using EK = WhisperExecutorError::Kind;
    const Stages& s = stages();
    MaterializedWhisperEncoder missing = tiny_runtime().encoder;
    const std::string fc2_weight = missing.layers[1].tensors[kEncFc2Weight].name;
    missing.layers[1].tensors[kEncFc2Weight].name = "absent";
    WhisperEncoderPlan narrow_norm = s.plan;
    narrow_norm.layers[0].final_layer_norm.weight.dims.back() -= 1;  // the scale no longer spans a row
    WhisperEncoderPlan undimensioned_plan = s.plan;
    undimensioned_plan.layers[1].self_attn_layer_norm.weight.dims.clear();
    WhisperEncoderPlan narrow_then_undimensioned = narrow_norm;
    narrow_then_undimensioned.layers[1].self_attn_layer_norm.weight.dims.clear();
    const std::string not_found = fmt::format("encoder graph tensor '{}' is missing from materialized encoder weights", fc2_weight);
    const std::string undimensioned =
        fmt::format("norm tensor '{}' is missing dims", narrow_norm.layers[1].self_attn_layer_norm.weight.name);
    struct Case {
        const char* what;
        const MaterializedWhisperEncoder& weights;
        const WhisperEncoderPlan& plan;
        WhisperExecutorError::Kind kind;
        std::string first;
    };
    for (const bool weights_first : {true, false}) {  // resident weights are made before the graph
        SCOPED_TRACE(weights_first ? "resident" : "uploaded");
        ScopedEnvOverlay resident("VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS", weights_first ? "on" : "off");
        const std::vector<Case> cases{
            {"missing weight", missing, s.plan, EK::EncoderExecution, not_found},
            {"norm without dims", tiny_runtime().encoder, undimensioned_plan, EK::EncoderExecution, undimensioned},
            {"refused step", tiny_runtime().encoder, narrow_norm, EK::EncoderPrimitiveUnsupported, "ggml_mul(norm_weight)"},
            {"refused step before a missing weight", missing, narrow_norm,
             weights_first ? EK::EncoderExecution : EK::EncoderPrimitiveUnsupported, weights_first ? not_found : "ggml_mul(norm_weight)"},
            {"refused step before a norm without dims", tiny_runtime().encoder, narrow_then_undimensioned,
             weights_first ? EK::EncoderExecution : EK::EncoderPrimitiveUnsupported, weights_first ? undimensioned : "ggml_mul(norm_weight)"},
        };
        for (const Case& c : cases) {
            WhisperEncoderSession session;
            auto out = run_whisper_encoder_session(WhisperTracer{}, session, {4, c.weights, c.plan, s.prelude.values, GraphBackendKind::Cpu});
            ASSERT_FALSE(out) << c.what;
            EXPECT_EQ(out.error().kind, c.kind) << c.what << ": " << out.error().to_string();
            EXPECT_EQ(out.error().first, c.first) << c.what;
        }
        MaterializedWhisperEncoder early = tiny_runtime().encoder;
        early.layers[0].tensors[kEncQueryWeight].name = "absent";
        WhisperEncoderSession session;
        auto out = run_whisper_encoder_session(WhisperTracer{}, session, {4, early, narrow_norm, s.prelude.values, GraphBackendKind::Cpu});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().first, fmt::format("encoder graph tensor '{}' is missing from materialized encoder weights",
                                                 tiny_runtime().encoder.layers[0].tensors[kEncQueryWeight].name))
            << "a weight missing before the refused step";
    }
}

// A hidden input that does not fill the plan's frames is refused as the encoder's own failure.
TEST(WhisperEncoderGraph, RefusesAHiddenInputShortOfThePlansFrames) {
    const Stages& s = stages();
    const std::span<const float> short_input(s.prelude.values.data(), s.prelude.values.size() - 1);
    WhisperEncoderSession session;
    auto out = run_whisper_encoder_session(WhisperTracer{}, session, {4, tiny_runtime().encoder, s.plan, short_input, GraphBackendKind::Cpu});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), fmt::format("whisper ggml executor encoder graph execution failed: encoder hidden input length mismatch: "
                                                   "got {}, expected {}",
                                                   short_input.size(), s.prelude.values.size()));
}

// The encoder's refusals of its request come before its graph, in order: the first one found wins.
TEST(WhisperEncoderGraph, RefusesABadRequestWithItsFirstRefusal) {
    const Stages& s = stages();
    const MaterializedWhisperEncoder& weights = tiny_runtime().encoder;
    const std::uint64_t hidden = s.plan.hidden_size, layers = weights.layers.size();
    std::vector<float> nan_input = s.prelude.values;
    nan_input[1] = std::nanf("");
    WhisperEncoderPlan fewer = s.plan;
    fewer.layers.pop_back();
    struct Case {
        const char* what;
        std::uint64_t heads;
        const WhisperEncoderPlan& plan;
        std::span<const float> input;
        std::string first;
    };
    const Case cases[] = {
        {"no heads", 0, fewer, nan_input, "encoder_attention_heads must be > 0"},
        {"heads not dividing the width", hidden + 1, fewer, nan_input,
         fmt::format("encoder hidden size {} is not divisible by attention heads {}", hidden, hidden + 1)},
        {"a non-finite input", 4, fewer, nan_input, "encoder hidden input contains non-finite values"},
        {"a layer short", 4, fewer, s.prelude.values, fmt::format("encoder weight layer count mismatch: weights={} plan={}", layers, layers - 1)},
    };
    for (const Case& c : cases) {
        WhisperEncoderSession session;
        auto out = run_whisper_encoder_session(WhisperTracer{}, session, {c.heads, weights, c.plan, c.input, GraphBackendKind::Cpu});
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().to_string(), "whisper ggml executor encoder graph execution failed: " + c.first) << c.what;
    }
}

TEST(WhisperReference, DecoderPlainAttentionEqualsFlashAttention) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Stages& s = stages();
    auto two_steps = [&] {
        WhisperPersistentDecoder decoder = build_decoder(runtime);
        std::vector<float> logits = first_step_logits(decoder, s.encoder);
        auto next = decoder.reusable_step(kEnglishPrompt.back(), kEnglishPrompt.size());
        EXPECT_TRUE(next) << next.error().to_string();
        if (next) logits.insert(logits.end(), next->logits.begin(), next->logits.end());
        return logits;
    };
    const std::vector<float> flash = two_steps();
    ScopedEnvOverlay self_off("VESTRAL_WHISPER_GGML_DISABLE_DECODER_SELF_FLASH_ATTN", "");
    ScopedEnvOverlay cross_off("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", "");
    const std::vector<float> plain = two_steps();
    ASSERT_EQ(plain.size(), flash.size());
    EXPECT_LE(relative_error(plain, flash), 1e-3);
}

// The plain cross-attention path cannot read a q8_0 store: flash attention reads it whatever is asked.
TEST(WhisperReference, AQ8_0CrossStoreIsReadByFlashAttentionAlone) {
    RandomCheckpointRun flash;
    run_random_checkpoint(pack_import::ImportQuantization::Q8_0, flash);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    vestral::testing::ScopedEnv cross_off{"VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", ""};
    RandomCheckpointRun asked_plain;
    run_random_checkpoint(pack_import::ImportQuantization::Q8_0, asked_plain);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(asked_plain.logits, flash.logits);
}

// f16 weights used in place from the pack's loaded weights give the uploaded weights' output;
// a session kept for one borrowing choice is rebuilt for the other.
TEST(WhisperReference, EncoderWeightsUsedInPlaceEqualUploadedOnes) {
    const Stages& s = stages();
    ScopedEnvOverlay no_sandbox("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");  // it would re-run this gtest program
    auto pack = load_whisper_pack(tiny_pack_path());
    ASSERT_TRUE(pack) << pack.error();
    WhisperEncoderSession session;
    for (bool use_loaded_f16 : {true, false}) {
        const WhisperEncoderGraphRequest request{4, tiny_runtime().encoder, s.plan, s.prelude.values, GraphBackendKind::Cpu,
                                                 {&pack->source, use_loaded_f16}};
        auto out = run_whisper_encoder_session(WhisperTracer{}, session, request);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, s.encoder.values);
        ASSERT_TRUE(session.state && session.state->resident);
        const ResidentEncoderWeights& resident = *session.state->resident;
        EXPECT_EQ(resident.reused, use_loaded_f16 ? 18u : 0u) << "3 layers of 6 matrices";
        EXPECT_EQ(resident.loaded != nullptr, use_loaded_f16);
    }
}

// The prelude's probe is read beside its output from the same compute: the direct and the
// actor-resident prelude give the output computed without it, and write the probe line.
TEST(WhisperReference, ThePreludeProbeLeavesTheOutputAsItWas) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Stages& s = stages();
    const WhisperPreludeSpec spec = whisper_prelude_spec(runtime, s.mel).value();
    ScopedEnvOverlay probe("VESTRAL_WHISPER_GGML_TRACE_PRELUDE", "");  // presence decides
    CachedPreludeRuntime slot;
    for (bool actor : {false, true}) {
        SCOPED_TRACE(actor ? "actor-resident" : "direct");
        ::testing::internal::CaptureStderr();
        auto out = actor ? build_whisper_encoder_prelude(slot, runtime.encoder, spec, s.mel, GraphBackendKind::Cpu)
                         : whisper_encoder_prelude_graph(runtime.encoder, spec, s.mel, GraphBackendKind::Cpu);
        const std::string trace = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, s.prelude.values);
        EXPECT_NE(trace.find("stage=prelude_probe event=conv2_transposed "), std::string::npos) << trace;
    }
}

TEST(WhisperReference, ActorResidentPreludeEqualsDirectPrelude) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Stages& s = stages();
    CachedPreludeRuntime slot;
    const WhisperPreludeSpec spec = whisper_prelude_spec(runtime, s.mel).value();
    for (int run = 0; run < 2; ++run) {
        auto out = build_whisper_encoder_prelude(slot, runtime.encoder, spec, s.mel, GraphBackendKind::Cpu);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, s.prelude.values) << "run " << run;
    }
}

TEST(WhisperReference, CachedStepsEqualARecomputeOfTheGrowingSequence) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Stages& s = stages();
    WhisperPersistentDecoder recomputed = build_decoder(runtime);
    ASSERT_TRUE(recomputed.populate_cross_cache(s.encoder.values));
    // After the prompt, one token per step: a graph per step, or the one graph built for every position.
    for (bool reusable : {false, true}) {
        WhisperPersistentDecoder stepped = build_decoder(runtime);
        std::vector<std::uint32_t> sequence = kEnglishPrompt;
        std::vector<float> logits = first_step_logits(stepped, s.encoder);
        for (int step = 0; step < 5; ++step) {
            const auto next = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            sequence.push_back(next);
            auto cached = reusable ? stepped.reusable_step(next, sequence.size() - 1)
                                   : stepped.step(std::span(&sequence.back(), 1), sequence.size() - 1);
            ASSERT_TRUE(cached) << cached.error().to_string();
            auto full = recomputed.step(sequence, 0);
            ASSERT_TRUE(full) << full.error().to_string();
            EXPECT_LE(relative_error(cached->logits, full->logits), 1e-3) << "step " << step << " reusable " << reusable;
            logits = std::move(cached->logits);
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
