// The encoder graph of each variant against the torch reference, tap by tap, and its frame counts;
// the host weights it is built from and their quote.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "models/wav2vec2_ctc/encoder/channel_moments.h"
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"
#include "models/wav2vec2_ctc/encoder/feature_extractor.h"
#include "models/wav2vec2_ctc/encoder/graph_run.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

using test::Wav2Vec2Checkpoint;

// Half-precision kernels and matrices, as the pack stores them.
constexpr double kF16Tolerance = 2e-3;

// An imported pack opened with its configuration and tensor reader.
struct OpenedPack {
    explicit OpenedPack(const std::string& variant, pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack(variant, q));
        EXPECT_TRUE(opened);
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(metadata);
        if (!metadata) return;
        auto parsed = parse_wav2vec2_ctc_runtime_config(*metadata);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
        auto opened_reader = ggml_runtime::open_gguf_tensor_reader(*source);
        EXPECT_TRUE(opened_reader);
        if (!parsed || !opened_reader) return;
        config = *parsed;
        reader.emplace(std::move(*opened_reader));
    }
    bool ready() const { return reader.has_value(); }
    std::optional<ggml_runtime::RuntimeSource> source;
    Wav2Vec2CtcRuntimeConfig config;
    std::optional<ggml_runtime::GgufTensorReader> reader;
};

std::unique_ptr<Wav2Vec2CtcRuntime> build_runtime(const std::string& variant, pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    OpenedPack pack(variant, q);
    if (!pack.ready()) return nullptr;
    auto host = wav2vec2_weight_binding(*pack.reader, pack.config);
    EXPECT_TRUE(host) << (host ? "" : host.error().to_string());
    if (!host) return nullptr;
    auto runtime = build_wav2vec2_ctc_runtime(*host, pack.config, *pack.source, ggml_runtime::GraphBackendKind::Cpu);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().to_string());
    return runtime ? std::move(*runtime) : nullptr;
}

// Bytes the quote counts for a host tensor: name, dims and whatever values it holds.
std::uint64_t held_bytes(const NamedHostTensor& t) { return t.name.size() + 8 * t.dims.size() + 4 * t.values.size(); }

