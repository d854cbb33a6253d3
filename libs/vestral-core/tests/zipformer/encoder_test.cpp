// The streaming encoder over three chunk windows against the float64 reference of each pack:
// the embed rows, every layer's output and its six new caches, and the encoder output; on a
// simulated GPU the same as the host runner, with the caches through the host or kept on the
// device, whose hops a stream must present in order; several chunks at once on the host give what
// the same chunks give one at a time.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "checkpoint_fixture.h"
#include "simulated_gpu.h"
#include "ggml_runtime/runner_options.h"
#include "models/xasr_zipformer/encoder/encoder_runtime.h"

namespace vestral::models::xasr_zipformer {
namespace {

class StreamingEncoder : public test::TorchFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamingEncoder, MatchesTheReferenceLayerByLayerOverThreeChunks) {
    const std::string storage = GetParam(), pack_storage = storage == "f16" ? "f32" : storage;
    const double tolerance = storage == "q8_0" ? 3e-2 : 2e-3;
    test::OpenedPack pack(test::imported_pack(pack_storage));
    ASSERT_TRUE(pack.reader);
    auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error();
    const auto& ref = test::reference();
    const std::vector<float>& features = ref["enc.features"].values;
    const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
    constexpr const char* kCaches[] = {"key", "nonlin", "val1", "val2", "conv1", "conv2"};
    XasrEncoderStreamState state;
    for (std::uint64_t c = 0; c < 3; ++c) {
        const std::span<const float> window = std::span(features).subspan(c * pack.geometry.decode_chunk_len * 80, rows * 80);
        auto chunk = run_xasr_encoder_chunk(**runtime, window, rows, c == 0 ? nullptr : &state, true);
        ASSERT_TRUE(chunk) << chunk.error();
        const std::string at = fmt::format("enc.{}.{}.", storage, c);
        ASSERT_EQ(chunk->taps.size(), 1u + 2 * 7);
        EXPECT_LT(test::relative_error(chunk->taps[0], ref[at + "embed"].values), tolerance) << at << "embed";
        for (std::size_t g = 0; g < 2; ++g) {
            EXPECT_LT(test::relative_error(chunk->taps[1 + 7 * g], ref[fmt::format("{}layer{}", at, g)].values), tolerance) << at << "layer" << g;
            for (std::size_t k = 0; k < 6; ++k) {
                EXPECT_LT(test::relative_error(chunk->state.layers[g][k], ref[fmt::format("{}layer{}.{}", at, g, kCaches[k])].values), tolerance)
                    << at << "layer" << g << "." << kCaches[k];
            }
        }
        EXPECT_EQ(chunk->frames, 8u);
        EXPECT_EQ(chunk->width, 48u);
        EXPECT_LT(test::relative_error(chunk->output, ref[at + "out"].values), tolerance) << at << "out";
        // The 45-row window: 19 frequency columns and 19 subsampled frames, 16 rows out past the 3-frame cache.
        EXPECT_EQ(chunk->state.embed_cache.size(), 19u * 3 * 128);
        EXPECT_EQ(chunk->taps[0].size(), 16u * 32);
        state = std::move(chunk->state);
    }
    EXPECT_EQ((*runtime)->graph_builds, 1u);  // one window shape: one graph for every chunk
}

INSTANTIATE_TEST_SUITE_P(Storages, StreamingEncoder, ::testing::Values("f16", "q8_0"));

// A window too short for a convolution kernel or whose embed leaves no frame past its three-frame
// cache, or an embed norm without its log scale, is refused by the embed's own step, and the graph
// refused for it is not kept.
TEST(StreamingEncoderWindow, AWindowTooShortForTheEmbedCacheIsRefused) {
    struct Case {
        std::uint64_t rows;  // 13: 11, 5, then 3 subsampled frames
        bool drop_log_scale;
        const char* refusal;
    };
    const Case cases[] = {{2, false, "xasr conv2d kernel exceeds padded input"},   // 3-high kernels over 2 rows
                          {4, false, "xasr conv2d kernel exceeds padded input"},   // 2 rows into conv.4
                          {13, false, "xasr encoder embed subsampled frames must exceed cache frames"},
                          {45, true, "xasr encoder embed out_norm_log_scale must not be empty"}};
    for (const Case& c : cases) {
        test::OpenedPack pack(test::imported_pack("f32"));
        ASSERT_TRUE(pack.reader);
        auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(runtime) << runtime.error();
        if (c.drop_log_scale) (*runtime)->weights.embed_out_norm_log_scale.clear();
        const std::vector<float> window(c.rows * 80, 0.0f);
        auto chunk = run_xasr_encoder_chunk(**runtime, window, c.rows, nullptr);
        ASSERT_FALSE(chunk) << c.refusal;
        EXPECT_EQ(chunk.error(), fmt::format("xasr encoder GGML backend failed at encoder_embed_alloc: ggml cpu graph input tensors are unsupported: {}", c.refusal));
        EXPECT_FALSE((*runtime)->graph);
    }
}

// A stream state whose caches do not fit the graph, or a window of the wrong size, is refused by
// the name of what does not fit before anything is uploaded; the graph stays and the next chunk
// runs on it.
using StreamStateFit = test::TorchFolder;

TEST_F(StreamStateFit, ACacheOrWindowThatDoesNotFitIsRefusedByName) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error();
    const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
    const std::vector<float> window(rows * 80, 0.5f);
    auto first = run_xasr_encoder_chunk(**runtime, window, rows, nullptr);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->state.layers.size(), 2u);
    const std::size_t keys = first->state.layers[0][0].size(), nonlin = first->state.layers[1][1].size();
    const struct {
        const char* name;
        void (*spoil)(XasrEncoderStreamState&);
        std::size_t window_values;
        std::string error;
    } cases[] = {
        {"window one value short", [](XasrEncoderStreamState&) {}, rows * 80 - 1,
         fmt::format("encoder embed feature input has {} values, expected {}x80={}", rows * 80 - 1, rows, rows * 80)},
        {"a layer's caches missing", [](XasrEncoderStreamState& s) { s.layers.pop_back(); }, rows * 80, "full encoder got 1 layer cache(s), expected 2"},
        {"embed cache one value short", [](XasrEncoderStreamState& s) { s.embed_cache.pop_back(); }, rows * 80,
         "xasr_embed_cache has 7295 cache values, expected 7296"},
        {"key cache one value short", [](XasrEncoderStreamState& s) { s.layers[0][0].pop_back(); }, rows * 80,
         fmt::format("xasr_stack0_attn_cache has {} cache values, expected {}", keys - 1, keys)},
        {"second layer's nonlin cache one value long", [](XasrEncoderStreamState& s) { s.layers[1][1].push_back(0.0f); }, rows * 80,
         fmt::format("xasr_stack0_nonlin_cache has {} cache values, expected {}", nonlin + 1, nonlin)},
    };
    for (const auto& c : cases) {
        XasrEncoderStreamState state = first->state;
        c.spoil(state);
        auto chunk = run_xasr_encoder_chunk(**runtime, std::span(window).first(c.window_values), rows, &state);
        ASSERT_FALSE(chunk) << c.name;
        EXPECT_EQ(chunk.error(), "xasr encoder graph shape error: " + c.error) << c.name;
    }
    auto next = run_xasr_encoder_chunk(**runtime, window, rows, &first->state);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*runtime)->graph_builds, 1u);
}

