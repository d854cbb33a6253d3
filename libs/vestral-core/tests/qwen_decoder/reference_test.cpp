// The decoder against the float64 torch reference of make_decoder.py: prefill hidden rows and
// per-layer keys and values, then 16 greedy steps on host key-value history (each step fed the
// reference's previous pick) with their logits and picks, for every weight and cache storage.
#include <algorithm>

#include "decoder_fixture.h"
#include "models/qwen_decoder/resident_prefill.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// One combination of config, weight storage and cache storage. The tolerance is relative to the
// peak of the reference values, not an absolute difference.
struct StorageRun {
    const TinyConfig* config;
    WeightType weights;
    KvElementType kv;
    double tolerance;
};

// Builds the prefix under which the reference tensors of a run are looked up, so its format must
// stay in step with the names in the reference data. Any cache type other than Q8_0 is written as
// f32.
std::string tag_of(const StorageRun& r) {
    return std::string(r.config->name) + "." + weight_type_name(r.weights) + "." + (r.kv == KvElementType::Q8_0 ? "q8_0" : "f32");
}

// The tolerance follows the coarsest storage in the run: 1e-4 for all f32, 2e-3 for f16 weights,
// and 3e-2 as soon as the weights or the cache are q8_0. No run has q8_0 in both.
const StorageRun kRuns[] = {
    {&kQwen3, WeightType::F32, KvElementType::F32, 1e-4},  {&kQwen3, WeightType::F16, KvElementType::F32, 2e-3},
    {&kQwen3, WeightType::Q8_0, KvElementType::F32, 3e-2}, {&kQwen3, WeightType::F32, KvElementType::Q8_0, 3e-2},
    {&kQwen2, WeightType::F32, KvElementType::F32, 1e-4},  {&kQwen2, WeightType::F16, KvElementType::F32, 2e-3},
    {&kQwen2, WeightType::Q8_0, KvElementType::F32, 3e-2}, {&kQwen2, WeightType::F32, KvElementType::Q8_0, 3e-2},
};

// Row i of a tensor whose first dimension varies fastest: with a width of 100, i = 2 gives floats
// 200 to 299. The span points into t and is valid only as long as t is.
std::span<const float> column(const GoldenTensor& t, std::uint64_t i) {
    const auto width = static_cast<std::size_t>(t.dims[0]);
    return std::span(t.values).subspan(i * width, width);
}

TEST(QwenDecoderReference, PrefillAndGreedyStepsMatchTorch) {
    for (const StorageRun& run : kRuns) {
        const std::string tag = tag_of(run);
        SCOPED_TRACE(tag);
        QwenDecoderRuntime rt = tiny_runtime(*run.config, run.weights, run.kv);
        // Confirms that the runtime really uses the requested cache storage; otherwise the run
        // would be held to the wrong reference and tolerance.
        ASSERT_EQ(rt.host_kv_element_type, run.kv);
        const TinyWeights w = tiny_weights(*run.config);
        const std::uint64_t d = rt.geometry.d_model;

        WholeDecoderStepOutput prefill = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        EXPECT_LE(relative_to_peak(prefill.hidden, reference()[tag + ".prefill_hidden"].values), run.tolerance);
        ASSERT_EQ(prefill.layer_kv.size(), rt.geometry.n_layers);
        // Keys and values are compared layer by layer only when both weights and cache are f32.
        // The other runs are judged by their hidden rows and logits.
        if (run.weights == WeightType::F32 && run.kv == KvElementType::F32) {
            for (std::uint64_t i = 0; i < rt.geometry.n_layers; ++i) {
                const std::string layer = tag + ".layer" + std::to_string(i);
                EXPECT_LE(relative_to_peak(prefill.layer_kv[i].first, reference()[layer + ".k"].values), run.tolerance) << layer;
                EXPECT_LE(relative_to_peak(prefill.layer_kv[i].second, reference()[layer + ".v"].values), run.tolerance) << layer;
            }
        }

        // Room for the prompt and one entry per decoded step, which the loop below fills exactly.
        QwenHostKvCache cache = empty_cache(rt, kPrompt + kSteps);
        auto appended = append_step_kv(cache, prefill, 0, kPrompt);
        ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
        // Only the last prompt row predicts the next token, so it alone goes into the first
        // logits.
        std::vector<float> hidden(prefill.hidden.end() - static_cast<std::ptrdiff_t>(d), prefill.hidden.end());
        const GoldenTensor& logits = reference()[tag + ".logits"];
        const GoldenTensor& tokens = reference()[tag + ".tokens"];
        const TinyTensor& embedding = *w.find("token_embd.weight");
        // Checks kSteps + 1 sets of logits but decodes only kSteps times. Step 0 judges the
        // prefill, and the last pass leaves before decoding because the cache is full by then.
        for (std::uint64_t step = 0; step <= kSteps; ++step) {
            auto got = compute_qwen_logits(rt.logits_head, hidden);
            ASSERT_TRUE(got.has_value()) << got.error();
            const std::span<const float> expected = column(logits, step);
            EXPECT_LE(relative_to_peak(*got, expected), run.tolerance) << "step " << step;
            if (step == kSteps) break;
            const auto want = static_cast<std::uint32_t>(tokens.values[step]);
            std::vector<float> sorted(expected.begin(), expected.end());
            std::ranges::sort(sorted, std::greater<>());
            double peak = 0;
            for (float v : expected) peak = std::max(peak, double(std::abs(v)));
            // The pick is compared only when the reference is clear enough. Each logit may be off
            // by tolerance times peak, so the top one can drop and the runner-up rise by that
            // much, which closes a gap of twice the amount. With a tolerance of 3e-2 and a peak of
            // 10, the gap must exceed 0.6.
            if (sorted[0] - sorted[1] > 2 * run.tolerance * peak) {
                EXPECT_EQ(std::ranges::max_element(*got) - got->begin(), want) << "step " << step;
            }
            // Feeds the embedding of the reference's pick, not of the runtime's own. A near tie
            // decided the other way therefore cannot send the remaining steps down another text.
            const std::span<const float> row(embedding.values.data() + want * d, d);
            WholeDecoderStepOutput out = value_or_fail(decode_step_whole_decoder_host(rt, row, kPrompt + step, cache, kRopeBase));
            // The new keys and values must be in the cache before the next step, which reads the
            // history up to its own position.
            auto step_appended = append_step_kv(cache, out, kPrompt + step, 1);
            ASSERT_TRUE(step_appended.has_value()) << step_appended.error().to_string();
            hidden = out.hidden;
        }
    }
}

