// The tiny Granite decoder against its torch reference, layer by layer and token by token, on the
// host path and the device path (resident arena, seed prefill, reusable graph, device argmax).
#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/granite_speech/decoder/graph_step.h"
#include "models/granite_speech/decoder/prompt_rows.h"
#include "nn/attention.h"
#include "nn/masks.h"
#include "simulated_gpu.h"

namespace vestral::models::granite_speech::test {
namespace {

using ggml_runtime::GraphBackendKind;

class TorchReference : public ::testing::TestWithParam<WeightType> {
protected:
    // A skip in SetUp keeps the test body from running, so reference() is not reached without
    // torch.
    void SetUp() override {
        if (!reference_ready()) GTEST_SKIP() << "torch is not installed";
    }
};

// Every layer's hidden rows over the whole prompt, built from the two layer steps.
TEST_P(TorchReference, LayerStepsMatchTorchLayerByLayer) {
    const WeightType type = GetParam();
    const GraniteDecoderConfig c = tiny_config();
    auto s = tiny_session(type);
    ASSERT_TRUE(s);
    // Gives one row per prompt token, with audio rows in the places of the placeholders.
    auto rows = splice_granite_prompt_embeddings(kPrompt, tiny_pack(type).host_embedding, std::span(weights().audio), c.hidden_size);
    ASSERT_TRUE(rows) << rows.error();
    const std::uint64_t n = kPrompt.size();
    auto started = ggml_runtime::start_graph(*s->runner);
    ASSERT_TRUE(started);
    // Collects the inputs along with their values; they are uploaded when compute runs at the end.
    nn::test::Inputs in{*started};
    ggml_tensor* x = in.add(*rows, c.hidden_size, n);
    ggml_tensor* positions = in.add_i32(counting_i32(n));
    // The whole prompt goes through in one pass, so the causal mask is what keeps a row from
    // attending to later ones.
    ggml_tensor* mask = in.add(nn::f32_mask(**nn::build_causal_attention_mask(n, "mask")), n, n);
    nn::GraphBuilder b(*started);
    // Reads the error only when there is one, so it can be used in a message at any point.
    auto built = [&] { return b.ok() ? std::string() : b.status().error().error.to_string(); };
    // Text and audio rows alike are scaled, once, ahead of the first layer.
    x = b.scale(x, c.embedding_multiplier, "scale");
    const auto rope = granite_rope_params(b, c, n, "rope");
    std::vector<ggml_tensor*> outputs;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        // A layer is built in two halves with the attention between them supplied by this test, so
        // the halves are checked apart from any key-value arena.
        const GraniteLayerWeights& w = granite_layer_weights(s->handles, l);
        const GraniteQkv qkv = granite_attention_input(b, x, positions, w, c, n, rope);
        // Checked after each part, so a failure is reported where it arose and no tensor from a
        // failed part goes into the next.
        ASSERT_TRUE(b.ok()) << built();
        ggml_tensor* attended = nn::key_value_attention(b, qkv.q, qkv.k, qkv.v, mask, c.attention_multiplier, {"s", "p", "t", "c", "a"});
        ASSERT_TRUE(b.ok()) << built();
        // The second half takes the layer's input x as well as the attention's result. Its output
        // then becomes the input of the next layer.
        x = granite_attention_output_mlp(b, x, attended, w, c, n);
        ASSERT_TRUE(b.ok()) << built();
        outputs.push_back(x);
    }
    // One compute gives all layers' outputs, in the order they were pushed, so values[l] belongs
    // to layer l.
    const auto values = in.compute(outputs);
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        // The reference has its own rows for each weight type, under keys such as "q8_0.layer1".
        const auto& expected = reference()[std::string(kind_name(type)) + ".layer" + std::to_string(l)].values;
        EXPECT_LE(relative_to_peak(values[l], expected), tolerance(type)) << "layer " << l;
    }
}

