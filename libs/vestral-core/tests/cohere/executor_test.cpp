// The Cohere executor as the registry holds it: its identities, its decoder states, a request for
// another adapter refused before any owner is made, and requests on the overfit model's pack.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "device_lane_runs.h"
#include "edge_audio.h"
#include "models/cohere/executor.h"
#include "execution/cache_journal.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/cohere/executor_error.h"
#include "models/cohere/prepared_runtime.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "models/cohere/serve_batch_route.h"
#include "registry/audio_frame.h"
#include "simulated_gpu.h"
#include "overfit_pack.h"
#include "registry/pack_handle.h"
#include "streamed_pcm.h"
#include "text_patterns.h"

namespace vestral::models::cohere {
namespace {

TEST(CohereExecutor, AnswersForTheFamilyAndRefusesAnotherAdapter) {
    const auto pair = new_cohere_executors();
    ASSERT_TRUE(pair.batch && pair.streaming);
    EXPECT_EQ(pair.batch->executor_id(), kCohereExecutorId);
    EXPECT_EQ(pair.streaming->streaming_executor_id(), "cohere-transcribe-ggml-snapshot-streaming-executor-v1");
    const auto route = arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer"));
    auto planner = pair.batch->decoder_state_planner(route);
    ASSERT_TRUE(planner && *planner);
    ASSERT_EQ((*planner)->components.size(), 2u);
    EXPECT_EQ((*planner)->components[0].id, "cohere.decoder.self_kv");
    EXPECT_EQ((*planner)->components[1].id, "cohere.decoder.cross_kv");

    const std::string upper = "GGML-FAMILY-COHERE-TRANSCRIBE-RUNTIME-V1";
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(route);
    plan.adapter_route.adapter_id = upper;
    auto refused = pair.batch->execute(plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ggml executor 'cohere-transcribe.ggml-executor.v1' failed for adapter '" + upper +
                                               "': cohere-transcribe ggml executor requires adapter 'ggml-family-cohere-transcribe-runtime-v1', got '" +
                                               upper + "'");
}

// A carrying request hands on its previous context followed by what it generated, the newest 64;
// the second request runs on the first one's owners, a longer one on another decoder owner, and all
// of them on the pack's one prepared runtime.
TEST(CohereExecutor, ACarryingRequestHandsOnItsContextAndTokens) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    plan.audio = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    ::testing::internal::CaptureStderr();
    auto plain = pair.batch->execute(plan);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->text, "hello world");
    EXPECT_FALSE(plain->next_prompt_token_ids);

    std::vector<std::uint32_t> previous(70, 18);
    plan.options.prompt_token_ids = previous;
    plan.options.previous_context = registry::PreviousContextOptions{.cap = true, .carry = true};
    auto carried = pair.batch->execute(plan);
    ASSERT_TRUE(carried) << carried.error().to_string();
    ASSERT_TRUE(carried->next_prompt_token_ids && carried->decode_detail);
    previous.insert(previous.end(), carried->decode_detail->token_ids.begin(), carried->decode_detail->token_ids.end());
    EXPECT_EQ(*carried->next_prompt_token_ids, std::vector<std::uint32_t>(previous.end() - 64, previous.end()));
    EXPECT_FALSE(carried->decode_detail->token_ids.empty());
    // One encoder and one decoder owner: the plans differ in their logical spans only.
    EXPECT_EQ(vestral::testing::threads_named("vestral-cohere-"), 2u) << "a repeated request spawns no new owner";
    // Past the 30 s window the cross cache needs more resident rows: another decoder owner.
    plan.options = {};
    plan.audio = {audio::AudioSamples::shared(std::vector<float>(31 * 16000, 0.001f)), 16000, 1};
    auto longer = pair.batch->execute(plan);
    ASSERT_TRUE(longer) << longer.error().to_string();
    EXPECT_EQ(vestral::testing::threads_named("vestral-cohere-"), 3u);
    // Every owner shares the one prepared runtime of the pack.
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t loads = 0;
    for (std::size_t at = err.find("model_pack_load:"); at != std::string::npos; at = err.find("model_pack_load:", at + 1)) ++loads;
    EXPECT_EQ(loads, 1u) << err;
}

