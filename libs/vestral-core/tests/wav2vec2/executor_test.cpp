// The wav2vec2-ctc executors the registry binds: a request through the dispatch is one segment of
// the clip's text with its words, a too-short request is refused with its sample count, and a
// live session ends in the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "edge_audio.h"
#include "../registry/owner_checkout_fixture.h"
#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "decoding/ctc_char_words.h"
#include "decoding/runtime_memory_quote.h"
#include "execution/native_execution_scope.h"
#include "json/value.h"
#include "models/wav2vec2_ctc/executor/executor.h"
#include "models/wav2vec2_ctc/executor/request.h"
#include "models/wav2vec2_ctc/runtime/host_weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "registry/pack_handle.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

// The reference decode of make_checkpoint.py: texts, token spans and timed words of each clip.
const json::Value& reference_decode() {
    // The file is parsed on the first call and the tree is kept for the whole run, so references
    // and iterators into it stay valid across tests. A clip's text is stored under its file name,
    // while its other entries have keys such as "spans.hello", "words.hello" and
    // "min_margin.hello".
    static const json::Value decoded = *json::parse(::vestral::testing::read_bytes(test::checkpoint_folder("a") / "transcripts.json"));
    return decoded;
}

std::string reference_text(const std::string& clip) { return *reference_decode().find(clip + ".wav")->as_string(); }

// Rows are positional: a span row is start frame, end frame, token id, probability, and a word row
// is word, start, end, confidence. Asking for column 0 of a word row would dereference a number
// that is not there.
double number(const json::Value& row, std::size_t at) { return row.as_array()->at(at).as_number()->to_f64(); }

// Opens and verifies the imported pack for each test. Tests then either go through the dispatch
// with transcribe, or build a runtime or executor of their own from source when they need to see
// what a transcription result does not carry, such as token spans or pool counts.
class Wav2Vec2Executor : public test::Wav2Vec2Checkpoint {
protected:
    void SetUp() override {
        test::Wav2Vec2Checkpoint::SetUp();
        // A skip raised in the base SetUp only returns from that function, so without this check
        // the lines below would go on to open a pack that may not have been written.
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("a"));
        ASSERT_TRUE(opened);
        // The source has to be in place before the header check further down, which reads it
        // through the optional.
        source.emplace(std::move(*opened));
        auto built = registry::build_native_execution_services();
        ASSERT_TRUE(built) << built.error().to_string();
        services = std::move(*built);
        auto v = registry::verify_pack_header(*source);
        ASSERT_TRUE(v) << v.error().to_string();
        verified.emplace(std::move(*v));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed an assertion. In those cases
        // verified was never filled and there is nothing to release.
        if (verified) registry::release_verified_pack(services, *verified);
    }
    // Takes the samples by value and moves them into the shared buffer, so a test can pass the
    // same vector twice, as the runs with and without words do.
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples, bool words) {
        registry::TranscriptionOptions options;
        options.word_timestamps = words;
        return registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(std::move(samples)), 16000, 1});
    }
    // A request of the clip straight to the executor, past the dispatch.
    registry::RequestExecutionPlan clip_plan() const {
        // The plan gets a clone of the source, so the fixture keeps its own and can make further
        // plans. The services stay null here, which is why a test that runs this plan has to care
        // about the execution scope it runs in.
        return {.options = {},
                .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("wav2vec2-ctc")),
                .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                .services = nullptr,
                .decoder_state_plan = nullptr,
                .audio = {audio::AudioSamples::shared(test::clip_samples()), 16000, 1}};
    }
    // Members are destroyed in reverse order: verified first, then services, then source.
    std::optional<ggml_runtime::RuntimeSource> source;
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> verified;
};

