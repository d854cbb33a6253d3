// Whisper on the serve-batch engine, on the imported fixture pack: requests decoded together get
// what each gets alone, the lone-request path, the compatibility test, the finish hook, and the
// Whisper lane's backend check on simulated devices.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "compute_fixture.h"
#include "execution/cache_journal.h"
#include "models/whisper/serve_batch/serve_batch_lane.h"
#include "models/whisper/serve_batch/serve_batch_route.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "models/whisper/executor/unified_run.h"
#include "served_together.h"
#include "simulated_gpu.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;
using serve_batch::SlotFinishReason;
using Family = WhisperServeBatchFamily;

constexpr std::uint32_t kEot = 50257;

// The values are shared, so many requests can point at one encoder output without copying it. They
// hold frames * hidden floats, for example 1500 * 192.
struct Encoded {
    std::shared_ptr<const std::vector<float>> values;
    std::uint64_t frames = 0, hidden = 0;
    float seconds = 0;
};

// The encoder output of sample clip i (of the first four), computed on first use.
const Encoded& encoded_sample(std::size_t i) {
    // Filled without a lock and indexed without a check: i must be below 4, and the first use of a
    // clip should come from the test's own thread. The reference returned stays good for the rest
    // of the run.
    static std::optional<Encoded> cache[4];
    if (!cache[i]) {
        const MaterializedWhisperRuntime& runtime = tiny_runtime();
        WhisperEncoderSession session;
        WhisperPersistentDecoder decoder = build_decoder(runtime);
        const Expected clip = transcripts().at(i);
        const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / clip.file);
        WhisperRequestOptions options;
        options.language = "en";
        auto run = run_request(runtime, audio, session, decoder, options);
        // An ASSERT cannot be used in a function that returns a value, so a failed clip is
        // reported here and its output is cached all the same.
        EXPECT_TRUE(run.transcript) << clip.file;
        // Moving the values out leaves the two counts intact, so they can still be read from the
        // same output afterwards.
        cache[i] = Encoded{std::make_shared<const std::vector<float>>(std::move(run.encoder.values)), run.encoder.frames, run.encoder.hidden,
                           static_cast<float>(clip.seconds)};
    }
    return *cache[i];
}

// A stand-in encoder output for the tests that decode nothing: no clip needs encoding.
const Encoded& silent_encoding() {
    static const Encoded out{std::make_shared<const std::vector<float>>(1500 * 192, 0.0f), 1500, 192, 1.0f};
    return out;
}

// Builds the request the tests start from: English prompt, CPU runner, no biases and no suppressed
// ids. Tests copy it or edit single fields, so a change to a default here reaches all of them.
WhisperServeBatchRequest request_for(const Encoded& e, std::size_t max_tokens) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperServeBatchRequest r;
    r.runtime_identity = "tiny-whisper";
    r.runtime_label = "whisper:Cpu";
    r.pack_path = tiny_pack_path();
    r.runner_options = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
    r.runner_options.use_scheduler = false;  // the lane batches direct backends only
    r.gpu_class = true;
    r.greedy = {.prompt_tokens = kEnglishPrompt, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
                .phrase_bias = {}, .vocab_size = kMultilingualVocab, .max_generated_tokens = max_tokens, .eot_token_id = kEot};
    r.control = ggml_runtime::new_job_cancel_token();
    // This pointer has an empty owner and frees nothing. It is valid because the runtime it points
    // at is the shared fixture, which outlives the request.
    r.model = std::shared_ptr<const MaterializedWhisperRuntime>(std::shared_ptr<void>{}, &runtime);
    r.dims = whisper_decoder_dims(runtime.binding.decoder, e.frames);
    // Each axis lists logical positions, resident positions and the hard cap. The cross axis uses
    // 1500 positions but reserves 1536, so its storage is larger than the encoder output.
    r.state = {{448, 448, 448}, {1500, 1536, 1536}};
    r.semantic_context = 448;
    r.encoder_output = e.values;
    r.encoder_frames = e.frames;
    r.encoder_width = e.hidden;
    r.duration_seconds = e.seconds;
    // Present but empty is different from absent: with no list at all the request gets no tokens
    // back.
    r.context_tokens = std::vector<std::uint32_t>{};  // hands the generated tokens back
    return r;
}

