// The decoder-state plan of a request read from the pack's metadata and tokenizer alone: the
// prompt it counts is the prompt the run builds, and its refusals name the step that failed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "compute_fixture.h"
#include "models/whisper/decoder/cross_store.h"
#include "models/whisper/decoder/decoder_state_plan.h"
#include "models/whisper/executor/route_decision.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

// The pack is loaded once and kept in a static, so the returned reference stays valid across tests
// and callers must copy before editing. A failed load aborts because a reference return leaves no
// way to report it.
const ggml_runtime::GgufMetadata& tiny_pack_metadata() {
    tiny_runtime();  // writes the pack
    static const auto pack = load_whisper_pack(tiny_pack_path());
    if (!pack) std::abort();
    return pack->metadata;
}

// Self-attention rows of a prompt of n tokens: the prompt and up to 256 generated tokens, the last never fed back.
std::uint64_t self_rows(std::uint64_t n) { return n + std::min<std::uint64_t>(448 - n, 256) - 1; }

// Every case is planned twice, from the pack's metadata and from the prepared runtime, and both
// must agree in bytes. The logical plan is compared with the prompt the run resolves, the reserve
// with the row count in the table.
TEST(WhisperDecoderStatePlan, CountsThePromptTheRunBuildsWithoutMaterialisingThePack) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const struct {
        std::optional<std::string> language;
        std::optional<std::vector<std::uint32_t>> prompt_ids;
        bool carrying;
        std::uint64_t allowance;
        std::uint64_t reserve_rows;
    } cases[] = {
        {"en", std::nullopt, false, 0, self_rows(4)},
        {std::nullopt, std::nullopt, false, 0, self_rows(4)},  // planned with the first language token
        {"en", std::nullopt, true, 5, self_rows(4 + 1 + 5)},   // start of previous text and 5 carried tokens
        {"en", std::nullopt, true, 500, self_rows(4 + 1 + 32)},
        {"en", std::vector<std::uint32_t>(300, 1386), false, 0, 447},
    };
    // Worked through self_rows, a prompt of 4 gives 4 + 256 - 1 = 259 rows, and 5 carried tokens
    // with their start token give 10 + 255 = 265. An allowance of 500 counts as only 32, so 37 +
    // 255 = 292. From 192 prompt tokens on, the 448-token context is the limit and the result is
    // 447 whatever the length.
    for (const auto& c : cases) {
        WhisperRequestOptions options;
        options.language = c.language;
        options.prompt_token_ids = c.prompt_ids;
        options.condition_on_previous_text = options.carry_previous_text = c.carrying;
        // The first shape is the audio at hand, one second at 16 kHz. The second is what to
        // reserve for, 30 seconds plus the allowance of carried tokens, so the two sides of the
        // plan can differ in size.
        const WhisperDecoderStatePlanRequest request{options, {16000, 16000, 1}, {480000, c.allowance, 16000, 1}};
        auto planned = plan_whisper_decoder_state_from_pack(request, tiny_pack_metadata());
        ASSERT_TRUE(planned) << planned.error().to_string();
        auto prompt = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options);
        ASSERT_TRUE(prompt);
        ASSERT_EQ(planned->states.size(), 2u);
        const auto& [self, self_reserve] = planned->states[0];
        // The expected rows come from the prompt resolved for the same options rather than from a
        // constant, so a change in prompt building that the planner does not follow fails here.
        EXPECT_EQ(self.positions, self_rows(prompt->size())) << self.positions;
        EXPECT_EQ(self_reserve.positions, c.reserve_rows);
        // For 259 rows this is 259 * 1536 = 397824 bytes.
        EXPECT_EQ(self.bytes.resident, 2 * self.positions * 192 * 2 * 2);  // keys and values, 2 layers of 192 f16
        // The cross axis follows the audio frames and not the prompt, so the same two numbers hold
        // for every case: 1500 logical rows inside a reserve of 1536.
        EXPECT_EQ(planned->states[1].first.positions, 1500u);
        EXPECT_EQ(planned->states[1].second.positions, 1536u);
        // A prepared runtime's metadata and tokenizer plan the same.
        auto cached = plan_whisper_decoder_state(request, runtime.metadata, runtime.tokenizer);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->logical_bytes.resident, planned->logical_bytes.resident);
        EXPECT_EQ(cached->reserve_bytes.resident, planned->reserve_bytes.resident);
    }
}

