/*
 * Turns a pack into a runtime that is ready to build graphs. The stem kernels are first read as
 * f32 host vectors, then the build opens a runner with the pack's weights, uploads the kernels as
 * f16 and binds the remaining tensors by name into the runtime's slots. An adapter's factors go in
 * last, into an arena of their own. The build's steps share a first-failure collector, so the
 * order of the steps decides which error the caller sees.
 */
#include "models/moonshine/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "models/lora_adapter/lora_delta.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moonshine {

using namespace ggml_runtime;

namespace {

using S = MoonshineGraphError::Stage;
constexpr std::uint64_t kMinNodes = 16384;

}  // namespace

// The label appears in construction texts alone, and an overflow carries no message, so its text
// is fixed per stage.
std::string MoonshineGraphError::to_string() const {
    const bool enc = stage == Stage::Encoder;
    switch (kind) {
        case Kind::InvalidInput:
            return (enc ? "moonshine encoder features are invalid: " : "moonshine decoder graph input is invalid: ") + message;
        case Kind::Construction:
            return fmt::format("moonshine {} graph construction failed at '{}': {}", enc ? "encoder" : "decoder", label, message);
        case Kind::Execution: return fmt::format("moonshine {} graph execution failed: {}", enc ? "encoder" : "decoder", message);
        case Kind::ShapeOverflow: return enc ? "moonshine encoder shape overflowed" : "moonshine decoder graph shape overflowed";
    }
    // Reached only by a kind outside the enumerators; the switch returns for each of the four.
    return {};
}

// Reads the three kernels through one reader into a value that is returned whole, so a failure on
// the second or third tensor discards those already read.
std::expected<MoonshineStemKernels, std::string> read_moonshine_stem_kernels(const RuntimeSource& source) {
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    MoonshineStemKernels k;
    const std::pair<const char*, std::pair<std::vector<float>*, std::vector<std::uint64_t>*>> wanted[] = {
        {"enc.conv1.weight", {&k.conv1, &k.conv1_dims}}, {"enc.conv2.weight", {&k.conv2, &k.conv2_dims}}, {"enc.conv3.weight", {&k.conv3, &k.conv3_dims}}};
    for (const auto& [name, slots] : wanted) {
        auto t = read_named_gguf_tensor(*reader, name);
        if (!t) return std::unexpected(fmt::format("moonshine tensor read failed: {}", t.error().to_string()));
        // place_stem indexes dims 0, 1 and 2 without looking at the size, so any other rank has to
        // be refused here.
        if (t->dims.size() != 3) return std::unexpected(fmt::format("unsupported conv kernel rank for '{}': {}", name, format_dims(t->dims)));
        *slots.first = std::move(t->values);
        *slots.second = std::move(t->dims);
    }
    return k;
}

namespace {

// A checked step's failure as the construction failure of `label` in the stage's half.
template <class T>
std::expected<T, MoonshineGraphError> constructed(std::expected<T, GgmlCpuGraphError> step, const char* label, S stage = S::Encoder) {
    // Passes a success through untouched and rewrites only the error. The rewrite runs within this
    // call, so the borrowed label need not outlive it.
    return transform_error(std::move(step), [label, stage](GgmlCpuGraphError e) { return MoonshineGraphError::construction(stage, label, std::move(e)); });
}

// The stem's kernels as f16 in the runtime's arena.
std::expected<void, MoonshineGraphError> place_stem(MoonshineRuntime& rt, const MoonshineStemKernels& kernels) {
    FirstFailure<MoonshineGraphError> placed;
    // The steps below dereference rt.arena, so they are wrapped in lambdas handed to the collector
    // instead of being run directly; calling them outside it after a failed creation would read an
    // empty optional.
    placed.put(rt.arena, [&] { return constructed(create_static_tensor_arena_context(*rt.runner, graph_context_bytes(8)), "static_tensor_arena"); });
    const std::pair<ggml_tensor**, std::pair<const std::vector<float>*, const std::vector<std::uint64_t>*>> stem[] = {
        {&rt.conv1, {&kernels.conv1, &kernels.conv1_dims}}, {&rt.conv2, {&kernels.conv2, &kernels.conv2_dims}}, {&rt.conv3, {&kernels.conv3, &kernels.conv3_dims}}};
    const char* labels[] = {"enc_conv1_w", "enc_conv2_w", "enc_conv3_w"};
    // All three tensors are created before the first upload; keep the two passes apart. Each takes
    // its shape from the dims read with its values, and its label serves both as the tensor's name
    // and as the failure's label.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = *stem[i].second.second;
        *stem[i].first = placed.take([&] { return constructed(arena_new_tensor_3d(*rt.arena, GGML_TYPE_F16, d[0], d[1], d[2], labels[i]), labels[i]); });
    }
    for (std::size_t i = 0; i < 3; ++i) {
        placed.take([&] { return constructed(upload_static_f32_as_f16(*rt.arena, *stem[i].first, *stem[i].second.first, labels[i]), labels[i]); });
    }
    return placed.status();
}