// The matrices are left with their names and dims only; everything else keeps its values, and the
// quote's retained bytes are exactly what the set holds, its peak above them by the largest batch.
TEST_F(Wav2Vec2Checkpoint, HostWeightsKeepTheSmallTensorsAndTheQuoteCountsWhatTheyHold) {
    for (const std::string v : {"a", "c5"}) {
        SCOPED_TRACE(v);
        OpenedPack pack(v);
        ASSERT_TRUE(pack.ready());
        auto host = wav2vec2_weight_binding(*pack.reader, pack.config);
        ASSERT_TRUE(host) << host.error().to_string();
        std::vector<const NamedHostTensor*> released{&host->fp_proj_weight, &host->ctc_head_weight}, kept;
        std::uint64_t retained = 7 * sizeof(HostFeatureExtractorLayer) + host->pos_conv.size() * sizeof(HostPositionalConvLayer) +
                                 host->layers.size() * sizeof(HostEncoderLayer);
        for (const auto& l : host->feature_extractor) {
            kept.push_back(&l.conv_weight);
            for (const auto* o : {&l.conv_bias, &l.norm_weight, &l.norm_bias}) {
                if (*o) kept.push_back(&**o);
            }
        }
        for (const auto& l : host->pos_conv) kept.insert(kept.end(), {&l.weight, &l.bias});
        for (const auto& l : host->layers) {
            for (std::size_t i = 0; i < 16; ++i) (i % 2 == 0 && (i < 8 || i == 10 || i == 12) ? released : kept).push_back(&l.tensors[i]);
        }
        kept.insert(kept.end(), {&host->fp_norm_weight, &host->fp_norm_bias, &host->fp_proj_bias, &host->enc_norm_weight, &host->enc_norm_bias,
                                 &host->ctc_head_bias});
        EXPECT_EQ(host->pos_conv.size(), v == "c5" ? 3u : 1u);
        EXPECT_EQ(host->pos_conv[0].weight.name, v == "c5" ? "enc.posconv.0.weight" : "enc.posconv.weight");
        EXPECT_EQ(released.size(), 2 + 6 * pack.config.n_layers);
        for (const auto* t : released) {
            EXPECT_TRUE(t->values.empty()) << t->name;
            EXPECT_EQ(t->dims.size(), 2u) << t->name;
            retained += held_bytes(*t);
        }
        for (const auto* t : kept) {
            std::uint64_t count = 1;
            for (std::uint64_t d : t->dims) count *= d;
            EXPECT_EQ(t->values.size(), count) << t->name;
            retained += held_bytes(*t);
        }
        auto quote = quote_wav2vec2_weight_binding(*pack.reader->index, pack.config);
        ASSERT_TRUE(quote) << quote.error().message;
        EXPECT_EQ(quote->retained_bytes, retained);
        // The head's batch comes last and holds its matrix's values on top of everything kept.
        EXPECT_GE(quote->peak_bytes, quote->retained_bytes + 4 * pack.config.hidden_size * pack.config.vocab_size);
        auto quoted_graph = quote_wav2vec2_graph_handle_bytes(7, host->pos_conv.size(), pack.config.n_layers);
        ASSERT_TRUE(quoted_graph);
        EXPECT_EQ(quote->graph_retained_bytes, *quoted_graph);
        auto runtime = build_wav2vec2_ctc_runtime(*host, pack.config, *pack.source, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        EXPECT_EQ(measure_wav2vec2_graph_handle_bytes(**runtime), *quoted_graph);
    }
}

TEST_F(Wav2Vec2Checkpoint, HostWeightsRefuseAWrongHeadAndMissingIndexedPositionalLayers) {
    OpenedPack pack("a");
    ASSERT_TRUE(pack.ready());
    Wav2Vec2CtcRuntimeConfig wider = pack.config;
    wider.vocab_size += 1;
    auto head = wav2vec2_weight_binding(*pack.reader, wider);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().to_string(), "wav2vec2-ctc encoder tensor 'ctc.head.weight' has 1024 elements, expected 1056");
    Wav2Vec2CtcRuntimeConfig stacked = pack.config;
    stacked.pos_conv_depth = 3;
    auto stack = wav2vec2_weight_binding(*pack.reader, stacked);
    ASSERT_FALSE(stack);
    EXPECT_NE(stack.error().to_string().find("wav2vec2-ctc encoder weight read failed: gguf tensor 'enc.posconv.0.weight' not found in"), std::string::npos)
        << stack.error().to_string();
    auto quote = quote_wav2vec2_weight_binding(*pack.reader->index, stacked);
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error().message, "wav2vec2-ctc: required tensor 'enc.posconv.0.weight' is missing");
}

// Each variant with the extractor in its usual chunks (the clip is one) and in chunks of seven
// frames: the chunks, and the group norm's statistics joined over them, give the whole clip's taps.
class EncoderVariant : public Wav2Vec2Checkpoint, public ::testing::WithParamInterface<std::tuple<std::string, std::uint64_t>> {};

TEST_P(EncoderVariant, EveryTapMatchesTheReference) {
    const auto [v, chunk] = GetParam();
    auto runtime = build_runtime(v);
    ASSERT_TRUE(runtime);
    runtime->extractor_chunk_frames = chunk;
    const std::vector<float> samples = normalize_wav2vec2_waveform(test::clip_samples());
    Wav2Vec2EncoderTaps taps;
    auto logits = compute_wav2vec2_ctc_logits(*runtime, samples, &taps);
    ASSERT_TRUE(logits) << logits.error().to_string();
    const auto& ref = test::reference();
    EXPECT_EQ(logits->frames, static_cast<std::uint64_t>(ref["logits." + v].dims[1]));
    if (chunk != kExtractorChunkFrames) {
        ASSERT_GT(logits->frames, 3 * chunk) << "the clip spans several small chunks";
    }
    EXPECT_LT(nn::test::relative_to_largest(taps.extractor, ref["fe." + v].values), kF16Tolerance) << "extractor";
    EXPECT_LT(nn::test::relative_to_largest(taps.projection, ref["fp." + v].values), kF16Tolerance) << "projection";
    ASSERT_EQ(taps.layers.size(), 2u);
    for (std::size_t i = 0; i < taps.layers.size(); ++i) {
        EXPECT_LT(nn::test::relative_to_largest(taps.layers[i], ref["layer." + v + "." + std::to_string(i)].values), kF16Tolerance) << "layer " << i;
    }
    EXPECT_LT(nn::test::relative_to_largest(logits->values, ref["logits." + v].values), kF16Tolerance) << "logits";
}

