/*
 * Turns an utterance's feature frames into encoder rows, using weights loaded beforehand into a
 * static arena. The loader walks each block's tensor names by slot number, and the graph code
 * reads the tensors back through the same slots, so the name table and the enum have to agree. A
 * request is checked first, for feature size, frame count and table capacity, and then one graph
 * runs: subsampling, the blocks in order, and a closing layer norm. The subsampled frame count T
 * links these parts, since it sets the reshapes, the attention length and the slice of the
 * position table that is viewed.
 */
#include "models/dolphin/encoder/encoder.h"

#include <fmt/format.h>

#include <cmath>

#include "models/dolphin/runtime/arena_loader.h"
#include "nn/conformer.h"
#include "nn/conv_stem.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;
using nn::GraphBuilder;

namespace {

using EncErr = DolphinEncoderError;

// Tensor name suffixes in slot order: entry s is loaded into t[s], so this list and Slot must
// change together. For example, entry 14 is attn.linear_pos.weight and PosW is 14. A swap between
// two tensors of equal shape would pass any size check and only show up as wrong output.
constexpr const char* kBlockParts[41] = {
    "norm_ff_macaron.weight", "norm_ff_macaron.bias", "feed_forward_macaron.w_1.weight", "feed_forward_macaron.w_1.bias",
    "feed_forward_macaron.w_2.weight", "feed_forward_macaron.w_2.bias", "norm_mha.weight", "norm_mha.bias", "attn.linear_q.weight",
    "attn.linear_q.bias", "attn.linear_k.weight", "attn.linear_k.bias", "attn.linear_v.weight", "attn.linear_v.bias",
    "attn.linear_pos.weight", "attn.pos_bias_u", "attn.pos_bias_v", "attn.linear_out.weight", "attn.linear_out.bias", "norm_mlp.weight",
    "norm_mlp.bias", "cgmlp.channel_proj1.0.weight", "cgmlp.channel_proj1.0.bias", "cgmlp.csgu.norm.weight", "cgmlp.csgu.norm.bias",
    "cgmlp.csgu.conv.weight", "cgmlp.csgu.conv.bias", "cgmlp.channel_proj2.weight", "cgmlp.channel_proj2.bias",
    "depthwise_conv_fusion.weight", "depthwise_conv_fusion.bias", "merge_proj.weight", "merge_proj.bias", "norm_ff.weight", "norm_ff.bias",
    "feed_forward.w_1.weight", "feed_forward.w_1.bias", "feed_forward.w_2.weight", "feed_forward.w_2.bias", "norm_final.weight",
    "norm_final.bias"};

// Unscoped so that a slot can index t[] directly and take part in arithmetic. half_step relies on
// six neighbours in the order norm weight, norm bias, W1, b1, W2, b2, starting at MacNormW or
// FfNormW, so those two runs must stay contiguous.
enum Slot : std::size_t {
    MacNormW, MacNormB, MacUpW, MacUpB, MacDownW, MacDownB, MhaNormW, MhaNormB, QW, QB, KW, KB, VW, VB, PosW, BiasU, BiasV, OutW, OutB,
    MlpNormW, MlpNormB, Proj1W, Proj1B, CsguNormW, CsguNormB, CsguConvW, CsguConvB, Proj2W, Proj2B, FusionW, FusionB, MergeW, MergeB,
    FfNormW, FfNormB, FfUpW, FfUpB, FfDownW, FfDownB, FinalW, FinalB
};

// Maps a loader error onto the encoder's own error kinds. The Ggml case leaves the switch and
// becomes a Backend error, with the loader's name as its stage and the graph error as its cause.
EncErr from_load(const DolphinLoadError& e) {
    switch (e.kind) {
        case DolphinLoadError::Kind::MissingWeight: return {EncErr::MissingWeight{e.name}};
        case DolphinLoadError::Kind::WeightSize: return {EncErr::WeightSize{e.name, e.found, e.expected}};
        case DolphinLoadError::Kind::Ggml: break;
    }
    return {EncErr::Backend{e.name, e.graph_error}};
}

std::unexpected<EncErr> shape(std::string detail) { return std::unexpected(EncErr{EncErr::Shape{std::move(detail)}}); }

constexpr std::uint64_t kSubsampleKernel = 3, kSubsampleStride = 2;

// The length test comes before the subtraction because t is unsigned and t - 3 would wrap for
// shorter inputs. Division rounds down, so 3 and 4 frames both give 1, and 5 gives 2.
std::expected<std::uint64_t, std::string> subsample_stage(std::uint64_t t) {
    if (t < kSubsampleKernel) return std::unexpected(fmt::format("conv2d subsampling requires at least {} input frames, got {}", kSubsampleKernel, t));
    return (t - kSubsampleKernel) / kSubsampleStride + 1;
}

}  // namespace

