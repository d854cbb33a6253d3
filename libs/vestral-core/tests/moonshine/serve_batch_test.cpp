// Moonshine on the serve-batch engine: requests decoded together get what each gets on the owner
// route, a lone request runs on the one-row runtime, and the schedule and admission refuse what
// they cannot run.
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint_fixture.h"
#include "models/moonshine/owner_runtime.h"
#include "models/moonshine/runner_options.h"
#include "models/moonshine/serve_batch_route.h"
#include "packs/runtime_source.h"
#include "registry/pack_handle.h"
#include "served_together.h"
#include "simulated_gpu.h"

namespace vestral::models::moonshine {
namespace {

using Family = MoonshineServeBatchFamily;

// "<stop>:<tokens>:<text>:<word@start-end~confidence>..." or the error's text: the confidences
// tell decodes of one text apart.
std::string rendered(const std::expected<MoonshineGreedyResult, std::string>& out) {
    if (!out) return out.error();
    std::string s = std::to_string(static_cast<int>(out->stop_status)) + ":";
    for (std::uint32_t t : out->token_ids) s += std::to_string(t) + ",";
    s += ":" + out->text + ":";
    for (const auto& segment : out->segments) {
        for (const auto& w : segment.words) s += fmt::format("{}@{:.4f}-{:.4f}~{:.5f};", w.word, w.start, w.end, w.confidence.value_or(-1.0f));
    }
    return s;
}

std::string from_lane(const serve_batch::ServeBatchReply<Family>& reply) {
    if (!reply) return serve_batch::serve_batch_error_text("moonshine", reply.error());
    return rendered(*reply);
}

class MoonshineServeBatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        auto built = build_moonshine_owner_runtime(*source);
        ASSERT_TRUE(built) << built.error().to_string();
        owner.emplace(std::move(*built));
        // With an end token the model never picks, decodes run on past the text to where the
        // audio tells them apart, and stop on the budget or a repeated tail.
        owner->runtime->geometry.eos_token_id = 47;
        model = std::make_shared<const MoonshineServeBatchModel>(
            MoonshineServeBatchModel{registry::clone_runtime_source(*source), owner->runtime->geometry, owner->tokenizer});
    }

    // The clip, a quieter copy, and noise of its length: one frame count, three decodes.
    std::vector<float> clip(int which) const {
        std::vector<float> samples = test::wav_samples("1_0");
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = which == 1 ? 0.5f * samples[i] : which == 2 ? 0.4f * std::sin(float(i * i % 977)) : samples[i];
        return samples;
    }
    audio::AudioBuffer audio(int which) const { return {audio::AudioSamples::shared(clip(which)), 16000, 1}; }
    // The model hears little but its text: the third request's phrase bias sets it apart.
    static MoonshineDecodeRequest decode_of(int which) {
        MoonshineDecodeRequest d{true, 1.0f, std::nullopt};
        if (which == 2) d.phrases = std::vector<decoding::BiasPhrase>{{"hxie", 40.0f}};
        return d;
    }

    MoonshineServeBatchRequest request_for(int which) {
        auto rows = encode_moonshine_owner_request(*owner, audio(which));
        EXPECT_TRUE(rows);
        auto r = moonshine_serve_batch_request(model, std::move(*rows), "tiny-moonshine", ggml_runtime::GraphBackendKind::Cpu, decode_of(which),
                                               ggml_runtime::new_job_cancel_token());
        EXPECT_TRUE(r) << r.error().to_string();
        return std::move(*r);
    }

    std::string on_owner_route(int which) {
        auto out = run_moonshine_owner_request(*owner, {audio(which), decode_of(which)}, ggml_runtime::new_job_cancel_token());
        if (!out) return out.error().to_string();
        return rendered(std::move(*out));
    }

    std::optional<ggml_runtime::RuntimeSource> source;
    std::optional<MoonshineOwnerRuntime> owner;
    std::shared_ptr<const MoonshineServeBatchModel> model;
};

TEST_F(MoonshineServeBatch, RequestsDecodedTogetherGetWhatEachGetsOnTheOwnerRoute) {
    std::vector<MoonshineServeBatchRequest> sent;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(request_for(i));
        expected.push_back(on_owner_route(i));
    }
    EXPECT_TRUE(expected[0].find(":3,4,5,6,2,") != std::string::npos) << expected[0];
    EXPECT_NE(expected[2], expected[0]) << "the rows' audio tells them apart";
    const auto replies = vestral::testing::served_together<Family>(sent);
    ASSERT_TRUE(replies);
    for (std::size_t i = 0; i < replies->size(); ++i) EXPECT_EQ(from_lane((*replies)[i]), expected[i]) << "request " << i;
    Family::Resident resident;
    EXPECT_EQ(from_lane(Family::run_serial(resident, sent[2])), expected[2]) << "alone";
}