// "ok:<tokens>:<finish byte>:<text>" or the error's display text.
std::string rendered(const std::expected<WhisperSlotOutput, serve_batch::ServeBatchError>& out) {
    if (!out) return serve_batch::serve_batch_error_text("whisper", out.error());
    std::string s = "ok:";
    for (std::uint32_t t : out->context_tokens.value_or(std::vector<std::uint32_t>{})) s += std::to_string(t) + ",";
    return s + ":" + std::to_string(static_cast<int>(out->finish)) + ":" + out->text;
}

// A new resident on every call keeps one request's decoder state from reaching the next, which
// makes this the reference the batched replies are held to.
std::string alone(const WhisperServeBatchRequest& request) {
    Family::Resident resident;
    return rendered(Family::run_serial(resident, request));
}

TEST(WhisperServeBatch, RequestsDecodedTogetherGetWhatEachGetsAlone) {
    // The third request's budget ends it early: the batch then shrinks to two rows and replays.
    const std::size_t budgets[] = {24, 24, 2, 24};
    std::vector<WhisperServeBatchRequest> sent;
    // All encoder outputs are ready before the batch starts, so the engine is handed four complete
    // requests.
    for (std::size_t i = 0; i < 4; ++i) sent.push_back(request_for(encoded_sample(i), budgets[i]));
    const auto replies = vestral::testing::served_together<Family>(sent);
    ASSERT_TRUE(replies);
    for (std::size_t i = 0; i < replies->size(); ++i) EXPECT_EQ(rendered((*replies)[i]), alone(sent[i])) << "request " << i;
    // The clip of spoken numbers reads as recorded.
    EXPECT_EQ(alone(sent[1]).substr(alone(sent[1]).rfind(':') + 1), transcripts()[1].text);
}

// The expected replies are made first, with the language found for each clip written into its
// prompt. The same clips then go in with a token that names the wrong language and a request to
// detect, and both the batch and the serial path must arrive at the same result.
TEST(WhisperServeBatch, ARequestNamingNoLanguageIsDecodedInTheLanguageItsRowDetects) {
    // A stand-in language token that no clip speaks; silence may detect another language than the
    // clips, so the rows of one batch can differ in their prompts.
    constexpr std::uint32_t kStandIn = 50262;
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const Encoded* encodings[] = {&encoded_sample(0), &encoded_sample(1), &encoded_sample(2), &silent_encoding()};
    const std::size_t budgets[] = {24, 24, 2, 8};
    std::vector<std::string> languages, expected;
    std::vector<WhisperServeBatchRequest> detecting;
    for (std::size_t i = 0; i < 4; ++i) {
        WhisperPersistentDecoder decoder = build_decoder(runtime);
        // Detection reads the audio through the cross-attention cache, so the cache must be filled
        // before the language is asked for. A new decoder per clip keeps the clips apart.
        ASSERT_TRUE(decoder.populate_cross_cache(*encodings[i]->values));
        const auto language = detect_whisper_language(decoder, runtime.tokenizer);
        ASSERT_TRUE(language) << "request " << i;
        languages.push_back(*language);
        WhisperServeBatchRequest named = request_for(*encodings[i], budgets[i]);
        // Index 1 of the prompt is the language token. Here it names the language just detected,
        // which is what the detecting request should end up with on its own.
        named.greedy.prompt_tokens[1] = *whisper_token_id(runtime.tokenizer, "<|" + *language + "|>");
        expected.push_back(alone(named));
        detecting.push_back(request_for(*encodings[i], budgets[i]));
        // If a row kept this token instead of replacing it, it would decode from another prompt
        // than the expected reply did.
        detecting.back().greedy.prompt_tokens[1] = kStandIn;
        detecting.back().detect_language = true;
    }
    const auto replies = vestral::testing::served_together<Family>(detecting);
    ASSERT_TRUE(replies);
    for (std::size_t i = 0; i < replies->size(); ++i) {
        const auto& got = (*replies)[i];
        ASSERT_TRUE(got) << "request " << i << ": " << rendered(got);
        EXPECT_EQ(rendered(got), expected[i]) << "request " << i;
        EXPECT_EQ(got->language, languages[i]) << "request " << i;
        // Repeats the check without a batch, since the serial path has to detect the language for
        // itself.
        Family::Resident resident;
        auto serial = Family::run_serial(resident, detecting[i]);
        EXPECT_EQ(rendered(serial), expected[i]) << "request " << i << " alone";
        // A failed reply has no language to read, so it is compared as absent and reported as a
        // mismatch instead of being dereferenced.
        EXPECT_EQ(serial ? serial->language : std::nullopt, languages[i]) << "request " << i << " alone";
    }
}