// Encoder weights that do not hold what the stack chain reads, or whose stack 0 is not as wide as
// the embed rows, are refused by the stack before any of it is read; a downsample whose weights do
// not fit its factor or do not make a softmax, and attention whose position width does not fit its
// heads, are refused by their own step. No graph is kept.
using StackChain = test::TorchFolder;

TEST_F(StackChain, AStackTheChainCannotReadIsRefused) {
    const std::string shape = "xasr encoder graph shape error: ", at = "xasr encoder GGML backend failed at ",
                      refused = ": ggml cpu graph input tensors are unsupported: ";
    const struct {
        void (*spoil)(XasrEncoderWeights&);
        std::string error;
    } cases[] = {
        {[](XasrEncoderWeights& w) { w.stacks.clear(); }, shape + "encoder weights do not include stack0"},
        {[](XasrEncoderWeights& w) { w.stacks[0].encoder_dim = 31; }, shape + "full encoder input dim 32 does not match stack0 dim 31"},
        {[](XasrEncoderWeights& w) { w.stacks.pop_back(); }, shape + "encoder weights missing stack1"},
        {[](XasrEncoderWeights& w) { w.stacks[0].downsampling_factor = 0; }, shape + "stack0 downsampling factor must be > 0"},
        {[](XasrEncoderWeights& w) { w.stacks[0].downsampling_factor = 2; }, shape + "stack0 contract drift: downsampling_factor=2"},
        {[](XasrEncoderWeights& w) { w.stacks[1].downsampling_factor = 0; }, shape + "stack1 downsampling factor must be > 0"},
        {[](XasrEncoderWeights& w) { w.stacks[1].downsample_bias.reset(); }, shape + "stack1 missing downsample bias"},
        {[](XasrEncoderWeights& w) { w.stacks[1].downsample_bias->push_back(0.0f); },
         at + "full_encoder_downsample_graph" + refused + "xasr downsample weights length must match factor"},
        {[](XasrEncoderWeights& w) { w.downsample_output_bias.clear(); },
         at + "full_encoder_output_downsample_graph" + refused + "xasr downsample dimensions must be positive"},
        {[](XasrEncoderWeights& w) { std::ranges::fill(*w.stacks[1].downsample_bias, std::numeric_limits<float>::infinity()); },
         at + "full_encoder_downsample_graph" + refused + "xasr softmax denominator must be finite and positive"},
        {[](XasrEncoderWeights& w) { w.stacks[0].layers[0].self_attn_weights_linear_pos.output_dim = 0; },
         at + "xasr_attention" + refused + "xasr self attention weights dimensions must be positive"},
        {[](XasrEncoderWeights& w) { w.stacks[0].layers[0].self_attn_weights_linear_pos.output_dim += 1; },
         at + "xasr_attention" + refused + "xasr self attention pos output dim must be divisible by num_heads"},
    };
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
    const std::vector<float> window(rows * 80, 0.0f);
    for (const auto& c : cases) {
        auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(runtime) << runtime.error();
        ASSERT_EQ((*runtime)->weights.stacks.size(), 2u);
        c.spoil((*runtime)->weights);
        auto chunk = run_xasr_encoder_chunk(**runtime, window, rows, nullptr);
        ASSERT_FALSE(chunk) << c.error;
        EXPECT_EQ(chunk.error(), c.error);
        EXPECT_FALSE((*runtime)->graph) << c.error;
    }
}