TEST_F(Wav2Vec2Executor, EachClipIsOneSegmentOfItsTextWithItsWordsInOrder) {
    // The first pair spells out its type so that the second can be a bare brace list.
    for (auto [clip, text] : {std::pair<std::string, std::string>{"hello", "HELLO WORLD"}, {"morning", "GOOD MORNING"}}) {
        SCOPED_TRACE(clip);
        // Ties the literal to the reference file first, so a checkpoint made with other texts
        // shows up here and not as a decoding error.
        EXPECT_EQ(reference_text(clip), text);
        const std::vector<float> samples = test::clip_samples(clip);
        // The segment covers the whole clip, silence included, and not just the stretch from first
        // to last word. Its end is compared for exact equality below, so this has to stay a
        // single-precision division by the rate.
        const float duration = static_cast<float>(samples.size()) / 16000.0f;
        auto result = transcribe(samples, true);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, text);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, duration);
        const auto& words = result->segments[0].words;
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[0].word + " " + words[1].word, text);
        EXPECT_LT(words[0].start, words[0].end);
        // Touching words are allowed, overlapping ones are not; each word by itself must have a
        // length above zero.
        EXPECT_LE(words[0].end, words[1].start);
        EXPECT_LT(words[1].start, words[1].end);
        EXPECT_LE(words[1].end, duration);

        // Turning word times off must change neither the text nor the number of segments, only
        // leave the word list empty.
        auto plain = transcribe(samples, false);
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(plain->text, text);
        ASSERT_EQ(plain->segments.size(), 1u);
        EXPECT_TRUE(plain->segments[0].words.empty());
    }
}

// Spans are compared exactly: every frame's top-1 margin is far above the f16 tolerance.
TEST_F(Wav2Vec2Executor, TokenSpansAndWordTimesEqualTheReferenceDecode) {
    // The runtime is built directly because the token spans are seen only in the encoder's output;
    // the words are checked further down through the dispatch.
    auto prepared = build_wav2vec2_ctc_prepared_runtime(*source, false);
    ASSERT_TRUE(prepared) << prepared.error();
    for (const std::string clip : {"hello", "morning"}) {
        SCOPED_TRACE(clip);
        // This is the precondition for the exact comparison: with a smaller margin, rounding in
        // the weights could change the winning token of a frame and move a span. It is an
        // assertion, so a checkpoint too close to a tie stops here.
        ASSERT_GT(reference_decode().find("min_margin." + clip)->as_number()->to_f64(), 4e-3);
        const std::vector<float> samples = test::clip_samples(clip);
        auto decoded = run_wav2vec2_ctc_encoder(*prepared, samples, std::nullopt);
        ASSERT_TRUE(decoded) << decoded.error().message;
        const auto& spans = *reference_decode().find("spans." + clip)->as_array();
        ASSERT_EQ(decoded->token_spans.size(), spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const decoding::CtcTokenSpan& got = decoded->token_spans[i];
            // The reference numbers arrive as doubles, which hold frame numbers and token ids of
            // this size exactly, so plain equality is sound. The probability gets a tolerance
            // because rounded weights shift it even when the winning token stays the same.
            EXPECT_EQ(got.start_frame, number(spans[i], 0)) << i;
            EXPECT_EQ(got.end_frame, number(spans[i], 1)) << i;
            EXPECT_EQ(got.token_id, number(spans[i], 2)) << i;
            EXPECT_NEAR(got.probability, number(spans[i], 3), 1e-2) << i;
        }
        auto result = transcribe(samples, true);
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_EQ(result->segments.size(), 1u);
        const auto& got = result->segments[0].words;
        const auto& words = *reference_decode().find("words." + clip)->as_array();
        ASSERT_EQ(got.size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(got[i].word, *words[i].as_array()->at(0).as_string());
            // The tolerance only absorbs the step from double to float. A frame lasts 320 / 16000
            // = 0.02 s, so a word placed one frame off misses it by a factor of 2000.
            EXPECT_NEAR(got[i].start, number(words[i], 1), 1e-5);
            EXPECT_NEAR(got[i].end, number(words[i], 2), 1e-5);
            // The confidence is optional and has to be present before it is dereferenced on the
            // next line.
            ASSERT_TRUE(got[i].confidence);
            EXPECT_NEAR(*got[i].confidence, number(words[i], 3), 1e-2);
        }
    }
}

