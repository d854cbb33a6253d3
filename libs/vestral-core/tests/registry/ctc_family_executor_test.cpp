/*
 * Runs the CTC family executor, and the streaming closures built on it, against fake runtimes kept
 * in an owner pool. A Harness wires scripted quote, build and decode jobs to one family's traits;
 * a request's plan gives an owner key, under which a runtime is quoted and built or an idle one
 * reused. The jobs share a JobScript, which tests change between calls to set the next answer and
 * read to see what reached the runtime. Other tests cover memory admission, releasing owners,
 * session lanes and the stripping of transcript tags.
 */
#include "registry/ctc_family_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "execution/native_execution_scope.h"
#include "host_memory_fixtures.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/unavailable_family_executor.h"
#include "streaming/transducer_family_session.h"
#include "registry_fixtures.h"

namespace vestral::registry {
namespace {

using Key = pools::RuntimeOwnerKeyA;

// What the fake decode job saw and answers.
struct JobScript {
    std::string text = "hello world";
    std::optional<std::string> fail;
    bool poisons = false;  // the failure poisoned the runtime
    bool throws = false;
    int builds = 0;
    std::vector<std::string> quoted_for, built_for;  // the content ids the quote saw and the build was handed
    // Inputs are recorded before the script decides the outcome, so failed and throwing jobs
    // appear here too.
    std::vector<CtcJobInput> seen;
};

// Holds the script by shared_ptr, so an owner already in the pool sees changes made after it was
// built.
struct FakeRuntime {
    std::shared_ptr<JobScript> script;
};

using Executor = CtcFamilyExecutor<Key, FakeRuntime>;

struct Harness {
    std::shared_ptr<JobScript> script = std::make_shared<JobScript>();
    // Read when a quote is asked for, so it has no effect on a request that finds an idle owner.
    std::optional<std::string> quote_failure;
    std::shared_ptr<Executor> executor;
    std::string architecture;

    // The quote job captures this, so a Harness must not be moved or copied once built; the build
    // job instead holds its own share of the script.
    Harness(const CtcFamilyTraits& traits, std::string architecture_id) : architecture(std::move(architecture_id)) {
        auto pool = pools::new_named_owner_pool<Key, actors::PinnedActorOwner<FakeRuntime>>("vestral-parakeet-ctc-runtime-owner", UINT64_MAX);
        CtcFamilyJobs<Key, FakeRuntime> jobs;
        jobs.owner_key = [](const RequestExecutionPlan& plan) {
            // Requests with the same pack content and the same lane share an owner; audio and
            // options do not enter the key.
            return Key{std::nullopt, ggml_runtime::runtime_source_content_id(plan.pack.source), plan.lane, {}};
        };
        // The quote hands the build what it opened: here the content id it quoted for.
        jobs.quote = [this](const Key& key, const RequestExecutionPlan&) -> std::expected<CtcFamilyQuote, std::string> {
            script->quoted_for.push_back(key.content_id);
            if (quote_failure) return std::unexpected(*quote_failure);
            return CtcFamilyQuote{64, std::make_shared<std::string>(key.content_id)};
        };
        // opened is the type-erased pointer the quote returned, so the cast has to name the type
        // the quote created, std::string.
        jobs.build = [s = script](const Key&, PackHandle, ExecutionPlacement, std::shared_ptr<void> opened) -> std::expected<FakeRuntime, std::string> {
            ++s->builds;
            s->built_for.push_back(*std::static_pointer_cast<std::string>(opened));
            return FakeRuntime{s};
        };
        // Serves both the full and the partial decode. throws is looked at before fail, so it wins
        // when both are set.
        auto run = [](FakeRuntime& runtime, CtcJobInput input) -> std::expected<std::string, CtcJobError> {
            JobScript& script = *runtime.script;
            script.seen.push_back(input);
            if (script.throws) throw std::runtime_error("kernel fault");
            if (script.fail) return std::unexpected(CtcJobError{*script.fail, script.poisons});
            return script.text;
        };
        jobs.decode = [run](FakeRuntime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
            // Taken before input is moved into run, since a moved-from input cannot be relied on
            // for its length.
            const std::size_t samples = input.samples.size();
            auto text = run(runtime, std::move(input));
            if (!text) return std::unexpected(text.error());
            // The one timed item spans the whole window at 16000 samples a second: 24000 samples
            // end at 1.5. The language is answered for every family, so where a result must carry
            // none, the executor has to drop it.
            return CtcJobOutput{*text, {{*text, 0.0f, static_cast<float>(samples) / 16000.0f, std::nullopt}}, "en"};
        };
        jobs.partial = [run](FakeRuntime& runtime, CtcJobInput input) -> std::expected<CtcPartialResult, CtcJobError> {
            auto text = run(runtime, std::move(input));
            if (!text) return std::unexpected(text.error());
            return CtcPartialResult{*text};
        };
        executor = std::make_shared<Executor>(traits, std::move(pool), std::move(jobs));
    }

