// The Whisper executor reached through the registry's request entry with the trained tiny pack:
// a clip runs on an encoder owner and a decoder owner, both go back idle with their encoder
// session and decoder and serve the next request without building them again, hotwords bias the
// decode, releasing the pack empties the pools and the cache, requests that ask for the serve
// batch decode on its lane, an owner whose device was lost is retired, and a live session starts
// through the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

#include "booked_memory.h"
#include "edge_audio.h"
#include "../graph/graph_fixture.h"
#include "compute_fixture.h"
#include "execution/cache_journal.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/executor/executor.h"
#include "models/whisper/frontend/mel_seam.h"
#include "models/whisper/executor/owner_jobs.h"
#include "models/whisper/runtime/prepared_runtime.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "models/whisper/executor/snapshot_stream.h"
#include "arch/builtin_inventory.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "simulated_gpu.h"
#include "streamed_pcm.h"
#include "text_patterns.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

struct TinyPack {
    // The test binary is no parser probe child: the pack's parses, the requests' own included
    // (the CPU reads the weights from the pack in place), run in process.
    vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    vestral::testing::TempDir dir;
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> pack;
    std::shared_ptr<WhisperGgmlExecutor> executor;

    TinyPack() {
        const auto path = dir / "tiny.vstr";
        if (!import_pack(tiny_whisper_dir(), path)) return;
        auto built = registry::build_native_execution_services();
        EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
        if (!built) return;
        services = *built;
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        if (!source) return;
        auto verified = registry::verify_pack_header(*source);
        EXPECT_TRUE(verified) << (verified ? "" : verified.error().to_string());
        if (verified) pack = std::move(*verified);
        const auto& route = services->dispatch().offline->adapter_executors.at(std::string(kWhisperAdapterId));
        executor = std::dynamic_pointer_cast<WhisperGgmlExecutor>(route.executor);
    }

    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(const audio::AudioBuffer& audio,
                                                                                          registry::TranscriptionOptions options,
                                                                                          registry::ServeBatchSwitch serve_batch = {}) {
        return registry::transcribe_verified_pack(services, *pack, std::move(options), audio, serve_batch);
    }
};

// Imported once for the whole binary.
TinyPack& tiny_pack() {
    static TinyPack tiny;
    return tiny;
}

registry::TranscriptionOptions english() {
    registry::TranscriptionOptions options;
    options.language = "en";
    return options;
}

// A request of one sample up to the 30 s window is transcribed; no sample, a sample past the
// window, a NaN or an infinity are refused in the family's words.
TEST(WhisperExecutor, EdgeAudioIsRefusedOrTranscribed) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const auto transcribe = [&](std::vector<float> samples) {
        return tiny.transcribe({audio::AudioSamples::shared(std::move(samples)), 16000, 1}, english());
    };
    const std::string head = "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v1': whisper ggml executor ";
    const struct {
        std::size_t samples;
        std::string refusal;  // empty: transcribed
    } lengths[] = {{0, "mel/input preparation seam failed: samples_f32 is empty"},
                   {1, ""},
                   {480000, ""},
                   {480001, "decoder graph execution failed: decoder invocation contains 480001 samples, exceeding the family limit 480000"}};
    for (const auto& c : lengths) {
        const std::string outcome = vestral::testing::edge_outcome(transcribe, vestral::testing::edge_tone(c.samples));
        if (c.refusal.empty()) {
            EXPECT_TRUE(outcome.starts_with("text: ")) << c.samples << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, "refused: " + head + c.refusal) << c.samples;
        }
    }
    vestral::testing::expect_edge_content(transcribe, head + "mel/input preparation seam failed: samples_f32 contains non-finite values");
}