// The lane's device decoder runs as the executor's route check and the lane's request read its
// options: unscheduled, even with the scheduler switched on, since the lane takes no scheduled runner.
// Hot words the tokenizer cannot take are the request's fault on either route, in the same words.
TEST_F(MoonshineServeBatch, HotWordsTheTokenizerCannotTakeAreRefusedOnBothRoutes) {
    const struct {
        decoding::BiasPhrase phrase;
        std::string reason;
    } cases[] = {{{"hxie \xE2\x82\xAC", 40.0f}, "Moonshine tokenizer cannot encode phrase-bias word"},
                 {{"hxie", 0.0f}, "tokenizer produced an empty phrase-bias token sequence"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        MoonshineDecodeRequest decode{true, 1.0f, std::vector<decoding::BiasPhrase>{c.phrase}};
        auto rows = encode_moonshine_owner_request(*owner, audio(0));
        ASSERT_TRUE(rows);
        auto batched = moonshine_serve_batch_request(model, std::move(*rows), "tiny-moonshine", ggml_runtime::GraphBackendKind::Cpu, decode,
                                                     ggml_runtime::new_job_cancel_token());
        ASSERT_FALSE(batched);
        EXPECT_EQ(batched.error().to_string(), "moonshine ggml executor decoder failed: moonshine phrase-bias tokenization failed: " + c.reason);
        EXPECT_TRUE(batched.error().request_refused);
        auto owned = run_moonshine_owner_request(*owner, {audio(0), decode}, ggml_runtime::new_job_cancel_token());
        ASSERT_FALSE(owned);
        EXPECT_NE(owned.error().to_string().find("phrase-bias tokenization failed: " + c.reason), std::string::npos) << owned.error().to_string();
        EXPECT_TRUE(owned.error().request_refused);
    }
}

TEST_F(MoonshineServeBatch, TheLanesDeviceDecoderIsBuiltWithTheOptionsTheRouteCheckReads) {
    const vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    MoonshineServeBatchRequest request = request_for(0);
    request.placement = ggml_runtime::GraphBackendKind::Gpu;
    request.gpu_class = true;
    const auto checked = moonshine_decoder_runner_options(request.placement, ggml_runtime::BackendProvider::Cuda, false);
    ASSERT_EQ(checked.backend_kind, request.placement);
    ASSERT_EQ(checked.use_scheduler, Family::lane_request(request).use_scheduler);
    auto built = build_serve_batch_runtime(request, 2);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->decoder->runner->backend_kind, checked.backend_kind);
    EXPECT_EQ(built->decoder->runner->scheduler != nullptr, checked.use_scheduler);
}

// The lane queues as many requests as the capacity allows and batches at most eight of them.
TEST(MoonshineServeBatchConfig, TheCapacityIsTheQueueAndEightTheWidestBatch) {
    const std::pair<std::uint64_t, std::uint64_t> widths[] = {{20, 8}, {8, 8}, {3, 3}, {2, 2}};
    for (const auto& [capacity, width] : widths) {
        const serve_batch::ServeBatchConfig c = moonshine_serve_batch_config(capacity);
        EXPECT_EQ(c.max_batch, width) << capacity;
        EXPECT_EQ(c.queue_capacity, capacity) << capacity;
    }
}

TEST_F(MoonshineServeBatch, TheScheduleAndTheAdmissionRefuseWhatTheyCannotRun) {
    MoonshineGeometry one = model->geometry;
    one.max_ctx = 1;
    EXPECT_EQ(plan_moonshine_serve_batch_request(one, 0).error(),
              "moonshine decode schedule is invalid: decoder state 'moonshine.decoder.self_kv' semantic context requires prompt 1 + generation 1 = 2 "
              "positions, exceeding model cap 1");
    EXPECT_EQ(plan_moonshine_serve_batch_request(model->geometry, 30).error(),
              "moonshine planned self-KV span 30 does not match greedy schedule requirement 31");
    auto planned = plan_moonshine_serve_batch_request(model->geometry, 31);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->prompt_tokens, std::vector<std::uint32_t>{1});
    EXPECT_EQ(planned->max_generated_tokens, 31u);
    EXPECT_EQ(planned->eot_token_id, 47u);

    struct Case {
        void (*spoil)(decoding::Seq2SeqGreedyRequest&);
        const char* text;
    };
    const Case cases[] = {
        {[](decoding::Seq2SeqGreedyRequest& g) { g.prompt_tokens.clear(), g.vocab_size = 0; }, "moonshine serve batch requires at least one prompt token"},
        {[](decoding::Seq2SeqGreedyRequest& g) { g.vocab_size = 0, g.max_generated_tokens = 0; }, "moonshine serve batch requires vocab_size > 0"},
        {[](decoding::Seq2SeqGreedyRequest& g) { g.max_generated_tokens = 0; }, "moonshine serve batch requires max_generated_tokens > 0"},
    };
    for (const Case& c : cases) {
        MoonshineServeBatchRequest r = request_for(0);
        c.spoil(r.greedy);
        EXPECT_EQ(validate_serve_batch_request(std::move(r)).error(), c.text);
    }
}

}  // namespace
}  // namespace vestral::models::moonshine