// A hot word with a character the vocabulary lacks is the request's fault; one with a space, on a
// vocabulary without the word delimiter, is the pack's, though it fails in the same words.
TEST_F(Wav2Vec2Executor, AHotWordTheVocabularyCannotSpellIsTheRequestsFaultAMissingDelimiterThePacks) {
    auto prepared = build_wav2vec2_ctc_prepared_runtime(*source, false);
    ASSERT_TRUE(prepared) << prepared.error();
    const std::vector<float> samples = test::clip_samples();
    const std::string failed = "builtin decode policy 'wav2vec2-ctc.greedy.ctc.v0' phrase-bias tokenization failed: wav2vec2-ctc tokenizer ";
    // The letters h and e are in the vocabulary, as HELLO shows, so the refusal can only come from
    // the character after them.
    auto outside = run_wav2vec2_ctc_encoder(*prepared, samples, std::vector<decoding::BiasPhrase>{{"heâ¬", 2.0f}});  // "he€"
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, failed + "cannot encode phrase-bias character");
    // Both failures share the same message prefix, so this flag is what tells a caller whether to
    // blame the request or the pack.
    EXPECT_TRUE(outside.error().request_refused);
    // The runtime belongs to this test alone, so its map can be changed without touching the
    // pooled ones. The letters of the next phrase can still be spelled, which leaves the space as
    // the one thing that fails.
    prepared->tokenizer.token_ids.erase(std::string(decoding::kCtcWordDelimiter));
    auto no_delimiter = run_wav2vec2_ctc_encoder(*prepared, samples, std::vector<decoding::BiasPhrase>{{"he lo", 2.0f}});
    ASSERT_FALSE(no_delimiter);
    EXPECT_EQ(no_delimiter.error().message, failed + "is missing word delimiter token");
    EXPECT_FALSE(no_delimiter.error().request_refused);
}

// A request leaves its runner with no working set: a fresh scheduler without buffers, and nothing
// kept in the step buffers either.
TEST_F(Wav2Vec2Executor, ARequestReleasesItsRunnersWorkingSet) {
    auto prepared = build_wav2vec2_ctc_prepared_runtime(*source, false);
    ASSERT_TRUE(prepared) << prepared.error();
    // A reference to the runner, not to its scheduler: the scheduler may be replaced during the
    // request, so it is read again through the runner afterwards.
    ggml_runtime::GgmlGraphRunner& runner = *prepared->runtime->runner;
    ASSERT_TRUE(runner.scheduler) << "a CPU runner computes through its scheduler unless told otherwise";
    auto decoded = run_wav2vec2_ctc_encoder(*prepared, test::clip_samples(), std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The scheduler's buffers and the idle step buffers are checked separately, because memory
    // handed from the one to the other would still be held after the request.
    EXPECT_EQ(ggml_backend_sched_get_buffer_size(runner.scheduler->sched, runner.backend->get()), 0u);
    ASSERT_TRUE(runner.step_pool);
    EXPECT_EQ(ggml_runtime::idle_step_buffer_bytes(*runner.step_pool), 0u);
}

// The overfit model's own greedy words and the forced alignment of the same text agree to a frame.
TEST_F(Wav2Vec2Executor, TheClipsTextAlignsToItsGreedyWordsWithinAFrame) {
    // Checks that the pack offers alignment at all, so a lost capability is reported as such
    // before any clip is aligned.
    EXPECT_TRUE(registry::verified_pack_aligns(services, *verified));
    for (const std::string clip : {"hello", "morning"}) {
        SCOPED_TRACE(clip);
        std::vector<float> samples = test::clip_samples(clip);
        // One encoder frame in seconds: 320 samples at 16000 a second is 0.02 s.
        const double frame = 320.0 / 16000.0;
        registry::TranscriptionOptions options;
        options.forced_alignment_words = decoding::alignment_words(reference_text(clip));
        auto result = registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(samples), 16000, 1});
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_TRUE(result->word_alignment);
        const auto& words = *reference_decode().find("words." + clip)->as_array();
        ASSERT_EQ(result->word_alignment->size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& placed = (*result->word_alignment)[i];
            // Each word's placement is optional by itself, so a result of the right length can
            // still hold a word without times.
            ASSERT_TRUE(placed) << i;
            // One frame of slack is needed because greedy decoding takes the best token of each
            // frame while alignment fits the whole text, so the two can put a border on
            // neighbouring frames.
            EXPECT_NEAR(placed->start, number(words[i], 1), frame) << i;
            EXPECT_NEAR(placed->end, number(words[i], 2), frame) << i;
        }
    }
    // Too many letters for the frames is the request's fault.
    registry::TranscriptionOptions options;
    // 20 letters, one delimiter for the space and 30 letters make the 51 tokens of the expected
    // message. With a 400-sample minimum and a 320-sample step, 4800 samples give (4800 - 400) /
    // 320 = 13 whole steps plus the first frame, so 14 frames, too few even before any blanks
    // between repeated letters.
    options.forced_alignment_words = decoding::alignment_words(std::string(20, 'a') + " " + std::string(30, 'b'));
    auto refused = registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(std::vector<float>(4800, 0.1f)), 16000, 1});
    ASSERT_FALSE(refused);
    const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&refused.error().kind);
    ASSERT_NE(failed, nullptr) << refused.error().to_string();
    EXPECT_TRUE(failed->request_refused);
    EXPECT_EQ(failed->reason, "the audio is too short to align 51 tokens in 14 frames");
    // One sample under the minimum leaves no frame at all. The fault must still be the request's
    // and not look like a failure of the executor.
    auto tiny = registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(std::vector<float>(399, 0.1f)), 16000, 1});
    ASSERT_FALSE(tiny);
    const auto* too_short = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&tiny.error().kind);
    ASSERT_NE(too_short, nullptr) << tiny.error().to_string();
    EXPECT_TRUE(too_short->request_refused) << too_short->reason;
}