TEST(WhisperExecutor, AClipRunsOnPooledOwnersThatServeTheNextRequest) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const Expected clip = transcripts().at(1);  // one short window
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
    const WhisperOwnerPools& pools = tiny.executor->owner_pools();
    // The pack is shared by the binary's tests: start from no owners, whatever ran before.
    registry::release_verified_pack(tiny.services, *tiny.pack);
    vestral::testing::ScopedEnv traced{"VESTRAL_WHISPER_GGML_TRACE", "1"};
    std::optional<std::uint64_t> encoder_bytes, decoder_bytes;  // what the idle owners weigh after the first request
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        auto result = tiny.transcribe(audio, english());
        const std::string trace = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error().to_string();
        if (round == 1) {
            // The second request on the model uploads no weights and builds no decoder statics.
            const auto has = [&](std::string_view line) { return trace.find(line) != std::string::npos; };
            EXPECT_TRUE(has("stage=encoder_resident_weights event=detail status=reused upload_count=0")) << trace;
            EXPECT_TRUE(has("stage=decoder_persistent_cache_static event=detail status=reused")) << trace;
            EXPECT_TRUE(has("stage=encoder_prelude_runtime event=detail status=reused")) << trace;
            EXPECT_FALSE(has("stage=encoder_resident_weights event=detail status=ok")) << trace;
            EXPECT_FALSE(has("stage=decoder_persistent_cache_static event=start")) << trace;
        }
        EXPECT_EQ(result->text, clip.text) << round;
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].text, clip.text);
        EXPECT_NEAR(result->segments[0].end, clip.seconds, 0.01);
        ASSERT_TRUE(result->decode_detail);
        EXPECT_EQ(result->decode_detail->token_ids, clip.windows[0].token_ids);
        // One owner of each split role, idle again; nothing on the unified pool of a CPU request.
        EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 1u) << round;
        EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 1u) << round;
        EXPECT_EQ(pools.unified.pool->idle_owner_count(), 0u) << round;
        // The idle owners weigh the session and decoder they keep, the same after a request that reused them.
        if (round == 0) {
            encoder_bytes = pools.encoder.pool->idle_bytes();
            decoder_bytes = pools.decoder.pool->idle_bytes();
            EXPECT_GT(encoder_bytes.value_or(0), 0u);
            EXPECT_GT(decoder_bytes.value_or(0), 0u);
        } else {
            EXPECT_EQ(pools.encoder.pool->idle_bytes(), encoder_bytes);
            EXPECT_EQ(pools.decoder.pool->idle_bytes(), decoder_bytes);
        }
    }
    const std::string content_id = ggml_runtime::runtime_source_content_id(tiny.pack->pack.source);
    EXPECT_NE(registry::peek_cached_prepared_runtime(*tiny.executor->prepared_cache(), content_id), nullptr);
    registry::release_verified_pack(tiny.services, *tiny.pack);
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 0u);
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 0u);
    EXPECT_EQ(pools.decoder.pool->idle_bytes(), 0u);
    EXPECT_EQ(registry::peek_cached_prepared_runtime(*tiny.executor->prepared_cache(), content_id), nullptr);
}

TEST(WhisperExecutor, HotwordsBiasTheDecodeWithTheirBoost) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const Expected clip = transcripts().at(1);  // "seven thousand six hundred and twenty six"
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
    struct Case {
        const char* name;
        std::optional<float> boost;
        bool same_text;
    };
    const Case cases[] = {
        {"a penalty keeps the word out", -20.0f, false},
        {"the default boost favours a word already said", std::nullopt, true},
    };
    for (const Case& c : cases) {
        registry::TranscriptionOptions options = english();
        options.hotwords = std::vector<std::string>{"thousand"};
        options.hotword_boost = c.boost;
        auto result = tiny.transcribe(audio, std::move(options));
        ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
        EXPECT_EQ(result->text == clip.text, c.same_text) << c.name << ": " << result->text;
        if (!c.same_text) {
            EXPECT_EQ(result->text.find("thousand"), std::string::npos) << c.name << ": " << result->text;
        }
    }
}