    AdapterRoute route() const { return arch::adapter_route(*arch::find_builtin_descriptor(architecture)); }

    // Hotwords, boost, language and word timestamps are set on each plan, so a test can see which
    // of them the executor passes to the job and which it leaves out.
    RequestExecutionPlan plan(std::size_t samples) const {
        RequestExecutionPlan plan = fixtures::plan_for(route());
        plan.audio = {audio::AudioSamples::shared(std::vector<float>(samples, 0.25f)), 16000, 1};
        plan.options.hotwords = std::vector<std::string>{"vestral"};
        plan.options.hotword_boost = -1.5f;
        plan.options.language = "de";
        plan.options.word_timestamps = true;
        return plan;
    }

    // Built from the executor's own id and route, so it checks how the reason is wrapped and not
    // how the id is spelled.
    std::string failure(const std::string& reason) const {
        return "ggml executor '" + std::string(executor->executor_id()) + "' failed for adapter '" +
               std::string(route().adapter_id) + "': " + reason;
    }
};

struct FamilyCase {
    const CtcFamilyTraits* traits;
    std::string architecture;
    // phrase_bias is what the executor reports, passes_phrase_bias what reaches the job. language
    // tells whether the language goes to the job and comes back in the result; the segment test
    // also uses it to expect no word timings.
    bool phrase_bias, passes_phrase_bias, language;
};

const std::vector<FamilyCase> kCtcFamilies{
    {&kSenseVoiceTraits, "sensevoice-sanm-ctc", true, true, true},
    {&kParakeetCtcTraits, "parakeet-fastconformer-ctc", true, true, false},
    {&kWav2Vec2CtcTraits, "wav2vec2-ctc", true, true, false},
};

// Compares each executor with the builtin descriptor or declared answers of its architecture, so
// the expected values follow the inventory and are not repeated here.
TEST(CtcFamilyExecutor, AnswersAsTheInventoryDeclares) {
    const std::vector<std::pair<const CtcFamilyTraits*, std::string>> families{
        {&kSenseVoiceTraits, "sensevoice-sanm-ctc"},         {&kParakeetCtcTraits, "parakeet-fastconformer-ctc"},
        {&kWav2Vec2CtcTraits, "wav2vec2-ctc"},               {&kParakeetTdtTraits, "parakeet-fastconformer-tdt"},
        {&kZipformerTraits, "xasr-zipformer-transducer"},
    };
    for (const auto& [traits, architecture] : families) {
        SCOPED_TRACE(architecture);
        Harness h(*traits, architecture);
        const auto& descriptor = *arch::find_builtin_descriptor(architecture);
        EXPECT_EQ(h.executor->executor_id(), descriptor.executor_id);
        EXPECT_EQ(h.executor->streaming_executor_id(), declared_executor_answers(architecture)->streaming_executor_id);
        EXPECT_EQ(h.executor->supports_phrase_bias(), descriptor.phrase_bias.kind != arch::PhraseBiasSupport::Kind::Unsupported);
        EXPECT_EQ(h.executor->resolve_adapter_binding(h.route()).value(), descriptor.adapter_binding_strategy);
        // None of these families plans decoder state: both calls succeed and hold an empty answer.
        EXPECT_EQ(h.executor->decoder_state_planner(h.route()).value(), std::nullopt);
        EXPECT_EQ(h.executor->plan_decoder_state(h.route(), {}).value(), nullptr);
    }
}

TEST(CtcFamilyExecutor, OneSegmentEndingAtTheWindowLengthOrNoneForEmptyText) {
    for (const auto& family : kCtcFamilies) {
        SCOPED_TRACE(family.architecture);
        Harness h(*family.traits, family.architecture);
        EXPECT_EQ(h.executor->supports_phrase_bias(), family.phrase_bias);

        auto result = h.executor->execute(h.plan(24000));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hello world");
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, 1.5f);
        EXPECT_EQ(result->segments[0].text, "hello world");
        // The job timed the whole text as a single item, so a family that times words gets one
        // word here, not two.
        EXPECT_EQ(result->segments[0].words.size(), family.language ? 0u : 1u);  // SenseVoice times no words
        EXPECT_EQ(result->language, family.language ? std::optional<std::string>("en") : std::nullopt);
        EXPECT_FALSE(result->decode_detail);

        ASSERT_EQ(h.script->seen.size(), 1u);
        const CtcJobInput& seen = h.script->seen[0];
        EXPECT_EQ(seen.samples.size(), 24000u);
        EXPECT_EQ(seen.phrase_bias.has_value(), family.passes_phrase_bias);
        EXPECT_EQ(seen.hotword_boost, family.passes_phrase_bias ? std::optional<float>(-1.5f) : std::nullopt);
        EXPECT_EQ(seen.language.has_value(), family.language);
        EXPECT_TRUE(seen.word_timestamps);

        // The runtime already sits in the pool and reads the same script, so the second request
        // gets empty text. The job still answers one timed item, and the executor is expected to
        // turn that into no segments at all.
        h.script->text.clear();
        auto empty = h.executor->execute(h.plan(24000));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->text, "");
        EXPECT_TRUE(empty->segments.empty());
    }
}