TEST_F(Wav2Vec2Executor, FewerThan400SamplesAreRefusedWithTheirCount) {
    auto refused = transcribe(std::vector<float>(399, 0.1f), false);
    ASSERT_FALSE(refused);
    // The text is searched for and not compared whole, because the dispatch puts the executor and
    // adapter ids in front of it.
    EXPECT_NE(refused.error().to_string().find("wav2vec2-ctc frontend: audio too short (399 samples) for the conv feature extractor"), std::string::npos)
        << refused.error().to_string();
    // Exactly 400 samples is the other side of the limit and yields a single frame. The sine turns
    // 0.05 radians a sample, about three cycles in all, so the input is not constant. Just the
    // success is checked, as such a sound has no expected text.
    std::vector<float> shortest(400);
    for (std::size_t i = 0; i < shortest.size(); ++i) shortest[i] = std::sin(0.05f * static_cast<float>(i));
    auto ran = transcribe(shortest, false);
    EXPECT_TRUE(ran) << ran.error().to_string();
}

// A NaN or an infinity is refused at the front end instead of as the logits it spoils; silence,
// full scale, huge and subnormal samples are transcribed.
TEST_F(Wav2Vec2Executor, EdgeContentIsRefusedOrTranscribed) {
    // Goes through the dispatch, so the expected refusal carries the executor and adapter prefix
    // as well as the front end's own reason.
    vestral::testing::expect_edge_content([&](std::vector<float> samples) { return transcribe(std::move(samples), false); },
                                          "ggml executor 'wav2vec2-ctc.ggml-executor.v0' failed for adapter 'ggml-family-wav2vec2-ctc-runtime-v1': "
                                          "wav2vec2-ctc frontend requires finite 16 kHz mono f32 audio");
}

TEST_F(Wav2Vec2Executor, ALiveSessionEndsInTheReferenceText) {
    const std::vector<float> samples = test::clip_samples();
    auto started = registry::start_verified_pack_session(services, *verified, {.session_id = "w2v"});
    ASSERT_TRUE(started) << started.error().to_string();
    // The streaming executor has an id of its own, different from the batch one, so this shows
    // which of the pair the session was bound to.
    EXPECT_EQ(started->executor_id, "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1");
    // The clip is sent as 16-bit samples, so the text has to survive that rounding as well as the
    // cutting into a stream.
    auto finals = vestral::testing::streamed_final_text(*started->worker, vestral::testing::pcm16_samples(samples));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "HELLO WORLD");
}