// Each projection weight is reshaped to the shape the config gives it before its product, so a
// config the weights do not fill is refused at that weight's reshape.
TEST(GraniteDecoderLayer, AConfigTheWeightsDoNotFillIsRefusedAtTheReshape) {
    auto s = tiny_session(WeightType::F32);
    ASSERT_TRUE(s);
    // edit changes one member of a fresh config, output_half says which half of the layer reads
    // that member's weight, and label is the operation expected to fail.
    struct Case {
        const char* name;
        void (*edit)(GraniteDecoderConfig&);
        bool output_half;
        const char* label;
    };
    // A projection weight holds hidden_size times its output width in values. Each edit changes
    // that width for one weight while the stored tensor stays as it is, so the element counts no
    // longer agree.
    const Case cases[] = {
        {"query heads", [](GraniteDecoderConfig& c) { c.num_attention_heads = 2; }, false, "q_proj_reshape"},
        {"key-value heads", [](GraniteDecoderConfig& c) { c.num_key_value_heads = 1; }, false, "k_proj_reshape"},
        {"feed-forward width", [](GraniteDecoderConfig& c) { c.intermediate_size += 1; }, true, "gate_proj_reshape"},
    };
    for (const Case& k : cases) {
        GraniteDecoderConfig c = tiny_config();
        k.edit(c);
        // Each case gets its own graph and builder, so the error of one case cannot be taken for
        // the next one's.
        auto started = ggml_runtime::start_graph(*s->runner);
        ASSERT_TRUE(started);
        nn::GraphBuilder b(*started);
        const std::uint64_t n = 2;
        // The tensors of this test get no data, since the graph is never computed; only their
        // shapes matter.
        ggml_tensor* x = b.new_tensor(GGML_TYPE_F32, {c.hidden_size, n}, "x", "x");
        const GraniteLayerWeights& w = granite_layer_weights(s->handles, 0);
        if (k.output_half) {
            // Stands in for the attention's result, with one block of n rows of head_dim values
            // for each head. The return value is not needed, as the failure is read from the
            // builder.
            granite_attention_output_mlp(b, x, b.new_tensor(GGML_TYPE_F32, {c.head_dim, n, c.num_attention_heads}, "a", "a"), w, c, n);
        } else {
            ggml_tensor* positions = b.new_tensor(GGML_TYPE_I32, {n}, "p", "p");
            granite_attention_input(b, x, positions, w, c, n, granite_rope_params(b, c, n, "rope"));
        }
        ASSERT_FALSE(b.ok()) << k.name;
        // The label tells which operation was refused, so a refusal further on in the layer would
        // not pass.
        EXPECT_STREQ(b.status().error().label, k.label) << k.name;
    }
}

// Host prefill, then eight host steps fed the reference's tokens.
TEST_P(TorchReference, HostPrefillAndStepsMatchTorchTokenByToken) {
    const WeightType type = GetParam();
    const std::string kind = kind_name(type);
    auto s = tiny_session(type);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, type);
    const auto prompt = as_ids(kPrompt);
    // Token ids are stored as floats in the reference. A float holds whole numbers exactly up to
    // 2^24, far above the vocabulary of 100353.
    const auto& tokens = reference()[kind + ".tokens"].values;
    std::vector<std::uint32_t> generated;
    // Step 0 is the prefill and yields the logits after the prompt; step i then feeds the i-th
    // token.
    for (std::uint64_t i = 0; i <= kSteps; ++i) {
        auto out = step.step(prompt, generated, i);
        ASSERT_TRUE(out) << out.error();
        const auto& expected = reference()[kind + ".step" + std::to_string(i)].values;
        EXPECT_LE(relative_to_peak(out->logits, expected), tolerance(type)) << "step " << i;
        // Both the leader and the runner-up may be off by the tolerance, so the top id is sure
        // only when the lead is more than twice that. For q8_0 the lead has to be above 0.06 of
        // the peak.
        if (top1_margin(expected) > 2 * tolerance(type)) {
            EXPECT_EQ(argmax(out->logits), argmax(expected)) << "step " << i;
        }
        // Feeds the reference's token and not this run's own choice, so one differing pick does
        // not change the input of all later steps. The last step has no successor to feed.
        if (i < kSteps) generated.push_back(static_cast<std::uint32_t>(tokens[i]));
    }
    // The prefill accounts for 7 positions and each step for one more, which ends at 15.
    EXPECT_EQ(s->position, kPrompt.size() + kSteps);
}

// The reference is needed for each of these types, and the type's name becomes the last part of
// the test's name.
INSTANTIATE_TEST_SUITE_P(WeightTypes, TorchReference, ::testing::Values(WeightType::F32, WeightType::F16, WeightType::Q8_0),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// Host logits of the prompt and the greedy tokens after it.
struct HostRun {
    std::vector<std::vector<float>> logits;
    std::vector<std::uint32_t> tokens;
};

// Plays the greedy run on the CPU with the device options off, so logits come back at each step. A
// failed step ends the run early, which is why callers check the number of logits before they
// index into it.
HostRun host_run(const GraniteDecoderConfig& config) {
    auto s = tiny_session(WeightType::F32, false, false, GraphBackendKind::Cpu, config);
    auto step = adaptor(*s, WeightType::F32);
    HostRun run;
    for (std::uint64_t i = 0; i <= kSteps; ++i) {
        auto out = step.step(as_ids(kPrompt), run.tokens, i);
        EXPECT_TRUE(out) << out.error();
        if (!out) break;
        run.logits.push_back(out->logits);
        run.tokens.push_back(argmax(out->logits));
    }
    return run;
}

struct DeviceCase {
    const char* name;
    GraphBackendKind placement;
};

class DevicePath : public ::testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override {
        // Done before the test body, since a session with Gpu placement needs the device to be
        // there when it is made.
        if (GetParam().placement == GraphBackendKind::Gpu) gpu_ = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    }
    // A member, so it outlives the sessions, which are locals of the test body. In the CPU case it
    // stays as constructed.
    vestral::testing::TestDevice gpu_;
};