TEST(WhisperServeBatch, ALoneRequestFeedsItsPromptOneTokenAtATime) {
    const Encoded& sample = encoded_sample(1);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> prompt;
        std::size_t budget;
        bool cancelled;
        // Counts decoder steps. Three prompt tokens take 3 steps and the last of them yields the
        // first pick; feeding that pick back is step 4 and yields the second, which fills a budget
        // of 2. The last pick is not fed back.
        std::uint64_t decodes;
        std::string error;
    };
    const Case cases[] = {
        {"3-token prompt, budget 2", {50258, 50259, 50363}, 2, false, 4, ""},
        {"cancelled after its first token", {50258, 50259, 50363}, 8, true, 3,
         "seq2seq serve batch slot canceled by transcription control"},
    };
    // Kept across both cases on purpose. The second case must end at 3 and not at 4 + 3 = 7, so a
    // request starts from position 0 even when an earlier one has used the holder.
    std::optional<WhisperServeBatchRuntime> holder;
    for (const Case& c : cases) {
        WhisperServeBatchRequest request = request_for(sample, c.budget);
        request.greedy.prompt_tokens = c.prompt;
        request.greedy.eot_token_id = 0;  // no pick stops the request
        // The cancel is set before the run begins, yet the whole prompt is still fed. It takes
        // effect after the first pick, which is why the count stops at 3.
        if (c.cancelled) ggml_runtime::request_cancel(request.control);
        auto out = run_serve_batch_single_request(holder, request);
        ASSERT_TRUE(holder) << c.name;
        // Checked before the outcome, because a cancelled request must show its step count as
        // well.
        EXPECT_EQ(holder->next_position, c.decodes) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(out->finish, SlotFinishReason::TokenBudget) << c.name;
        // The request's context list was empty, so the two ids are the two generated tokens.
        EXPECT_EQ(out->context_tokens->size(), 2u) << c.name;
    }
}

// The lone-request path writes one row after another: a token for any other row is refused, and
// the refusal leaves the count of written rows as it was.
TEST(WhisperServeBatch, ALoneRequestsTokenGoesOnlyToItsNextRow) {
    const Encoded& sample = silent_encoding();
    auto runtime = build_serve_batch_runtime(request_for(sample, 4), 1);
    ASSERT_TRUE(runtime) << runtime.error().message;
    // The order matters, as each row relies on what the earlier ones left behind: 5 is refused
    // while the next row is 0, 0 is accepted, 0 is then refused because the next row is 1, and 1
    // is accepted.
    const struct {
        std::uint64_t position;
        std::string error;
    } cases[] = {
        {5, "whisper decoder execution input is invalid: decoder self KV state mismatch: next_position=0 position_offset=5"},
        {0, ""},
        {0, "whisper decoder execution input is invalid: decoder self KV state mismatch: next_position=1 position_offset=0"},
        {1, ""},
    };
    // Raised for accepted tokens alone and compared after every case, so a refusal that moved the
    // position would show at once. It ends at 2.
    std::uint64_t written = 0;
    for (const auto& c : cases) {
        auto logits = decode_whisper_serve_batch_token(*runtime, 50258, c.position);
        if (c.error.empty()) {
            ASSERT_TRUE(logits) << c.position << ": " << logits.error().message;
            ++written;
        } else {
            ASSERT_FALSE(logits) << c.position;
            EXPECT_EQ(logits.error().message, c.error);
        }
        EXPECT_EQ(runtime->next_position, written) << c.position;
    }
}

