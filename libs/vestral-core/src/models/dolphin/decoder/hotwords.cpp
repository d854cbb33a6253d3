/*
 * Splits hot word phrases into token ids, turns them into context rows with a recurrent network,
 * and mixes those rows into encoder output by attention. tokenize_dolphin_hotwords gives one id
 * list per phrase, embed_dolphin_hotwords turns the lists into a flat block of 768-wide rows, and
 * bias_dolphin_encoder_output takes that block with the encoder rows and returns rows of the
 * encoder's own shape. The two graph passes share no state: each makes its own runner, loads its
 * weights into it and drops both on return. Refused input and backend failures both come back as a
 * DolphinHotwordContextError.
 */
#include "models/dolphin/decoder/hotwords.h"

#include <fmt/format.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "common/unicode_trim.h"
#include "decoding/graph_input_indices.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/graph_compute.h"
#include "models/dolphin/runtime/arena_loader.h"
#include "nn/attention.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/lstm.h"
#include "nn/norm.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;
using nn::GraphBuilder;

namespace {

// kGates is the width of the four LSTM gates computed in one product, 4 × 768 = 3072. Four heads
// take 768 / 4 = 192 values each, so W must stay divisible by kHeads or the heads no longer cover
// a whole row.
constexpr std::uint64_t W = kDolphinHotwordWidth, kGates = 4 * W, kHeads = 4, kHeadDim = W / kHeads;
constexpr const char* kRnn = "context_module.context_extractor.sen_rnn.";
// The shared graph builders take their step labels from the caller. Several steps share one label
// here, so a reported label can stand for more than one operation.
constexpr nn::ProjectedAttentionLabels kBiasAttentionLabels{
    {"hotword_q", "hotword_k", "hotword_v", "hotword_out"},
    {{{"hotword_attn_reshape", "hotword_attn_permute", nullptr},
      {"hotword_attn_reshape", "hotword_attn_permute", "hotword_k_cont"},
      {"hotword_attn_reshape", "hotword_attn_permute", "hotword_attn_cont"}}},
    {"hotword_scores", "hotword_softmax", {"hotword_v_t", "hotword_v_t", "hotword_ctx", "hotword_merge", "hotword_merge", "hotword_merge"}, nullptr, "hotword_scale"}};

// The two inner groups follow the gate order input, forget, cell, output, which is how PyTorch
// stacks the gates in its LSTM weights.
constexpr nn::LstmStepLabels kLstmStepLabels{"hotword_lstm_input",
                                             "hotword_lstm_input_bias",
                                             "hotword_lstm_recurrent",
                                             "hotword_lstm_recurrent_add",
                                             "hotword_lstm_recurrent_bias",
                                             {"hotword_lstm_input_view", "hotword_lstm_forget_view", "hotword_lstm_cell_view", "hotword_lstm_output_view"},
                                             {"hotword_lstm_input_gate", "hotword_lstm_forget_gate", "hotword_lstm_cell_gate", "hotword_lstm_output_gate"},
                                             "hotword_lstm_forget_mul",
                                             "hotword_lstm_input_mul",
                                             "hotword_lstm_cell_add",
                                             "hotword_lstm_cell_tanh",
                                             "hotword_lstm_hidden"};

// Leaves request_refused at false; the one refusal that sets it is the empty phrase in
// context_items.
std::unexpected<DolphinHotwordContextError> hotword_shape(std::string m) { return std::unexpected(DolphinHotwordContextError::shape(std::move(m))); }
std::unexpected<DolphinHotwordContextError> hotword_ggml(const LabelledGraphError& e) {
    return std::unexpected(DolphinHotwordContextError::ggml(e.label, e.error.to_string()));
}

// The weights of a graph phase, loaded into an arena of the runner that computes it.
struct ContextExtractor {
    // The raw tensor pointers below are usable only while this arena and the runner it was made
    // for are alive, so the struct has to travel with its arena.
    std::optional<StaticTensorArena> arena;
    ggml_tensor* embedding;
    // Indexed [layer][direction], with direction 0 forward and 1 reverse.
    std::vector<std::vector<nn::LstmWeights>> lstm;
    ggml_tensor *projection, *projection_bias, *norm_weight, *norm_bias;
};
struct BiasingLayer {
    std::optional<StaticTensorArena> arena;
    ggml_tensor *w[5], *b[5];  // q, k, v, out, combiner
    ggml_tensor *norm_weight, *norm_bias;
};

std::expected<ContextExtractor, DolphinHotwordContextError> load_context_extractor(const DolphinRuntimeWeights& weights, GgmlGraphRunner& runner,
                                                                                 std::uint64_t vocab_size) {
    ContextExtractor net{};
    // The count covers one embedding, 2 layers × 2 directions × 4 tensors = 16, and two tensors
    // each for the projection and the norm: 21. It has to change together with the load calls
    // below.
    DolphinArenaLoader load(weights, runner, net.arena, 21, "dolphin_hotword_weight", "context_arena");
    using Dims = std::vector<std::uint64_t>;
    net.embedding = load.linear("context_module.context_extractor.word_embedding.weight", W, vocab_size);
    net.lstm.assign(2, std::vector<nn::LstmWeights>(2));
    for (int layer = 0; layer < 2; ++layer) {
        for (int dir = 0; dir < 2; ++dir) {
            const char* suffix = dir ? "_reverse" : "";
            // The second layer reads both directions of the first side by side, so its input is 2
            // × 768 = 1536 wide. The recurrent weight keeps width W in both layers because each
            // direction feeds back only its own state.
            ggml_tensor* w_ih = load.linear(fmt::format("{}weight_ih_l{}{}", kRnn, layer, suffix), layer ? 2 * W : W, kGates);
            ggml_tensor* w_hh = load.linear(fmt::format("{}weight_hh_l{}{}", kRnn, layer, suffix), W, kGates);
            ggml_tensor* b_ih = load.f32(fmt::format("{}bias_ih_l{}{}", kRnn, layer, suffix), Dims{kGates}, "weight_alloc_1d");
            ggml_tensor* b_hh = load.f32(fmt::format("{}bias_hh_l{}{}", kRnn, layer, suffix), Dims{kGates}, "weight_alloc_1d");
            // The order is input weight, input bias, recurrent weight, recurrent bias, which
            // differs from the load order above.
            net.lstm[layer][dir] = {w_ih, b_ih, w_hh, b_hh};
        }
    }
    // The input width equals kGates only in number: it is the h and c of two directions joined, 4
    // × 768 = 3072.
    net.projection = load.linear("context_module.context_encoder.0.weight", kGates, W);
    net.projection_bias = load.f32("context_module.context_encoder.0.bias", Dims{W}, "weight_alloc_1d");
    net.norm_weight = load.f32("context_module.context_encoder.1.weight", Dims{W}, "weight_alloc_1d");
    net.norm_bias = load.f32("context_module.context_encoder.1.bias", Dims{W}, "weight_alloc_1d");
    // The load calls above are not checked one by one. This is where a missing or wrongly sized
    // weight shows up, so no tensor may be used before it succeeds.
    if (auto ok = load.upload(); !ok) return std::unexpected(DolphinHotwordContextError::of_load(ok.error()));
    return net;
}

std::expected<BiasingLayer, DolphinHotwordContextError> load_biasing_layer(const DolphinRuntimeWeights& weights, GgmlGraphRunner& runner) {
    BiasingLayer net{};
    // Five weight and bias pairs plus the two norm tensors make 12.
    DolphinArenaLoader load(weights, runner, net.arena, 12, "dolphin_hotword_weight");
    using Dims = std::vector<std::uint64_t>;
    // The position in this list becomes the index into w and b, and bias_dolphin_encoder_output
    // relies on it: 0 to 3 are q, k, v and out, 4 is the combiner.
    const char* linears[5] = {"context_module.biasing_layer.linear_q", "context_module.biasing_layer.linear_k", "context_module.biasing_layer.linear_v",
                              "context_module.biasing_layer.linear_out", "context_module.combiner"};
    for (int i = 0; i < 5; ++i) {
        net.w[i] = load.linear(fmt::format("{}.weight", linears[i]), W, W);
        net.b[i] = load.f32(fmt::format("{}.bias", linears[i]), Dims{W}, "weight_alloc_1d");
    }
    net.norm_weight = load.f32("context_module.norm_aft_combiner.weight", Dims{W}, "weight_alloc_1d");
    net.norm_bias = load.f32("context_module.norm_aft_combiner.bias", Dims{W}, "weight_alloc_1d");
    if (auto ok = load.upload(); !ok) return std::unexpected(DolphinHotwordContextError::of_load(ok.error()));
    return net;
}

// The items to embed (the empty item, then each phrase) and the graph nodes the longest needs, or
// the first refusal.
struct ContextItems {
    std::vector<std::vector<std::uint32_t>> items;
    std::uint64_t nodes;
};
// Checks every phrase before a runner exists, so a refused request costs no weight loading.
std::expected<ContextItems, DolphinHotwordContextError> context_items(const std::vector<std::vector<std::uint32_t>>& phrases, std::uint64_t vocab_size) {
    if (vocab_size == 0) return hotword_shape("hotword vocabulary must be non-empty");
    // Item [0] comes first, so there is something to embed even with no phrases; longest starts at
    // 1 to account for it.
    ContextItems out{{{0}}, 0};
    std::uint64_t longest = 1;
    for (const auto& p : phrases) {
        if (p.empty()) {  // every character outside a vocabulary without <unk>, or an empty phrase
            auto refused = DolphinHotwordContextError::shape("hotword phrase produced zero tokens");
            // The flag separates a phrase that cannot be used from a mismatch between ids and
            // vocabulary, which is refused below without it.
            refused.request_refused = true;
            return std::unexpected(std::move(refused));
        }
        for (std::uint32_t id : p) {
            // Ids index the rows of the embedding table, so the last valid one is vocab_size - 1.
            if (id >= vocab_size) return hotword_shape("hotword token id exceeds vocabulary");
        }
        out.items.push_back(p);
        longest = std::max<std::uint64_t>(longest, p.size());
    }
    // Each token of the longest item is given 128 nodes, on top of a fixed 512. Ten tokens need
    // 1792, below the floor of 2048 that embed_dolphin_hotwords applies; 13 tokens need 2176 and
    // enlarge the graph. A wrapped product would ask for far too small a graph, so overflow is
    // refused.
    if (__builtin_mul_overflow(longest, 128, &out.nodes) || __builtin_add_overflow(out.nodes, 512, &out.nodes)) {
        return hotword_shape("hotword recurrent graph capacity overflowed");
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> tokenize_dolphin_hotwords(std::span<const std::string> hotwords, std::span<const std::string> vocabulary) {
    // Built once for the request: a scan of the table per character costs seconds for many
    // phrases. Only entries as short as one character are ever looked up; the first one wins.
    std::unordered_map<std::string_view, std::uint32_t> first_id;
    std::optional<std::uint32_t> unk;
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        // A UTF-8 character takes at most 4 bytes, so longer entries could never match one. The
        // keys are views into vocabulary, which outlives the map.
        if (vocabulary[i].size() <= 4) first_id.try_emplace(vocabulary[i], static_cast<std::uint32_t>(i));
        // "<unk>" has five bytes and so never enters the map; it needs this search of its own.
        if (!unk && vocabulary[i] == "<unk>") unk = static_cast<std::uint32_t>(i);
    }
    std::vector<std::vector<std::uint32_t>> out;
    for (const std::string& phrase : hotwords) {
        std::vector<std::uint32_t> ids;
        for (std::size_t at = 0; at < phrase.size();) {
            std::uint32_t cp = 0;
            std::size_t n = decode_utf8_at(phrase, at, cp);
            // Bytes that do not decode are taken one at a time, which keeps the loop moving
            // forward on malformed text.
            if (n == 0) n = 1;
            // With the vocabulary [<blank>, a, <unk>] the phrase "ab" gives [1, 2]; without the
            // <unk> entry it gives [1].
            if (auto it = first_id.find(std::string_view(phrase).substr(at, n)); it != first_id.end()) ids.push_back(it->second);
            else if (unk) ids.push_back(*unk);
            at += n;
        }
        // A phrase that lost all its characters still adds an empty list, so the result lines up
        // with the phrases and context_items can refuse it.
        out.push_back(std::move(ids));
    }
    return out;
}

std::expected<std::vector<float>, DolphinHotwordContextError> embed_dolphin_hotwords(const DolphinRuntimeWeights& weights,
                                                                                   const std::vector<std::vector<std::uint32_t>>& phrases,
                                                                                   std::uint64_t vocab_size, GraphBackendKind placement) {
    auto checked = context_items(phrases, vocab_size);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Both names refer into checked, which therefore has to live as long as the loop below.
    const auto& [items, nodes] = *checked;
    // One runner serves all items, so it is sized for the longest of them.
    auto runner = new_dolphin_graph_runner(placement, std::max<std::uint64_t>(2048, nodes));
    if (!runner) return hotword_ggml({"context_runner", runner.error()});
    auto net = load_context_extractor(weights, *runner, vocab_size);
    if (!net) return std::unexpected(std::move(net.error()));

    std::vector<float> rows;
    rows.reserve(items.size() * W);
    // One zero row serves as the initial state of the LSTM stack in each item's graph.
    const std::vector<float> zeros(W, 0.0f);
    for (const auto& item : items) {
        const std::uint64_t n = item.size();
        std::vector<std::int32_t> ids;
        for (std::uint32_t id : item) {
            // Token ids go to the graph as i32, so a larger id would turn negative in the cast.
            if (id > static_cast<std::uint32_t>(INT32_MAX)) return hotword_shape("hotword token id exceeds i32");
            ids.push_back(static_cast<std::int32_t>(id));
        }
        // The token count fixes the tensor shapes, so each item gets a graph of its own. The
        // weights sit in the arena and are loaded just once.
        auto started = start_graph(*runner);
        if (!started) return std::unexpected(DolphinHotwordContextError::ggml("context_tokens_alloc", started.error()));
        RunnerGraph& g = *started;
        GraphBuilder b(g);
        ggml_tensor* tokens = b.new_tensor(GGML_TYPE_I32, {n}, "dolphin_hotword_tokens", "context_tokens_alloc");
        ggml_tensor* zero = b.new_tensor(GGML_TYPE_F32, {W}, "dolphin_hotword_zero_state", "context_zero_alloc");
        b.set_input({tokens}, "context_tokens_input");
        b.set_input({zero}, "context_zero_input");
        ggml_tensor* e = b.get_rows(net->embedding, tokens, "context_embedding_lookup");
        // The next step works on g directly and not through the builder, so a failure collected so
        // far has to be caught before e is handed on.
        if (auto ok = b.status(); !ok) return hotword_ggml(ok.error());
        // Numbers 0 to n - 1 pick the embedded rows in token order, one LSTM input per token.
        std::vector<std::uint64_t> row_numbers(n);
        std::iota(row_numbers.begin(), row_numbers.end(), std::uint64_t{0});
        auto xs = decoding::hotword_embedding_rows(g, e, row_numbers);
        if (!xs) {
            if (const auto* overflow = std::get_if<decoding::HotwordRowOffsetOverflow>(&xs.error())) return hotword_shape(std::string(overflow->text));
            return hotword_ggml(std::get<LabelledGraphError>(xs.error()));
        }
        // The second layer's final states, backward before forward: h, then c.
        const auto last = nn::lstm_stack_final_states(b, *xs, net->lstm, zero, W, {kLstmStepLabels, "context_layer1_concat"});
        // Joined along the row this gives backward h, forward h, backward c, forward c, 4 × 768 =
        // 3072 values, the input width of the projection. Another order would keep the shape and
        // still give wrong rows, since no size check could notice it.
        ggml_tensor* state = b.concat(b.concat(last[1].h, last[0].h, 0, "context_state_concat"), last[1].c, 0, "context_state_concat");
        state = b.concat(state, last[0].c, 0, "context_state_concat");
        ggml_tensor* projected = nn::linear(b, state, net->projection, net->projection_bias, "context_projection");
        ggml_tensor* row = nn::layer_norm(b, projected, 1e-5f, net->norm_weight, net->norm_bias, {"context_norm", "context_norm", "context_norm"});
        b.set_output(row, "context_set_output");
        b.upload_i32(tokens, ids, "dolphin_hotword_tokens", "context_upload_tokens");
        b.upload_f32(zero, zeros, "dolphin_hotword_zero_state", "context_upload_zero");
        // The builder collects failures of the graph steps and of the uploads, so this check must
        // come before the compute.
        if (auto ok = b.status(); !ok) return hotword_ggml(ok.error());
        auto computed = compute_graph_output(g, row, W);
        if (!computed) return hotword_ggml({"context_compute", computed.error()});
        // Each item adds W values in item order, so phrase i ends up in row i + 1. A repeated
        // phrase keeps a row of its own.
        rows.insert(rows.end(), computed->values.begin(), computed->values.end());
    }
    return rows;
}

// Runs a single graph over all frames: the attention output passes through the combiner, is added
// to the encoder row and is then normalised.
std::expected<std::vector<float>, DolphinHotwordContextError> bias_dolphin_encoder_output(const DolphinRuntimeWeights& weights, std::span<const float> enc,
                                                                                        std::uint64_t frames, std::span<const float> context,
                                                                                        GraphBackendKind placement) {
    if (enc.size() != frames * W) return hotword_shape(fmt::format("encoder_out has {} values, expected {}x{}", enc.size(), frames, W));
    // At least one row is required, since attention over no rows has nothing to weigh.
    if (context.empty() || context.size() % W != 0) return hotword_shape(fmt::format("context_emb has {} values, not a positive multiple of {}", context.size(), W));
    // Three phrases come with the leading item as 4 rows, so 3072 values give N = 4.
    const std::uint64_t N = context.size() / W;
    auto runner = new_dolphin_graph_runner(placement, 2048);
    if (!runner) return hotword_ggml({"runner_init", runner.error()});
    auto net = load_biasing_layer(weights, *runner);
    if (!net) return std::unexpected(std::move(net.error()));

    auto computed = nn::compute_graph_once(*runner, [&](GraphBuilder& b) {
        // ggml puts the fastest-running dimension first, so {W, frames} matches the frame-major
        // host buffer and it is uploaded without a transpose.
        ggml_tensor* x = b.new_tensor(GGML_TYPE_F32, {W, frames}, "dolphin_hotword_encoder_out", "encoder_alloc");
        ggml_tensor* c = b.new_tensor(GGML_TYPE_F32, {W, N}, "dolphin_hotword_context_emb", "context_alloc");
        const nn::ProjectedAttentionWeights attention{net->w[0], net->b[0], net->w[1], net->b[1], net->w[2], net->b[2], net->w[3], net->b[3]};
        // The frames ask and the context rows answer: x supplies the queries, c the keys and
        // values. The result has one row per frame whatever N is, which the residual below needs.
        ggml_tensor* attended = nn::projected_attention(b, x, c, nullptr, {{kHeadDim, kHeads, frames}, N}, attention, kBiasAttentionLabels);
        ggml_tensor* combined = nn::linear(b, attended, net->w[4], net->b[4], "hotword_combiner");
        ggml_tensor* y = nn::layer_norm(b, b.add(x, combined, "hotword_residual"), 1e-5f, net->norm_weight, net->norm_bias,
                                        {"hotword_norm", "hotword_norm", "hotword_norm"});
        b.set_input({x, c}, "mark_input(hotword_tensor)");
        return nn::GraphOnce{.outputs = {y},
                             .uploads = {{x, enc, "dolphin_hotword_encoder_out", "upload_encoder"}, {c, context, "dolphin_hotword_context_emb", "upload_context"}},
                             .prepare_label = "prepare_outputs"};
    });
    if (!computed) return std::unexpected(DolphinHotwordContextError::ggml(computed.error().stage_label("encoder_alloc"), std::move(computed.error().cause)));
    return computed->next();
}

}  // namespace vestral::models::dolphin
