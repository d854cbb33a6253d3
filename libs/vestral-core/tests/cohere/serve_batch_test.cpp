// Cohere on the serve-batch engine, on the overfit model's pack: requests decoded together get what
// each gets on the owner route, a lone request runs on the one-slot runtime, and the batched
// graphs refuse what they cannot run.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "execution/native_execution_scope.h"
#include "models/cohere/batched_decode.h"
#include "owner_pair.h"
#include "models/cohere/serve_batch_lane.h"
#include "overfit_pack.h"
#include "registry/pack_handle.h"
#include "served_together.h"
#include "simulated_gpu.h"

namespace vestral::models::cohere {
namespace {

using Family = CohereServeBatchFamily;

// Built on first use and shared by the tests of this binary, since loading the model is the costly
// part. If the build throws, the static stays uninitialized and the next call tries again.
testing::OwnerPair& owners() {
    static testing::OwnerPair pair = [] {
        auto built = testing::owner_pair(testing::overfit_source());
        if (!built) throw std::runtime_error(fmt_cohere_executor_error(built.error()));
        return std::move(*built);
    }();
    return pair;
}

std::shared_ptr<const CohereServeBatchModel> model() {
    // Uses the owner pair's prepared runtime, so the lane and the owner route decode with the same
    // weights and tokenizer. Each request holds this one shared model.
    static const auto shared = std::make_shared<const CohereServeBatchModel>(
        CohereServeBatchModel{registry::clone_runtime_source(testing::overfit_source()), owners().encoder.prepared});
    return shared;
}

// The hello-world clip, scaled, or the good-morning clip cut or padded to the same length: one
// decoder state for all.
audio::AudioBuffer clip(int which) {
    const audio::AudioBuffer hello = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    // The hello-world length sets the size for every variant, and so the length of the encoded
    // audio that goes into the decoder state.
    std::vector<float> samples(audio::audio_samples_slice(hello.samples).begin(), audio::audio_samples_slice(hello.samples).end());
    if (which == 1) {
        for (float& v : samples) v *= 0.6f;
    } else if (which == 2) {
        const audio::AudioBuffer morning = testing::wav_audio(testing::kOverfitDir / "good_morning.wav");
        const auto other = audio::audio_samples_slice(morning.samples);
        // Past the end of the shorter clip the fill cycles through seven small values, from -0.003
        // at i % 7 = 0 to 0.003 at i % 7 = 6, so the padding is faint but not pure silence.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i < other.size() ? other[i] : 0.001f * static_cast<float>(i % 7) - 0.003f;
    }
    return {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
}

// Runs the real encoder on the owner route and repackages its result as a lane request. The audio
// is given with the same options as in on_owner_route, so differing output points to the decode.
CohereServeBatchRequest request_for(const audio::AudioBuffer& audio) {
    auto encoded = encode_cohere_owner_request(owners().encoder, {audio, {}, false, std::nullopt});
    EXPECT_TRUE(encoded);
    // A copy, so it does not depend on encoded, whose rows are moved out further down.
    const CohereDecoderPlan plan = encoded->plan;
    CohereServeBatchRequest r;
    r.runtime_identity = "overfit-cohere";
    r.gpu_class = true;
    // Prompt, token budget and stop id come from the encoder's result, while the suppression,
    // phrase-bias and extra-stop lists stay empty. That leaves plain greedy decoding, which is
    // what the owner route is compared on.
    r.greedy = {.prompt_tokens = encoded->prompt, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
                .phrase_bias = {}, .vocab_size = owners().encoder.prepared->hparams.vocab_size, .max_generated_tokens = encoded->budget,
                .eot_token_id = encoded->end_of_text};
    r.control = ggml_runtime::new_job_cancel_token();
    r.model = model();
    // Self-attention and cross-attention sizes go in as logical, resident and hard cap, in that
    // order. Requests meant to share a batch need matching values here.
    r.state = {{plan.self.logical, plan.self.resident, plan.self.hard_cap}, {plan.cross.logical, plan.cross.resident, plan.cross.hard_cap}};
    // The rows are moved, not copied, into shared const storage, so copies of the request share
    // one set of encoder output.
    r.rows = std::make_shared<const CohereEncoderRows>(std::move(encoded->rows));
    r.duration_seconds = encoded->duration_seconds;
    return r;
}

// "<finish>:<tokens>:<text>" or the error's text.
std::string rendered(const std::expected<CohereDecodeResult, std::string>& out) {
    // Finish reason, token ids and text all go into one string, so a single comparison catches a
    // difference in any of them. For example, finish reason 0 with tokens 7 and 9 and the text
    // "hi" gives "0:7,9,:hi".
    if (!out) return out.error();
    std::string s = std::to_string(out->finish_reason) + ":";
    for (std::uint32_t t : out->tokens) s += std::to_string(t) + ",";
    return s + ":" + out->text;
}

std::string on_owner_route(const audio::AudioBuffer& audio) {
    // Goes through the whole owner path, encoder and decoder, and gives errors as text too, so a
    // failure shows up in the comparison instead of ending the test.
    auto out = owners().transcribe({audio, {}, false, std::nullopt});
    if (!out) return fmt_cohere_executor_error(out.error());
    return rendered(std::move(*out));
}

std::string from_lane(const serve_batch::ServeBatchReply<Family>& reply) {
    if (!reply) return serve_batch::serve_batch_error_text("cohere", reply.error());
    return rendered(*reply);
}

TEST(CohereServeBatch, RequestsDecodedTogetherGetWhatEachGetsOnTheOwnerRoute) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    std::vector<CohereServeBatchRequest> sent;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        // Each clip is encoded for the lane and also transcribed on the owner route before
        // anything is batched, so the expected strings do not depend on the batch.
        sent.push_back(request_for(clip(i)));
        expected.push_back(on_owner_route(clip(i)));
    }
    // Anchors the comparison to a known transcript; without it, two routes failing with the same
    // text would count as agreement.
    EXPECT_TRUE(expected[0].ends_with(":hello world")) << expected[0];
    EXPECT_NE(expected[2], expected[0]) << "the rows' audio tells them apart";
    const auto replies = vestral::testing::served_together<Family>(sent);
    ASSERT_TRUE(replies);
    // Replies are matched to requests by index, so rows swapped inside the batch would show up as
    // a mismatch.
    for (std::size_t i = 0; i < replies->size(); ++i) EXPECT_EQ(from_lane((*replies)[i]), expected[i]) << "request " << i;
    // Starts with no runtime in it, so the serial run has to build its own. It reuses the third
    // request, whose expected text differs from the first.
    Family::Resident resident;
    EXPECT_EQ(from_lane(Family::run_serial(resident, sent[2])), expected[2]) << "alone";
}

TEST(CohereServeBatch, TheBatchedGraphsRefuseWhatTheyCannotRun) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const CohereServeBatchRequest request = request_for(clip(0));
    // Four slots for the batched graphs and one slot for the runtime they must refuse; both come
    // from the same request, so the slot count is the difference.
    auto batch = build_serve_batch_runtime(request, 4);
    ASSERT_TRUE(batch) << serve_batch::serve_batch_error_text("cohere", batch.error());
    auto single = build_serve_batch_runtime(request, 1);
    ASSERT_TRUE(single) << serve_batch::serve_batch_error_text("cohere", single.error());
    CohereDecoderRuntime& rt = *batch->decoder;
    const std::uint64_t M = rt.plan.self.logical;
    // The boundary pair for the prompt length: M tokens fill the context and are accepted, M + 1
    // are refused.
    const std::vector<std::uint32_t> over(M + 1, 5), full(M, 5);
    const std::vector<std::uint32_t> tokens(4, 5);
    // The vocabulary size is the first id past the table, since valid ids end at vocab_size - 1.
    const std::uint32_t beyond = static_cast<std::uint32_t>(rt.hparams.vocab_size);
    std::vector<std::uint32_t> beyond_prompt = request.greedy.prompt_tokens, beyond_tokens = tokens;
    beyond_prompt.back() = beyond;
    beyond_tokens[2] = beyond;
    const std::string beyond_text = fmt::format("token id {} out of range for vocab_size {}", beyond, beyond);
    // A step at position 9 has 10 tokens in total, the valid pairing. Each broken list spoils a
    // single slot, the second, so the check has to look at every slot and not just the first.
    // Position M is the first one refused, as positions count from zero.
    const std::vector<std::uint64_t> at(4, 9), totals(4, 10), three(3, 9), zero_total{10, 0, 10, 10}, past{9, M, 9, 9};
    struct Case {
        const char* name;
        std::expected<std::vector<float>, CohereDecoderGraphError> got;
        std::string error;  // empty: succeeds
    };
    // The calls run while the array is initialized, in the order listed and mostly on the same
    // runtime. The accepted full-context prefill sits between refusals, so a refused call must
    // leave the runtime usable.
    Case cases[] = {
        {"one slot", run_cohere_batched_prefill(*single->decoder, request.greedy.prompt_tokens), "batched cohere prefill requires n_seq > 1"},
        {"longer than the context", run_cohere_batched_prefill(rt, over), fmt::format("batched cohere prefill token_count {} exceeds max context {}", M + 1, M)},
        {"the whole context", run_cohere_batched_prefill(rt, full), ""},
        {"three positions", run_cohere_batched_decode_step(rt, tokens, three, totals), "batched cohere decode inputs must have n_seq=4 entries"},
        {"a total of zero", run_cohere_batched_decode_step(rt, tokens, at, zero_total), fmt::format("batched cohere total token count must be in 1..={}", M)},
        {"a position at the context", run_cohere_batched_decode_step(rt, tokens, past, totals), fmt::format("batched cohere decoder position exceeds max context {}", M)},
        {"a prompt id past the token table", run_cohere_batched_prefill(rt, beyond_prompt), beyond_text},
        {"a step id past the token table", run_cohere_batched_decode_step(rt, beyond_tokens, at, totals), beyond_text},
    };
    for (Case& c : cases) {
        if (c.error.empty()) {
            EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().to_string();
            continue;
        }
        ASSERT_FALSE(c.got) << c.name;
        // Searched for as a substring, because the error's text may wrap the message in more
        // context.
        EXPECT_NE(c.got.error().to_string().find(c.error), std::string::npos) << c.name << ": " << c.got.error().to_string();
    }
    // The prefill drops the reusable graph; the first step builds it and the next keeps it.
    ASSERT_TRUE(run_cohere_batched_prefill(rt, request.greedy.prompt_tokens));
    EXPECT_FALSE(rt.reusable);
    ASSERT_TRUE(run_cohere_batched_decode_step(rt, tokens, at, totals));
    ASSERT_TRUE(rt.reusable);
    // The address of the logits tensor stands for the graph: a rebuilt graph would be expected to
    // bring a new tensor, while a reused one keeps this pointer.
    const ggml_tensor* built = rt.reusable->logits;
    ASSERT_TRUE(run_cohere_batched_decode_step(rt, tokens, at, totals));
    EXPECT_EQ(rt.reusable->logits, built);
    // Without the reusable graph a step is refused before its slot count is looked at.
    single->decoder->reusable_enabled = false;
    // Three positions would also be an error, so the message shows which check comes first.
    auto refused = run_cohere_batched_decode_step(*single->decoder, tokens, three, totals);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("cohere batched decode requires ReusableGraph evidence"), std::string::npos);
    // The batch takes only a runtime whose steps reuse one graph and read the full logits.
    struct Topology {
        bool top1, reusable;
        const char* error;  // empty: taken
    };
    const Topology topologies[] = {
        {false, true, ""},
        {false, false, "cohere serve batch requires a reusable full-logit topology, got plan=FullLogits reuse=FreshGraph"},
        {true, true, "cohere serve batch requires a reusable full-logit topology, got plan=NativeFirstMaxToken reuse=ReusableGraph"},
    };
    for (const Topology& t : topologies) {
        // The flags are set straight on the runtime, without rebuilding it. The loop ends with a
        // refused combination, so any decode added after it must first restore both flags.
        rt.device_top1 = t.top1;
        rt.reusable_enabled = t.reusable;
        auto checked = check_cohere_serve_batch_topology(rt);
        EXPECT_EQ(checked ? std::string() : serve_batch::serve_batch_error_text("cohere", checked.error()), t.error);
    }
}

