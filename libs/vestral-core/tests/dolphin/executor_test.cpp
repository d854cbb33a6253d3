// The Dolphin executors the registry binds: a request through the dispatch ends in the reference
// text as one segment, a language picks its region, hotwords on a pack without a context module
// fail alone, a live session's finals end in the batch text, and a runtime whose table is too short
// for the clip encodes it on a one-shot encoder; fbank audio past full scale is refused as non-finite.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "booked_memory.h"
#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "decoding_fixture.h"
#include "edge_audio.h"
#include "host_memory_fixtures.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/executor/executor.h"
#include "models/dolphin/executor/recognition.h"
#include "models/dolphin/frontend/frontend.h"
#include "packs/runtime_source.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::dolphin {
namespace {

using Scheme = DolphinLanguageScheme;

using test::reference_text;

class DolphinExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
        auto s = registry::build_native_execution_services();
        ASSERT_TRUE(s) << s.error().to_string();
        services = *s;
    }
    registry::VerifiedPack verified(Scheme scheme) {
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack(scheme));
        EXPECT_TRUE(opened);
        auto v = registry::verify_pack_header(*opened);
        EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
        return std::move(*v);
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(const registry::VerifiedPack& pack,
                                                                                           registry::TranscriptionOptions options = {}) {
        return registry::transcribe_verified_pack(services, pack, options, {audio::AudioSamples::shared(test::clip_samples()), 16000, 1});
    }
    registry::SharedExecutionServices services;
};

TEST_F(DolphinExecutor, RequestsEndInTheReferenceTextAsOneSegment) {
    for (Scheme scheme : {Scheme::CnDialect, Scheme::Multilingual}) {
        SCOPED_TRACE(test::scheme_name(scheme));
        const auto pack = verified(scheme);
        auto result = transcribe(pack);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, reference_text(test::scheme_name(scheme)));
        EXPECT_EQ(result->language, "zh");
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, 2.0f);
        // Released, the pack leaves nothing of what its requests booked.
        EXPECT_GT(vestral::testing::booked_bytes(*services), 0u);
        registry::release_verified_pack(services, pack);
        EXPECT_EQ(vestral::testing::booked_bytes(*services), 0u);
    }
}

TEST_F(DolphinExecutor, ALanguagePicksItsRegionAndHotwordsNeedAContextModule) {
    const auto pack = verified(Scheme::CnDialect);
    registry::TranscriptionOptions tw;
    tw.language = " ZH-TW ";
    auto result = transcribe(pack, tw);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, reference_text("cn_dialect.zh-tw"));
    EXPECT_EQ(result->language, "zh-tw");
    registry::TranscriptionOptions unknown;
    unknown.language = "yue";
    auto refused = transcribe(pack, unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': "
                                           "dolphin decode prefix build failed: language yue is not a recognition code this Dolphin model supports");
    EXPECT_TRUE(refused.error().request_refused());  // the request's language, not the pack
    registry::TranscriptionOptions hot;
    hot.hotwords = std::vector<std::string>{"僤"};
    auto biased = transcribe(pack, hot);
    ASSERT_FALSE(biased);
    EXPECT_NE(biased.error().to_string().find("dolphin hotword context embedding failed: dolphin hotword context missing weight tensor "
                                              "'context_module.context_extractor.word_embedding.weight'"),
              std::string::npos);
    EXPECT_FALSE(biased.error().request_refused());  // the pack's lack, not the request's
    // A hot word with no token to embed is the request's fault, whatever the pack holds.
    hot.hotwords = std::vector<std::string>{"僤", ""};
    auto tokenless = transcribe(pack, hot);
    ASSERT_FALSE(tokenless);
    EXPECT_EQ(tokenless.error().to_string(), "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': "
                                             "dolphin hotword context embedding failed: dolphin hotword context shape error: hotword phrase "
                                             "produced zero tokens");
    EXPECT_TRUE(tokenless.error().request_refused());
    hot.hotwords = std::vector<std::string>{};
    EXPECT_TRUE(transcribe(pack, hot));  // an empty list is no list
    registry::release_verified_pack(services, pack);
}

