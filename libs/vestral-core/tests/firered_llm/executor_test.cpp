// The executor end to end below the kernel on a whole pack written here: a random conformer and
// adapter in front of the chain decoder, so any speech says "hi"; refusals come first, two requests
// share the two decoder owners, the profile switch prints both lines, and a pinned device request
// runs on the unified owner, whose speech rows are the split lanes'. And a request on the seeded
// random folder, as the kernel runs it, against the torch reference of the same request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <thread>

#include "booked_memory.h"
#include "common/env.h"
#include "decimal_comma_locale.h"
#include "device_lane_runs.h"
#include "edge_audio.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "llm_fixture.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_llm/decoder/written_pack_check.h"
#include "models/firered_llm/executor/executor.h"
#include "models/firered_llm/executor/unified_owner.h"
#include "models/firered_llm/import/runtime_contract.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "registry/native_execution_services.h"
#include "registry/pack_envelope.h"
#include "registry/pack_handle.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "request_steps.h"
#include "simulated_gpu.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace whole_pack {
namespace {

ggml_runtime::PackMetadataMap pack_metadata() {
    ggml_runtime::PackMetadataMap out;
    for (const auto& [key, value] : test::llm_metadata().values) {
        if (const auto* u = std::get_if<std::uint32_t>(&value.v)) ggml_runtime::put_pack_metadata_u32(out, key, *u);
        if (const auto* s = std::get_if<std::string>(&value.v)) ggml_runtime::put_pack_metadata_string(out, key, *s);
        if (const auto* a = std::get_if<std::vector<std::string>>(&value.v)) ggml_runtime::put_pack_metadata_string_array(out, key, *a);
    }
    return out;
}

// Every tensor the contract asks for: random encoder and adapter values, the chain decoder.
std::filesystem::path write_whole_pack(const std::filesystem::path& path) {
    const auto m = test::llm_metadata();
    auto obligations = firered_llm_tensor_obligations(*read_firered_llm_encoder_config(m), *read_firered_llm_adapter_config(m),
                                                      *read_firered_llm_decoder_config(m));
    EXPECT_TRUE(obligations);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<test::PackTensor> tensors = test::chain_decoder_tensors();
    for (const auto& o : *obligations) {
        if (o.tensor.starts_with("llm.")) continue;
        std::vector<std::uint64_t> dims;
        if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims = {v->n};
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims = e->dims;
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> values(n);
        for (float& x : values) x = o.tensor == "frontend.cmvn.inv_stddev" ? 0.2f : o.tensor == "frontend.cmvn.neg_mean" ? -10.0f : normal(rng);
        tensors.push_back({o.tensor, dims, std::move(values)});
    }
    auto envelope = registry::stamp_pack_core_metadata(
        path, registry::ModelIdentity{registry::ModelIdentity::Asr{"firered2-llm", "firered-llm-conformer-adapter-qwen2"}}, pack_metadata());
    EXPECT_TRUE(envelope);
    test::write_tensors_pack(path, envelope->metadata, tensors);
    return path;
}

class FireRedLlmExecutorPack : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pack_path() = write_whole_pack(dir().path() / "whole.vstr"); }
    static testing::TempDir& dir() {
        static testing::TempDir d;
        return d;
    }
    static std::filesystem::path& pack_path() {
        static std::filesystem::path p;
        return p;
    }
    static registry::RequestExecutionPlan plan(std::size_t samples, std::string_view adapter = kFireRedLlmAdapterId) {
        auto source = ggml_runtime::open_runtime_source(pack_path());
        EXPECT_TRUE(source);
        std::vector<float> audio(samples);  // a chirp under a slow swell
        for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * std::sin(0.05f * float(i)) * std::sin(0.0007f * float(i));
        registry::RequestExecutionPlan p{.options = {},
                                         .adapter_route = {},
                                         .pack = {std::move(*source), nullptr, nullptr},
                                         .services = nullptr,
                                         .decoder_state_plan = nullptr,
                                         .audio = audio::AudioBuffer{audio::AudioSamples::shared(std::move(audio)), 16000, 1}};
        p.adapter_route.adapter_id = adapter;
        return p;
    }
};