TEST_F(Wav2Vec2Executor, ALiveSessionOfAnotherAdapterIsRefused) {
    const registry::BuiltinExecutorPair executors = new_wav2vec2_ctc_executors();
    registry::StreamingSessionRequest request{.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("wav2vec2-ctc")),
                                              .session_id = "other",
                                              .architecture_id = "wav2vec2-ctc",
                                              .pack = registry::PackHandle{registry::clone_runtime_source(*source), nullptr, nullptr}};
    // Services are supplied and the route starts out as the correct one. The adapter id is then
    // the single field altered, so the refusal can be pinned to it.
    request.services = std::make_shared<execution::NativeExecutionServices>();
    request.adapter_route.adapter_id = "ggml-family-moonshine-runtime-v1";
    auto refused = executors.streaming->start_session(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "ggml executor 'wav2vec2-ctc-ggml-snapshot-streaming-executor-v1' failed for adapter 'ggml-family-moonshine-runtime-v1': wav2vec2-ctc "
              "streaming executor requires adapter 'ggml-family-wav2vec2-ctc-runtime-v1', got 'ggml-family-moonshine-runtime-v1'");
}

// The pool keeps four runtimes of a key: while four are checked out a fifth request waits, and
// runs on one of them once it is returned rather than building a fifth.
TEST_F(Wav2Vec2Executor, AFifthRequestOnAKeyWaitsForOneOfItsFourOwners) {
    using Executor = registry::CtcFamilyExecutor<pools::RuntimeOwnerKeyA, Wav2Vec2CtcPreparedRuntime>;
    const registry::BuiltinExecutorPair executors = new_wav2vec2_ctc_executors();
    // The pool is reachable only through the concrete type. The cast gives null if the batch
    // executor is ever built from another key or runtime type, and the assertion stops the test
    // there.
    const auto executor = std::dynamic_pointer_cast<Executor>(executors.batch);
    ASSERT_TRUE(executor);
    // This key must equal the one execute works out for itself. If they differed, the fifth
    // request would look under another key, find no owners there and never wait.
    const auto key = pools::runtime_owner_key<pools::NoExtras>(*source, execution::ExecutionLaneKey{});
    // Counts the builds made through the checkout below; it is atomic because checkouts may run on
    // different threads.
    std::atomic<int> builds{0};
    auto checkout = [&] {
        return registry::fixtures::checkout_ctc_owner(
            *executor, key,
            [&]() -> std::expected<registry::CtcFamilyQuote, std::string> {
                auto quoted = quote_wav2vec2_ctc_runtime(*source);
                if (!quoted) return std::unexpected(quoted.error());
                return registry::CtcFamilyQuote{*quoted};
            },
            [&](registry::CtcFamilyQuote) {
                ++builds;
                return build_wav2vec2_ctc_prepared_runtime(*source, false);
            });
    };
    const registry::RequestExecutionPlan plan = clip_plan();
    // Captured on the test's own thread and entered again inside the fifth request's callback, so
    // that request does not depend on the scope of whichever thread runs it.
    const auto scope = execution::current_native_execution_scope();
    ASSERT_TRUE(scope);
    registry::fixtures::expect_a_fifth_waits_for_one_of_four(
        *executor->pool().pool, checkout, [&] { EXPECT_EQ(executor->pool().pool->instances(key), 4u); },
        [&] {
            const auto previous = execution::enter_native_execution_scope(*scope);  // the same services, so the same key
            auto result = executor->execute(plan);
            // A failed assertion in a lambda leaves only the lambda, so the counts after the call
            // are still checked.
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->text, "HELLO WORLD");
        });
    EXPECT_EQ(builds, 4);
    // The counter above does not see a runtime that execute builds on its own. Such a fifth one
    // would show here, as an extra instance under the key.
    EXPECT_EQ(executor->pool().pool->instances(key), 4u);
}