// A convolution kernel without dims is refused by name before its length is read: by the layer on
// the host runner, and by the resident cache arena, which sizes the chunk caches from it, on a device.
using KernelRank = test::TorchFolder;

TEST_F(KernelRank, AConvolutionKernelWithoutDimsIsRefused) {
    const vestral::testing::ScopedEnv scheduler{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    using K = ggml_runtime::GraphBackendKind;
    const std::string refused = "ggml cpu graph input tensors are unsupported: xasr convolution ";
    const struct {
        const char* name;
        K lane;
        XasrConv* (*kernel)(XasrEncoderWeights&);
        std::string error;
    } cases[] = {
        {"host, first causal kernel", K::Cpu, [](XasrEncoderWeights& w) { return &w.stacks[0].layers[0].conv_module1.causal_conv; },
         "xasr encoder GGML backend failed at xasr_conv_module: " + refused + "causal kernel must have rank >= 1"},
        {"host, last chunkwise kernel", K::Cpu, [](XasrEncoderWeights& w) { return &w.stacks[1].layers[0].conv_module2.chunkwise_conv; },
         "xasr encoder GGML backend failed at xasr_conv_module: " + refused + "chunk kernel must have rank >= 1"},
        {"resident, last chunkwise kernel", K::Gpu, [](XasrEncoderWeights& w) { return &w.stacks[1].layers[0].conv_module2.chunkwise_conv; },
         "xasr encoder GGML backend failed at resident_encoder_cache_arena_init: " + refused + "chunk kernel must have rank >= 1"},
    };
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
    const std::vector<float> window(rows * 80, 0.0f);
    for (const auto& c : cases) {
        auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, c.lane);
        ASSERT_TRUE(runtime) << runtime.error();
        ASSERT_EQ((*runtime)->resident, c.lane == K::Gpu) << c.name;
        XasrConv& kernel = *c.kernel((*runtime)->weights);
        kernel.weight.dims.clear();
        auto chunk = run_xasr_encoder_chunk(**runtime, window, rows, nullptr);
        ASSERT_FALSE(chunk) << c.name;
        EXPECT_EQ(chunk.error(), c.error) << c.name;
    }
}