// Logits and device argmax ids equal the host path's; a second request of the same capacity
// reuses the arena and the graph, another capacity builds both again. The prompt rows enter
// unscaled: under the tiny model's multiplier of 12 they drown what attention adds to them, and
// a seed prefill that attends to later rows stays within the tolerance.
TEST_P(DevicePath, EqualsHostPathStepByStepAndReusesItsGraph) {
    GraniteDecoderConfig config = tiny_config();
    config.embedding_multiplier = 1.0f;
    // The host run uses the same changed config, so the two paths stay comparable.
    const HostRun host = host_run(config);
    // host.tokens and host.logits are indexed up to kSteps below.
    ASSERT_EQ(host.logits.size(), kSteps + 1);
    for (bool device_argmax : {false, true}) {
        auto s = tiny_session(WeightType::F32, true, device_argmax, GetParam().placement, config);
        ASSERT_TRUE(s);
        // Makes sure the run is on the backend asked for; otherwise the comparison could be the
        // CPU against itself.
        ASSERT_EQ(s->runner->backend_kind, GetParam().placement);
        for (std::uint64_t request = 0; request < 2; ++request) {
            // A new step object per request, with the same prompt and so the same capacity of 7 +
            // 255 = 262.
            auto step = adaptor(*s, WeightType::F32);
            std::vector<std::uint32_t> generated;
            for (std::uint64_t i = 0; i <= kSteps; ++i) {
                auto out = step.step(as_ids(kPrompt), generated, i);
                ASSERT_TRUE(out) << out.error();
                if (device_argmax) {
                    ASSERT_TRUE(out->top1.has_value());
                    // With the argmax on the device only the id comes back, so there are no logits
                    // to compare.
                    EXPECT_TRUE(out->logits.empty());
                    EXPECT_EQ(*out->top1, host.tokens[i]) << "step " << i;
                } else {
                    EXPECT_FALSE(out->top1.has_value());
                    EXPECT_LE(relative_to_peak(out->logits, host.logits[i]), 1e-4) << "step " << i;
                }
                // Both paths are fed the host's tokens, so step i has the same input on each and a
                // difference belongs to that step.
                generated.push_back(host.tokens[i]);
            }
            // Takes the session back to its start for the next request. The arena and the graph
            // survive it, as the counts after the loop show.
            reset_granite_decode_session(*s);
        }
        EXPECT_EQ(s->resident_builds, 1u);
        EXPECT_EQ(s->reuse_builds, 1u);
        // A capacity of 263 differs from 262 by one row, which is enough to call for a new arena.
        auto other = adaptor(*s, WeightType::F32, kPrompt, span_of(kPrompt.size()) + 1);
        ASSERT_TRUE(other.step(as_ids(kPrompt), {}, 0));
        const std::uint32_t first[] = {host.tokens[0]};
        // The prefill alone does not run the reusable graph, so a step after it is needed before
        // that count can move.
        ASSERT_TRUE(other.step(as_ids(kPrompt), first, 1));
        EXPECT_EQ(s->resident_builds, 2u);
        EXPECT_EQ(s->reuse_builds, 2u);
    }
}