TEST(CtcFamilyExecutor, FailuresBecomeExecutorFailedOfTheFamily) {
    for (const auto& family : kCtcFamilies) {
        SCOPED_TRACE(family.architecture);
        Harness h(*family.traits, family.architecture);
        // The three failures arise at different depths: the quote, the decode job's own error, and
        // an exception thrown in the job. The quote has to come first, because it is asked for
        // only while there is no owner to reuse.
        h.quote_failure = "not enough memory for the encoder";
        auto checkout = h.executor->execute(h.plan(160));
        ASSERT_FALSE(checkout);
        EXPECT_EQ(checkout.error().to_string(), h.failure("not enough memory for the encoder"));

        h.quote_failure.reset();
        h.script->fail = "frame 3 has no logits";
        auto job = h.executor->execute(h.plan(160));
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().to_string(), h.failure("frame 3 has no logits"));

        h.script->fail.reset();
        h.script->throws = true;
        auto actor = h.executor->execute(h.plan(160));
        ASSERT_FALSE(actor);
        EXPECT_EQ(actor.error().to_string(), h.failure("pinned runtime actor operation panicked: kernel fault"));
    }
    Harness sensevoice(kSenseVoiceTraits, "sensevoice-sanm-ctc");
    sensevoice.quote_failure = "x";
    // Spells the executor id out, as h.failure would follow any change to it.
    EXPECT_NE(sensevoice.executor->execute(sensevoice.plan(1)).error().to_string().find("'sensevoice.ggml-executor.v0'"),
              std::string::npos);
}

// A failed job keeps its owner unless the failure poisoned the runtime: then the next request
// gets a freshly built one.
TEST(CtcFamilyExecutor, AJobThatPoisonedItsRuntimeRetiresTheOwner) {
    for (const bool poisons : {false, true}) {
        SCOPED_TRACE(poisons ? "poisoned" : "plain failure");
        Harness h(kParakeetCtcTraits, "parakeet-fastconformer-ctc");
        // Puts one healthy owner into the pool; the failing job below then runs on that runtime.
        ASSERT_TRUE(h.executor->execute(h.plan(160)));
        h.script->fail = "ggml cpu graph device was lost";
        h.script->poisons = poisons;
        auto failed = h.executor->execute(h.plan(160));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), h.failure("ggml cpu graph device was lost"));
        // A poisoned runtime does not go back to the pool, which leaves no idle owner; after a
        // plain failure the owner is idle again.
        EXPECT_EQ(h.executor->pool().pool->idle_owner_count(), poisons ? 0u : 1u);
        h.script->fail.reset();
        // Partial decodes take owners from the same pool, so this one reuses the kept runtime or
        // causes the second build.
        ASSERT_TRUE(h.executor->partial_decode(h.plan(160)));
        EXPECT_EQ(h.script->builds, poisons ? 2 : 1);
        // Each build and its quote saw the request's key.
        EXPECT_EQ(h.script->built_for, h.script->quoted_for);
        EXPECT_EQ(h.script->built_for.back(), ggml_runtime::runtime_source_content_id(h.plan(160).pack.source));
    }
}

// A runtime that keeps its host admission.
struct AdmittedRuntime {
    host_memory::AdmittedHostReservation admission;
    std::uint64_t retained_host_bytes = 0;
};

std::uint64_t committed_system_bytes(const testing::BrokerScope& scope) {
    return scope.ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed;
}