// Previous text longer than the context: capped to its newest tokens when the request asks so,
// which leaves room to decode to the end of text, else kept up to the context with one token
// left to generate. A
// capping, carrying request hands on its previous tokens followed by its own.
TEST(WhisperExecutor, PreviousContextCapsThePromptAndCarriesItOn) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const auto clip = [](std::size_t i) { return read_wav(tiny_whisper_dir() / "samples" / transcripts().at(i).file); };
    // The previous text is another clip's transcript, repeated past the context.
    auto other = tiny.transcribe(clip(2), english());
    ASSERT_TRUE(other && other->decode_detail) << (other ? "no tokens" : other.error().to_string());
    const std::vector<std::uint32_t>& sentence = other->decode_detail->token_ids;
    ASSERT_FALSE(sentence.empty());
    std::vector<std::uint32_t> previous;
    while (previous.size() < 600) previous.insert(previous.end(), sentence.begin(), sentence.end());
    const audio::AudioBuffer audio = clip(1);
    const struct {
        std::optional<registry::PreviousContextOptions> context;
        bool capped, carried;
    } cases[] = {{std::nullopt, false, false},
                 {registry::PreviousContextOptions{false, true}, false, false},
                 {registry::PreviousContextOptions{true, false}, true, false},
                 {registry::PreviousContextOptions{true, true}, true, true}};
    for (const auto& c : cases) {
        registry::TranscriptionOptions options = english();
        options.prompt_token_ids = previous;
        options.previous_context = c.context;
        ::testing::internal::CaptureStderr();
        auto result = tiny.transcribe(audio, std::move(options));
        const bool budget_spent = ::testing::internal::GetCapturedStderr().find("event=max_tokens_cap_degraded") != std::string::npos;
        ASSERT_TRUE(result && result->decode_detail) << c.capped << c.carried << ": " << (result ? "no tokens" : result.error().to_string());
        const std::vector<std::uint32_t>& tokens = result->decode_detail->token_ids;
        EXPECT_EQ(budget_spent, !c.capped) << c.carried << ": " << result->text;
        if (!c.capped) {
            EXPECT_EQ(tokens.size(), 1u) << c.carried;
        }
        if (c.carried) {
            // Only the newest 32 of the previous text and the window's tokens go on.
            std::vector<std::uint32_t> handed_on = previous;
            handed_on.insert(handed_on.end(), tokens.begin(), tokens.end());
            handed_on.erase(handed_on.begin(), handed_on.end() - 32);
            EXPECT_EQ(result->next_prompt_token_ids, handed_on);
        } else {
            EXPECT_FALSE(result->next_prompt_token_ids) << c.capped;
        }
    }
}

TEST(WhisperExecutor, RefusalsCarryTheExecutorAndAdapter) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / transcripts().at(0).file);
    registry::RequestExecutionPlan plan{.options = english(),
                                        .adapter_route = {},
                                        .pack = {registry::clone_runtime_source(tiny.pack->pack.source), tiny.pack->pack.index, nullptr},
                                        .services = tiny.services,
                                        .decoder_state_plan = nullptr,
                                        .audio = audio};
    plan.adapter_route.adapter_id = "ggml-family-whisper-runtime-v2";
    auto scope = execution::capture_and_enter_request_scope(*tiny.services);
    auto wrong_adapter = whisper_execute(*tiny.executor, plan, false);
    ASSERT_FALSE(wrong_adapter);
    EXPECT_EQ(wrong_adapter.error().to_string(),
              "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v2': whisper ggml executor "
              "requires adapter 'ggml-family-whisper-runtime-v1', got 'ggml-family-whisper-runtime-v2'");

    // A plan handed in without its sized caches is no plan.
    plan.adapter_route.adapter_id = kWhisperAdapterId;
    plan.decoder_state_plan = std::make_shared<const registry::DecoderStatePlan>();
    auto unplanned = whisper_execute(*tiny.executor, plan, false);
    ASSERT_FALSE(unplanned);
    EXPECT_EQ(unplanned.error().to_string(),
              "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v1': whisper ggml executor "
              "decoder graph execution failed: encoder-decoder execution requires a planned decoder state");
}

// Text, token ids and segment spans, or the error's text.
std::string rendered(const std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>& result) {
    if (!result) return result.error().to_string();
    std::string out = result->language.value_or("") + "|" + result->text + "|";
    for (std::uint32_t t : result->decode_detail ? result->decode_detail->token_ids : std::vector<std::uint32_t>{}) out += std::to_string(t) + ",";
    for (const auto& segment : result->segments) out += "|" + std::to_string(segment.start) + "-" + std::to_string(segment.end);
    return out;
}