// Consecutive chunks through the encoder at once give what they give one at a time: the embed rows,
// every layer's output, the encoder output and all the new caches. The features repeat the
// reference clip's rows to reach five chunks.
TEST(BatchedEncoder, ChunksAtOnceEqualTheSameChunksOneAtATime) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error();
    const std::vector<float>& clip = test::reference()["enc.features"].values;
    const std::uint64_t hop = pack.geometry.decode_chunk_len, rows = hop + kXasrChunkLookahead, clip_rows = clip.size() / 80;
    constexpr std::uint64_t kFirst = 1;  // the batch continues a stream, the first chunk alone before it
    std::vector<float> features((kFirst + 5) * hop * 80 + rows * 80);
    for (std::uint64_t i = 0; i < features.size() / 80; ++i) std::copy_n(clip.begin() + (i % clip_rows) * 80, 80, features.begin() + i * 80);
    auto window = [&](std::uint64_t c) { return std::span<const float>(features).subspan(c * hop * 80, rows * 80); };
    auto opening = run_xasr_encoder_chunk(**runtime, window(0), rows, nullptr);
    ASSERT_TRUE(opening) << opening.error();
    for (const std::uint64_t chunks : {1u, 2u, 3u, 5u}) {
        XasrEncoderStreamState state = opening->state;
        std::vector<std::vector<float>> single;  // each tap, every chunk's after the one before
        for (std::uint64_t c = kFirst; c < kFirst + chunks; ++c) {
            auto chunk = run_xasr_encoder_chunk(**runtime, window(c), rows, &state, true);
            ASSERT_TRUE(chunk) << chunk.error();
            single.resize(chunk->taps.size() + 1);
            for (std::size_t t = 0; t < chunk->taps.size(); ++t) single[t].insert(single[t].end(), chunk->taps[t].begin(), chunk->taps[t].end());
            single.back().insert(single.back().end(), chunk->output.begin(), chunk->output.end());
            state = std::move(chunk->state);
        }
        std::vector<float> windows;
        for (std::uint64_t c = kFirst; c < kFirst + chunks; ++c) windows.insert(windows.end(), window(c).begin(), window(c).end());
        auto batched = run_xasr_encoder_chunk(**runtime, windows, rows, &opening->state, true, chunks);
        ASSERT_TRUE(batched) << batched.error();
        EXPECT_EQ(batched->frames, chunks * 8);
        ASSERT_EQ(batched->taps.size() + 1, single.size());
        batched->taps.push_back(batched->output);
        // Taps: the embed rows, then each layer's output and its six caches.
        for (std::size_t t = 0; t < single.size(); ++t) {
            const bool cache = t > 0 && t < single.size() - 1 && (t - 1) % 7 != 0;
            const std::size_t size = cache ? single[t].size() / chunks : single[t].size();
            EXPECT_LT(test::relative_error(batched->taps[t], std::span(single[t]).last(size)), 1e-4) << chunks << " chunks, tap " << t;
        }
        EXPECT_LT(test::relative_error(batched->state.embed_cache, state.embed_cache), 1e-4) << chunks;
        ASSERT_EQ(batched->state.layers.size(), state.layers.size());
        for (std::size_t l = 0; l < state.layers.size(); ++l) {
            for (std::size_t k = 0; k < kXasrLayerCaches; ++k) {
                EXPECT_LT(test::relative_error(batched->state.layers[l][k], state.layers[l][k]), 1e-4) << chunks << " chunks, layer " << l << "." << k;
            }
        }
    }
    EXPECT_EQ((*runtime)->graph_builds, 5u);  // one chunk without and with taps, then each batch shape
}