// 100 feature frames become 49 after the first stage and 24 after the second. The second stage can
// refuse what the first accepted: 6 frames become 2, and the message then reports 2 rather than 6.
std::expected<std::uint64_t, std::string> subsampled_frame_count(std::uint64_t feature_frames) {
    auto first = subsample_stage(feature_frames);
    if (!first) return first;
    return subsample_stage(*first);
}

// Finds the minimum by trying counts upwards, so it follows the stage rule if the constants
// change. With kernel 3 and stride 2 it stops at 7, which goes to 3 and then 1, while 6 goes to 2
// and is refused.
std::uint64_t conv2d_subsampling_min_frames() {
    std::uint64_t n = 1;
    while (!subsampled_frame_count(n)) ++n;
    return n;
}

// With a capacity of 24, up to 102 feature frames fit, since 102 becomes 50 and then 24. 103
// becomes 51 and then 25, which does not.
bool fits_resident_position_table(std::uint64_t resident_position_capacity, std::uint64_t feature_frames) {
    auto frames = subsampled_frame_count(feature_frames);
    return !frames || *frames <= resident_position_capacity;
}

// Builds 2c - 1 rows of d values, stored row after row. The capacity c must be at least 1, because
// 2c - 1 is unsigned and would wrap at zero; the caller in this file raises its capacity to 1 for
// that reason.
std::vector<float> dolphin_relative_position_table(std::uint64_t d, std::uint64_t c) {
    const std::uint64_t rows = 2 * c - 1;
    std::vector<float> table(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Both terms are converted to double before subtracting, so the lower half of the table
        // gets negative positions. For c = 3 the rows hold 2, 1, 0, -1, -2.
        const double p = static_cast<double>(c - 1) - static_cast<double>(r);
        for (std::uint64_t j = 0; j < d; j += 2) {
            // The factor on p is 1 at j = 0 and shrinks as j grows, so later column pairs vary
            // more slowly with position. The angle is computed in double and narrowed to float
            // only after the sine or cosine.
            const double angle = std::exp((static_cast<double>(j) / static_cast<double>(d)) * -9.210340371976184) * p;
            table[r * d + j] = static_cast<float>(std::sin(angle));
            // With an odd d the last column has a sine but no cosine partner. Without this test
            // the write would land in the next row, or past the end of the table on the last row.
            if (j + 1 < d) table[r * d + j + 1] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

// Requests each tensor with the shape the geometry implies, then uploads them together at the end.
// Loader failures are looked at once, after upload, so the tensors requested before it must not be
// relied on until it succeeds.
std::expected<DolphinEncoderWeights, DolphinEncoderError> build_dolphin_encoder_weights(GgmlGraphRunner& runner, const DolphinEncoderGeometry& g,
                                                                                      const DolphinRuntimeWeights& weights, std::uint64_t context) {
    DolphinEncoderWeights enc{};
    enc.geometry = g;
    // The arena is sized for 41 tensors per block plus 9 others: six for the subsampler, two for
    // the closing norm and one position table. Adding a tensor means raising this count.
    DolphinArenaLoader load(weights, runner, enc.arena, 41 * g.n_layers + 9, "dolphin_weight");
    // The frame rule also applies along the frequency axis, because the convolutions use the same
    // kernel and stride there. A feature_dim of 80 leaves 39 and then 19 rows, so the projection
    // after the stem takes 19·D inputs. A feature_dim the rule refuses counts as 1 here.
    const std::uint64_t D = g.d_model, U = g.cgmlp_units, H = U / 2, F2 = subsampled_frame_count(g.feature_dim).value_or(1);  // the frequency rows left
    using Dims = std::vector<std::uint64_t>;
    auto vec = [&](const std::string& name, std::uint64_t n) { return load.f32(name, Dims{n}, "weight_alloc_1d"); };
    // Dimensions are in ggml order, fastest axis first: kernel width, kernel height, input
    // channels, output channels. The biases are shaped {1, 1, D, 1} so that they broadcast over
    // both image axes and add one value per channel.
    enc.conv0_w = load.f32("encoder.embed.conv.0.weight", Dims{3, 3, 1, D}, "weight_alloc_4d");
    enc.conv0_b = load.f32("encoder.embed.conv.0.bias", Dims{1, 1, D, 1}, "weight_alloc_4d");
    enc.conv2_w = load.f32("encoder.embed.conv.2.weight", Dims{3, 3, D, D}, "weight_alloc_4d");
    enc.conv2_b = load.f32("encoder.embed.conv.2.bias", Dims{1, 1, D, 1}, "weight_alloc_4d");
    enc.out_w = load.linear("encoder.embed.out.0.weight", D * F2, D);
    enc.out_b = vec("encoder.embed.out.0.bias", D);
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        DolphinEncoderBlock b{};
        for (std::size_t s = 0; s < 41; ++s) {
            const std::string name = fmt::format("encoder.encoders.{}.{}", i, kBlockParts[s]);
            ggml_tensor*& t = b.t[s];
            // Picks the shape from the slot. Slots not named here are vectors of length D, which
            // covers the block-width norms, most biases and the two attention position biases. The
            // depthwise kernels carry a 1 where a full convolution has its input channels, with
            // one filter for each of the H or 2D channels.
            switch (s) {
                case MacUpW: case FfUpW: t = load.linear(name, D, g.ffn_dim); break;
                case MacDownW: case FfDownW: t = load.linear(name, g.ffn_dim, D); break;
                case QW: case KW: case VW: case PosW: case OutW: t = load.linear(name, D, D); break;
                case Proj1W: t = load.linear(name, D, U); break;
                case Proj2W: t = load.linear(name, H, D); break;
                case MergeW: t = load.linear(name, 2 * D, D); break;
                case CsguConvW: t = load.f32(name, Dims{g.cgmlp_kernel, 1, 1, H}, "weight_alloc_4d"); break;
                case FusionW: t = load.f32(name, Dims{g.merge_kernel, 1, 1, 2 * D}, "weight_alloc_4d"); break;
                case MacUpB: case FfUpB: t = vec(name, g.ffn_dim); break;
                case Proj1B: t = vec(name, U); break;
                case CsguNormW: case CsguNormB: case CsguConvB: t = vec(name, H); break;
                case FusionB: t = vec(name, 2 * D); break;
                default: t = vec(name, D); break;
            }
        }
        enc.blocks.push_back(b);
    }
    enc.after_norm_w = vec("encoder.after_norm.weight", D);
    enc.after_norm_b = vec("encoder.after_norm.bias", D);
    if (g.multilingual) {
        // A context of 0 is raised to 1, which gives a one-row table for relative position 0.
        enc.capacity = std::max<std::uint64_t>(context, 1);
        std::uint64_t values = 0;
        // The bound on the capacity is tested first, so 2·C - 1 cannot wrap before the checked
        // multiplication by D sees it. The byte size is not covered by this test, only the number
        // of values.
        if (enc.capacity > (std::uint64_t{1} << 62) || __builtin_mul_overflow(2 * enc.capacity - 1, D, &values)) {
            return shape("relative position table size overflow");
        }
        enc.positions = load.computed(dolphin_relative_position_table(D, enc.capacity), D, 2 * enc.capacity - 1, "dolphin_rel_pos", "weight_alloc_relpos");
    } else {
        // An absolute table comes from the pack with one row per position, so its capacity is the
        // pack's max_ctx and the context argument has no effect.
        enc.capacity = g.max_ctx;
        enc.positions = load.f32("encoder.embed.pos_enc.pe", Dims{D, g.max_ctx}, "weight_alloc_pos");
    }
    if (auto ok = load.upload(); !ok) return std::unexpected(from_load(ok.error()));
    return enc;
}

namespace {

constexpr nn::HeadSplitLabels kHeadSplit{"attn_reshape", "attn_permute", "attn_cont"};
// Labels for the steps inside the shared attention helper. They are matched by position, so the
// grouping and order have to follow the fields of nn::RelativeShiftLabels.
constexpr nn::RelativeShiftLabels kAttentionLabels{
    {"attention", "attention", "attention", "attention"},
    {kHeadSplit, kHeadSplit, kHeadSplit, kHeadSplit, kHeadSplit},
    {"attn_cont", "attn_cont", "attention", "attention", "attention", "attention", "attention", "attention", "attention", "attention", "attention",
     "attention", "attention", "attention"},
    {"attn_v_t", "attn_v_t", "attn_ctx", "attn_merge", "attn_merge", "attn_merge"}};

// Every step of the graph, under the stage label that names it in a failure.
class EncoderGraph {
public:
    // Keeps references to the builder and the weights, so it must not outlive either. t is the
    // frame count after subsampling, not the number of feature rows.
    EncoderGraph(GraphBuilder& b, const DolphinEncoderWeights& enc, std::uint64_t t) : b_(b), enc_(enc), geo_(enc.geometry), t_(t) {}

    ggml_tensor* norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) {
        return nn::layer_norm(b_, x, geo_.layer_norm_eps, w, b, {label, label, label});
    }
    ggml_tensor* linear(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const char* label) { return nn::linear(b_, x, w, b, label); }
    // x + 0.5·(W2·SiLU(W1·LayerNorm(x) + b1) + b2).
    ggml_tensor* half_step(ggml_tensor* x, const DolphinEncoderBlock& b, std::size_t norm_slot, const char* norm_label, const char* label) {
        nn::HalfStepLabels labels = nn::one_label_half_step(label);
        labels.norm = {norm_label, norm_label, norm_label};
        // Gathers the six consecutive slots that start at norm_slot; the macaron and the closing
        // feed-forward differ only in that start and in their labels.
        return nn::ffn_half_step(b_, x, geo_.layer_norm_eps, 0.5f,
                                 {b.t[norm_slot], b.t[norm_slot + 1], b.t[norm_slot + 2], b.t[norm_slot + 3], b.t[norm_slot + 4], b.t[norm_slot + 5]},
                                 labels);
    }
    // Convolves each channel along time with its own filter. The result is reshaped to (channels,
    // t_) before the bias is added, so that one bias value per channel broadcasts over the frames.
    // The reshape needs the convolution to keep the frame count at t_.
    ggml_tensor* depthwise(ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t channels, std::uint64_t k, const char* label) {
        ggml_tensor* c = nn::depthwise_time_conv(b_, x, kernel, channels, k, {label, label, label, label});
        return b_.add(b_.reshape_2d(c, channels, t_, label), bias, label);
    }

    // Queries, keys and values come from the normalised input, while the position rows are
    // projected by this block's own matrix and without a bias. The residual is not added here;
    // block() adds it after merging both branches.
    ggml_tensor* attention(ggml_tensor* x1, ggml_tensor* pos, const DolphinEncoderBlock& b) {
        ggml_tensor* a = norm(x1, b.t[MhaNormW], b.t[MhaNormB], "attn_norm");
        ggml_tensor* q = linear(a, b.t[QW], b.t[QB], "attn_q");
        ggml_tensor* k = linear(a, b.t[KW], b.t[KB], "attn_k");
        ggml_tensor* v = linear(a, b.t[VW], b.t[VB], "attn_v");
        ggml_tensor* p = b_.mul_mat(b.t[PosW], pos, "attention");
        // Multilingual: relative positions i - j; otherwise the table holds one row per key.
        const nn::RelativeShiftOptions options{geo_.multilingual, false, true, &kAttentionLabels};
        ggml_tensor* context = nn::relative_shift_attention(b_, q, k, v, p, b.t[BiasU], b.t[BiasV], nullptr, {geo_.head_dim, geo_.n_heads, t_}, options);
        return linear(context, b.t[OutW], b.t[OutB], "attn_out");
    }

    // Expands to cgmlp_units, then lets one half gate the other: the second half is normalised and
    // convolved over time, then multiplied into the first. With 2048 units each half has 1024
    // channels, which is why the last projection takes H inputs rather than U.
    ggml_tensor* gating_mlp(ggml_tensor* x1, const DolphinEncoderBlock& b) {
        const std::uint64_t H = geo_.cgmlp_units / 2;
        ggml_tensor* m = norm(x1, b.t[MlpNormW], b.t[MlpNormB], "mlp_norm");
        ggml_tensor* act = b_.gelu_erf(linear(m, b.t[Proj1W], b.t[Proj1B], "cgmlp_proj1"), "cgmlp");
        const nn::Halves x = nn::split_halves(b_, act, H, t_, {"cgmlp", "cgmlp", "cgmlp", "cgmlp"});
        ggml_tensor* gn = norm(x.second, b.t[CsguNormW], b.t[CsguNormB], "cgmlp_csgu_norm");
        ggml_tensor* gc = depthwise(gn, b.t[CsguConvW], b.t[CsguConvB], H, geo_.cgmlp_kernel, "cgmlp_csgu_conv");
        return linear(b_.mul(x.first, gc, "cgmlp"), b.t[Proj2W], b.t[Proj2B], "cgmlp_proj2");
    }

    // Attention and the gating branch both start from x1, not from each other's output. Their
    // results are joined along the channel axis, so for D = 256 the fusion convolution works on
    // 512 channels with its own residual, and merge_proj brings them back to 256 before x1 is
    // added.
    ggml_tensor* block(ggml_tensor* x, ggml_tensor* pos, const DolphinEncoderBlock& b) {
        ggml_tensor* x1 = half_step(x, b, MacNormW, "macaron_norm", "macaron_ffn");
        ggml_tensor* att = attention(x1, pos, b);
        ggml_tensor* cat = b_.concat(att, gating_mlp(x1, b), 0, "block");
        ggml_tensor* fused = depthwise(cat, b.t[FusionW], b.t[FusionB], 2 * geo_.d_model, geo_.merge_kernel, "merge_conv");
        ggml_tensor* merged = linear(b_.add(cat, fused, "block"), b.t[MergeW], b.t[MergeB], "merge_proj");
        ggml_tensor* x3 = half_step(b_.add(x1, merged, "block"), b, FfNormW, "ff_norm", "ff_ffn");
        return norm(x3, b.t[FinalW], b.t[FinalB], "norm_final");
    }

    // Treats the features as a one-channel image, feature_dim wide and n high, and shrinks both
    // axes in each stage. The flattened width uses the frequency size the convolutions really
    // left, which must match the D·F2 inputs out_w was loaded with. The result is scaled by the
    // square root of D, for example 16 for D = 256.
    ggml_tensor* subsample(ggml_tensor* features, std::uint64_t n) {
        const std::uint64_t D = geo_.d_model;
        constexpr nn::ConvStemStage kStage{false, {.s0 = kSubsampleStride, .s1 = kSubsampleStride}, "subsample", "subsample", "subsample"};
        ggml_tensor* img = b_.reshape_4d(features, geo_.feature_dim, n, 1, 1, "subsample");
        ggml_tensor* r0 = nn::conv_stem_stage(b_, img, enc_.conv0_w, enc_.conv0_b, kStage);
        ggml_tensor* r2 = nn::conv_stem_stage(b_, r0, enc_.conv2_w, enc_.conv2_b, kStage);
        ggml_tensor* flat = nn::flatten_channels(b_, r2, D * static_cast<std::uint64_t>(r2->ne[0]), t_, {"subsample", "subsample", "subsample"});
        return b_.scale(linear(flat, enc_.out_w, enc_.out_b, "subsample_out"), std::sqrt(static_cast<float>(D)), "subsample");
    }

private:
    GraphBuilder& b_;
    const DolphinEncoderWeights& enc_;
    const DolphinEncoderGeometry& geo_;
    // Frames after subsampling; the reshapes, the channel split and the attention shape depend on
    // it.
    std::uint64_t t_;
};

// The frames left after subsampling `n` feature rows, or the request's first refusal.
std::expected<std::uint64_t, DolphinEncoderError> encoder_frames(const DolphinEncoderWeights& enc, std::span<const float> features, std::uint64_t n) {
    // Runs before any graph is built, so a bad request costs no backend work. The value count is
    // compared first, then the frame rule, then the table capacity.
    const DolphinEncoderGeometry& geo = enc.geometry;
    if (features.size() != n * geo.feature_dim) return shape(fmt::format("features has {} values, expected {}x{}", features.size(), n, geo.feature_dim));
    auto frames = subsampled_frame_count(n);
    if (!frames) return shape(frames.error());
    // At least 1, because an accepted stage yields at least one frame; 2·T - 2 below therefore
    // cannot drop under zero.
    const std::uint64_t T = *frames;
    if (T > enc.capacity) return shape(fmt::format("{} frames exceed the resident position-table capacity {}", T, enc.capacity));
    // The shift's strides: a capacity this large cannot be built, but the view must not wrap.
    std::uint64_t stride = 0;
    if (geo.multilingual && __builtin_mul_overflow(2 * T - 2, 4, &stride)) return shape("rel_shift nb1 overflow");
    if (geo.multilingual && (__builtin_mul_overflow(T, 2 * T - 1, &stride) || __builtin_mul_overflow(stride, 4, &stride))) return shape("rel_shift nb2 overflow");
    return T;
}

}  // namespace

std::expected<DolphinEncoderOutput, DolphinEncoderError> build_dolphin_encoder_graph(GgmlGraphRunner& runner, const DolphinEncoderWeights& enc,
                                                                                   std::span<const float> features, std::uint64_t n,
                                                                                   std::vector<std::vector<float>>* taps) {
    const DolphinEncoderGeometry& geo = enc.geometry;
    const std::uint64_t F = geo.feature_dim, D = geo.d_model;
    auto frames = encoder_frames(enc, features, n);
    if (!frames) return std::unexpected(std::move(frames.error()));
    const std::uint64_t T = *frames;
    const std::uint64_t rows = geo.multilingual ? 2 * T - 1 : T;
    // Centres the view on relative position 0. With capacity 100 and T = 24 it starts at row 76,
    // which is position 99 - 76 = 23, and its 47 rows end at -23. An absolute table is read from
    // its first row.
    const std::uint64_t first = geo.multilingual ? enc.capacity - T : 0;
    std::vector<ggml_tensor*> tapped;  // the subsampler's output, then each block's
    auto computed = nn::compute_graph_once(runner, [&](GraphBuilder& b) {
        // Strides and offsets are in bytes, hence the factor 4 for f32. The view shares the
        // arena's table, so nothing is copied per utterance.
        ggml_tensor* pos = b.view_2d(enc.positions, D, rows, D * 4, first * D * 4, "pos_view");
        ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {F, n}, "dolphin_features", "input_alloc");
        EncoderGraph graph(b, enc, T);
        ggml_tensor* state = graph.subsample(input, n);
        if (taps) tapped.push_back(state);
        for (const DolphinEncoderBlock& block : enc.blocks) {
            state = graph.block(state, pos, block);
            if (taps) tapped.push_back(state);
        }
        // The closing norm is applied only to the output, so the last tap holds the final block's
        // state before it.
        nn::GraphOnce io{.outputs = {graph.norm(state, enc.after_norm_w, enc.after_norm_b, "after_norm")},
                          .uploads = {{input, features, "dolphin_features", "upload_features"}},
                          .prepare_label = "prepare_outputs"};
        // Adds the taps after the main output. The reads below depend on that order: the first
        // result is the encoder output and the rest are taps.
        io.read(tapped);
        b.set_input({input}, "mark_input(features)");
        return io;
    });
    // Braced initialisers are evaluated left to right, so the stage label is taken before the
    // cause is moved out of the error.
    if (!computed) return std::unexpected(EncErr{EncErr::Backend{computed.error().stage_label("pos_view"), std::move(computed.error().cause)}});
    std::vector<float> out = computed->next();
    // Written only on success; after a failure the caller's vector keeps its former contents.
    if (taps) *taps = computed->next(tapped.size());
    return DolphinEncoderOutput{std::move(out), T, D};
}

}  // namespace vestral::models::dolphin