// Every layer's two plane writes are roots of the reusable graph, key first, nodes of the graph it
// prepared once, and stay its roots, neither dropped nor added to, over the steps that re-run it.
TEST_P(DevicePath, ReusableGraphKeepsItsPlaneWritesAsRoots) {
    auto s = tiny_session(WeightType::F32, true, false, GetParam().placement);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, WeightType::F32);
    std::vector<std::uint32_t> generated;
    std::vector<ggml_tensor*> roots;
    // One prefill and three steps: the first step records the roots and the later two are compared
    // with them.
    for (std::uint64_t i = 0; i < 4; ++i) {
        auto out = step.step(as_ids(kPrompt), generated, i);
        ASSERT_TRUE(out) << out.error();
        generated.push_back(argmax(out->logits));
        if (i == 0) continue;  // the seed prefill
        // Taken anew at each step. The reusable graph is there only once a step has followed the
        // prefill.
        const ggml_runtime::RunnerGraph& g = s->reuse->session.graph();
        if (roots.empty()) {
            roots = g.side_effect_roots;
            const auto& planes = s->resident->layers;
            // Two roots per layer, so layer l has its key write at 2 * l and its value write at 2
            // * l + 1.
            ASSERT_EQ(roots.size(), 2 * planes.size());
            ASSERT_NE(g.prepared, nullptr);
            // Membership is checked by pointer in the prepared graph's node list. A write that is
            // not a node there is not computed, and its row would not reach the arena.
            ggml_tensor** nodes = ggml_graph_nodes(g.prepared);
            ggml_tensor** end = nodes + ggml_graph_n_nodes(g.prepared);
            for (std::size_t l = 0; l < planes.size(); ++l) {
                for (auto [root, plane] : {std::pair{roots[2 * l], planes[l].key}, std::pair{roots[2 * l + 1], planes[l].value}}) {
                    EXPECT_EQ(root->op, GGML_OP_SET_ROWS) << "layer " << l;
                    // The result of the write is a view of the arena's plane, so the row lands in
                    // the arena itself and not in a copy.
                    EXPECT_EQ(root->view_src, plane) << "layer " << l;
                    EXPECT_NE(std::find(nodes, end, root), end) << "layer " << l;
                }
            }
        }
        // Compares pointers, so a root built again would fail here even if it did the same work.
        EXPECT_EQ(g.side_effect_roots, roots) << "step " << i;
    }
    // All three steps ran on the one graph.
    EXPECT_EQ(s->reuse_builds, 1u);
}

// The reusable graph is built again when its session is poisoned or the device argmax is switched,
// and then computes what the host path does; otherwise the one built is computed again.
TEST_P(DevicePath, ReusableGraphIsBuiltAgainOnlyWhenPoisonedOrItsOutputChanges) {
    GraniteDecoderConfig config = tiny_config();
    config.embedding_multiplier = 1.0f;
    const HostRun host = host_run(config);
    ASSERT_EQ(host.logits.size(), kSteps + 1);
    auto s = tiny_session(WeightType::F32, true, false, GetParam().placement, config);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, WeightType::F32);
    // The prefill runs before the table starts, so its first row is the first step on the reusable
    // graph.
    ASSERT_TRUE(step.step(as_ids(kPrompt), {}, 0));
    std::vector<std::uint32_t> generated = {host.tokens[0]};
    // builds is the running total expected after the step, not the number of builds in that step.
    struct Case {
        const char* why;
        bool poison;
        bool device_argmax;
        std::uint64_t builds;
    };
    // The rows are one sequence on one session, so their order matters: each expected total rests
    // on the rows before it, and the first row may not poison because no reusable graph has been
    // built yet.
    const Case cases[] = {{"first step", false, false, 1}, {"same key", false, false, 1}, {"poisoned", true, false, 2},
                          {"argmax on", false, true, 3},   {"same key", false, true, 3},   {"argmax off", false, false, 4}};
    for (const Case& c : cases) {
        // Starts at 1 and reaches 6 at the last row, within the nine tokens of the host run.
        const std::size_t i = generated.size();
        ASSERT_LT(i, host.tokens.size());
        // Marks the existing graph as unusable before the step; the step is then expected to
        // replace it and not to fail.
        if (c.poison) s->reuse->session.graph().poisoned = true;
        s->device_argmax = c.device_argmax;
        auto out = step.step(as_ids(kPrompt), generated, i);
        ASSERT_TRUE(out) << c.why << ": " << out.error();
        EXPECT_EQ(s->reuse_builds, c.builds) << c.why;
        // The flag belongs to the graph that was replaced, so it must be clear afterwards.
        EXPECT_FALSE(s->reuse->poisoned()) << c.why;
        if (c.device_argmax) {
            EXPECT_EQ(out->top1, std::optional(host.tokens[i])) << c.why;
        } else {
            EXPECT_FALSE(out->top1.has_value()) << c.why;
            EXPECT_LE(relative_to_peak(out->logits, host.logits[i]), 1e-4) << c.why;
        }
        // Continues with the host's token, so the next row can be compared with the host's next
        // step.
        generated.push_back(host.tokens[i]);
    }
}