// The same prompt and steps with the history in the resident planes: f16 planes for an f32 host
// cache (so at most 3e-3), q8_0 planes for a q8_0 one.
TEST(QwenDecoderReference, ResidentPrefillAndStepsMatchTorch) {
    for (const StorageRun& run : kRuns) {
        const std::string tag = tag_of(run);
        SCOPED_TRACE(tag);
        QwenDecoderRuntime rt = tiny_runtime(*run.config, run.weights, run.kv);
        // The planes set a floor under the tolerance of the run. All f32 goes from 1e-4 to 3e-3
        // and f16 weights from 2e-3 to 3e-3, while q8_0 weights keep their 3e-2.
        const double tolerance = std::max(run.tolerance, run.kv == KvElementType::F32 ? 3e-3 : 3e-2);
        const TinyWeights w = tiny_weights(*run.config);
        const std::uint64_t d = rt.geometry.d_model, span = kPrompt + kSteps;
        // Passed to the prefill and to every step but const and never appended to, so the history
        // cannot come from here.
        const QwenHostKvCache host = empty_cache(rt, span);
        auto last = prefill_whole_decoder_hidden(rt, w.prompt, kPrompt, host, span, span, kRopeBase, {});
        ASSERT_TRUE(last.has_value()) << last.error().to_string();
        // The result is an optional inside an expected: the call can succeed and still carry no
        // hidden row, so both layers are checked before the double dereference.
        ASSERT_TRUE(last->has_value());
        std::vector<float> hidden = **last;
        const GoldenTensor& logits = reference()[tag + ".logits"];
        const GoldenTensor& tokens = reference()[tag + ".tokens"];
        const TinyTensor& embedding = *w.find("token_embd.weight");
        for (std::uint64_t step = 0; step <= kSteps; ++step) {
            auto got = compute_qwen_logits(rt.logits_head, hidden);
            ASSERT_TRUE(got.has_value()) << got.error();
            const std::span<const float> expected = column(logits, step);
            EXPECT_LE(relative_to_peak(*got, expected), tolerance) << "step " << step;
            if (step == kSteps) break;
            const auto want = static_cast<std::uint32_t>(tokens.values[step]);
            std::vector<float> sorted(expected.begin(), expected.end());
            std::ranges::sort(sorted, std::greater<>());
            double peak = 0;
            for (float v : expected) peak = std::max(peak, double(std::abs(v)));
            // Uses the widened tolerance, so the gap a pick needs before it is compared grows
            // along with it.
            if (sorted[0] - sorted[1] > 2 * tolerance * peak) {
                EXPECT_EQ(std::ranges::max_element(*got) - got->begin(), want) << "step " << step;
            }
            const std::span<const float> row(embedding.values.data() + want * d, d);
            // Nothing is appended after the step, unlike in the host cache test. Each call passes
            // only the new row and its position, and the runtime itself must carry the earlier
            // keys and values from one step to the next.
            hidden = value_or_fail(decode_step_whole_decoder_serial(rt, row, kPrompt + step, host, span, span, kRopeBase)).hidden;
        }
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