// A chunk's output read into the caller's buffer: its front holds what a fresh read would, the rest
// is left alone, and a buffer too small for the output is refused before anything is computed.
TEST_F(Wav2Vec2Checkpoint, AGraphOutputIsReadIntoTheCallersBuffer) {
    auto runtime = build_runtime("a");
    ASSERT_TRUE(runtime);
    const std::vector<float> pcm{0.5f, -1.0f, 0.25f, 2.0f};
    const auto build = [&](nn::GraphBuilder& b) {
        ggml_runtime::GraphIo io;
        ggml_tensor* wave = upload_input(b, io, {pcm.size(), 1}, pcm, "w2v2_pcm", "new_pcm", "set_input_pcm", "upload_pcm");
        io.outputs.push_back({b.scale(wave, 3.0f, "triple"), pcm.size()});
        return io;
    };
    auto fresh = run_encoder_graph(*runtime, build);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(fresh->front(), (std::vector<float>{1.5f, -3.0f, 0.75f, 6.0f}));
    std::vector<float> buffer(6, 9.0f);
    auto into = run_encoder_graph_into(*runtime, build, buffer);
    ASSERT_TRUE(into) << into.error().to_string();
    EXPECT_EQ(buffer, (std::vector<float>{1.5f, -3.0f, 0.75f, 6.0f, 9.0f, 9.0f}));
    std::vector<float> small(3, 9.0f);
    auto refused = run_encoder_graph_into(*runtime, build, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "wav2vec2-ctc encoder shape error: graph output does not fit its buffer");
    EXPECT_EQ(small, std::vector<float>(3, 9.0f));
}

// A layer's first failing step names the layer form: a post-norm layer starts at the query
// product, a pre-norm one at its own norm; heads that do not span the hidden size fail the split.
TEST_F(Wav2Vec2Checkpoint, ALayerFailsAtItsOwnFirstStep) {
    auto runtime = build_runtime("a");
    ASSERT_TRUE(runtime);
    const Wav2Vec2CtcRuntimeConfig& c = runtime->config;
    struct Case {
        bool pre_norm;
        std::uint64_t width, heads;
        const char* label;
    };
    for (const Case& k : {Case{false, c.hidden_size / 2, c.n_heads, "w2v2_q"}, Case{true, c.hidden_size / 2, c.n_heads, "w2v2_pre_attn_norm_scale"},
                          Case{false, c.hidden_size, c.n_heads + 1, "w2v2_head_reshape"}, Case{true, c.hidden_size, c.n_heads + 1, "w2v2_head_reshape"}}) {
        SCOPED_TRACE(k.label);
        constexpr std::uint64_t kFrames = 3;
        const std::vector<float> x(k.width * kFrames, 0.5f);
        auto ran = run_encoder_graph(*runtime, [&](nn::GraphBuilder& b) {
            ggml_runtime::GraphIo io;
            ggml_tensor* in = upload_input(b, io, {k.width, kFrames}, x, "w2v2_x", "new_x", "set_input_x", "upload_x");
            const nn::Wav2Vec2LayerDims dims{c.hidden_size, k.heads, c.head_dim, kFrames, kEncoderNormEpsilon};
            const nn::Wav2Vec2LayerWeights& w = runtime->layers[0];
            io.outputs.push_back({k.pre_norm ? nn::wav2vec2_pre_norm_layer(b, in, w, dims) : nn::wav2vec2_post_norm_layer(b, in, w, dims), x.size()});
            return io;
        });
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, Wav2Vec2CtcEncoderError::Kind::Graph);
        EXPECT_EQ(ran.error().label, k.label);
    }
}