TEST_F(FireRedLlmExecutorPack, ThePackPassesItsContractAndTheRefusalsComeFirst) {
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    EXPECT_EQ(check_firered_llm_runtime_contract(*source), std::nullopt);
    auto pair = new_firered_llm_executors();
    const std::string head = "ggml executor 'firered-llm.ggml-executor.v0' failed for adapter ";
    EXPECT_EQ(pair.batch->execute(plan(16000, "ggml-family-firered-llm-runtime-v2")).error().to_string(),
              head + "'ggml-family-firered-llm-runtime-v2': firered-llm executor requires adapter 'ggml-family-firered-llm-runtime-v1', got "
                     "'ggml-family-firered-llm-runtime-v2'");
    EXPECT_EQ(pair.batch->execute(plan(640001)).error().to_string(),
              head + "'ggml-family-firered-llm-runtime-v1': firered-llm audio duration 40.0s exceeds the upstream 40s hard cap");
}

// Audio shorter than the shared encoder's seven fbank frames is refused as too short; the fewest
// samples a window may hold are at least those, and a window of them is transcribed.
TEST_F(FireRedLlmExecutorPack, AudioBelowTheEncodersFewestSamplesIsRefusedAsTooShort) {
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    auto pair = new_firered_llm_executors();
    for (std::size_t samples : {0u, 1u, 400u, 1279u, 1359u}) {
        EXPECT_EQ(pair.batch->execute(plan(samples)).error().to_string(),
                  fmt::format("ggml executor 'firered-llm.ggml-executor.v0' failed for adapter 'ggml-family-firered-llm-runtime-v1': "
                              "firered-llm frontend failed: firered-llm audio too short: {} samples, at least 1360 needed",
                              samples));
    }
    auto fewest = registry::minimum_window_samples("firered-llm-conformer-adapter-qwen2", *source);
    ASSERT_TRUE(fewest) << fewest.error();
    EXPECT_GE(*fewest, 1360u);
    auto shortest = pair.batch->execute(plan(*fewest));
    EXPECT_TRUE(shortest) << shortest.error().to_string();
}

// Through the registry's dispatch, as the kernel runs them.
TEST_F(FireRedLlmExecutorPack, TwoConcurrentRequestsOnTheTwoDecoderOwnersSayHiAndTheProfilePrintsBothLines) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    set_env_overlay("VESTRAL_FIRERED_LLM_PROFILE", "1");
    // The profile's figures keep their point under a desktop locale that writes a comma.
    std::optional<vestral::testing::DecimalCommaLocale> comma(std::in_place);
    ::testing::internal::CaptureStderr();
    std::vector<std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>> results(2);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = registry::transcribe_verified_pack(*services, *verified, {}, plan(16000 + 8000 * i).audio); });
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    comma.reset();
    set_env_overlay("VESTRAL_FIRERED_LLM_PROFILE", std::nullopt);
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->text, "hi");
        ASSERT_EQ(r->segments.size(), 1u);
        EXPECT_EQ(r->segments[0].text, "hi");
    }
    EXPECT_FLOAT_EQ(results[1]->segments[0].end, 1.5f);
    EXPECT_NE(err.find("VESTRAL_FIRERED_LLM_PROFILE stage=adapter ms="), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("stage=adapter ms=[0-9]+\\.[0-9]{2}\n"))) << err;
    EXPECT_NE(err.find("VESTRAL_FIRERED_LLM_PROFILE decoder_backend=Cpu native_gqa="), std::string::npos) << err;
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(vestral::testing::booked_bytes(**services), 0u);
    registry::release_verified_pack(*services, *verified);
    EXPECT_EQ(vestral::testing::booked_bytes(**services), 0u);
}


// The seeded folder's half-precision import on the chirp as the kernel runs it (its encoder,
// adapter, decoder owner and decode loop), step by step as make_llm_checkpoint.py's reference,
// within the tolerance of half-precision matrices. Where the reference's top-1 margin is within twice
// that the token is not held to the reference's, but the decode must still go the reference's way.
TEST(FireRedLlmRequest, ARequestOnTheSeededFolderDecodesAsTheReferenceRequest) {
    if (!test::checkpoint_folder().ready) GTEST_SKIP() << "torch is not installed";
    testing::TempDir dir;
    const std::filesystem::path folder = test::checkpoint_folder().path;
    auto written = convert_local_firered_llm_source_to_runtime_pack(test::import_request(folder / "seeded", dir.path() / "seeded.vstr"), check_firered_llm_written_tokenizer);
    ASSERT_TRUE(written) << written.error().message;
    const nn::test::Goldens requests((folder / "requests.bin").string());
    testing::request_against_references(requests, "request", dir.path() / "seeded.vstr", testing::float_wav_samples(folder / "hi.wav"), 2e-3, false);
}