// Owner keys hold the placement as its byte (0 CPU, 1 Metal, 2 GPU), the decoder's with the
// scheduler in the top bit: owners kept under earlier keys must still be found.
TEST(WhisperOwnerKeys, CarryThePlacementByteAndTheSchedulerBit) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack);
    struct Case {
        ggml_runtime::GraphBackendKind placement;
        bool scheduler;
        std::uint8_t encoder_byte, decoder_byte;
    };
    const Case cases[] = {
        {ggml_runtime::GraphBackendKind::Cpu, false, 0x00, 0x00},
        {ggml_runtime::GraphBackendKind::Metal, false, 0x01, 0x01},
        {ggml_runtime::GraphBackendKind::Gpu, false, 0x02, 0x02},
        {ggml_runtime::GraphBackendKind::Gpu, true, 0x02, 0x82},
    };
    for (const Case& c : cases) {
        ggml_runtime::GraphRunnerOptions config;
        config.context_bytes = 1048576;
        config.node_capacity = 4096;
        config.use_scheduler = c.scheduler;
        const auto& source = tiny.pack->pack.source;
        EXPECT_EQ(whisper_encoder_owner_key(source, c.placement).extras.value, c.encoder_byte) << int(c.placement);
        const WhisperDecoderKey decoder = whisper_decoder_owner_key(source, c.placement, config);
        EXPECT_EQ(decoder.extras, (pools::TwoValuesOneChoice{1048576, 4096, c.decoder_byte})) << int(c.placement) << c.scheduler;
    }
}

// The requests the serve-batch trace says its lanes took: those a pass drained from the queue
// and those that refilled a running batch.
std::size_t lane_requests(const std::string& trace) {
    std::size_t total = 0;
    for (const auto& m : vestral::testing::find_all(trace, "vestral whisper serve batch: (drained ([0-9]+) request|refilled slot)"))
        total += m.matched(2) ? std::stoul(m.str(2)) : 1;
    return total;
}