// The q8_0 matrices against the reference of the f16 ones: within the q8_0 tolerance.
TEST_F(Wav2Vec2Checkpoint, AQ80PackStaysWithinItsTolerance) {
    auto runtime = build_runtime("a", pack_import::ImportQuantization::Q8_0);
    ASSERT_TRUE(runtime);
    auto logits = compute_wav2vec2_ctc_logits(*runtime, normalize_wav2vec2_waveform(test::clip_samples()));
    ASSERT_TRUE(logits) << logits.error().to_string();
    EXPECT_LT(nn::test::relative_to_largest(logits->values, test::reference()["logits.a"].values), 3e-2);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderVariant,
                         ::testing::Combine(::testing::Values("a", "b", "c5", "c4"), ::testing::Values(kExtractorChunkFrames, std::uint64_t{7})));

// Chunks of a ramp and of a step, whose means differ from chunk to chunk, join to the whole
// series' mean and variance whatever their sizes.
TEST(Wav2Vec2ChannelMoments, ChunksOfAnySizeJoinToTheWholeSeries) {
    constexpr std::uint64_t kFrames = 100;
    std::vector<float> ramp(kFrames), step(kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        ramp[i] = static_cast<float>(i);
        step[i] = i < 30 ? 0.0f : 10.0f;
    }
    auto expected = [](const std::vector<float>& x) {
        double sum = 0, squares = 0;
        for (float v : x) sum += v;
        const double mean = sum / static_cast<double>(x.size());
        for (float v : x) squares += (v - mean) * (v - mean);
        return std::pair{mean, squares / static_cast<double>(x.size())};
    };
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{7}, kFrames}) {
        SCOPED_TRACE(chunk);
        ChannelMoments moments(2);
        for (std::uint64_t a = 0; a < kFrames; a += chunk) {
            const std::uint64_t n = std::min(chunk, kFrames - a);
            std::vector<float> values(ramp.begin() + static_cast<std::ptrdiff_t>(a), ramp.begin() + static_cast<std::ptrdiff_t>(a + n));
            values.insert(values.end(), step.begin() + static_cast<std::ptrdiff_t>(a), step.begin() + static_cast<std::ptrdiff_t>(a + n));
            moments.add(values, n);
        }
        EXPECT_EQ(moments.frames(), kFrames);
        for (auto [channel, series] : {std::pair{0u, &ramp}, std::pair{1u, &step}}) {
            const auto [mean, variance] = expected(*series);
            EXPECT_NEAR(moments.mean(channel), mean, 1e-9) << channel;
            EXPECT_NEAR(moments.variance(channel), variance, 1e-9) << channel;
        }
    }
}

TEST_F(Wav2Vec2Checkpoint, FramesFollowTheExtractorStrides) {
    auto runtime = build_runtime("a");
    ASSERT_TRUE(runtime);
    for (auto [samples, frames] : {std::pair<std::size_t, std::uint64_t>{400, 1}, {720, 2}, {16000, 49}}) {
        std::vector<float> wave(samples);
        for (std::size_t i = 0; i < samples; ++i) wave[i] = static_cast<float>((i * 37 % 101) / 50.0 - 1.0);
        auto logits = compute_wav2vec2_ctc_logits(*runtime, normalize_wav2vec2_waveform(wave));
        ASSERT_TRUE(logits) << logits.error().to_string();
        EXPECT_EQ(logits->frames, frames) << samples;
        EXPECT_EQ(logits->values.size(), frames * 32) << samples;
    }
    auto short_clip = compute_wav2vec2_ctc_logits(*runtime, std::vector<float>(399, 0.5f));
    ASSERT_FALSE(short_clip);
    EXPECT_EQ(short_clip.error().to_string(), "wav2vec2-ctc encoder shape error: feature extractor produced zero frames");
}

// The samples an extractor chunk reads: a wider span than its frames see would still give the same
// frames, but the clip's last chunk would read past the end of the waveform.
TEST(Wav2Vec2Extractor, AChunkReadsExactlyTheSamplesItsFramesSee) {
    const struct {
        std::uint64_t first, frames, start, count;
    } cases[] = {{0, 1, 0, 400}, {3, 2, 960, 720}, {48, 1, 15360, 400}};
    for (const auto& c : cases) {
        const SampleSpan span = wav2vec2_frame_samples(c.first, c.frames);
        EXPECT_EQ(span.first, c.start) << c.first;
        EXPECT_EQ(span.count, c.count) << c.first;
    }
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