// The texts of one half's factors: its stage, the A and B tensors' names and their creation's label.
struct LoraLabels {
    S stage;
    const char *a, *b, *alloc;
};

constexpr LoraLabels kEncoderLora{S::Encoder, "enc_lora_a", "enc_lora_b", "enc_lora_alloc"};
constexpr LoraLabels kDecoderLora{S::Decoder, "dec_lora_a", "dec_lora_b", "dec_lora_alloc"};

// The adapter's factors of the projections it targets, placed in an arena of their own.
std::expected<void, MoonshineGraphError> place_lora(MoonshineRuntime& rt, const lora::LoraAdapterBinding& adapter) {
    // One projection the adapter targets. The three pointers are borrowed: the slot lies inside
    // the runtime's layer vectors, the target belongs to the adapter, and the labels must be
    // objects that outlive the loop, as the two constants above do.
    struct Wanted {
        nn::LoraPair* slot;
        const lora::LoraTarget* target;
        const LoraLabels* labels;
    };
    std::vector<Wanted> wanted;
    // Looks up each projection of layer n under its pack tensor name, for instance
    // "enc.blk.0.attn_q.weight" for encoder layer 0 and projection 0. A projection the adapter
    // does not target is passed over, and its slot keeps its initial value.
    const auto want = [&](const LoraLabels& labels, const char* stage, std::size_t n, std::span<const char* const> projections, nn::LoraPair* slots) {
        for (std::size_t i = 0; i < projections.size(); ++i) {
            if (const auto* t = lora::find_lora_target(adapter, fmt::format("{}.blk.{}.{}.weight", stage, n, projections[i]))) wanted.push_back({&slots[i], t, &labels});
        }
    };
    // The position in these lists is the index into the layer's lora array, so their order must
    // match the order documented on the layer structs. Swapping two names would attach factors to
    // the wrong projection.
    constexpr const char* kEncoderProjections[6] = {"attn_q", "attn_k", "attn_v", "attn_o", "ffn_up", "ffn_down"};
    constexpr const char* kDecoderProjections[10] = {"attn_q", "attn_k", "attn_v", "attn_o", "cross_q", "cross_k", "cross_v", "cross_o", "ffn_up", "ffn_down"};
    // A half that was not bound has an empty layer vector, so adapter targets for it are never
    // looked up.
    for (std::size_t n = 0; n < rt.encoder.size(); ++n) want(kEncoderLora, "enc", n, kEncoderProjections, rt.encoder[n].lora);
    for (std::size_t n = 0; n < rt.decoder.size(); ++n) want(kDecoderLora, "dec", n, kDecoderProjections, rt.decoder[n].lora);
    // An adapter with no match among the bound layers succeeds and leaves lora_arena empty.
    if (wanted.empty()) return {};
    FirstFailure<MoonshineGraphError> placed;
    const LoraLabels& first = *wanted.front().labels;
    // Each target needs two tensors, A and B, so three targets size the context for six. The arena
    // serves both halves, and a failure to create it is reported under the stage of the first
    // wanted projection: the encoder's if any encoder layer matched, else the decoder's.
    placed.put(rt.lora_arena, [&] { return constructed(create_static_tensor_arena_context(*rt.runner, graph_context_bytes(2 * wanted.size())), first.alloc, first.stage); });
    for (const Wanted& w : wanted) {
        const LoraLabels& l = *w.labels;
        auto pair = placed.take([&] { return constructed(lora::new_lora_delta_tensor_2d(*rt.lora_arena, *w.target, l.a, l.b), l.alloc, l.stage); });
        *w.slot = {pair.first, pair.second};
    }
    // Runs after every pair has been created, reading the tensors back through the slots filled
    // above. B is uploaded from the values that already include the adapter's scale, so a graph
    // using the pair must not scale it again.
    for (const Wanted& w : wanted) {
        const LoraLabels& l = *w.labels;
        placed.take([&] { return constructed(upload_static_f32(*rt.lora_arena, w.slot->a, w.target->a_values, l.a), l.a, l.stage); });
        placed.take([&] { return constructed(upload_static_f32(*rt.lora_arena, w.slot->b, w.target->b_scaled_values, l.b), l.b, l.stage); });
    }
    return placed.status();
}

}  // namespace