// A family that measures its built runtime is admitted at the larger of its quote and that
// measure, and its owner weighs as much; a failed measure fails the checkout and frees the claim.
// A family without the measure is not admitted and its owner weighs nothing, as before.
TEST(CtcFamilyExecutor, AMeasuredRuntimeIsAdmittedAtTheLargerOfItsQuoteAndItsMeasure) {
    // Declared first, so it outlives the executors whose claims its ledger counts.
    testing::BrokerScope scope;
    struct Case {
        std::expected<std::uint64_t, std::string> measured;
        std::uint64_t admitted;
    };
    // The quote is 64 bytes: a measure of 96 raises the admission to 96, a measure of 32 leaves it
    // at 64, and a failed measure leaves nothing committed.
    const std::vector<Case> cases{{96u, 96}, {32u, 64}, {std::unexpected("graph handles overflowed"), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.admitted);
        auto pool = pools::new_named_owner_pool<Key, actors::PinnedActorOwner<AdmittedRuntime>>("vestral-wav2vec2-ctc-runtime-owner", UINT64_MAX);
        CtcFamilyJobs<Key, AdmittedRuntime> jobs;
        jobs.owner_key = [](const RequestExecutionPlan& plan) {
            return Key{std::nullopt, ggml_runtime::runtime_source_content_id(plan.pack.source), {}, {}};
        };
        jobs.quote = [](const Key&, const RequestExecutionPlan&) -> std::expected<CtcFamilyQuote, std::string> {
            return CtcFamilyQuote{*host_memory::new_host_state_quote("wav2vec2-ctc-prepared-runtime:test", 64, 64)};
        };
        jobs.build = [](const Key&, PackHandle, ExecutionPlacement, std::shared_ptr<void>) -> std::expected<AdmittedRuntime, std::string> {
            return AdmittedRuntime{};
        };
        jobs.measure_retained = [&c](const AdmittedRuntime&) { return c.measured; };
        const CtcFamilyExecutor<Key, AdmittedRuntime> executor(kWav2Vec2CtcTraits, std::move(pool), std::move(jobs));
        // Supplies the plan, and serves below as the same family without a measure.
        Harness unmeasured(kWav2Vec2CtcTraits, "wav2vec2-ctc");
        const RequestExecutionPlan plan = unmeasured.plan(16);

        const std::uint64_t before = committed_system_bytes(scope);
        {
            // The owner goes back to the pool when checkout leaves this block, so the last check
            // of the pass sees it idle.
            auto checkout = executor.checkout_owner(plan, executor.executor_id());
            if (c.measured) {
                ASSERT_TRUE(checkout) << checkout.error().to_string();
                EXPECT_EQ(checkout->owner().retained_bytes(), c.admitted);
            } else {
                ASSERT_FALSE(checkout);
                EXPECT_NE(checkout.error().to_string().find("graph handles overflowed"), std::string::npos) << checkout.error().to_string();
            }
            // Read while a successful checkout is still held; in the failed case the difference of
            // 0 shows that its claim was given back.
            EXPECT_EQ(committed_system_bytes(scope) - before, c.admitted);
        }

        auto plain = unmeasured.executor->checkout_owner(plan, unmeasured.executor->executor_id());
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(plain->owner().retained_bytes(), 0u);
        EXPECT_EQ(committed_system_bytes(scope) - before, c.admitted);  // the idle owner keeps its claim
    }
}

TEST(CtcFamilyExecutor, ZipformerRefusesInItsOrder) {
    Harness h(kZipformerTraits, "xasr-zipformer-transducer");
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> bias;
        std::optional<std::string> error;
    };
    // A non-empty list is refused with a message that lacks the executor prefix h.failure adds. An
    // empty list gets past that refusal and meets the Zipformer's own reason, inside the usual
    // prefix. Of the three cases, the request with no list at all is the one that gets decoded.
    const std::string unsupported = "phrase bias / hotword boosting is unsupported for adapter '" +
                                    std::string(h.route().adapter_id) + "' (family '" +
                                    std::string(h.route().model_family) + "')";
    const std::vector<Case> cases{
        {"non-empty bias", std::vector<std::string>{"a"}, unsupported},
        {"empty bias", std::vector<std::string>{}, h.failure(std::string(kZipformerPhraseBiasReason))},
        {"no bias", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = h.plan(16000);
        plan.options.hotwords = c.bias;
        auto result = h.executor->execute(plan);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->segments.size(), 1u);
        }
    }
}

