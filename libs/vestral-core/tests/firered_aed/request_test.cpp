// The FireRed AED request path on the seeded folder's pack: the front end against torchaudio's
// Kaldi fbank with the folder's CMVN, the clip's text through the encoder and decoder owners, the
// overfit model's espeak-ng clips word for word, and the audio refusals (too short, too long for the
// relative-position table, wrong rate, past full scale).
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "booked_memory.h"
#include "aed_fixture.h"
#include "edge_audio.h"
#include "json/reader.h"
#include "models/firered_aed/decoder/greedy_decode.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/executor/decoder_state_plan.h"
#include "models/firered_aed/executor/executor.h"
#include "models/firered_aed/executor/request_features.h"
#include "registry/pack_handle.h"

namespace vestral::models::firered_aed {
namespace {

using test::AedCheckpoint;

// The rate is only a label on the samples; nothing is resampled. Passing 8000 for a 16 kHz clip
// therefore gives the same samples under a wrong rate.
audio::AudioBuffer wav_audio(const std::string& file, std::uint32_t rate = 16000) {
    return audio::AudioBuffer{audio::AudioSamples::shared(testing::float_wav_samples(test::aed_folder() / file)), rate, 1};
}

TEST_F(AedCheckpoint, TheClipsFeaturesAndTextMatchTheReference) {
    // The opened pack is a temporary that is gone after this statement, so the model must not
    // depend on it. The runtimes below are built from a named pack that lives to the end of the
    // test.
    auto model = read_firered_aed_pack_model(*test::OpenedPack(test::imported_pack()).source);
    ASSERT_TRUE(model) << model.error().to_string();
    auto features = firered_aed_request_features(*model, wav_audio("chirp.wav"));
    ASSERT_TRUE(features) << features.error().to_string();
    const auto& reference = test::reference()["clip.feat"];
    // The frame count is compared first and fatally, so the relative error below is taken over
    // rows of the same number of frames.
    ASSERT_EQ(features->frames, static_cast<std::uint64_t>(reference.dims[1]));
    // The bound is relative, because two float implementations of the same filter bank agree
    // closely but not bit for bit.
    EXPECT_LT(test::relative_error(features->values, reference.values), 1e-4);

    const test::OpenedPack pack(test::imported_pack());
    auto encoder = build_firered_conformer_encoder_runtime(*pack.source, model->config, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    auto rows = run_firered_aed_encoder_graph(**encoder, features->values, features->frames);
    ASSERT_TRUE(rows) << rows.error().to_string();
    // The self capacity is one less than the decoder's position table, which leaves room for the
    // SOS prompt.
    auto decoder = build_firered_aed_decoder_runtime(*pack.source, model->config, model->config.decoder_pe_len - 1, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    // From here the stages are joined by hand: the encoder's rows and their frame count go
    // straight into the greedy decode, with no executor or owner pool between them.
    auto decoded = firered_aed_greedy_decode(**decoder, model->tokens, rows->data, rows->frames, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    auto texts = json::parse(testing::read_bytes(test::aed_folder() / "transcripts.json"));
    ASSERT_TRUE(texts);
    EXPECT_EQ(decoded->text, *texts->find("chirp.wav")->as_string());
}

TEST_F(AedCheckpoint, AudioTooShortOrAtAnotherRateIsRefused) {
    auto model = read_firered_aed_pack_model(*test::OpenedPack(test::imported_pack()).source);
    ASSERT_TRUE(model);
    // The minimum of 1360 samples is 400 + 6 × 160, which is seven Kaldi frames of 25 ms taken
    // every 10 ms at 16 kHz.
    EXPECT_EQ(firered_aed_request_features(*model, wav_audio("tiny.wav")).error().to_string(),
              "firered-aed frontend failed: firered-aed audio too short: 800 samples, at least 1360 needed");
    // This clip is accepted at 16 kHz in the test above, so the declared rate is the only thing
    // left to refuse.
    auto at_8k = firered_aed_request_features(*model, wav_audio("chirp.wav", 8000));
    ASSERT_FALSE(at_8k);
    EXPECT_EQ(at_8k.error().kind, FireRedAedExecutorError::Kind::Frontend);
}

// Samples far past full scale are refused as the non-finite ones are, not turned into infinite
// fbank rows that decode to nonsense.
TEST_F(AedCheckpoint, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    auto pair = new_firered_aed_executors();
    // Each call opens the pack again because the plan takes the source by move, while the executor
    // pair is shared, so a refused clip must not spoil the ones that follow it.
    auto transcribe = [&](std::vector<float> samples) {
        auto source = ggml_runtime::open_runtime_source(test::imported_pack());
        EXPECT_TRUE(source);
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = {},
                                            .pack = {std::move(*source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = {audio::AudioSamples::shared(std::move(samples)), 16000, 1}};
        // The executor turns away any other adapter id, so without this line the calls would fail
        // on the adapter and never reach the audio.
        plan.adapter_route.adapter_id = "ggml-family-firered-aed-runtime-v1";
        return pair.batch->execute(plan);
    };
    vestral::testing::expect_edge_content(transcribe,
                                          "ggml executor 'firered-aed.ggml-executor.v0' failed for adapter 'ggml-family-firered-aed-runtime-v1': "
                                          "firered-aed frontend failed: firered-aed frontend received non-finite samples",
                                          true);
    pair.batch->release_all();
}

TEST_F(AedCheckpoint, APackWithoutTheInverseDeviationsIsRefusedAsItsCmvn) {
    testing::TempDir dir;
    std::string bytes = testing::read_bytes(test::imported_pack());
    const auto at = bytes.find("frontend.cmvn.inv_stddev");
    ASSERT_NE(at, std::string::npos);
    // Offset 23 is the last letter of the 24-character name, which becomes
    // "frontend.cmvn.inv_stddeX". The lookup by the real name then finds nothing.
    bytes[at + 23] = 'X';  // the name of the same length, so the rest of the file stays valid
    testing::write_bytes(dir / "no_inv.vstr", bytes);
    auto source = ggml_runtime::open_runtime_source(dir / "no_inv.vstr");
    // Opening still succeeds, which places the failure in reading the model and not in the pack's
    // layout.
    ASSERT_TRUE(source);
    auto model = read_firered_aed_pack_model(*source);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, FireRedAedExecutorError::Kind::Cmvn);
    EXPECT_TRUE(model.error().to_string().starts_with("firered-aed cmvn vectors failed: ")) << model.error().to_string();
    // The message must give the name that was looked for, so that a reader of the error can tell
    // which vector the pack lacks.
    EXPECT_NE(model.error().to_string().find("frontend.cmvn.inv_stddev"), std::string::npos) << model.error().to_string();
}

TEST_F(AedCheckpoint, TheExecutorRefusesAnotherAdapterThenTranscribesTheClip) {
    auto pair = new_firered_aed_executors();
    auto source = ggml_runtime::open_runtime_source(test::imported_pack());
    ASSERT_TRUE(source);
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = {},
                                        .pack = {std::move(*source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = wav_audio("chirp.wav")};
    // This id is the right one without its last character, so a comparison by prefix would be
    // caught here.
    plan.adapter_route.adapter_id = "ggml-family-firered-aed-runtime-v";
    EXPECT_EQ(pair.batch->execute(plan).error().to_string(),
              "ggml executor 'firered-aed.ggml-executor.v0' failed for adapter 'ggml-family-firered-aed-runtime-v': firered-aed executor requires adapter "
              "'ggml-family-firered-aed-runtime-v1', got 'ggml-family-firered-aed-runtime-v'");
    plan.adapter_route.adapter_id = "ggml-family-firered-aed-runtime-v1";
    // The baseline is taken after the refused call and before the first real one, so the
    // difference measured below belongs to the transcription alone.
    const std::uint64_t before = vestral::testing::booked_bytes_in_scope();
    auto result = pair.batch->execute(plan);
    ASSERT_TRUE(result) << result.error().to_string();
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(vestral::testing::booked_bytes_in_scope(), before);
    // Booked memory outlives the request because the executor keeps its owners for reuse.
    // Releasing by the pack's content id must bring the figure back to exactly the baseline. The
    // id can still be read from the plan, since execute leaves the plan's source in place.
    pair.batch->release_pack(ggml_runtime::runtime_source_content_id(plan.pack.source));
    EXPECT_EQ(vestral::testing::booked_bytes_in_scope(), before);
    auto texts = json::parse(testing::read_bytes(test::aed_folder() / "transcripts.json"));
    ASSERT_TRUE(texts);
    EXPECT_EQ(result->text, *texts->find("chirp.wav")->as_string());
    pair.batch->release_all();
}

TEST_F(AedCheckpoint, TheOverfitModelSaysEachEspeakClipExactly) {
    // One executor pair serves both clips, so anything left over from decoding the first would
    // show up in the second one's text.
    auto pair = new_firered_aed_executors();
    for (auto [file, text] : {std::pair<std::string, std::string>{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}}) {
        SCOPED_TRACE(file);
        // The source is moved into the plan below, so each clip needs the pack opened anew.
        auto source = ggml_runtime::open_runtime_source(test::overfit_pack());
        ASSERT_TRUE(source);
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = {},
                                            .pack = {std::move(*source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = wav_audio(file)};
        plan.adapter_route.adapter_id = "ggml-family-firered-aed-runtime-v1";
        auto result = pair.batch->execute(plan);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, text);
    }
    pair.batch->release_all();
}

// A session request's carried plan: its axes are checked before any work and its self-KV span must
// be the clip's own decode schedule; a sound plan sizes the decoder the clip is decoded on.
TEST_F(AedCheckpoint, ACarriedPlanIsCheckedThenSizesTheDecoder) {
    const test::OpenedPack pack(test::imported_pack());
    const audio::AudioBuffer clip = wav_audio("chirp.wav");
    const std::uint64_t samples = audio::audio_samples_slice(clip.samples).size();
    // The envelope allows 30 seconds at 16 kHz, or 480000 samples. The plan is still made for this
    // clip's own sample count.
    const registry::DecoderInvocationEnvelope envelope{30 * 16000, 16000, 1, 0};
    auto planned = plan_firered_aed_decoder_state(pack.metadata, {samples, 16000, 1}, envelope);
    ASSERT_TRUE(planned) << planned.error().to_string();
    // The cases below address the states by position: the first is the self cache and the second
    // is the cross cache.
    ASSERT_EQ(planned->states.size(), 2u);
    const std::uint64_t generation = planned->states[0].first.positions;
    // One case lowers this number by one. With fewer than two positions it would reach zero and be
    // refused as an empty axis instead of as a shape mismatch.
    ASSERT_GE(generation, 2u);

    using Change = void (*)(std::optional<registry::PlannedDecoderState>&);
    // Each case spoils one thing in an otherwise sound plan, and the empty text marks the plan
    // that must succeed. The sound plan comes last, so it also shows that the refusals left the
    // shared executors usable. The one-position case shows that the self span must equal the
    // clip's own schedule: a plan only slightly smaller is refused.
    const std::pair<Change, std::string> cases[] = {
        {[](auto& p) { p.reset(); }, "encoder-decoder execution requires a planned decoder state"},
        {[](auto& p) { p->states[0].first.positions = 0; }, "encoder-decoder plan has an empty SelfAttentionKv axis"},
        {[](auto& p) { p->states[1].second.kind = registry::DecoderStateKind::SelfAttentionKv; },
         "encoder-decoder allocation 'firered-aed.decoder.cross_kv' has kind SelfAttentionKv, expected CrossAttentionKv"},
        {[](auto& p) { --p->states[0].first.positions; },
         fmt::format("encoder-decoder SelfAttentionKv resident shape mismatch: planned={}, actual={}", generation - 1, generation)},
        {[](auto&) {}, ""},
    };
    auto pair = new_firered_aed_executors();
    for (const auto& [change, text] : cases) {
        // Each case changes its own copy, because the plan it starts from has to stay sound for
        // the cases after it.
        std::optional<registry::PlannedDecoderState> carried = *planned;
        change(carried);
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = {},
                                            .pack = {registry::clone_runtime_source(*pack.source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = std::make_shared<const registry::DecoderStatePlan>(
                                                registry::DecoderStatePlan{{}, envelope, std::move(carried)}),
                                            .audio = clip};
        plan.adapter_route.adapter_id = kFireRedAedAdapterId;
        auto result = pair.batch->execute(plan);
        if (text.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            auto texts = json::parse(testing::read_bytes(test::aed_folder() / "transcripts.json"));
            ASSERT_TRUE(texts);
            EXPECT_EQ(result->text, *texts->find("chirp.wav")->as_string());
        } else {
            ASSERT_FALSE(result) << text;
            // Only the end of the message is compared, since the executor puts its own name and
            // the adapter id in front.
            EXPECT_TRUE(result.error().to_string().ends_with("firered-aed decoder failed: " + text)) << result.error().to_string();
        }
    }
    pair.batch->release_all();
}

TEST(FireRedAedWindow, EncoderFramesMustFitTheRelativePositionTable) {
    FireRedConfig c;
    // A relative table covers offsets in both directions, so 4999 entries serve (4999 + 1) / 2 =
    // 2500 encoder frames.
    c.pe_len = 4999;
    // The encoder yields one frame for every four input frames, rounded up: 10000 gives exactly
    // 2500 and fits, while 10001 gives 2501 and is refused. The seconds are shown with one
    // decimal, so 100.01 reads as 100.0.
    EXPECT_TRUE(check_firered_aed_window(c, 10000, 100.0f));
    EXPECT_EQ(check_firered_aed_window(c, 10001, 100.01f).error().to_string(),
              "firered-aed audio window (100.0s) is too long for this pack: encoder frame count 2501 exceeds this pack's positional-encoding capacity of "
              "2500 frames (~100s at 25 fps); this window should already be capped by longform slicing before reaching the executor");
    // Zero frames comes back through the same error as a window that is too long, with its own
    // reason at the end.
    EXPECT_EQ(check_firered_aed_window(c, 0, 0.0f).error().to_string(),
              "firered-aed audio window (0.0s) is too long for this pack: firered-aed encoder requires at least one input frame");
}

TEST(FireRedAedStateTopology, SizesBothCachesAndRefusesWhatTheEncoderCannotTake) {
    FireRedConfig c;
    c.d_model = 32;
    c.decoder_n_layers = 2;
    c.decoder_pe_len = 64;
    // By the same halving, 1599 entries allow 800 encoder frames, which is the cross cache's hard
    // cap below.
    c.pe_len = 1599;
    // 1.5 s: 148 fbank frames, 37 encoder frames, a budget of 37 tokens.
    auto entries = firered_aed_state_topology(c, 24000, 16000, 1);
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_EQ((*entries)[0].state_id, kFireRedAedSelfKvState);
    EXPECT_EQ(std::pair((*entries)[0].positions, (*entries)[0].hard_cap), std::pair(std::uint64_t{37}, std::uint64_t{64}));
    // Two layers of keys and values, 32 wide over 37 positions, make 4736 elements. The self cache
    // stores them in 2 bytes each, 9472 in all, and the cross cache in 4 bytes each, 18944 in all.
    EXPECT_EQ((*entries)[0].bytes.resident, 2u * 32 * 2 * 37 * 2);
    EXPECT_EQ(std::pair((*entries)[1].positions, (*entries)[1].hard_cap), std::pair(std::uint64_t{37}, std::uint64_t{800}));
    EXPECT_EQ((*entries)[1].bytes.resident, 2u * 2 * 32 * 37 * 4);
    // One sample below the minimum, which pins the limit from its lower side.
    EXPECT_EQ(firered_aed_state_topology(c, 1359, 16000, 1).error().to_string(),
              "decoder-state topology is unavailable: firered-aed audio too short: 1359 samples, at least 1360 needed");
    EXPECT_EQ(firered_aed_state_topology(c, 24000, 8000, 1).error().to_string(), "decoder topology requires 16000 Hz audio, got 8000 Hz");
    // The config keeps each change made from here on. The table now serves (71 + 1) / 2 = 36
    // frames, one fewer than the 37 this clip needs.
    c.pe_len = 71;  // room for 36 encoder frames
    EXPECT_EQ(firered_aed_state_topology(c, 24000, 16000, 1).error().to_string(),
              "decoder state 'firered-aed.decoder.cross_kv' requires 37 positions, exceeding its hard cap 36");
    // The first refusal is the one reported.
    EXPECT_EQ(firered_aed_state_topology(c, 1359, 8000, 1).error().to_string(), "decoder topology requires 16000 Hz audio, got 8000 Hz");
    // A table of one position is used up by the SOS prompt and leaves nothing to generate. The
    // relative table is still too small from the step above, so this text also shows that the
    // decoder's cap is checked before the cross cache's.
    c.decoder_pe_len = 1;
    EXPECT_EQ(firered_aed_state_topology(c, 24000, 16000, 1).error().to_string(),
              "decoder-state topology is unavailable: firered-aed decoder position cap must leave room for the SOS prompt");
}

}  // namespace
}  // namespace vestral::models::firered_aed