// The decoder's host bytes: its layer handles and every language-model tensor but the mapped embedding.
TEST_F(FireRedLlmExecutorPack, TheDecoderQuoteIsItsLayerHandlesAndTheCopiedLanguageModelTensors) {
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    std::uint64_t copied = 0;
    for (const auto& t : test::chain_decoder_tensors()) copied += t.name == "llm.tok_emb.weight" ? 0 : 4 * t.values.size();
    const auto config = *read_firered_llm_decoder_config(test::llm_metadata());
    auto quoted = quote_firered_llm_decoder_weights(*reader->index, config);
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(*quoted, 2 * sizeof(nn::LlmDecoderLayerWeights) + copied);
}

// The adapter rows of `samples` through an encoder and adapter of the given runtimes.
std::vector<float> speech_rows(firered_aed::FireRedConformerEncoderRuntime& encoder, FireRedLlmAdapterRuntime& adapter, std::size_t samples) {
    const auto m = test::llm_metadata();
    const auto config = *read_firered_llm_encoder_config(m);
    const auto a = *read_firered_llm_adapter_config(m);
    std::vector<float> features(100 * config.feature_dim);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = std::sin(0.37f * float(i + samples));
    auto rows = firered_aed::run_firered_aed_encoder_graph(encoder, features, 100);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return {};
    auto adapted = run_firered_llm_adapter_graph(adapter, rows->data, rows->frames, rows->width, a.downsample_rate, a.llm_dim);
    EXPECT_TRUE(adapted) << adapted.error().to_string();
    return adapted ? adapted->values : std::vector<float>{};
}

TEST_F(FireRedLlmExecutorPack, APinnedDeviceBatchRequestRunsOnTheUnifiedOwnerWithTheSplitLanesRows) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    auto source = ggml_runtime::open_runtime_source(pack_path());
    ASSERT_TRUE(source);
    const auto m = test::llm_metadata();
    const auto encoder_config = *read_firered_llm_encoder_config(m);
    const auto decoder_config = *read_firered_llm_decoder_config(m);
    execution::NativeExecutionServices services;
    auto scope = execution::capture_and_enter_request_scope(services);
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    {
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        ASSERT_TRUE(reader);
        auto decoder_bytes = quote_firered_llm_decoder_weights(*reader->index, decoder_config);
        ASSERT_TRUE(decoder_bytes) << decoder_bytes.error();
        auto quote = quote_firered_llm_unified_runtime(source->path_text(), encoder_config.encoder_n_layers, *decoder_bytes);
        ASSERT_TRUE(quote) << quote.error();
        EXPECT_EQ(quote->resource_id, "firered-llm-unified-runtime:" + source->path_text());
        EXPECT_EQ(quote->retained_bytes, *decoder_bytes + encoder_config.encoder_n_layers * 272);
        const std::uint64_t retained = quote->retained_bytes;
        auto owner = build_firered_llm_unified_owner({std::move(*quote), retained, {registry::clone_runtime_source(*source), nullptr, nullptr}, encoder_config,
                                                      decoder_config, firered_llm_stage_runners(ggml_runtime::GraphBackendKind::Gpu)});
        ASSERT_TRUE(owner) << owner.error().to_string();
        auto cpu_encoder = firered_aed::build_firered_conformer_encoder_runtime(*source, encoder_config, ggml_runtime::GraphBackendKind::Cpu);
        auto cpu_adapter = build_firered_llm_adapter_runtime(*source, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(cpu_encoder && cpu_adapter);
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        const std::vector<float> on_device = speech_rows(*owner->encoder, *owner->adapter, 0);
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes);
        ASSERT_FALSE(on_device.empty());
        EXPECT_LT(test::relative_error(on_device, speech_rows(**cpu_encoder, **cpu_adapter, 0)), 1e-4);
    }
    auto pair = new_firered_llm_executors();
    registry::RequestExecutionPlan request = plan(16000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    set_env_overlay("VESTRAL_FIRERED_LLM_PROFILE", "");
    ::testing::internal::CaptureStderr();
    auto attempt = execution::begin_candidate_attempt();
    auto unified = pair.batch->execute(request);
    execution::finish_candidate_attempt(std::move(attempt), true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    set_env_overlay("VESTRAL_FIRERED_LLM_PROFILE", std::nullopt);
    ASSERT_TRUE(unified) << unified.error().to_string();
    EXPECT_EQ(unified->text, "hi");
    EXPECT_NE(err.find("VESTRAL_FIRERED_LLM_PROFILE decoder_backend=Gpu native_gqa="), std::string::npos) << err;
    pair.batch->release_all();
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
}

// The scope's execution mode lives on the request's thread, where the lane's check reads it, and
// not on the owner's actor: a pinned request under a CPU-only or a full-device scope runs on the
// unified owner on the device, whatever the scheduler switch says.
TEST_F(FireRedLlmExecutorPack, UnderACpuOnlyOrFullDeviceScopeAPinnedRequestRunsOnTheUnifiedOwner) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    execution::NativeExecutionServices services;
    auto scope = execution::capture_and_enter_request_scope(services);
    registry::RequestExecutionPlan request = plan(16000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    for (const auto& [mode, scheduler, label] : vestral::testing::kScopesAndSchedulers) {
        const vestral::testing::ScopedEnv switched{"VESTRAL_GGML_USE_SCHEDULER", scheduler};
        auto pair = new_firered_llm_executors();
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        auto unified = vestral::testing::execute_pinned_under(*pair.batch, request, mode);
        ASSERT_TRUE(unified) << label << ": " << unified.error().to_string();
        EXPECT_EQ(unified->text, "hi") << label;
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << label;
        pair.batch->release_all();
    }
}

// An idle unified owner serves only the runner options it was built with: a job that takes others
// gets an owner of its own, and one that takes the first's again takes the first's idle owner.
TEST_F(FireRedLlmExecutorPack, AnIdleUnifiedOwnerServesOnlyTheRunnerOptionsItWasBuiltWith) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    execution::NativeExecutionServices services;
    auto scope = execution::capture_and_enter_request_scope(services);
    registry::RequestExecutionPlan request = plan(16000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    auto pair = new_firered_llm_executors();
    EXPECT_EQ(vestral::testing::owner_threads_after_jobs(*pair.batch, request, "vestral-firered"), (std::vector<std::size_t>{1, 2, 2}));
    pair.batch->release_all();
}

// Samples far past full scale are refused at the front end as the non-finite ones are, not turned
// into infinite fbank rows that the encoder, adapter and decoder make some text of.
TEST_F(FireRedLlmExecutorPack, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    auto pair = new_firered_llm_executors();
    vestral::testing::expect_edge_content(
        [&](std::vector<float> samples) {
            auto p = plan(0);
            p.audio = audio::AudioBuffer{audio::AudioSamples::shared(std::move(samples)), 16000, 1};
            return pair.batch->execute(p);
        },
        "ggml executor 'firered-llm.ggml-executor.v0' failed for adapter 'ggml-family-firered-llm-runtime-v1': "
        "firered-llm frontend failed: firered frontend requires finite 16 kHz mono f32 audio",
        true);
}

}  // namespace
}  // namespace whole_pack