TEST(WhisperServeBatch, SeedingRefusesARequestOfAnotherDecoderState) {
    const Encoded& sample = silent_encoding();
    WhisperServeBatchRequest request = request_for(sample, 4);
    auto runtime = build_serve_batch_runtime(request, 2);
    ASSERT_TRUE(runtime) << runtime.error().message;
    // Changed after the runtime was built, so the runtime still has a cap of 1536. The two states
    // in the message differ in this one number.
    request.state.cross_attention.hard_position_cap = 1792;
    auto seeded = seed_serve_batch_row(*runtime, 0, request);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().message,
              "whisper serve-batch resident runtime state mismatch: built=Seq2SeqDecoderState { self_attention: Seq2SeqStateAxis { "
              "logical_positions: 448, resident_positions: 448, hard_position_cap: 448 }, cross_attention: Seq2SeqStateAxis { "
              "logical_positions: 1500, resident_positions: 1536, hard_position_cap: 1536 } }, requested=Seq2SeqDecoderState { "
              "self_attention: Seq2SeqStateAxis { logical_positions: 448, resident_positions: 448, hard_position_cap: 448 }, "
              "cross_attention: Seq2SeqStateAxis { logical_positions: 1500, resident_positions: 1536, hard_position_cap: 1792 } }");
}

// A change to this rule needs care: requests that pass it share one batch. Audio, budget, word
// timestamps and the context list may differ, while a difference in prompt, end id, state,
// adapter, device class or dimensions keeps requests apart.
TEST(WhisperServeBatch, CompatibleRequestsDifferOnlyInWhatEachRowKeepsForItself) {
    const Encoded& sample = silent_encoding();
    const WhisperServeBatchRequest base = request_for(sample, 8);
    struct Case {
        const char* name;
        std::function<void(WhisperServeBatchRequest&)> change;
        bool compatible;
    };
    // The doubled separator is compatible because paths are equal when their elements are,
    // whatever the spelling. Comparing them as strings would split one pack into two groups.
    const Case cases[] = {
        {"other audio and budget",
         [&](auto& r) {
             r.encoder_output = std::make_shared<const std::vector<float>>(1500 * 192, 1.0f);
             r.greedy.max_generated_tokens = 3;
             r.word_timestamps = true;
             r.context_tokens.reset();
         },
         true},
        {"pack path with a doubled separator", [](auto& r) { r.pack_path = r.pack_path.parent_path().string() + "//tiny.vstr"; }, true},
        {"one prompt id", [](auto& r) { r.greedy.prompt_tokens[1] = 50260; }, false},
        {"end-of-text id", [](auto& r) { r.greedy.eot_token_id = 50256; }, false},
        {"one decoder-state count", [](auto& r) { r.state.self_attention.logical_positions = 447; }, false},
        {"adapter text", [](auto& r) { r.adapter_tag = "adapter=lora"; }, false},
        {"device class", [](auto& r) { r.gpu_class = false; }, false},
        {"decoder dimensions", [](auto& r) { r.dims.encoder_frames = 1499; }, false},
    };
    for (const Case& c : cases) {
        // Every case edits its own copy, so the verdict rests on that one change and not on those
        // before it.
        WhisperServeBatchRequest other = base;
        c.change(other);
        EXPECT_EQ(serve_batch_requests_compatible(base, other), c.compatible) << c.name;
    }
}