// With an arena of one row past the prompt, the first step writes that last row of every plane;
// the next position is beyond the arena.
TEST_P(DevicePath, TheFirstStepFillsTheLastArenaRow) {
    const GraniteDecoderConfig c = tiny_config();
    auto s = tiny_session(WeightType::F32, true, false, GetParam().placement);
    ASSERT_TRUE(s);
    // The prompt takes rows 0 to 6, so row 7 is the first free one.
    const std::uint64_t last = kPrompt.size();
    // A capacity of 8 makes row 7 the last row of the arena as well.
    auto step = adaptor(*s, WeightType::F32, kPrompt, last + 1);
    ASSERT_TRUE(step.step(as_ids(kPrompt), {}, 0));
    // Row `last` of every head of every plane, key then value per layer.
    auto last_rows = [&] {
        std::vector<float> v;
        for (const auto& layer : s->resident->layers) {
            for (ggml_tensor* plane : {layer.key, layer.value}) {
                for (std::uint64_t h = 0; h < c.num_key_value_heads; ++h) {
                    std::vector<float> row(c.head_dim);
                    // A plane is laid out as head_dim values, then rows, then heads, so nb[1]
                    // steps over rows and nb[2] over heads. The read goes through the backend
                    // because the plane may be in device memory.
                    ggml_backend_tensor_get(plane, row.data(), h * plane->nb[2] + last * plane->nb[1], c.head_dim * sizeof(float));
                    v.insert(v.end(), row.begin(), row.end());
                }
            }
        }
        return v;
    };
    // Taken after the prefill and before the step, so a change in these rows can only come from
    // that step.
    const std::vector<float> before = last_rows();
    const std::uint32_t first[] = {5};
    ASSERT_TRUE(step.step(as_ids(kPrompt), first, 1));
    const std::vector<float> after = last_rows();
    // Goes head by head, so one head or plane left unwritten fails even when the others changed.
    for (std::size_t i = 0; i < after.size(); i += c.head_dim) {
        EXPECT_NE(std::vector<float>(after.begin() + i, after.begin() + i + c.head_dim), std::vector<float>(before.begin() + i, before.begin() + i + c.head_dim))
            << "head row " << i / c.head_dim;
    }
    // Two generated tokens call for position 8, while the arena's rows end at 7.
    const std::uint32_t two[] = {5, 6};
    auto beyond = step.step(as_ids(kPrompt), two, 2);
    // Refused with an error before anything could be written past the last row of a head.
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().find("granite decode position 8 exceeds resident KV span 8"), std::string::npos) << beyond.error();
}

// The same tests run on the CPU and on the simulated GPU. The names given here become the last
// part of the test names.
INSTANTIATE_TEST_SUITE_P(Runners, DevicePath,
                         ::testing::Values(DeviceCase{"cpu_naive", GraphBackendKind::Cpu}, DeviceCase{"simulated_gpu_flash", GraphBackendKind::Gpu}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared greedy loop over the adaptor picks the torch reference's tokens, from host logits
// and from the device's own top-1.
TEST(GraniteGreedyLoop, PicksTheReferenceTokensOnBothPaths) {
    if (!reference_ready()) GTEST_SKIP() << "torch is not installed";
    const auto& expected = reference()["f32.tokens"].values;
    // Made once ahead of the loop, so it is still alive when the device session is made and is
    // destroyed after it. The host run makes no use of it.
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    for (bool device : {false, true}) {
        // device switches three things together: decoding on the device, the argmax there, and the
        // placement.
        auto s = tiny_session(WeightType::F32, device, device, device ? GraphBackendKind::Gpu : GraphBackendKind::Cpu);
        ASSERT_TRUE(s);
        auto step = adaptor(*s, WeightType::F32);
        decoding::Seq2SeqGreedyRequest request;
        request.prompt_tokens = as_ids(kPrompt);
        request.vocab_size = tiny_config().vocab_size;
        // The budget equals the steps in the reference, so both token lists have the same length.
        request.max_generated_tokens = kSteps;
        request.eot_token_id = 100257;
        decoding::Seq2SeqLoopCallbacks callbacks;
        // Only token ids are compared, so the text can stay empty.
        callbacks.decode_text = [](std::span<const std::uint32_t>) { return std::string(); };
        auto result = decoding::seq2seq_greedy_decode_loop(request, step, callbacks, nullptr);
        // The loop treats running out of budget as an error. That is the expected end here, and
        // the tokens picked so far are read from that error.
        ASSERT_FALSE(result) << "the reference does not stop within the budget";
        ASSERT_EQ(result.error().kind, decoding::Seq2SeqGreedyDecodeError::Kind::MaxGeneratedTokensReached) << result.error().to_string();
        EXPECT_EQ(result.error().tokens, std::vector<std::uint32_t>(expected.begin(), expected.end())) << (device ? "device" : "host");
    }
}

}  // namespace
}  // namespace vestral::models::granite_speech::test