TEST_F(DolphinExecutor, TooLittleAudioFailsInTheFrontEndOrTheEncoder) {
    const auto pack = verified(Scheme::CnDialect);
    auto run = [&](std::size_t n) {
        auto r = registry::transcribe_verified_pack(services, pack, {}, {audio::AudioSamples::shared(std::vector<float>(n, 0.1f)), 16000, 1});
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().to_string();
    };
    EXPECT_NE(run(0).find("dolphin frontend failed: dolphin frontend produced no fbank frames from 0 samples"), std::string::npos);
    EXPECT_NE(run(300).find("dolphin frontend failed: dolphin frontend produced no fbank frames from 300 samples"), std::string::npos);
    EXPECT_NE(run(1200).find("dolphin encoder graph failed: dolphin encoder shape error: conv2d subsampling requires at least 3 input frames, got 2"),
              std::string::npos);
    registry::release_verified_pack(services, pack);
}

// On the fbank path samples far past full scale are refused as the non-finite ones are, not turned
// into infinite rows that decode to nonsense; the log-mel path floors their overflowed energies.
TEST_F(DolphinExecutor, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    for (Scheme scheme : {Scheme::CnDialect, Scheme::Multilingual}) {
        SCOPED_TRACE(test::scheme_name(scheme));
        const auto pack = verified(scheme);
        vestral::testing::expect_edge_content(
            [&](std::vector<float> samples) {
                return registry::transcribe_verified_pack(services, pack, {}, {audio::AudioSamples::shared(std::move(samples)), 16000, 1});
            },
            "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': "
            "dolphin frontend failed: dolphin frontend requires finite 16 kHz mono f32 audio",
            scheme == Scheme::CnDialect);
        registry::release_verified_pack(services, pack);
    }
}

TEST_F(DolphinExecutor, ALiveSessionEndsInTheBatchText) {
    const auto pack = verified(Scheme::Multilingual);
    auto started = registry::start_verified_pack_session(services, pack, {.session_id = "d1"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "dolphin-ggml-snapshot-streaming-executor-v1");
    const std::vector<float> samples = test::clip_samples();
    auto finals = vestral::testing::streamed_final_text(*started->worker, vestral::testing::pcm16_samples(samples));
    ASSERT_TRUE(finals) << finals.error();
    // The session decodes PCM16 of the clip: the batch text of the same samples.
    std::vector<float> rounded;
    for (float s : samples) rounded.push_back(static_cast<float>(std::lround(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f)) / 32768.0f);
    auto batch = registry::transcribe_verified_pack(services, pack, {}, {audio::AudioSamples::shared(rounded), 16000, 1});
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(*finals, batch->text);
    EXPECT_FALSE(finals->empty());
    registry::release_verified_pack(services, pack);
}

// The owner's runtime is admitted on its own, apart from the pack's weights: with the weights
// cached, a request on a thread without a memory broker is refused at the runtime's admission.
TEST_F(DolphinExecutor, TheOwnersRuntimeIsAdmittedApartFromTheWeights) {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack(Scheme::CnDialect));
    ASSERT_TRUE(source);
    const auto executors = new_dolphin_executors();
    auto request = [&](std::vector<float> samples) {
        return executors.batch->execute({.options = {},
                                         .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("dolphin-ebranchformer-ctc-attention")),
                                         .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                         .services = nullptr,
                                         .decoder_state_plan = nullptr,
                                         .audio = {audio::AudioSamples::shared(std::move(samples)), 16000, 1}});
    };
    {
        vestral::testing::BrokerScope scope;
        // Audio the front end refuses stops once the weights are cached, before any owner.
        ASSERT_FALSE(request({std::numeric_limits<float>::quiet_NaN()}));
        ASSERT_GT(scope.ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed, 0u);
    }
    std::optional<std::string> refused;
    std::thread([&] {
        ASSERT_FALSE(execution::current_memory_broker());
        auto result = request(test::clip_samples());
        if (!result) refused = result.error().to_string();
    }).join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': "
                        "host_state_admission: system-memory allocation has no injected process-wide memory broker");
    executors.batch->release_all();
}