TEST(WhisperServeBatch, FinishTrimsTheTextKeepsTheLast32ContextIdsAndSpansTheAudio) {
    const std::string said = "seven thousand six hundred and";
    const WhisperTokenizer& tokenizer = tiny_runtime().tokenizer;
    const auto space = whisper_token_id(tokenizer, "\xC4\xA0");  // the byte-level space
    ASSERT_TRUE(space);
    const std::vector<std::uint32_t> words{3407, 4714, 2309, 3262, 293};  // " seven thousand six hundred and"
    // Builds a slot as it stands after decoding, with one probability of 0.5 per token, and lets
    // the case edit its request last. The slot is still marked Running, and all cases expect it to
    // come out as EndOfText.
    auto slot_of = [&](std::vector<std::uint32_t> tokens, auto&& edit) {
        WhisperSlotState slot{request_for(silent_encoding(), 8), {kEot}, std::move(tokens), {}, SlotFinishReason::Running};
        slot.token_probabilities.assign(slot.generated_tokens.size(), 0.5f);
        edit(slot.request);
        return slot;
    };
    // Ids 1000 to 1029. With 5 generated ids they make 35, and keeping the last 32 drops the first
    // three, so the list must open with 1003.
    std::vector<std::uint32_t> thirty(30);
    for (std::uint32_t i = 0; i < 30; ++i) thirty[i] = 1000 + i;
    struct Case {
        const char* name;
        WhisperSlotState slot;
        std::string text;
        // None here means that no list may come back; none in the next field means that no segment
        // may.
        std::optional<std::size_t> context;
        std::optional<float> segment_end;
    };
    // Word timestamps are asked for in the first case too, but text that trims to nothing gives no
    // segment, while its two ids still reach the context. Negative and NaN durations both end the
    // segment at 0.
    const Case cases[] = {
        // Silence: no text and no words, not a failure.
        {"white space only",
         slot_of({*space, *space},
                 [](auto& r) {
                     r.word_timestamps = true;
                     r.duration_seconds = 2.5f;
                 }),
         "", 2, {}},
        {"30 context ids and 5 generated", slot_of(words, [&](auto& r) { r.context_tokens = thirty; }), said, 32, {}},
        {"no context list", slot_of(words, [](auto& r) { r.context_tokens.reset(); }), said, {}, {}},
        {"negative duration",
         slot_of(words,
                 [](auto& r) {
                     r.word_timestamps = true;
                     r.duration_seconds = -2.0f;
                 }),
         said, 5, 0.0f},
        {"NaN duration",
         slot_of(words,
                 [](auto& r) {
                     r.word_timestamps = true;
                     r.duration_seconds = std::numeric_limits<float>::quiet_NaN();
                 }),
         said, 5, 0.0f},
        {"word timestamps over 2.5 s",
         slot_of(words,
                 [](auto& r) {
                     r.word_timestamps = true;
                     r.duration_seconds = 2.5f;
                 }),
         said, 5, 2.5f},
    };
    for (const Case& c : cases) {
        auto out = serve_batch_slot_output(c.slot);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(out->text, c.text) << c.name;
        // Trimming applies to the text alone: the generated ids are returned unchanged, even those
        // of white space.
        EXPECT_EQ(out->tokens, c.slot.generated_tokens) << c.name;
        EXPECT_EQ(out->finish, SlotFinishReason::EndOfText) << c.name;
        EXPECT_EQ(out->context_tokens.has_value(), c.context.has_value()) << c.name;
        if (c.context) {
            EXPECT_EQ(out->context_tokens->size(), *c.context) << c.name;
            // The cut is made at the front, so the newest id must be the last one whatever the
            // length.
            EXPECT_EQ(out->context_tokens->back(), c.slot.generated_tokens.back()) << c.name;
            if (*c.context == 32) {
                EXPECT_EQ(out->context_tokens->front(), 1003u) << c.name;
            }
        }
        // Stops the test on a wrong count, since the checks below index the first segment.
        ASSERT_EQ(out->segments.size(), c.segment_end ? 1u : 0u) << c.name;
        if (c.segment_end) {
            EXPECT_EQ(out->segments[0].start, 0.0f) << c.name;
            EXPECT_EQ(out->segments[0].end, *c.segment_end) << c.name;
            EXPECT_EQ(out->segments[0].text, out->text) << c.name;
            EXPECT_FALSE(out->segments[0].words.empty()) << c.name;
        }
    }
}


// Opens a candidate attempt when created and finishes it when it goes out of scope, on every way
// out. Declare it before the lane call so that the attempt spans the whole call.
struct Attempt {
    std::optional<execution::CandidateAttemptGuard> guard{execution::begin_candidate_attempt()};
    ~Attempt() {
        if (guard) execution::finish_candidate_attempt(std::move(*guard), true);
    }
};