TEST(WhisperDecoderStatePlan, RefusalsNameTheMetadataThePromptOrTheTopology) {
    // The edits are made on copies, since tiny_pack_metadata hands out one shared object that the
    // other tests read.
    ggml_runtime::GgufMetadata no_architecture = tiny_pack_metadata();
    no_architecture.values.erase("general.architecture");
    ggml_runtime::GgufMetadata other_tokenizer = tiny_pack_metadata();
    other_tokenizer.values["tokenizer.ggml.model"] = {std::string("bpe")};
    WhisperGgufMetadata english = tiny_runtime().metadata;
    // 51864 is the vocabulary size of English-only Whisper models, which have no language tokens,
    // so asking for German has to fail while the prompt is counted.
    english.vocab_size = 51864;

    const struct {
        const ggml_runtime::GgufMetadata* pack;  // none: the prepared runtime's tokenizer with `metadata`
        WhisperGgufMetadata metadata;
        std::string language;
        DecoderInvocationShape invocation;
        std::string error;
    } cases[] = {
        {&no_architecture, {}, "en", {16000, 16000, 1},
         "model family 'whisper' decoder-state metadata is unavailable: missing required metadata key 'general.architecture'"},
        {&other_tokenizer, {}, "en", {16000, 16000, 1},
         "model family 'whisper' exact prompt token count is unavailable: Whisper GGUF tokenizer key 'tokenizer.ggml.model' "
         "must be 'gpt2', got 'bpe'"},
        {nullptr, english, "de", {16000, 16000, 1},
         "model family 'whisper' exact prompt token count is unavailable: this whisper pack has no <|de|> language token"},
        {&tiny_pack_metadata(), {}, "en", {16000, 44100, 1},
         "model family 'whisper' decoder-state topology failed: decoder topology requires 16000 Hz audio, got 44100 Hz"},
        {&tiny_pack_metadata(), {}, "en", {640000, 16000, 1},
         "model family 'whisper' decoder-state topology failed: decoder invocation contains 640000 samples, exceeding the "
         "family limit 480000"},
    };
    // The cases follow the order of the steps: metadata first, then the prompt count, then the
    // topology. The last one asks for 640000 samples, 40 seconds at 16 kHz, against a limit of 30
    // seconds.
    for (const auto& c : cases) {
        WhisperRequestOptions options;
        options.language = c.language;
        // The reserve takes the case's own sample rate, so both shapes agree and the 44100 Hz
        // refusal is about the rate itself, not a mismatch between them.
        const WhisperDecoderStatePlanRequest request{options, c.invocation, {640000, 0, c.invocation.sample_rate, 1}};
        // A null pack selects the overload for a prepared runtime; only then is the case's
        // metadata read.
        auto planned = c.pack ? plan_whisper_decoder_state_from_pack(request, *c.pack)
                              : plan_whisper_decoder_state(request, c.metadata, tiny_runtime().tokenizer);
        ASSERT_FALSE(planned) << c.error;
        EXPECT_EQ(planned.error().to_string(), c.error);
    }
}

// The planner's plan passes the executor's plan check whole; a cross axis bent after planning is
// refused by that check itself, naming the cross axis, before any run re-checks the spans.
TEST(WhisperDecoderStatePlan, ThePlanCheckRefusesACrossAxisItsSpansDoNotHold) {
    WhisperRequestOptions options;
    options.language = "en";
    const WhisperDecoderStatePlanRequest request{options, {16000, 16000, 1}, {480000, 0, 16000, 1}};
    const auto planned = plan_whisper_decoder_state_from_pack(request, tiny_pack_metadata());
    ASSERT_TRUE(planned) << planned.error().to_string();
    // The check finds the self and cross states by the ids passed in and returns their logical and
    // resident spans as named axes.
    const auto axes = check_encoder_decoder_plan(&*planned, kWhisperSelfKvState, kWhisperCrossKvState);
    ASSERT_TRUE(axes) << axes.error();
    EXPECT_EQ(axes->cross.logical, 1500u);
    EXPECT_EQ(axes->cross.resident, 1536u);
    EXPECT_EQ(axes->self.logical, self_rows(4));

    const struct {
        std::uint64_t logical, resident, hard_cap;
        std::string error;
    } cases[] = {
        {1500, 1400, 1536, "encoder-decoder cross resident span does not cover logical span: logical=1500, resident=1400"},
        {1500, 1536, 1500, "encoder-decoder cross plan exceeds hard cap 1500: logical=1500, resident=1536"},
        {1500, 0, 1536, "encoder-decoder plan has an empty cross axis"},
    };
    // The first case leaves 100 logical rows uncovered and the second puts 1536 resident rows over
    // a cap of 1500. In the third, 0 rows also fail to cover 1500, so its message shows that
    // emptiness is tested before coverage.
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one bend from leaking into the next; the binding below
        // is a reference, so its writes land in this copy.
        registry::PlannedDecoderState bent = *planned;
        auto& [logical, resident] = bent.states[1];
        // The state is picked by index, so this confirms that the cross state is the one being
        // bent.
        ASSERT_EQ(logical.state_id, kWhisperCrossKvState);
        logical.positions = c.logical;
        resident.positions = c.resident;
        resident.hard_cap = c.hard_cap;
        const auto checked = check_encoder_decoder_plan(&bent, kWhisperSelfKvState, kWhisperCrossKvState);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), c.error);
    }
}