// The lane batches on a GPU-class device only: here a simulated CUDA device whose requests run
// their graphs on CPU runners without the backend scheduler. Whether a request asks for the lane
// at all is the route choice's, tested on its own. Releasing the pack lets the lanes go with the
// decoders they keep: every byte booked since goes back.
TEST(WhisperExecutor, ServeBatchRequestsDecodeOnTheLaneAsTheyWouldAlone) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const auto booked = [&] { return vestral::testing::booked_bytes(*tiny.services); };
    registry::release_verified_pack(tiny.services, *tiny.pack);
    const std::uint64_t before = booked();
    vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    vestral::testing::ScopedEnv trace{"VESTRAL_SERVE_BATCH_TRACE", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    std::vector<audio::AudioBuffer> clips;
    for (std::size_t i : {2, 0}) clips.push_back(read_wav(tiny_whisper_dir() / "samples" / transcripts().at(i).file));
    struct Case {
        const char* name;
        registry::ServeBatchSwitch serve_batch;
        std::size_t clips;
        std::size_t lane_requests;
        registry::TranscriptionOptions options = english();
    };
    const Case cases[] = {
        {"width 4: concurrent requests share the lane", {true, 4}, 2, 2},
        {"width 1 decodes alone", {true, 1}, 1, 0},
        // The language is detected, as the other routes detect it.
        {"width 4, no language named", {true, 4}, 2, 2, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> alone;
        for (std::size_t i = 0; i < c.clips; ++i) alone.push_back(rendered(tiny.transcribe(clips[i], c.options)));
        ::testing::internal::CaptureStderr();
        // Each on a thread of its own pinned to the device, under a candidate attempt that commits.
        std::vector<std::future<std::string>> running;
        for (std::size_t i = 0; i < c.clips; ++i) {
            running.push_back(std::async(std::launch::async, [&, i] {
                ggml_runtime::set_thread_graph_backend(
                    ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
                auto attempt = execution::begin_candidate_attempt();
                auto result = rendered(tiny.transcribe(clips[i], c.options, c.serve_batch));
                execution::finish_candidate_attempt(std::move(attempt), true);
                return result;
            }));
        }
        std::vector<std::string> got;
        for (auto& r : running) got.push_back(r.get());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, alone) << c.name;
        EXPECT_EQ(lane_requests(err), c.lane_requests) << c.name;
    }
    EXPECT_GT(booked(), before);
    registry::release_verified_pack(tiny.services, *tiny.pack);
    EXPECT_EQ(booked(), before);
}

// A unified owner's state for the tiny pack and one clip's encoder input, prepared on the calling
// thread at the placement.
struct UnifiedJobInputs {
    WhisperUnifiedOwnerState state;
    WhisperEncoderPlan plan;
    std::vector<float> prelude;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    WhisperRequestOptions options;

    WhisperEncoderJob encoder(bool keep, const TinyPack& tiny) const {
        return {WhisperTracer{}, plan, prelude, placement, keep, {&tiny.pack->pack.source, false}};
    }
    WhisperDecodeJob decode(bool keep, const TinyPack& tiny) const {
        return {WhisperTracer{}, options, whisper_runtime_graph_config(placement, true), keep, {&tiny.pack->pack.source, false}};
    }
};

std::optional<UnifiedJobInputs> unified_job_inputs(const TinyPack& tiny, const audio::AudioBuffer& audio,
                                                   ggml_runtime::GraphBackendKind placement) {
    auto prepared = whisper_prepared_runtime_for_pack(tiny.executor->prepared_cache(), tiny.pack->pack.source, tiny.pack->pack.index);
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    if (!prepared) return std::nullopt;
    const MaterializedWhisperRuntime& runtime = *(*prepared)->state.runtime;
    auto mel = whisper_mel_feature_input(runtime.metadata, audio);
    EXPECT_TRUE(mel) << mel.error().to_string();
    if (!mel) return std::nullopt;
    auto spec = whisper_prelude_spec(runtime, *mel);
    EXPECT_TRUE(spec) << spec.error().to_string();
    if (!spec) return std::nullopt;
    auto prelude = whisper_encoder_prelude_graph(runtime.encoder, *spec, *mel, placement);
    EXPECT_TRUE(prelude) << prelude.error().to_string();
    if (!prelude) return std::nullopt;
    auto plan = run_whisper_encoder_plan(WhisperTracer{}, runtime, prelude->projected_frames, prelude->hidden);
    EXPECT_TRUE(plan) << plan.error().to_string();
    if (!plan) return std::nullopt;
    UnifiedJobInputs inputs{{*prepared, {}, {}}, std::move(*plan), std::move(prelude->values), placement, {}};
    inputs.options.language = "en";
    return inputs;
}

// The unified owner's job on an accelerator (a simulated CUDA device computing with the CPU
// kernels): encoder and decoder half on one owner state, kept or dropped as each job asks.
TEST(WhisperUnifiedJob, RunsOnTheSimulatedAcceleratorAndKeepsWhatItIsAskedTo) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const Expected clip = transcripts().at(2);
    ASSERT_EQ(clip.windows.size(), 1u);
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
    // Pinned to the device on a thread of its own, so the device's backends go with the thread.
    ggml_runtime::test::on_own_thread([&] {
        ggml_runtime::set_thread_graph_backend(
            ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
        auto inputs = unified_job_inputs(tiny, audio, ggml_runtime::GraphBackendKind::Gpu);
        ASSERT_TRUE(inputs);
        WhisperUnifiedOwnerState& state = inputs->state;
        const std::uint64_t computes_before = ggml_test_device_get_counters(device.get()).computes;
        for (const bool keep : {true, false}) {
            auto transcript = run_whisper_unified_job(state, inputs->encoder(keep, tiny), inputs->decode(keep, tiny));
            ASSERT_TRUE(transcript) << transcript.error().to_string();
            EXPECT_EQ(transcript->tokens, clip.windows[0].token_ids) << "keep " << keep;
            EXPECT_EQ(transcript->text, clip.windows[0].text) << "keep " << keep;
            EXPECT_EQ(state.session.state.has_value(), keep);
            EXPECT_EQ(state.decoder.has_value(), keep);
        }
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes_before) << "the graphs ran on the device";
    });
}