// A stream that never calls its runtime.
struct QuietStream final : streaming::TransducerStream {
    std::expected<std::string, std::string> push(std::span<const float>) override { return ""; }
    std::expected<std::string, std::string> finish() override { return ""; }
    std::expected<void, std::string> query_decoder_state() override { return {}; }
    std::expected<void, std::string> return_to_start() override { return {}; }
    std::expected<void, std::string> warm_up() override { return {}; }
};

// A live stream keeps its owner for the session and drives it from whichever thread serves the
// session's next call: the thread that started it no longer counts as holding that owner.
TEST(CtcFamilyExecutor, ALiveStreamsOwnerIsNotHeldByTheThreadThatStartedIt) {
    Harness h(kZipformerTraits, "xasr-zipformer-transducer");
    StreamingSessionRequest request{.adapter_route = h.route(), .session_id = "live"};
    request.pack = clone_pack_handle(h.plan(0).pack);
    request.services = std::make_shared<execution::NativeExecutionServices>();
    // The factory ignores its argument, so nothing is decoded and the pool's counts show the
    // session's hold alone.
    const streaming::TransducerStreamFactory<FakeRuntime> quiet = [](auto) { return std::make_unique<QuietStream>(); };
    auto stream = streaming::start_transducer_family_stream<Key, FakeRuntime>(*h.executor, request, quiet);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Has to match what the Harness's owner_key makes of a request, with the session's lane; a key
    // that differs would not find the stream's owner.
    const Key key{std::nullopt, ggml_runtime::runtime_source_content_id(fixtures::scratch_source()), request.lane_key, {}};
    const auto& pool = h.executor->pool().pool;
    // The stream is still alive here, so its owner exists in the pool while this thread counts as
    // holding none.
    EXPECT_EQ(pool->instances(key), 1u);
    EXPECT_EQ(pool->held_by_this_thread(key), 0u);
}