// The lane's device decoder is scheduled as the lane's request says, which the lane is opened for:
// unscheduled, even with the scheduler switched on.
TEST(CohereServeBatch, TheLanesDeviceDecoderIsScheduledAsItsRequestSays) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    // Registered before the request is built so that GPU placement finds a device, and declared
    // before the runtime so that it is destroyed after it. Its memory is 1 GiB.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    CohereServeBatchRequest request = request_for(clip(0));
    // request_for leaves the placement alone, so a device run has to ask for it here.
    request.placement = ggml_runtime::GraphBackendKind::Gpu;
    auto built = build_serve_batch_runtime(request, 2);
    ASSERT_TRUE(built) << serve_batch::serve_batch_error_text("cohere", built.error());
    EXPECT_EQ(built->decoder->runner->backend_kind, ggml_runtime::GraphBackendKind::Gpu);
    // Compared with the lane's own request, not a fixed value, so the decoder and the lane cannot
    // drift apart unnoticed.
    EXPECT_EQ(built->decoder->runner->scheduler != nullptr, Family::lane_request(request).use_scheduler);
}

// A decoder whose device is lost fails its hook with the poisoning the engine ends the lane on.
TEST(CohereServeBatch, ALostDeviceFailsTheHookAsPoisoned) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    CohereServeBatchRequest request = request_for(clip(0));
    request.placement = ggml_runtime::GraphBackendKind::Gpu;
    // A thread of its own under this thread's scope: the backend it opens and loses stays with it.
    const auto out = std::async(std::launch::async, [&, scope = *execution::current_native_execution_scope()] {
                         // Held until the lambda returns, so the build, the decode and the cleanup
                         // all run under the entered scope.
                         const auto previous = execution::enter_native_execution_scope(scope);
                         ggml_test_faults faults{};
                         // The fault is on compute, so the loss appears when a graph runs, not
                         // when the device is opened.
                         faults.compute_status = GGML_STATUS_DEVICE_LOST;
                         ggml_test_device_set_faults(device.get(), &faults);
                         Family::Resident resident;
                         auto result = Family::run_serial(resident, request);
                         ggml_test_faults clear{};
                         // Cleared before resident is destroyed at the end of the lambda, so its
                         // teardown runs against a device without faults.
                         ggml_test_device_set_faults(device.get(), &clear);
                         return result;
                     }).get();
    ASSERT_FALSE(out);
    const std::string text = serve_batch::serve_batch_error_text("cohere", out.error());
    EXPECT_NE(text.find("device was lost"), std::string::npos) << text;
    // The flag is checked as well as the text, since the message alone does not tell the engine to
    // drop the runtime.
    EXPECT_TRUE(out.error().runtime_poisoned);
}

}  // namespace
}  // namespace vestral::models::cohere