// A multilingual runtime whose resident table is shorter than the clip encodes it on a one-shot
// encoder: the rows are the reference's, and the request still ends in the reference text.
TEST(DolphinOneShotEncoder, ASmallCapacityRuntimeMatchesTheReference) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    const test::LoadedPack pack(Scheme::Multilingual);
    auto metadata = pack.metadata;
    metadata.values["dolphin.encoder.max_ctx"].v = std::uint32_t{8};
    auto runtime = build_dolphin_runtime(std::make_shared<const DolphinRuntimeWeights>(pack.weights), metadata, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error();
    const auto& features = test::reference()["features.multilingual"];
    const std::uint64_t n = static_cast<std::uint64_t>(features.dims[1]);
    ASSERT_EQ((*runtime)->encoder->capacity, 8u);
    ASSERT_FALSE(fits_resident_position_table(8, n));
    std::vector<float> frames = features.values;
    ASSERT_TRUE(apply_dolphin_global_cmvn(frames, 80, *lookup_dolphin_f32_tensor(pack.weights, "encoder.global_cmvn.mean"),
                                          *lookup_dolphin_f32_tensor(pack.weights, "encoder.global_cmvn.istd")));
    EXPECT_FALSE(build_dolphin_encoder_graph(*(*runtime)->runner, *(*runtime)->encoder, frames, n));
    auto out = encode_with_oneshot_encoder(**runtime, frames, n);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_LE(test::relative_error(out->rows, test::reference()["enc.multilingual"].values), 2e-3);
    auto recognised = execute_dolphin_request(**runtime, metadata, test::clip_samples(), 0.0f, std::nullopt, std::nullopt, {}, nullptr);
    ASSERT_TRUE(recognised) << recognised.error().message;
    EXPECT_EQ(recognised->text, reference_text("multilingual"));
}

TEST(DolphinText, PiecesJoinWithWordMarkersAndSkipControls) {
    const std::vector<std::string> vocab = {"<sos>", "\u2581ab", "c", "\u2581", "<", "\u2581de"};
    EXPECT_EQ(dolphin_pieces_to_text(std::vector<std::uint32_t>{0, 1, 2, 5, 9, 4}, vocab), "abc de<");
    EXPECT_EQ(dolphin_pieces_to_text(std::vector<std::uint32_t>{3, 2, 3}, vocab), "c ");
}

}  // namespace
}  // namespace vestral::models::dolphin

namespace vestral::models::dolphin {
namespace {

TEST(DolphinRuntimeQuote, GrowsWithTheLayersAndTheRelativeTable) {
    DolphinConfig c{};
    c.encoder_n_layers = 2;
    c.encoder_d_model = 512;
    c.encoder_max_ctx = 1500;
    c.decoder_n_layers = 1;
    auto one = quote_dolphin_prepared_runtime(c, DolphinLanguageScheme::CnDialect);
    c.decoder_n_layers = 2;
    auto two = quote_dolphin_prepared_runtime(c, DolphinLanguageScheme::CnDialect);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->second - one->second, sizeof(DolphinDecoderLayer));
    EXPECT_EQ(two->second, 2 * sizeof(DolphinEncoderBlock) + 2 * sizeof(DolphinDecoderLayer));
    // The multilingual build computes its (2C - 1)-row table on the host first.
    auto relative = quote_dolphin_prepared_runtime(c, DolphinLanguageScheme::Multilingual);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->first, 4u * 512 * 2999 + (41 * 2 + 8) * 48 + 2 * sizeof(DolphinEncoderBlock));
    c.encoder_max_ctx = std::uint64_t{1} << 62;
    EXPECT_EQ(quote_dolphin_prepared_runtime(c, DolphinLanguageScheme::Multilingual).error(), "dolphin encoder relative-position quote overflowed");
}

}  // namespace
}  // namespace vestral::models::dolphin