TEST(CtcFamilyExecutor, ReleaseDropsIdleOwnersAsTheFamilyDeclares) {
    struct Case {
        const CtcFamilyTraits* traits;
        std::string architecture;
        // True when a batch release also drops idle owners; false when the family keeps them until
        // the streaming release.
        bool batch_release_clears;
    };
    const std::vector<Case> cases{{&kSenseVoiceTraits, "sensevoice-sanm-ctc", true},
                                  {&kWav2Vec2CtcTraits, "wav2vec2-ctc", true},
                                  {&kParakeetCtcTraits, "parakeet-fastconformer-ctc", false},
                                  {&kParakeetTdtTraits, "parakeet-fastconformer-tdt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.architecture);
        Harness h(*c.traits, c.architecture);
        const auto& pool = h.executor->pool().pool;
        ASSERT_TRUE(h.executor->execute(h.plan(16)));
        EXPECT_EQ(pool->idle_owner_count(), 1u);
        h.executor->release_all();
        EXPECT_EQ(pool->idle_owner_count(), c.batch_release_clears ? 0u : 1u);
        h.executor->streaming_release_all();
        EXPECT_EQ(pool->idle_owner_count(), 0u);

        // The pool is empty at this point, so this request builds a new owner for the per-pack
        // release.
        ASSERT_TRUE(h.executor->execute(h.plan(16)));
        h.executor->release_pack("another-pack");
        EXPECT_EQ(pool->idle_owner_count(), 1u);
        // The Harness's plans use this scratch source, so its content id is the one in the owner's
        // key.
        h.executor->release_pack(ggml_runtime::runtime_source_content_id(fixtures::scratch_source()));
        EXPECT_EQ(pool->idle_owner_count(), 0u);
    }
}

TEST(CtcSnapshotClosures, PartialEveryCallAndFinalEqualToABatchExecute) {
    Harness h(kSenseVoiceTraits, "sensevoice-sanm-ctc");
    // The session carries the options of an ordinary plan, so the values the job sees below can be
    // traced to plan().
    auto session = std::make_shared<const CtcSnapshotSession>(
        CtcSnapshotSession{.options = h.plan(0).options,
                           .adapter_route = h.route(),
                           .pack = clone_pack_handle(h.plan(0).pack),
                           .placement = {},
                           .services = std::make_shared<execution::NativeExecutionServices>(),
                           .lane_key = {}});
    auto closures = make_ctc_snapshot_closures<Key, FakeRuntime>(h.executor, session);
    EXPECT_EQ(closures.partial_decode.statement, kCtcPartialDecodeStatement);
    EXPECT_EQ(closures.final_decode.statement, kCtcFinalDecodeStatement);

    // A test double of the streaming driver: a partial per growing snapshot, then the final.
    h.script->text = "<|en|><|NEUTRAL|> hello ";
    std::vector<float> heard;
    for (int call = 1; call <= 3; ++call) {
        // The snapshots grow over one buffer: 8000, 16000, then 24000 samples, half a second more
        // per call.
        heard.resize(8000 * call, 0.5f);
        auto partial = closures.partial_decode.call({audio::AudioSamples::shared(heard), 16000, 1});
        ASSERT_TRUE(partial) << partial.error().to_string();
        EXPECT_EQ(partial->text, "hello");
    }
    ASSERT_EQ(h.script->seen.size(), 3u);
    EXPECT_EQ(h.script->seen[2].samples.size(), 24000u);
    EXPECT_EQ(h.script->seen[2].language, "de");
    EXPECT_EQ(h.script->seen[2].phrase_bias, std::vector<std::string>{"vestral"});
    EXPECT_EQ(h.script->seen[2].hotword_boost, -1.5f);
    EXPECT_FALSE(h.script->seen[2].word_timestamps);  // partials time no words

    // The final decode and the batch request get the same 24000 samples, so a difference between
    // their results would come from the closure's own path.
    const audio::AudioBuffer window{audio::AudioSamples::shared(heard), 16000, 1};
    auto final_result = closures.final_decode.call(window);
    ASSERT_TRUE(final_result) << final_result.error().to_string();
    auto batch_plan = h.plan(0);
    batch_plan.audio = window;
    auto batch = h.executor->execute(batch_plan);
    ASSERT_TRUE(batch);
    EXPECT_EQ(final_result->text, batch->text);
    EXPECT_EQ(final_result->segments, batch->segments);
    EXPECT_EQ(final_result->language, batch->language);
    EXPECT_EQ(final_result->segments[0].end, 1.5f);
}

// A live session's decodes key their owner by the session's lane: sessions on two devices get an
// owner each, and a later session on the first device takes that device's owner.
TEST(CtcSnapshotClosures, SessionsOnTwoDevicesShareNoOwner) {
    Harness h(kSenseVoiceTraits, "sensevoice-sanm-ctc");
    const audio::AudioBuffer window{audio::AudioSamples::shared(std::vector<float>(8000, 0.5f)), 16000, 1};
    // CUDA0 comes back on the third pass with a new session object, yet two builds are expected in
    // all, because the lane and not the session tells the owners apart.
    for (const char* device : {"CUDA0", "Vulkan0", "CUDA0"}) {
        auto session = std::make_shared<const CtcSnapshotSession>(
            CtcSnapshotSession{.options = h.plan(0).options,
                               .adapter_route = h.route(),
                               .pack = clone_pack_handle(h.plan(0).pack),
                               .placement = {},
                               .services = std::make_shared<execution::NativeExecutionServices>(),
                               .lane_key = {{{device}, std::nullopt}, 1, 2}});
        auto partial = make_ctc_snapshot_closures<Key, FakeRuntime>(h.executor, session).partial_decode.call(window);
        ASSERT_TRUE(partial) << device << ": " << partial.error().to_string();
    }
    EXPECT_EQ(h.script->builds, 2);
}

// A long window holds several utterances, each with its tags: they go wherever they stand.
TEST(RichTranscriptionTags, EveryTagGoesAndTheRestIsTrimmed) {
    // A tag between two spaces leaves one of them: "drop <|inner|> tags" becomes "drop tags".
    // Where an ASCII space stands before the tag and the ideographic space U+3000 after it, the
    // ideographic one stays. An opening mark without its closing one is ordinary text, so "c<|d"
    // is kept, while a tag with nothing inside still goes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<|zh|><|NEUTRAL|><|Speech|><|woitn|>你好 ", "你好"},
        {" plain text ", "plain text"},
        {"<|en|>drop <|inner|> tags", "drop tags"},
        {"hello hello<|withitn|> hello<|withitn|><|en|> hello", "hello hello hello hello"},
        {"你好<|zh|><|NEUTRAL|>世界", "你好世界"},
        {"a <|x|>\u3000b", "a\u3000b"},
        {"<|unclosed text", "<|unclosed text"},
        {"a<|b|> c<|d", "a c<|d"},
        {"<|en|>", ""},
        {"<||>x", "x"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(strip_rich_tags(text), expected) << text;
}

}  // namespace
}  // namespace vestral::registry