// What a runner's scheduler still holds of the graphs it allocated.
bool holds_scheduler_working_set(const ggml_runtime::GgmlGraphRunner& runner) {
    const auto& s = runner.scheduler;
    return s && (s->allocation_owner || !s->engine_owners.empty() || !s->private_leases.empty());
}

// An owner kept between jobs keeps its encoder session and decoder, but gives their runners'
// scheduler working sets back after every job; the next job on it still transcribes.
TEST(WhisperUnifiedJob, AKeptOwnerHoldsNoSchedulerWorkingSetBetweenJobs) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    const Expected clip = transcripts().at(1);
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
    ggml_runtime::test::on_own_thread([&] {
        auto scope = execution::capture_and_enter_request_scope(*tiny.services);
        auto inputs = unified_job_inputs(tiny, audio, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(inputs);
        WhisperUnifiedOwnerState& state = inputs->state;
        for (int round = 0; round < 2; ++round) {
            auto transcript = run_whisper_unified_job(state, inputs->encoder(true, tiny), inputs->decode(true, tiny));
            ASSERT_TRUE(transcript) << transcript.error().to_string();
            EXPECT_EQ(transcript->text, clip.windows[0].text) << round;
            ASSERT_TRUE(state.session.state && state.decoder);
            const auto& encoder = state.session.state->runner;
            const auto& decoder = state.decoder->decoder.runner();
            ASSERT_TRUE(encoder.scheduler && decoder.scheduler) << "both runners compute through a scheduler here";
            EXPECT_FALSE(holds_scheduler_working_set(encoder)) << round;
            EXPECT_FALSE(holds_scheduler_working_set(decoder)) << round;
        }
    });
}

// A kept encoder session whose release fails after a good run answers with the release's failure.
TEST(WhisperEncoderSession, AFailedReleaseAfterAGoodRunIsTheRunsFailure) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / transcripts().at(1).file);
    ggml_runtime::test::on_own_thread([&] {
        ggml_runtime::set_thread_graph_backend(
            ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
        auto inputs = unified_job_inputs(tiny, audio, ggml_runtime::GraphBackendKind::Gpu);
        ASSERT_TRUE(inputs);
        const MaterializedWhisperRuntime& runtime = *inputs->state.prepared->state.runtime;
        WhisperEncoderSession session;
        // A runner without a scheduler gives its working set back by trimming its backend.
        ggml_test_faults faults{};
        faults.trim_status = -1;
        ggml_test_device_set_faults(device.get(), &faults);
        struct Case {
            bool keep;
            const char* text;  // empty: the run succeeds
        } cases[] = {
            {true, "whisper ggml executor encoder graph execution failed: could not release transient encoder working set: "
                   "native physical-memory admission failed during scheduler-release/trim: backend memory operation 'trim' failed "
                   "with ggml status -1"},
            {false, ""},  // a session not kept is torn down, not released
        };
        for (const auto& c : cases) {
            auto encoded = run_whisper_encoder_job(runtime, session, inputs->encoder(c.keep, tiny));
            if (*c.text) {
                ASSERT_FALSE(encoded) << c.keep;
                EXPECT_EQ(encoded.error().to_string(), c.text);
            } else {
                EXPECT_TRUE(encoded) << encoded.error().to_string();
            }
        }
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
    });
}