// Hot words the tokenizer cannot take, or a weight of 0, are the request's fault.
TEST(CohereExecutor, HotWordsTheTokenizerCannotTakeAreRefusedAsTheRequestsFault) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    plan.audio = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    const struct {
        std::string word;
        std::optional<float> boost;
        std::string reason;
    } cases[] = {{"hello \xE2\x82\xAC", std::nullopt, "Cohere Transcribe tokenizer cannot encode phrase-bias word"},
                 {"hello", 0.0f, "tokenizer produced an empty phrase-bias token sequence"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        plan.options.hotwords = std::vector<std::string>{c.word};
        plan.options.hotword_boost = c.boost;
        auto refused = pair.batch->execute(plan);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("phrase-bias tokenization failed: " + c.reason), std::string::npos) << refused.error().to_string();
        EXPECT_TRUE(refused.error().request_refused());
    }
}

// Samples past the f32 energies' range are refused at the front end as the non-finite ones are,
// not by the encoder.
TEST(CohereExecutor, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    const auto pair = new_cohere_executors();
    const auto transcribe = [&](std::vector<float> samples) {
        registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
        plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
        plan.audio = {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
        return pair.batch->execute(plan);
    };
    vestral::testing::expect_edge_content(transcribe,
                                          "ggml executor 'cohere-transcribe.ggml-executor.v1' failed for adapter 'ggml-family-cohere-transcribe-runtime-v1': "
                                          "cohere-transcribe ggml executor frontend failed: cohere-transcribe frontend requires non-empty finite mono 16 kHz audio",
                                          true);
}

// What a request for the overfit pack's hello_world clip writes on standard error, or why it failed.
std::expected<std::string, std::string> stderr_of_hello_world() {
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    plan.audio = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    ::testing::internal::CaptureStderr();
    auto result = pair.batch->execute(plan);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!result) return std::unexpected(result.error().to_string() + "\n" + err);
    return err;
}

// With the timing switch present each stage of a request writes one line, in the request's order,
// the milliseconds with two decimals and the stage's detail after them.
TEST(CohereExecutor, TheTimingSwitchWritesOneLinePerStage) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv timings("VESTRAL_COHERE_DEBUG_TIMINGS", "");
    const auto run = stderr_of_hello_world();
    ASSERT_TRUE(run) << run.error();
    const std::string& err = *run;
    std::string stages;
    for (const auto& m : vestral::testing::find_all(err, "vestral cohere timing: stage=([a-z_]+) elapsed_ms=[0-9]+\\.[0-9]{2}( [^\\n]*)?\\n"))
        stages += m.str(1) + (m.matched(2) ? "+" : "") + " ";
    EXPECT_EQ(stages, "runtime_preflight prepared_runtime frontend+ encoder+ decoder+ ") << err;
}

// With the token and encoder switches present a request writes the first mel values, after the
// frontend stage, and the encoder rows' first values and frame-0 statistics, after the encoder stage.
TEST(CohereExecutor, TheDebugSwitchesDumpTheMelAndTheEncoderRows) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv timings("VESTRAL_COHERE_DEBUG_TIMINGS", "");
    const vestral::testing::ScopedEnv tokens("VESTRAL_COHERE_DEBUG_TOKENS", "");
    const vestral::testing::ScopedEnv encoder("VESTRAL_COHERE_DEBUG_ENCODER", "");
    const auto run = stderr_of_hello_world();
    ASSERT_TRUE(run) << run.error();
    const std::string& err = *run;

    // The features the request computed, from the pack's own front end: frame-major, 128 bins a frame.
    const ggml_runtime::RuntimeSource& source = testing::overfit_source();
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata && index);
    auto prepared = build_cohere_prepared_runtime({source, *metadata, std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(*index))});
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto mel = cohere_logmel(testing::wav_audio(testing::kOverfitDir / "hello_world.wav"), prepared->frontend);
    ASSERT_TRUE(mel && mel->n_frames >= 5 && mel->n_mels >= 5);
    const auto& v = mel->values;
    const std::size_t m = mel->n_mels;
    const std::string mel_lines = fmt::format("vestral cohere mel m=0, t=0..4: [{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]\n"
                                              "vestral cohere mel t=0, m=0..4: [{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]\n",
                                              v[0], v[m], v[2 * m], v[3 * m], v[4 * m], v[0], v[1], v[2], v[3], v[4]);
    const std::size_t frontend = err.find("stage=frontend"), dumped = err.find(mel_lines), stage = err.find("stage=encoder");
    ASSERT_NE(dumped, std::string::npos) << mel_lines << err;
    EXPECT_LT(frontend, dumped);

    const auto encoded = vestral::testing::find_first(err, "stage=encoder elapsed_ms=[0-9.]+ frames=([0-9]+) hidden=([0-9]+)\n");
    ASSERT_TRUE(encoded) << err;
    const std::string number = "(-?[0-9]+\\.[0-9]{4})";
    const auto line = vestral::testing::find_first(err, "vestral cohere encoder: frames=([0-9]+) hidden=([0-9]+) first8=\\[" + number + "(?:, -?[0-9]+\\.[0-9]{4}){7}\\] "
                                                        "frame0_mean=(\\S+) frame0_min=(\\S+) frame0_max=(\\S+)\n");
    ASSERT_TRUE(line) << err;
    EXPECT_LT(stage, line->position);
    EXPECT_EQ(line->str(1) + " " + line->str(2), encoded->str(1) + " " + encoded->str(2));
    const double first = std::stod(line->str(3)), mean = std::stod(line->str(4)), lo = std::stod(line->str(5)), hi = std::stod(line->str(6));
    EXPECT_LT(lo, hi);
    EXPECT_LE(lo, mean);
    EXPECT_LE(mean, hi);
    EXPECT_LE(lo, first + 5e-5);
    EXPECT_LE(first - 5e-5, hi);
}