// A new runtime is quoted as what it keeps once built (its tokenizer and graph handle lists) with
// the host weights read to build it as its peak, is admitted at the larger of that quote and the
// retained bytes measured on it, and its owner weighs what the admission settled on.
TEST_F(Wav2Vec2Executor, ANewRuntimeIsQuotedAsWhatItKeepsAndAdmittedAtTheLargerOfQuoteAndMeasure) {
    using Executor = registry::CtcFamilyExecutor<pools::RuntimeOwnerKeyA, Wav2Vec2CtcPreparedRuntime>;
    const registry::BuiltinExecutorPair executors = new_wav2vec2_ctc_executors();
    const auto executor = std::dynamic_pointer_cast<Executor>(executors.batch);
    ASSERT_TRUE(executor);
    auto checkout = executor->checkout_owner(clip_plan(), executor->executor_id());
    ASSERT_TRUE(checkout) << checkout.error().to_string();
    // Carries plain values out of the actor call, so that no reference to the runtime outlives it.
    struct Admitted {
        std::expected<std::uint64_t, std::string> measured;
        std::uint64_t admitted = 0;
        bool reserved = false;
    };
    auto seen = actors::call_pinned_actor(checkout->owner(), [](Wav2Vec2CtcPreparedRuntime& runtime) {
        return Admitted{measure_wav2vec2_ctc_runtime_retained(runtime), runtime.admission.admitted_retained, runtime.admission.reservation.has_value()};
    });
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->measured) << seen->measured.error();
    // Quoting needs only the source, so it can be repeated here and compared with what the
    // checkout was admitted at.
    const auto quoted = quote_wav2vec2_ctc_runtime(*source);
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(quoted->resource_id, "wav2vec2-ctc-prepared-runtime:" + ggml_runtime::runtime_source_content_id(*source));

    // From here the quote is worked out again from its parts: metadata gives the config and the
    // tokenizer size, and the tensor index with the config gives the weight sizes.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto config = parse_wav2vec2_ctc_runtime_config(*metadata);
    ASSERT_TRUE(config);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    auto binding = quote_wav2vec2_weight_binding(*reader->index, *config);
    ASSERT_TRUE(binding);
    auto tokenizer_quote = decoding::quote_tokenizer_metadata(*metadata, "wav2vec2-ctc");
    ASSERT_TRUE(tokenizer_quote);
    const std::uint64_t tokenizer = *tokenizer_quote;
    EXPECT_EQ(quoted->retained_bytes, binding->graph_retained_bytes + tokenizer);
    // The tokenizer is present throughout, so it is added to the larger of two moments: the
    // binding's own peak, and the graph standing beside the host weights. With made-up sizes of
    // tokenizer 10, graph 20, host weights 100 and binding peak 90, the peak is 10 + max(90, 120)
    // = 130 and the retained part is 30.
    EXPECT_EQ(quoted->peak_bytes, tokenizer + std::max(binding->peak_bytes, binding->graph_retained_bytes + binding->retained_bytes));
    // Guards against a peak that leaves out the host weights: it must exceed the retained bytes by
    // more than one matrix of hidden size by vocabulary size at four bytes a value.
    EXPECT_GT(quoted->peak_bytes, quoted->retained_bytes + 4 * config->hidden_size * config->vocab_size);

    EXPECT_TRUE(seen->reserved);
    // If the quote were 100 and the measure 120, 120 would be admitted; with a measure of 80 it
    // would stay 100. The owner's weight must be that same number, or the pool's accounting would
    // drift from the reservation.
    EXPECT_EQ(seen->admitted, std::max(quoted->retained_bytes, *seen->measured));
    EXPECT_EQ(checkout->owner().retained_bytes(), seen->admitted);
}

// A tensor reader that cannot be made (here: the sandboxed parse of the pack fails, see main.cpp)
// refuses the quote and the build with the reader's own text, said once.
TEST_F(Wav2Vec2Executor, AReaderThatCannotBeMadeRefusesWithItsOwnText) {
    // Set only after SetUp has opened and verified the pack, so it affects just the readers made
    // below.
    vestral::testing::ScopedEnv sandbox("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_FALSE(reader);
    // Taken from a direct attempt and compared for equality, so a prefix added or a message
    // repeated by the quote or the build fails the test.
    const std::string text = reader.error().to_string();
    auto quoted = quote_wav2vec2_ctc_runtime(*source);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), text);
    auto built = build_wav2vec2_ctc_prepared_runtime(*source, false);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), text);
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