// The same three chunks on a simulated GPU give the host runner's output: with a scheduler the
// caches travel through the host, without one they stay on the device, in two banks.
class DeviceEncoder : public test::TorchFolder, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceEncoder, EqualsTheHostRunnerOverThreeChunks) {
    const bool resident = GetParam();
    const vestral::testing::ScopedEnv scheduler{"VESTRAL_GGML_USE_SCHEDULER", resident ? "0" : "1"};
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto host = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
    auto device = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_TRUE(host && device) << (host ? device.error() : host.error());
    ASSERT_EQ((*device)->runner->identity.stable_id, "CUDA0");
    ASSERT_EQ((*device)->resident, resident);
    const std::vector<float>& features = test::reference()["enc.features"].values;
    const std::uint64_t chunk_rows = pack.geometry.decode_chunk_len, rows = chunk_rows + kXasrChunkLookahead;
    XasrEncoderStreamState host_state, device_state;
    for (std::uint64_t c = 0; c < 3; ++c) {
        const std::span<const float> window = std::span(features).subspan(c * chunk_rows * 80, rows * 80);
        auto on_host = run_xasr_encoder_chunk(**host, window, rows, c == 0 ? nullptr : &host_state);
        auto on_device = run_xasr_encoder_chunk(**device, window, rows, c == 0 ? nullptr : &device_state);
        ASSERT_TRUE(on_host && on_device) << (on_host ? on_device.error() : on_host.error());
        EXPECT_LT(test::relative_error(on_device->output, on_host->output), 1e-5) << c;
        EXPECT_LT(test::relative_error(on_device->state.embed_cache, on_host->state.embed_cache), 1e-4) << c;
        if (resident) {
            EXPECT_TRUE(on_device->state.layers.empty());
            EXPECT_EQ(on_device->state.generation, 1u);
            EXPECT_EQ(on_device->state.hop, c + 1);
        } else {
            ASSERT_EQ(on_device->state.layers.size(), on_host->state.layers.size());
        }
        for (std::size_t g = 0; g < on_device->state.layers.size(); ++g) {
            for (std::size_t k = 0; k < kXasrLayerCaches; ++k) {
                EXPECT_LT(test::relative_error(on_device->state.layers[g][k], on_host->state.layers[g][k]), 1e-5) << c << " layer " << g << " cache " << k;
            }
        }
        host_state = std::move(on_host->state);
        device_state = std::move(on_device->state);
    }
    EXPECT_EQ((*device)->graph_builds, resident ? 2u : 1u);  // one graph per bank
    // Tables, masks and pads went up with each graph's first chunk only.
    if (resident) {
        for (const auto& graph : (*device)->resident_state->graphs) EXPECT_EQ(graph->static_uploads, 1u);
    } else {
        EXPECT_EQ((*device)->graph->static_uploads, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, DeviceEncoder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Resident" : "ThroughTheHost"; });

// A stream's hops come in order: presenting a stale hop drops the device state, so the stream
// cannot go on, while a new stream starts a new generation on zeroed caches; chunks at once are refused.
using ResidentEncoder = test::TorchFolder;

TEST_F(ResidentEncoder, AStaleHopLosesTheStreamAndANewStreamStartsAfresh) {
    const vestral::testing::ScopedEnv scheduler{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto device = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_TRUE(device) << device.error();
    const std::vector<float>& features = test::reference()["enc.features"].values;
    const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
    const std::span<const float> first = std::span(features).first(rows * 80);
    auto one = run_xasr_encoder_chunk(**device, first, rows, nullptr);
    ASSERT_TRUE(one) << one.error();
    auto two = run_xasr_encoder_chunk(**device, first, rows, &one->state);
    ASSERT_TRUE(two) << two.error();
    const std::string error = "xasr encoder graph shape error: xasr resident encoder ";
    EXPECT_EQ(run_xasr_encoder_chunk(**device, first, rows, &one->state).error(), error + "hop token is stale or out of order");
    EXPECT_EQ(run_xasr_encoder_chunk(**device, first, rows, &two->state).error(), error + "generation lost its device state");
    XasrEncoderStreamState tokenless = two->state;
    tokenless.hop.reset();
    EXPECT_EQ(run_xasr_encoder_chunk(**device, first, rows, &tokenless).error(), error + "state is missing its hop token");
    auto fresh = run_xasr_encoder_chunk(**device, first, rows, nullptr);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->state.generation, 2u);
    EXPECT_EQ(fresh->state.hop, 1u);
    EXPECT_EQ(fresh->output, one->output);  // zeroed caches again
    auto other = run_xasr_encoder_chunk(**device, first, rows, nullptr);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(run_xasr_encoder_chunk(**device, first, rows, &fresh->state).error(), error + "generations cannot interleave on one actor");
    // The banks hold one chunk's caches: chunks at once are refused, not run against them.
    std::vector<float> two_windows(first.begin(), first.end());
    two_windows.insert(two_windows.end(), first.begin(), first.end());
    EXPECT_EQ(run_xasr_encoder_chunk(**device, two_windows, rows, nullptr, false, 2).error(),
              "xasr encoder graph shape error: batched chunks need the host runner");
}

// The CPU lane's runner takes half the usable processors (at least two) unless the count is fixed.
TEST(XasrRuntimeGraphOptions, TheCpuLaneTakesHalfTheProcessorsUnlessTheCountIsFixed) {
    const struct {
        std::optional<std::string> variable;
        std::optional<std::uint64_t> threads;
    } cases[] = {{std::nullopt, ggml_runtime::default_cpu_threads(ggml_runtime::usable_processors(), ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::CpuThreadShare::Narrow)}, {"3", 3}};
    for (const auto& c : cases) {
        const vestral::testing::ScopedEnv env{"VESTRAL_GGML_CPU_THREADS", c.variable};
        const ggml_runtime::GraphRunnerOptions options = xasr_runtime_graph_options(ggml_runtime::GraphBackendKind::Cpu);
        EXPECT_EQ(options.cpu_threads, c.threads) << c.variable.value_or("unset");
        EXPECT_GE(options.node_capacity, 16384u);
    }
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