namespace {

// The unified rule on the lanes alone: its conditions in order, the first that fails named.
TEST(FireRedLlmUnifiedRule, LanesThenTheRetainedContextThenEncoderAgainstAdapterThenAgainstDecoder) {
    int backend = 0, other_backend = 0, context = 0, other_context = 0;
    const FireRedLlmComponentLane good{true, &backend, &context};
    struct Case {
        FireRedLlmUnifiedLanes lanes;
        std::string error;  // empty: passes
    };
    const std::string metadata = "firered-llm runtime metadata contract failed: ", coalescing = "firered-llm unified weight-binding coalescing failed: ";
    const Case cases[] = {
        {{good, good, good}, ""},
        {{good, {false, &backend, &context}, good}, metadata + "unified FireRed-LLM runtime requires direct GPU encoder, adapter, and decoder lanes"},
        {{good, {true, &other_backend, &other_context}, {true, &backend, nullptr}}, metadata + "unified FireRed-LLM decoder did not retain a loaded weight binding"},
        {{good, {true, &backend, &other_context}, {true, &other_backend, &context}}, coalescing + "encoder and adapter resolved different pack-wide weight bindings"},
        {{good, good, {true, &backend, &other_context}}, coalescing + "encoder and decoder resolved different pack-wide weight bindings"},
    };
    for (const auto& c : cases) {
        auto checked = check_firered_llm_unified_runtime(c.lanes);
        EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.error);
    }
}

TEST(FireRedLlmUnifiedQuote, NamesItsRetainedOverflowFirst) {
    EXPECT_EQ(quote_firered_llm_unified_runtime("/p.vstr", UINT64_MAX / 272, 256).error(), "firered-llm unified retained bytes overflowed");
}

}  // namespace
}  // namespace vestral::models::firered_llm