std::expected<std::unique_ptr<MoonshineRuntime>, MoonshineGraphError> build_moonshine_runtime(const MoonshineGeometry& g, const MoonshineStemKernels& kernels,
                                                                                            const RuntimeSource& source, GraphBackendKind placement,
                                                                                            const lora::LoraAdapterBinding* adapter, MoonshineStages stages) {
    return build_moonshine_runtime(g, kernels, source, resolved_runner_options(placement, {}), adapter, stages);
}

// Builds into a heap object that is handed out only when every step succeeded; on a failure the
// partly filled runtime is destroyed on return.
std::expected<std::unique_ptr<MoonshineRuntime>, MoonshineGraphError> build_moonshine_runtime(const MoonshineGeometry& g, const MoonshineStemKernels& kernels,
                                                                                            const RuntimeSource& source, GraphRunnerOptions options,
                                                                                            const lora::LoraAdapterBinding* adapter, MoonshineStages stages) {
    // The stages are bit flags: Both is 3, so 3 & 1 and 3 & 2 are both nonzero, while Decoder is 2
    // and 2 & 1 is 0, which skips the stem and the encoder's bindings.
    const bool encoder = static_cast<std::uint8_t>(stages) & static_cast<std::uint8_t>(MoonshineStages::Encoder);
    const bool decoder = static_cast<std::uint8_t>(stages) & static_cast<std::uint8_t>(MoonshineStages::Decoder);
    auto rt = std::make_unique<MoonshineRuntime>();
    rt->geometry = g;
    // A limit below 2 gives 0, which also keeps the unsigned subtraction from wrapping at 0. A
    // limit of 194 gives 193 positions.
    rt->self_logical = rt->self_resident = g.max_ctx < 2 ? 0 : g.max_ctx - 1;
    // The same floor goes into the stored context bytes and the node capacity, so the two agree: a
    // capacity of 4096 becomes 16384 in both, and 32768 stays as it is. Both must be set before
    // the runner opens with these options.
    graph_context_bytes_stored(options, std::max(options.node_capacity, kMinNodes));
    options.node_capacity = std::max(options.node_capacity, kMinNodes);
    // The runner, its weights, the stem, every binding and the adapter in order; the first refusal decides.
    FirstFailure<MoonshineGraphError> built;
    open_weight_runner(built, rt->runner, rt->loaded, options, &source,
                       [](const char* stage, const GgmlCpuGraphError& e) { return MoonshineGraphError::construction(S::Encoder, stage, e); });
    // Everything further down needs the runner or its loaded weights, so a failed opening leaves
    // at once.
    if (!built) return std::move(built).failure();
    if (encoder) built.take([&] { return place_stem(*rt, kernels); });
    // The projections are used where the pack holds them; a missing one names itself.
    auto take = [&](ggml_tensor*& slot, const std::string& name, S stage) {
        // A missing tensor becomes an Execution error, not a Construction one, so its text names
        // the stage and the tensor but carries no step label.
        slot = bind_loaded(built, rt->loaded.get(), name, [stage](const std::string& missing) {
            return MoonshineGraphError::execution(stage, unbound_projection_text(missing, "meta-only"));
        });
    };
    const std::pair<ggml_tensor**, const char*> top[] = {{&rt->conv2_b, "enc.conv2.bias"},       {&rt->conv3_b, "enc.conv3.bias"},
                                                         {&rt->gn_w, "enc.groupnorm.weight"},    {&rt->gn_b, "enc.groupnorm.bias"},
                                                         {&rt->enc_out_norm, "enc.out_norm.weight"}, {&rt->dec_emb, "dec.emb.weight"},
                                                         {&rt->dec_out_norm, "dec.out_norm.weight"}};
    for (auto [slot, name] : top) {
        const bool of_encoder = std::string_view(name).starts_with("enc");
        // The name's prefix tells which half a tensor belongs to, and those of a half not asked
        // for stay null. A decoder-only runtime therefore binds just the embedding and the
        // decoder's output norm from this table.
        if (of_encoder ? !encoder : !decoder) continue;
        take(*slot, name, of_encoder ? S::Encoder : S::Decoder);
    }
    for (std::uint64_t n = 0; encoder && n < g.encoder_layers; ++n) {
        MoonshineEncoderLayer l{};
        const std::string p = fmt::format("enc.blk.{}.", n);
        const std::pair<ggml_tensor**, const char*> names[] = {{&l.attn_norm, "attn_norm.weight"}, {&l.q, "attn_q.weight"},         {&l.k, "attn_k.weight"},
                                                               {&l.v, "attn_v.weight"},            {&l.o, "attn_o.weight"},          {&l.ffn_norm, "ffn_norm.weight"},
                                                               {&l.ffn_up, "ffn_up.weight"},       {&l.ffn_up_b, "ffn_up.bias"},     {&l.ffn_down, "ffn_down.weight"},
                                                               {&l.ffn_down_b, "ffn_down.bias"}};
        // The slots point into the local layer, so all of them must be filled before the layer is
        // copied into the vector; binding after the push would leave the stored copy with nulls.
        for (auto [slot, name] : names) take(*slot, p + name, S::Encoder);
        rt->encoder.push_back(l);
    }
    for (std::uint64_t n = 0; decoder && n < g.decoder_layers; ++n) {
        MoonshineDecoderLayer l{};
        const std::string p = fmt::format("dec.blk.{}.", n);
        const std::pair<ggml_tensor**, const char*> names[] = {
            {&l.attn_q, "attn_q.weight"},   {&l.attn_k, "attn_k.weight"},        {&l.attn_v, "attn_v.weight"},       {&l.attn_o, "attn_o.weight"},
            {&l.cross_q, "cross_q.weight"}, {&l.cross_k, "cross_k.weight"},      {&l.cross_v, "cross_v.weight"},     {&l.cross_o, "cross_o.weight"},
            {&l.ffn_up, "ffn_up.weight"},   {&l.ffn_down, "ffn_down.weight"},    {&l.attn_norm, "attn_norm.weight"}, {&l.cross_norm, "cross_norm.weight"},
            {&l.ffn_norm, "ffn_norm.weight"}, {&l.ffn_up_b, "ffn_up.bias"},      {&l.ffn_down_b, "ffn_down.bias"}};
        for (auto [slot, name] : names) take(*slot, p + name, S::Decoder);
        rt->decoder.push_back(l);
    }
    // Has to follow both layer loops: place_lora walks the layer vectors and keeps addresses of
    // their lora arrays, which a later push_back could move.
    if (adapter) built.take([&] { return place_lora(*rt, *adapter); });
    return built.result(std::move(rt));
}

}  // namespace vestral::models::moonshine