// The cross-attention budget is the store the decoder holds: q8_0 rows for a quantised pack whose
// heads are whole blocks, f16 otherwise.
TEST(WhisperDecoderStatePlan, BudgetsTheCrossStoreTheDecoderHolds) {
    vestral::testing::TempDir dir;
    const std::filesystem::path checkpoints = generated_checkpoints();
    ASSERT_FALSE(checkpoints.empty());
    const struct {
        std::filesystem::path source;
        pack_import::ImportQuantization quantization;
        ggml_type store;
    } cases[] = {
        {checkpoints / "base", pack_import::ImportQuantization::None, GGML_TYPE_F16},
        {checkpoints / "base", pack_import::ImportQuantization::Q8_0, GGML_TYPE_Q8_0},
        {tiny_whisper_dir(), pack_import::ImportQuantization::Q8_0, GGML_TYPE_F16},  // heads of 48
    };
    for (const auto& c : cases) {
        // The loop variable refers into the array, so the pointer difference is the case index and
        // each pack gets its own file name. Taking c by value would break this.
        const std::filesystem::path pack = dir / fmt::format("{}.vstr", &c - cases);
        ASSERT_TRUE(import_pack(c.source, pack, c.quantization));
        auto runtime = materialized_pack(pack);
        ASSERT_TRUE(runtime);
        const ggml_type store =
            whisper_cross_store_type(runtime->binding.decoder, DecoderMaterializationSeam(runtime->decoder), ggml_runtime::GraphBackendKind::Cpu);
        EXPECT_EQ(store, c.store) << pack;
        const WhisperDecoderStateDims dims{runtime->metadata, 1, 1, store};
        // One encoder position stands for 320 samples, so this is the audio that fills the whole
        // context, 480000 samples for 1500 positions.
        const std::uint64_t samples = runtime->metadata.encoder_context_length * 320;
        auto planned = plan_whisper_decoder_topology(dims, {samples, 16000, 1}, {samples, 0, 16000, 1});
        ASSERT_TRUE(planned) << planned.error().to_string();
        // The reserve is compared, not the logical size, because the decoder allocates its cross
        // cache for the padded span.
        EXPECT_EQ(planned->states[1].second.bytes.resident, build_decoder(*runtime).cross_cache_bytes()) << pack;
    }
    // A request's store reaches its plan: a key and a value row of 192 in q8_0 for each of 2 layers and 1500 frames.
    WhisperRequestOptions options;
    options.language = "en";
    // The planner uses the store it is given: the table above resolves this checkpoint to f16, yet
    // the request's q8_0 decides the size.
    const WhisperDecoderStatePlanRequest request{options, {16000, 16000, 1}, {480000, 0, 16000, 1}, GGML_TYPE_Q8_0};
    auto planned = plan_whisper_decoder_state(request, tiny_runtime().metadata, tiny_runtime().tokenizer);
    ASSERT_TRUE(planned) << planned.error().to_string();
    // A row of 192 values is 6 blocks of 34 bytes, 204 in all, so the total is 4 * 204 * 1500 =
    // 1224000 bytes; f16 rows of 384 bytes would give 2304000.
    EXPECT_EQ(planned->states[1].first.bytes.resident, 2 * 2 * (192 / 32 * 34) * 1500);
}

}  // namespace
}  // namespace vestral::models::whisper