// A decoder owner whose device was lost is retired, not lent again: the request fails with the
// loss, the next one builds a fresh owner and succeeds. The request is placed on a simulated GPU
// and its last compute there, the final decode step, fails; that call keeps its owner after a
// plain failure. The pack and its pools are this test's own, gone before the device is.
TEST(WhisperExecutor, ALostDeviceRetiresTheDecoderOwner) {
    vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    TinyPack tiny;
    ASSERT_TRUE(tiny.pack && tiny.executor);
    const Expected clip = transcripts().at(1);
    registry::RequestExecutionPlan plan{.options = english(),
                                        .adapter_route = {},
                                        .pack = {registry::clone_runtime_source(tiny.pack->pack.source), tiny.pack->pack.index, nullptr},
                                        .services = tiny.services,
                                        .decoder_state_plan = nullptr,
                                        .audio = read_wav(tiny_whisper_dir() / "samples" / clip.file),
                                        .placement = {registry::PlacementClass::Gpu, 0}};
    plan.adapter_route.adapter_id = kWhisperAdapterId;
    // Each request on a thread of its own pinned to the device; gives the text or the error.
    auto on_device = [&] {
        return std::async(std::launch::async, [&] {
                   ggml_runtime::set_thread_graph_backend(
                       ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
                   auto scope = execution::capture_and_enter_request_scope(*tiny.services);
                   auto result = whisper_execute(*tiny.executor, plan, false);
                   return result ? result->text : result.error().to_string();
               }).get();
    };
    const WhisperOwnerPools& pools = tiny.executor->owner_pools();
    ASSERT_EQ(on_device(), clip.text);  // warms the owners
    const std::uint64_t before = ggml_test_device_get_counters(device.get()).computes;
    ASSERT_EQ(on_device(), clip.text);
    const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes - before;
    ASSERT_GT(computes, 1u);
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 1u);
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 1u);

    ggml_test_faults faults{};
    faults.compute_status = GGML_STATUS_DEVICE_LOST;
    faults.computes_before_fault = static_cast<std::uint32_t>(computes - 1);
    ggml_test_device_set_faults(device.get(), &faults);
    const std::string failed = on_device();
    ggml_test_faults clear{};
    ggml_test_device_set_faults(device.get(), &clear);
    EXPECT_NE(failed.find("decoder reusable graph compute failed: ggml cpu graph device was lost"), std::string::npos) << failed;
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 0u);
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 1u);

    EXPECT_EQ(on_device(), clip.text);
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 1u);
}

// A live session's worker fed a clip as 20 ms frames gives the clip's transcript as its final.
TEST(WhisperSnapshotStream, AClipStreamedAsFramesEndsInItsTranscript) {
    TinyPack& tiny = tiny_pack();
    ASSERT_TRUE(tiny.pack && tiny.executor);
    registry::SnapshotRequestState state{.pack = {registry::clone_runtime_source(tiny.pack->pack.source), tiny.pack->pack.index, nullptr}};
    state.options = english();
    state.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("whisper-encoder-decoder"));
    state.adapter_id = state.adapter_route.adapter_id;
    state.services = tiny.services;
    streaming::StreamingStartRequest request{.session_id = "s1", .adapter = "other-runtime", .architecture_id = "whisper-encoder-decoder"};
    auto refused = start_whisper_snapshot_session(tiny.executor, state, request, streaming::system_monotonic_clock());
    ASSERT_FALSE(refused);
    const registry::ExecutorBindingError expected{registry::ExecutorBindingError::ExecutorFailed{
        kWhisperStreamingExecutorId, "other-runtime",
        "whisper streaming executor requires adapter 'ggml-family-whisper-runtime-v1', got 'other-runtime'"}};
    EXPECT_EQ(refused.error().to_string(), expected.to_string());

    // Through the registry: the pack's streaming executor starts the session.
    auto started = registry::start_verified_pack_session(tiny.services, *tiny.pack, {.session_id = "s1", .options = english()});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, kWhisperStreamingExecutorId);
    auto& worker = started->worker;
    const Expected clip = transcripts().at(1);
    const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
    const auto samples = audio::audio_samples_slice(audio.samples);
    auto finals = vestral::testing::streamed_final_text(*worker, vestral::testing::pcm16_samples(samples));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, clip.text);
    // Snapshots never take the unified runtime.
    EXPECT_EQ(tiny.executor->owner_pools().unified.pool->idle_owner_count(), 0u);
}

}  // namespace
}  // namespace vestral::models::whisper