TEST(WhisperServeBatchLane, TheBackendDecidesTheLaneWidthBeforeAnyLaneStarts) {
    struct Case {
        const char* name;
        ggml_runtime::GraphBackendKind kind;
        const char* device;
        std::size_t max_batch;
        std::optional<std::uint64_t> width;  // none: refused before any lane
    };
    // Vulkan comes down to a width of 1 whatever the configured maximum, CUDA and the CPU keep the
    // maximum, and a backend that cannot be resolved gets no lane.
    const Case cases[] = {
        {"Vulkan, max batch 8", ggml_runtime::GraphBackendKind::Gpu, "Vulkan0", 8, 1},
        {"Vulkan, max batch 2", ggml_runtime::GraphBackendKind::Gpu, "Vulkan0", 2, 1},
        {"CUDA, max batch 2", ggml_runtime::GraphBackendKind::Gpu, "CUDA0", 2, 2},
        {"CPU runner", ggml_runtime::GraphBackendKind::Cpu, nullptr, 4, 4},
        {"Metal, not on this machine", ggml_runtime::GraphBackendKind::Metal, nullptr, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        // Declared first in the loop body so that it is destroyed last, after the registry and the
        // lanes that use it.
        auto device = c.device ? vestral::testing::make_simulated_gpu(c.device, 1ull << 30) : nullptr;
        // A new registry per case, so the lane count below starts from zero.
        WhisperServeBatchLaneRegistry registry{registry::LaneResetLocking::Nested};
        WhisperServeBatchRequest request = request_for(encoded_sample(0), 3);
        request.runner_options.backend_kind = c.kind;
        serve_batch::ServeBatchConfig config;
        config.max_batch = c.max_batch;
        // Threads of their own under this thread's scope: the backends a thread opened stay cached on
        // it, and this one's would outlive the simulated device.
        const auto on_own_thread = [scope = *execution::current_native_execution_scope()](auto run) {
            return std::async(std::launch::async, [&] {
                       const auto previous = execution::enter_native_execution_scope(scope);
                       return run();
                   }).get();
        };
        // The lane's reply is held to a serial run on the same backend. The case to be refused has
        // no such run, so it is skipped.
        const std::string expected = c.width ? on_own_thread([&] { return alone(request); }) : "";
        const std::string got = on_own_thread([&] {
            Attempt attempt;
            return rendered(serve_batch_lane_whisper(registry, config, request, ggml_runtime::new_job_cancel_token()));
        });
        // The lane map is shared state, so it is read with the cache's mutex held, until the end
        // of the iteration.
        auto lock = registry.cache()->mutex.lock();
        const auto& lanes = registry.cache()->lanes;
        if (!c.width) {
            // Just the opening is compared, because the reason after the colon is the backend's
            // own wording.
            EXPECT_TRUE(got.starts_with("whisper serve batch decode failed: could not resolve whisper serve-batch backend capabilities: "))
                << c.name << ": " << got;
            EXPECT_TRUE(lanes.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(got, expected) << c.name;
        ASSERT_EQ(lanes.size(), 1u) << c.name;
        // The width is checked in both the key and the lane's configuration. If they disagreed, a
        // lane would be found under one width and run at another.
        EXPECT_EQ(lanes.begin()->first.max_batch, *c.width) << c.name;
        EXPECT_EQ(lanes.begin()->second->config.max_batch, *c.width) << c.name;
    }
}

// A decoder whose device is lost fails its hook with the poisoning the engine ends the lane on.
TEST(WhisperServeBatch, ALostDeviceFailsTheHookAsPoisoned) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    WhisperServeBatchRequest request = request_for(silent_encoding(), 3);
    // The default request runs on the CPU and would not touch the simulated device.
    request.runner_options.backend_kind = ggml_runtime::GraphBackendKind::Gpu;
    const auto out = vestral::testing::served_on_lost_device<Family>(device.get(), request);
    ASSERT_FALSE(out);
    const std::string text = serve_batch::serve_batch_error_text("whisper", out.error());
    EXPECT_NE(text.find("device was lost"), std::string::npos) << text;
    // The flag is checked apart from the text, because the engine needs more than a message to end
    // the lane.
    EXPECT_TRUE(out.error().runtime_poisoned);
}

TEST(WhisperServeBatchLane, KeysOfOtherEncoderWidthsAreOtherLanes) {
    const WhisperServeBatchRequest a = request_for(silent_encoding(), 3);
    WhisperServeBatchRequest b = a;
    // Encoder width is the single difference between the two requests, so it alone must separate
    // their keys.
    b.encoder_width = 384;
    // One hasher is used for all the comparisons, so equal keys can be expected to give equal
    // values.
    pools::SeededKeyHash<WhisperServeBatchEngineKey> hash;
    EXPECT_NE(Family::lane_key(a, 4), Family::lane_key(b, 4));
    EXPECT_EQ(Family::lane_key(a, 4), Family::lane_key(a, 4));
    EXPECT_EQ(hash(Family::lane_key(a, 4)), hash(Family::lane_key(a, 4)));
    EXPECT_NE(hash(Family::lane_key(a, 4)), hash(Family::lane_key(b, 4)));
    // Two layers of 192 wide keys and values over 448 self rows and 1536 cross rows, 2 bytes each.
    EXPECT_EQ(Family::lane_request(a).per_slot_bytes, 2u * (2 * 2 * 448 * 192) + 2u * (2 * 2 * 1536 * 192));
}

// The executor's serve-batch route on the tiny pack's first sample, for the request's options.
struct TinyRoute {
    // Members are initialized in the order they are declared, so this one must stay ahead of the
    // source, which opens the pack that it writes.
    const MaterializedWhisperRuntime& runtime = tiny_runtime();  // writes the pack
    std::optional<ggml_runtime::RuntimeSource> source = [] {
        auto opened = ggml_runtime::open_runtime_source(tiny_pack_path());
        return opened ? std::optional(std::move(*opened)) : std::nullopt;
    }();
    registry::RequestExecutionPlan plan{.pack = {registry::clone_runtime_source(*source), nullptr, nullptr}};
    std::shared_ptr<const MaterializedWhisperRuntime> model{std::shared_ptr<void>{}, &runtime};
    const Encoded& sample = encoded_sample(0);
    // Takes its own copy of the values, as the sample is shared with other tests through the
    // cache.
    WhisperEncoderOutput encoded{.values = *sample.values, .frames = sample.frames, .hidden = sample.hidden};
    WhisperServeBatchLanes lanes = new_whisper_serve_batch_slot();

    // Every call makes a new cancel token, so cancelling one request cannot reach the next.
    WhisperRequestOptions options() const {
        WhisperRequestOptions out;
        out.language = "en";
        out.duration_seconds = sample.seconds;
        out.cancel = ggml_runtime::new_job_cancel_token();
        return out;
    }
    auto decode(const WhisperRequestOptions& options) {
        auto runner = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
        runner.use_scheduler = false;
        auto prompt = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options);
        EXPECT_TRUE(prompt);
        // Opened after the prompt is resolved and kept until the decode has returned, so the lane
        // call runs inside an attempt.
        Attempt attempt;
        return lanes.decode({plan, model, encoded, {{448, 448, 448}, {1500, 1536, 1536}}, prompt.value_or(std::vector<std::uint32_t>{}), 8, options, runner,
                             true, 2, 2});
    }
};

// The executor's serve-batch route hands a carrying request's previous text to the lane: the
// transcript carries those ids and the window's own tokens on; a request that carries nothing
// gets nothing back.
TEST(WhisperServeBatchRoute, ACarryingRequestGetsItsContextAndItsTokensBack) {
    TinyRoute route;
    ASSERT_TRUE(route.source);
    const std::vector<std::uint32_t> previous{1386, 1003};
    // Both rounds use the same route and lanes, the carrying one first, so text kept from it would
    // show up in the second.
    for (const bool carrying : {true, false}) {
        WhisperRequestOptions options = route.options();
        options.prompt_token_ids = previous;
        // The previous ids are supplied in both rounds; these two flags decide whether they are
        // used and returned.
        options.condition_on_previous_text = options.carry_previous_text = carrying;
        auto out = route.decode(options);
        ASSERT_TRUE(out) << out.error().first;
        ASSERT_FALSE(out->tokens.empty());
        if (!carrying) {
            EXPECT_FALSE(out->carried_prompt_tokens);
            continue;
        }
        // The order is part of the contract: previous ids first, then this window's tokens, so
        // with 1386 and 1003 the new tokens start at index 2.
        std::vector<std::uint32_t> expected = previous;
        expected.insert(expected.end(), out->tokens.begin(), out->tokens.end());
        ASSERT_TRUE(out->carried_prompt_tokens);
        EXPECT_EQ(*out->carried_prompt_tokens, expected);
    }
    route.lanes.release();
}

// A hot word of weight 0 is refused on the route as the request's fault, before any lane.
TEST(WhisperServeBatchRoute, AHotWordOfWeightZeroIsTheRequestsFault) {
    TinyRoute route;
    ASSERT_TRUE(route.source);
    WhisperRequestOptions options = route.options();
    // The word itself is ordinary, so its weight is what has to cause the refusal.
    options.phrases = std::vector<decoding::BiasPhrase>{{"thousand", 0.0f}};
    auto out = route.decode(options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "whisper ggml executor decoder graph execution failed: builtin decode policy 'whisper.greedy.seq2seq.v1' "
                                       "phrase-bias tokenization failed: tokenizer produced an empty phrase-bias token sequence");
    // Tells a fault of the request from one of the executor. The message alone reads like a failed
    // graph run, so the flag has to be checked as well.
    EXPECT_TRUE(out.error().request_refused);
    route.lanes.release();
}

}  // namespace
}  // namespace vestral::models::whisper