using vestral::testing::text_and_ids;

// On a simulated CUDA device, requests that may share a decoder decode on the lane as they do on
// the CPU owner route; a width of one never reaches the lane.
TEST(CohereExecutor, ServeBatchRequestsOnTheDeviceGetTheOwnerRoutesResults) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const vestral::testing::ScopedEnv trace{"VESTRAL_SERVE_BATCH_TRACE", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    const audio::AudioBuffer clips[] = {testing::wav_audio(testing::kOverfitDir / "hello_world.wav"),
                                        testing::wav_audio(testing::kOverfitDir / "good_morning.wav"),
                                        testing::wav_audio(testing::kOverfitDir / "hello_world.wav")};
    std::vector<std::string> alone;
    for (const auto& clip : clips) {
        plan.audio = clip;
        alone.push_back(text_and_ids(pair.batch->execute(plan)));
    }
    EXPECT_EQ(alone[0], "hello world|16,17,");
    EXPECT_EQ(alone[1], "good morning|18,19,");
    struct Case {
        const char* name;
        std::uint64_t width;
        std::size_t lane_requests;
    };
    for (const Case& c : {Case{"width 4 shares the lane", 4, 3}, Case{"width 1 decodes alone", 1, 0}}) {
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = vestral::testing::run_on_device_lane(*pair.batch, plan, clips, c.width);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, alone) << c.name << "\n" << err;
        EXPECT_EQ(vestral::testing::lane_requests(err, "cohere"), c.lane_requests) << c.name << "\n" << err;
    }
    // Releasing the pack ends its lane with its owners: nothing it built stays on the device.
    pair.batch->release_pack(ggml_runtime::runtime_source_content_id(testing::overfit_source()));
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
    // A full queue is the caller's to retry; a gone lane or a reply that never came too, but not at once.
    const auto full = map_cohere_executor_error(map_cohere_serve_batch_error({serve_batch::ServeBatchError::QueueFull{}}), kCohereAdapterId);
    EXPECT_EQ(full.to_string(), "cohere serve batch queue is full");
    ASSERT_TRUE(std::holds_alternative<registry::ExecutorBindingError::ServeBatchUnavailable>(full.kind));
    EXPECT_TRUE(std::get<registry::ExecutorBindingError::ServeBatchUnavailable>(full.kind).retryable);
    const auto gone = map_cohere_executor_error(map_cohere_serve_batch_error({serve_batch::ServeBatchError::Disconnected{}}), kCohereAdapterId);
    ASSERT_TRUE(std::holds_alternative<registry::ExecutorBindingError::ServeBatchUnavailable>(gone.kind));
    EXPECT_FALSE(std::get<registry::ExecutorBindingError::ServeBatchUnavailable>(gone.kind).retryable);
}

// A live session of the overfit model, started by the streaming executor, ends in its clip's text.
TEST(CohereStreaming, ALiveSessionEndsInTheClipsText) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto pair = new_cohere_executors();
    registry::StreamingSessionRequest request{.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")),
                                              .session_id = "live",
                                              .architecture_id = "cohere-transcribe-conformer-transformer",
                                              .pack = registry::PackHandle{registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr}};
    request.services = std::make_shared<execution::NativeExecutionServices>();
    auto started = pair.streaming->start_session(request);
    ASSERT_TRUE(started) << started.error().to_string();
    const audio::AudioBuffer clip = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    auto finals = vestral::testing::streamed_final_text(**started, vestral::testing::pcm16_samples(audio::audio_samples_slice(clip.samples)));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "hello world");
}

}  // namespace
}  // namespace vestral::models::cohere
