// The decoder run around the greedy loop: request prompts and their refusals, the stage lines of
// a traced request and the reuse of the resident encoder weights, cancellation, word anchors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/env.h"
#include "common/half_float.h"
#include "compute_fixture.h"
#include "execution/request_execution_receipt.h"
#include "models/whisper/decoder/decoder_state_plan.h"
#include "models/whisper/executor/owner_jobs.h"
#include "text_patterns.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;
using EK = WhisperExecutorError::Kind;

TEST(WhisperPrompt, BuildsTheLanguageAndTaskPrefixAndRefusesWhatThePackLacks) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperRequestOptions options;
    // The language is trimmed and lowercased before its token is looked up, so " EN " finds the
    // same id as "en".
    options.language = " EN ";
    EXPECT_EQ(*resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options), (std::vector<std::uint32_t>{50258, 50259, 50359, 50363}));
    options.language = "xx";
    auto unknown = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "whisper ggml executor cannot honor request option 'language': this whisper pack has no <|xx|> language token");
    options.language = "en";
    options.prompt_token_ids = std::vector<std::uint32_t>(500, 1386);
    // The four prefix ids always stay and the previous ids give way: 448 - 1 - 4 = 443 of the 500
    // are kept, and the one free position is for a generated token.
    auto clipped = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->size(), 447u);  // the newest previous tokens fill the context but one
}

TEST(WhisperPrompt, PreviousTextBeforeOrAfterThePrefixWithinTheContext) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const std::vector<std::uint32_t> prefix{50258, 50259, 50359, 50363};
    std::vector<std::uint32_t> previous(100);
    for (std::uint32_t i = 0; i < 100; ++i) previous[i] = 1000 + i;
    // The first list is taken by value, so `prefix` and `newest32` are unchanged for the cases
    // that follow.
    const auto with = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::uint32_t> newest32(previous.end() - 32, previous.end());
    // Ids take precedence over text whenever the list is present, even when it is empty; text of
    // blanks alone adds nothing. Without conditioning the previous ids follow the prefix in full,
    // here all 100. With conditioning they come before it, opened by one marker id and cut to the
    // newest 32, here 1068 to 1099.
    const struct {
        std::optional<std::string> text;
        std::optional<std::vector<std::uint32_t>> ids;
        bool conditioning;
        std::vector<std::uint32_t> prompt;
    } cases[] = {
        {std::nullopt, std::nullopt, true, prefix},
        {" \t ", std::nullopt, false, prefix},
        {"six", std::vector<std::uint32_t>{}, false, prefix},  // an empty id list wins over the text
        {std::nullopt, previous, false, with(prefix, previous)},
        {std::nullopt, previous, true, with(with({50361}, newest32), prefix)},  // start of previous text, 32 newest
    };
    for (const auto& c : cases) {
        WhisperRequestOptions options;
        options.language = "en";
        options.prompt_text = c.text;
        options.prompt_token_ids = c.ids;
        options.condition_on_previous_text = c.conditioning;
        // The last argument is a language detected from the audio. None is needed here because the
        // options name one.
        auto prompt = encode_whisper_prompt(runtime.metadata, runtime.tokenizer, options, std::nullopt);
        ASSERT_TRUE(prompt) << fmt_whisper_prompt_error(prompt.error());
        EXPECT_EQ(*prompt, c.prompt);
    }
    // A 6-position context leaves room for one previous token after a 4-token prefix.
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, {},
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    // The change is made on a separate object because the shared runtime is const and other tests
    // read it. Its payload members can stay empty, since only the metadata and the tokenizer are
    // handed to the prompt encoder.
    short_context.metadata.decoder_context_length = 6;
    WhisperRequestOptions options;
    options.language = "en";
    options.prompt_token_ids = previous;
    // Of the 6 positions one is kept for output and four go to the prefix, so just the newest id,
    // 1000 + 99 = 1099, still fits.
    EXPECT_EQ(*encode_whisper_prompt(short_context.metadata, short_context.tokenizer, options, std::nullopt), with(prefix, {1099}));
}

TEST(WhisperPrompt, LengthRangeOverTheWindowsOfALongTranscription) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperRequestOptions options;  // no language: the first window is planned with a detected one
    // The prompt may differ in length with and without a detected language, and the range has to
    // cover both. The expected bounds are therefore measured with the encoder itself instead of
    // being written as numbers.
    const std::uint64_t undetected = encode_whisper_prompt(runtime.metadata, runtime.tokenizer, options, std::nullopt)->size();
    const std::uint64_t detected = encode_whisper_prompt(runtime.metadata, runtime.tokenizer, options, "en")->size();
    EXPECT_EQ(whisper_prompt_length_range(runtime.metadata, runtime.tokenizer, options, 5)->maximum, std::max(undetected, detected))
        << "nothing carried without carrying on";
    options.condition_on_previous_text = options.carry_previous_text = true;
    options.prompt_text = "six";
    // The two bounds come from different windows. The initial length is that of the first window,
    // with the given text "six" in it; the maximum is that of a later window, which carries
    // generated tokens instead of that text.
    auto range = whisper_prompt_length_range(runtime.metadata, runtime.tokenizer, options, 5);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->initial, encode_whisper_prompt(runtime.metadata, runtime.tokenizer, options, "en")->size());
    EXPECT_EQ(range->maximum, undetected + 1 + 5);  // base, start of previous text, the carried tokens
    // A limit of 500 carried tokens still adds only 32, because conditioning keeps no more than
    // the 32 newest previous tokens. The maximum stops growing there, however long a window's
    // output may be.
    EXPECT_EQ(whisper_prompt_length_range(runtime.metadata, runtime.tokenizer, options, 500)->maximum, undetected + 1 + 32);
}

TEST(WhisperPrompt, CarryPromptOnlyWhenPreviousTextConditionsAndCarries) {
    const WhisperTokenizer& tokenizer = tiny_runtime().tokenizer;
    // The expected ids come from the same text encoder, so the cases depend on the carry rules and
    // not on the fixture's vocabulary.
    const auto six = encode_whisper_text(tokenizer, " six");
    ASSERT_TRUE(six);
    // Both flags must be set before anything is carried; either one alone gives none, even with
    // text present. When both are set, ids win over text, as they do in the prompt itself.
    const struct {
        bool conditioning, carrying;
        std::optional<std::string> text;
        std::optional<std::vector<std::uint32_t>> ids;
        std::optional<std::vector<std::uint32_t>> carried;
    } cases[] = {
        {false, true, " six", std::nullopt, std::nullopt},
        {true, false, " six", std::nullopt, std::nullopt},
        {true, true, " six", std::nullopt, *six},
        {true, true, " six", std::vector<std::uint32_t>{7, 8}, std::vector<std::uint32_t>{7, 8}},
        {true, true, "", std::nullopt, std::vector<std::uint32_t>{}},  // an empty list, not none
    };
    for (const auto& c : cases) {
        WhisperRequestOptions options;
        options.condition_on_previous_text = c.conditioning;
        options.carry_previous_text = c.carrying;
        options.prompt_text = c.text;
        options.prompt_token_ids = c.ids;
        // The result has two layers: the outer one reports a failure to encode, the inner one says
        // whether there is a list to carry. The dereference below compares the inner layer, where
        // none and an empty list differ.
        auto carried = whisper_carry_prompt(tokenizer, options);
        ASSERT_TRUE(carried);
        EXPECT_EQ(*carried, c.carried);
    }
}

TEST(WhisperPhraseBias, AFavouredPhraseSteersTheDecode) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    // s3 says "that boat looks"; the model hears "book" unless the phrase is favoured.
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    // The bias must be strong enough to overturn the model's own choice. The traced request test
    // decodes the same clip without phrases and gets "that book looks".
    options.phrases = std::vector<decoding::BiasPhrase>{{"boat", 5.0f}};
    auto out = run_request(runtime, read_wav(tiny_whisper_dir() / "samples" / "s3_sentence.wav"), session, decoder, options);
    ASSERT_TRUE(out.transcript) << out.transcript.error().to_string();
    EXPECT_EQ(out.transcript->text, "that boat looks");
}

TEST(WhisperPrompt, EnglishOnlyPacksRefuseTranslationAndOtherLanguages) {
    WhisperGgufMetadata english = tiny_runtime().metadata;
    // One vocabulary entry fewer than 51865 is what marks a pack as English-only here. The
    // tokenizer stays the multilingual one and does hold a German token, so the refusal of "de"
    // below follows from the metadata and not from a failed lookup.
    english.vocab_size = 51864;
    const WhisperTokenizer& tokenizer = tiny_runtime().tokenizer;
    WhisperRequestOptions options;
    options.translate = true;
    auto translate = resolve_whisper_request_prompt(english, tokenizer, options);
    ASSERT_FALSE(translate);
    EXPECT_EQ(translate.error().kind, EK::RequestOptionUnsupported);
    // `first` carries the name of the refused option, which lets a caller tell a refused task from
    // a refused language when both have the same kind.
    EXPECT_EQ(translate.error().first, "task");
    options.translate = false;
    options.language = "de";
    auto german = resolve_whisper_request_prompt(english, tokenizer, options);
    ASSERT_FALSE(german);
    EXPECT_EQ(german.error().first, "language");
    // English given explicitly is still accepted on such a pack, after the same trimming and
    // lowercasing as elsewhere.
    options.language = " EN ";
    EXPECT_TRUE(resolve_whisper_request_prompt(english, tokenizer, options));
}

TEST(WhisperPersistentDecoder, CrossStorePadsTheEncoderFramesTo256Rows) {
    // Rounding goes up to the next multiple of 256: 1500 becomes 6 x 256 = 1536, and 1537 needs a
    // seventh block, 1792. An exact multiple stays as it is and zero frames stay zero instead of
    // taking a whole block.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1500, 1536}, {1536, 1536}, {1537, 1792}, {1, 256}, {0, 0}};
    for (auto [frames, padded] : cases) EXPECT_EQ(whisper_padded_cross_context(frames), padded) << frames;
    // Keys and values of 2 layers, 1536 rows of 192 f16 values each.
    EXPECT_EQ(build_decoder(tiny_runtime()).cross_cache_bytes(), 2u * 2 * 1536 * 192 * 2);
}

// The write of the cross-attention store holds the encoder output and the projections it has not yet copied,
// not every layer's: at most four frames x width f32 matrices beside what the decoder keeps.
TEST(WhisperPersistentDecoder, TheCrossStoreWriteHoldsFewProjections) {
    WhisperPersistentDecoder decoder = build_decoder(tiny_runtime());
    // Taken before the write graph exists, so the difference below counts only what preparing the
    // write adds.
    const std::uint64_t kept = decoder.held_bytes();
    ASSERT_TRUE(decoder.prepare_cross_cache());
    const std::uint64_t matrix = 1500u * 192 * 4;
    // A matrix is 1,152,000 bytes, which makes the limit 4 x 1,152,000 + 1,048,576 = 5,656,576.
    // The encoder output together with the keys and values of both layers would be five matrices,
    // 5,760,000 bytes, so a write holding them all at once would fail here.
    EXPECT_LE(decoder.held_bytes() - kept, 4 * matrix + (1u << 20));
    std::vector<float> encoded(1500 * 192);
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] = std::sin(0.37f * static_cast<float>(i % 977));
    ASSERT_TRUE(decoder.populate_cross_cache(encoded));
    EXPECT_FALSE(decoder.cross_cache_prepared()) << "the write graph goes once it has run";
}

TEST(WhisperPersistentDecoder, RefusesShortEncoderOutputAndTokensOrPositionsOutsideTheTables) {
    WhisperPersistentDecoder decoder = build_decoder(tiny_runtime());
    const std::vector<std::uint32_t> prompt{50258, 50259};
    // Positions are checked as the half-open range [position, position + count): two tokens at 447
    // end at 449, past the table of 448. That check comes before the one-token rule, as the
    // two-token prompt at 447 gets the position message and the same prompt at 4 gets the other.
    // Id 51865 is one past the last id, 51864.
    const struct {
        bool reusable;
        std::vector<std::uint32_t> tokens;
        std::uint64_t position;
        std::string error;
    } cases[] = {
        {false, {}, 0, "decoder_prefix_tokens must be non-empty"},
        {false, prompt, 447, "decoder token positions [447, 449) exceed position embedding size 448"},
        {false, {51865}, 4, "decoder_prefix_tokens contains out-of-vocabulary token id"},
        {false, prompt, 4, "self KV incremental path only supports one token after prefill"},
        {true, {51865}, 4, "decoder_reuse_token contains out-of-vocabulary token id"},
        {true, {1386}, 448, "decoder token positions [448, 449) exceed position embedding size 448"},
    };
    // The output must have exactly 1500 x 192 = 288000 values. One value less is refused with both
    // counts in the message, before anything is written to the store.
    auto short_output = decoder.populate_cross_cache(std::vector<float>(1500 * 192 - 1, 0.0f));
    ASSERT_FALSE(short_output);
    EXPECT_EQ(short_output.error().message, "decoder_persistent_cross_attn_cache input has 287999 elements but expected 288000");
    // A slot past the decoder's sequences is refused before the encoder output's length is looked at.
    for (auto beyond : {decoder.prepare_cross_cache(1), decoder.populate_cross_cache(std::vector<float>(1500 * 192, 0.0f), 1),
                        decoder.populate_cross_cache(std::vector<float>(1500 * 192 - 1, 0.0f), 1)}) {
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(beyond.error().message, "decoder persistent cross-attention slot 1 exceeds n_seq 1");
    }
    for (const auto& c : cases) {
        // The reusable form takes a single token, so its cases must hold exactly one id; only
        // `step` can be given an empty or a longer list.
        auto out = c.reusable ? decoder.reusable_step(c.tokens.front(), c.position) : decoder.step(c.tokens, c.position);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(out.error().message, c.error);
    }
    // Logit rows lie inside the vocabulary, at least one of them: the last 65 fit, one more does not.
    const std::uint32_t sot = prompt.front();
    // The first row plus the count may equal the vocabulary size: 51800 + 65 = 51865 passes, and
    // 51800 + 66 does not. Each refused request below leaves position 0 unused, so the same token
    // can be offered again.
    EXPECT_TRUE(decoder.step(std::span(&sot, 1), 0, false, WhisperLogitRows{51800, 65}));
    for (const WhisperLogitRows rows : {WhisperLogitRows{50259, 0}, WhisperLogitRows{51800, 66}, WhisperLogitRows{51866, 1}}) {
        auto out = decoder.step(std::span(&sot, 1), 0, false, rows);
        ASSERT_FALSE(out) << rows.first;
        EXPECT_EQ(out.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(out.error().message,
                  fmt::format("decoder logit rows: {} from id {} do not fit the vocabulary of 51865", rows.count, rows.first));
    }
}

// One infinite weight in the last vocabulary row of the tied output projection makes that one logit non-finite:
// the prompt step, the reusable step and their batched forms refuse it, where the same steps on the sound weights decode.
TEST(WhisperPersistentDecoder, TheStepsRefuseOneNonFiniteLogit) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const std::string& table = runtime.binding.decoder.token_embedding.name;
    WhisperDecoderPayloads payloads = runtime.decoder;
    auto& f16 = payloads.f16.at(table);
    // The halves are copied into a vector of their own before one is changed. The payload maps
    // share their values with the fixture's runtime, and writing in place would spoil the weights
    // for the other tests.
    auto halves = std::make_shared<std::vector<std::uint16_t>>(f16.values().begin(), f16.values().end());
    ASSERT_EQ(halves->size(), 51865u * 192);
    (*halves)[51864u * 192] = 0x7C00;  // +infinity
    // The changed value is the first column of row 51864. The table serves both for looking up
    // input tokens and for projecting to logits, but id 51864 is never fed in this test, so the
    // infinity can reach the results only through the last logit.
    f16 = SharedHalves{halves, {}};
    const std::vector<std::uint32_t> prompt{50258, 50259, 50359, 50363};
    const std::vector<float> encoded(1500 * 192, 0.25f);
    // The round with sound weights is the control: the same calls must then succeed, which shows
    // that a refusal in the other round comes from the one changed weight.
    for (bool broken : {false, true}) {
        auto decoder = WhisperPersistentDecoder::build(runtime.binding.decoder,
                                                       DecoderMaterializationSeam(broken ? payloads : runtime.decoder),
                                                       runtime.metadata.encoder_context_length,
                                                       whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu));
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        ASSERT_TRUE(decoder->populate_cross_cache(encoded));
        // The refused prompt step still wrote its rows: the reusable step goes on after it.
        auto pair = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(broken ? payloads : runtime.decoder),
                                                    runtime.metadata.encoder_context_length,
                                                    whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu), {}, 2);
        ASSERT_TRUE(pair) << pair.error().to_string();
        // Each sequence has a cross-attention slot of its own, and populating slot 0 does not fill
        // slot 1. Both get the same encoder output here.
        ASSERT_TRUE(pair->populate_cross_cache(encoded, 0));
        ASSERT_TRUE(pair->populate_cross_cache(encoded, 1));
        auto prefill = pair->batched_prefill(std::vector(2, prompt));
        // The four prompt ids take positions 0 to 3 in both sequences, so the next token of each
        // goes to position 4.
        auto batched = pair->batched_step(std::vector<std::uint32_t>(2, 1386), std::vector<std::uint64_t>(2, 4), std::vector<std::uint64_t>(2, 5));
        // Each step's failure, if any.
        auto failure = [](const auto& out) { return out ? std::nullopt : std::optional(out.error()); };
        // The elements of a braced list are evaluated from left to right, which guarantees that
        // the prompt step runs before the reusable step continuing it at position 4. Turning each
        // outcome into an optional error first lets results of different types share one loop.
        for (auto [error, refusal] : {std::pair{failure(decoder->step(prompt, 0)), "decoder logits contain non-finite values"},
                                      std::pair{failure(decoder->reusable_step(1386, 4)), "decoder reusable logits contain non-finite values"},
                                      std::pair{failure(prefill), "decoder batched prefill logits contain non-finite values"},
                                      std::pair{failure(batched), "decoder batched reusable logits contain non-finite values"}}) {
            EXPECT_EQ(error.has_value(), broken) << refusal;
            if (error) {
                // A non-finite logit counts as a failed execution and not as invalid input, since
                // the tokens and positions were in order.
                EXPECT_EQ(error->kind, WhisperDecoderGraphError::Kind::ExecutionFailed);
                EXPECT_EQ(error->message, refusal);
            }
        }
    }
}

// An embedding table must hold exactly its rows of the model's width, and values read as f32 must be finite.
TEST(WhisperPersistentDecoder, RefusesEmbeddingTablesOfAnotherSizeOrWithNonFiniteValues) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const std::string& token = runtime.binding.decoder.token_embedding.name;
    const std::string& position = runtime.binding.decoder.positional_embedding.name;
    ASSERT_TRUE(runtime.decoder.f16.contains(token));
    ASSERT_TRUE(runtime.decoder.f32.contains(position));
    const std::vector<float> positions = *runtime.decoder.f32.at(position);
    ASSERT_EQ(positions.size(), 448u * 192);
    std::vector<float> tokens;
    // The fixture stores this table as f16. Widening it gives the same table as f32, which the
    // last case needs to reach the finiteness check for values read as f32.
    for (std::uint16_t h : runtime.decoder.f16.at(token).values()) tokens.push_back(ggml_runtime::half_to_float(h));
    // The parameter is a copy, so the original table stays finite. The NaN goes in the middle,
    // where a check of only the first or last values would miss it.
    auto with_nan = [](std::vector<float> values) {
        values[values.size() / 2] = std::nanf("");
        return values;
    };
    // The tensor names are held by reference. They belong to the runtime that lives for the whole
    // process, so they outlast the array; the lambdas also refer to locals of this test and must
    // not be kept beyond it.
    const struct {
        const char* name;
        std::function<void(WhisperDecoderPayloads&)> change;
        const std::string& tensor;
        std::string error;
    } cases[] = {
        {"short position table", [&](auto& p) { p.f32[position] = std::make_shared<const std::vector<float>>(positions.begin(), positions.end() - 1); },
         position, "embedding has 86015 values but expected 86016"},
        {"position table with a NaN", [&](auto& p) { p.f32[position] = std::make_shared<const std::vector<float>>(with_nan(positions)); },
         position, "embedding contains non-finite values"},
        {"short f16 token table",
         [&](auto& p) {
             // The shortened vector is complete before the assignment replaces the entry it is
             // read from. One value is dropped from 51865 x 192 = 9958080.
             const auto halves = p.f16.at(token).values();
             p.f16[token] = SharedHalves{std::make_shared<const std::vector<std::uint16_t>>(halves.begin(), halves.end() - 1), {}};
         },
         token, "embedding has 9958079 f16 values but expected 9958080"},
        {"f32 token table with a NaN",
         [&](auto& p) {
             // The f16 entry has to go, or the tensor would be present in two forms and the f32
             // values with the NaN might not be the ones read.
             p.f16.erase(token);
             p.f32[token] = std::make_shared<const std::vector<float>>(with_nan(tokens));
         },
         token, "embedding contains non-finite values"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy of the payloads, so one damaged table cannot carry
        // over into the next case and hide its error.
        WhisperDecoderPayloads payloads = runtime.decoder;
        c.change(payloads);
        auto decoder = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(payloads),
                                                       runtime.metadata.encoder_context_length,
                                                       whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu));
        ASSERT_FALSE(decoder) << c.name;
        EXPECT_EQ(decoder.error().kind, WhisperDecoderGraphError::Kind::MaterializationFailed) << c.name;
        EXPECT_EQ(decoder.error().message, c.error) << c.name;
        // The subject names the tensor, because the message alone gives just sizes and would fit
        // several tables.
        EXPECT_EQ(decoder.error().subject, c.tensor) << c.name;
    }
}

// A projection copied as f16 must hold exactly its input·output values, finite ones, whether it is stacked
// with the other self-attention projections or stands alone.
TEST(WhisperPersistentDecoder, RefusesProjectionsOfAnotherSizeOrWithNonFiniteValues) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const WhisperDecoderLayerTensors& layer = runtime.binding.decoder.layers.at(0);
    const std::uint64_t width = runtime.binding.decoder.n_text_state, ffn = runtime.binding.decoder.ffn_dim;
    // The expected counts follow from the binding's dimensions: a self-attention projection maps
    // the width to itself, and the first feed-forward matrix maps it to the feed-forward size.
    const struct {
        const std::string& tensor;
        std::uint64_t count;
    } weights[] = {{layer.self_attn_q_proj_weight.name, width * width}, {layer.fc1_weight.name, width * ffn}};
    for (const auto& w : weights) {
        for (const bool nan : {false, true}) {
            WhisperDecoderPayloads payloads = runtime.decoder;
            // Each round breaks one rule only: the NaN round has the full count, and the other is
            // one value short but finite. This way the message shows which check refused the
            // tensor.
            std::vector<float> values(nan ? w.count : w.count - 1, 0.01f);
            if (nan) values[w.count / 2] = std::nanf("");
            // The weight is removed in both stored forms before the f32 values are put in, so the
            // replacement is the only source the build can find under that name.
            payloads.f16.erase(w.tensor);
            payloads.quantized.erase(w.tensor);
            payloads.f32[w.tensor] = std::make_shared<const std::vector<float>>(std::move(values));
            auto decoder = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(payloads),
                                                           runtime.metadata.encoder_context_length,
                                                           whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu));
            ASSERT_FALSE(decoder) << w.tensor;
            EXPECT_EQ(decoder.error().kind, WhisperDecoderGraphError::Kind::MaterializationFailed) << w.tensor;
            EXPECT_EQ(decoder.error().message, nan ? std::string("tensor contains non-finite values")
                                                   : fmt::format("tensor has {} f16 elements but projection expects {}", w.count - 1, w.count))
                << w.tensor;
            EXPECT_EQ(decoder.error().subject, w.tensor);
        }
    }
}

TEST(WhisperPersistentDecoder, EachPopulateRunsAFreshlyPreparedWriteOfItsOwnEncoderOutput) {
    WhisperPersistentDecoder decoder = build_decoder(tiny_runtime());
    const std::vector<std::uint32_t> prompt{50258, 50259, 50359, 50363};
    std::vector<float> ramp(1500 * 192);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    const std::vector<float> flat(1500 * 192, 0.25f);
    // Preparing is optional: a populate without it has to build the write itself. The helper takes
    // the encoder output through either route, then runs the prompt from position 0 so that each
    // set of logits belongs to a new sequence.
    auto logits_after = [&](const std::vector<float>& encoder, bool prepare_first) {
        if (prepare_first) {
            EXPECT_TRUE(decoder.prepare_cross_cache());
            EXPECT_TRUE(decoder.cross_cache_prepared());
        }
        EXPECT_TRUE(decoder.populate_cross_cache(encoder));
        EXPECT_FALSE(decoder.cross_cache_prepared()) << "the write graph is released once it has run";
        auto out = decoder.step(prompt, 0);
        EXPECT_TRUE(out);
        return out ? out->logits : std::vector<float>{};
    };
    // The order alternates the two outputs, and each goes through the store once prepared and once
    // not. A write still bound to the previous output would therefore show up as logits of the
    // wrong input.
    const std::vector<float> ramp_prepared = logits_after(ramp, true);
    const std::vector<float> flat_unprepared = logits_after(flat, false);
    const std::vector<float> ramp_again = logits_after(ramp, false);
    const std::vector<float> flat_prepared = logits_after(flat, true);
    // The helper returns an empty list when a step fails, and two empty lists would compare equal.
    // Checking the size first keeps the comparisons below from passing on failures.
    ASSERT_EQ(ramp_prepared.size(), 51865u);
    EXPECT_EQ(ramp_again, ramp_prepared);
    EXPECT_EQ(flat_prepared, flat_unprepared);
    EXPECT_NE(flat_prepared, ramp_prepared) << "a second populate wrote the new encoder output";
}

// Weights used in place from the pack's loaded weights give the logits of copied ones; f16
// weights only when allowed, quantized ones always but for the cross-attention projections.
TEST(WhisperPersistentDecoder, BorrowsTheLoadedPackWeightsTheRulesAllow) {
    // Borrowed of 2 layers x 10 matrices and the tied embedding, without and with `use_loaded_f16`.
    const struct {
        // With quantization and no flag, 2 x (10 - 2) = 16 are borrowed: two cross projections in
        // each layer and the embedding are f16 and stay copies. With the flag, all 2 x 10 + 1 = 21
        // are borrowed. Index 0 of `borrowed` is the count without the flag, index 1 the count
        // with it.
        pack_import::ImportQuantization quantization;
        std::uint64_t borrowed[2];
    } cases[] = {
        {pack_import::ImportQuantization::None, {0, 21}},  // nothing to borrow without the flag: nothing loaded
        {pack_import::ImportQuantization::Q8_0, {16, 21}},  // the f16 embedding and cross projections are copied
    };
    const std::vector<std::uint32_t> prompt{50258, 50259, 50359, 50363};
    const std::vector<float> encoder(1500 * 192, 0.25f);
    const auto options = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
    // The sandboxed parse would re-run this gtest program for each load.
    set_env_overlay("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    for (const auto& c : cases) {
        vestral::testing::TempDir dir;
        ASSERT_TRUE(import_pack(tiny_whisper_dir(), dir / "tiny.vstr", c.quantization));
        auto pack = load_whisper_pack(dir / "tiny.vstr");
        ASSERT_TRUE(pack) << pack.error();
        auto runtime = materialize_whisper_runtime(*pack);
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        // The seam gives the decoder its materialised weights in both rounds, and the same seam
        // serves every build of this pack, so only the pack weights passed along differ.
        const DecoderMaterializationSeam seam(runtime->decoder);
        for (bool use_loaded_f16 : {false, true}) {
            SCOPED_TRACE(static_cast<int>(c.quantization) * 2 + use_loaded_f16);
            const std::uint64_t expected = c.borrowed[use_loaded_f16];
            std::vector<float> logits[2];
            for (bool borrow : {false, true}) {
                // Without a source nothing can be borrowed, whatever the flag says. This makes the
                // first round the copied reference for the second.
                const WhisperPackWeights pack_weights{borrow ? &pack->source : nullptr, use_loaded_f16};
                auto decoder = WhisperPersistentDecoder::build(runtime->binding.decoder, seam,
                                                               runtime->metadata.encoder_context_length, options, pack_weights);
                ASSERT_TRUE(decoder) << decoder.error().to_string();
                EXPECT_EQ(decoder->borrowed_weights(), borrow ? expected : 0);
                // The loaded set is kept only if some weight really uses it. For the unquantized
                // pack without the flag, a source is given but nothing is borrowed, and no set is
                // held.
                EXPECT_EQ(decoder->loaded_weights() != nullptr, borrow && expected > 0);
                ASSERT_TRUE(decoder->populate_cross_cache(encoder));
                auto out = decoder->step(prompt, 0);
                ASSERT_TRUE(out) << out.error().to_string();
                logits[borrow] = std::move(out->logits);
            }
            // Equality is exact, with no tolerance: borrowing may change where a weight lives but
            // not a single value or the arithmetic done with it.
            EXPECT_EQ(logits[1], logits[0]);
        }
    }
    set_env_overlay("VESTRAL_GGUF_C_PARSER_SANDBOX", std::nullopt);
}

TEST(WhisperDecodeRun, AUnifiedDecoderMustHoldTheEncoderLoadedPackWeights) {
    set_env_overlay("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");  // it would re-run this gtest program
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    auto pack = load_whisper_pack(tiny_pack_path());
    ASSERT_TRUE(pack) << pack.error();
    // The encoder's weights come from a copy of the pack file: a load of its own.
    vestral::testing::TempDir dir;
    std::filesystem::copy_file(tiny_pack_path(), dir / "copy.vstr");
    auto copy = load_whisper_pack(dir / "copy.vstr");
    ASSERT_TRUE(copy) << copy.error();
    const auto options = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
    auto runner = ggml_runtime::init_graph_runner_backend(options);
    ASSERT_TRUE(runner);
    // This set plays the part of the encoder's weights. It is shared by pointer, so a decoder
    // given it can hold the very same load.
    auto encoder_set = ggml_runtime::load_gguf_weights_to_backend(*runner, copy->source);
    ASSERT_TRUE(encoder_set) << encoder_set.error().to_string();
    auto build = [&](WhisperPackWeights weights) {
        auto decoder = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(runtime.decoder),
                                                       runtime.metadata.encoder_context_length, options, std::move(weights));
        EXPECT_TRUE(decoder) << decoder.error().to_string();
        return std::move(*decoder);
    };
    // The three decoders cover the possible bindings: one copies its weights and holds no set, one
    // loads the pack by itself, and one is handed the encoder's set.
    const WhisperPersistentDecoder own_copy = build({});
    const WhisperPersistentDecoder own_load = build({&pack->source, true});
    const WhisperPersistentDecoder shared = build({&pack->source, true, *encoder_set});
    // The same object is required, not equal contents. `own_load` reads a pack with the same bytes
    // as the encoder's copy and is still refused below.
    EXPECT_EQ(shared.loaded_weights(), encoder_set->get());
    // An encoder without a loaded set has nothing to share, so the check accepts a decoder that
    // only holds copies. Once the encoder has one, the decoder must hold a set, and it must be
    // that one; each failure has its own message.
    const struct {
        const ggml_runtime::LoadedWeightSet* encoder;
        const WhisperPersistentDecoder& decoder;
        std::optional<std::string> error;
    } cases[] = {
        {nullptr, own_copy, std::nullopt},
        {encoder_set->get(), shared, std::nullopt},
        {encoder_set->get(), own_copy, "unified Whisper decoder did not retain a loaded pack binding"},
        {encoder_set->get(), own_load, "unified Whisper encoder and decoder did not coalesce their pack-wide loaded-weight binding"},
    };
    for (const auto& c : cases) {
        auto ok = check_whisper_loaded_weights_coalesced(c.encoder, c.decoder);
        ASSERT_EQ(ok.has_value(), !c.error) << c.error.value_or("");
        if (c.error) {
            EXPECT_EQ(ok.error().kind, EK::RuntimeOwnership);
            EXPECT_NE(ok.error().to_string().find(*c.error), std::string::npos) << ok.error().to_string();
        }
    }
    set_env_overlay("VESTRAL_GGUF_C_PARSER_SANDBOX", std::nullopt);
}

TEST(WhisperPersistentDecoder, ACancelledReusableStepPoisonsItsGraphAndTheNextStepRebuildsIt) {
    const std::vector<float> encoder(1500 * 192, 0.25f);
    const std::vector<std::uint32_t> prompt{50258, 50259, 50359, 50363};
    // Both decoders of this test begin from the same state, with the store written and the prompt
    // at positions 0 to 3, so their logits can be compared exactly.
    auto prefilled = [&] {
        WhisperPersistentDecoder decoder = build_decoder(tiny_runtime());
        EXPECT_TRUE(decoder.populate_cross_cache(encoder));
        EXPECT_TRUE(decoder.step(prompt, 0));
        return decoder;
    };
    WhisperPersistentDecoder decoder = prefilled();
    auto first = decoder.reusable_step(1386, 4);  // the graph exists before the cancel
    ASSERT_TRUE(first) << first.error().to_string();
    {
        // The token is cancelled before the step starts, so the outcome does not depend on timing.
        // The guard lives only inside this block; if it reached further, the resumed step would
        // run under the cancelled token too.
        auto cancel = ggml_runtime::new_job_cancel_token();
        ggml_runtime::request_cancel(cancel);
        ggml_runtime::JobCancelTokenGuard guard(cancel);
        auto stopped = decoder.reusable_step(1386, 5);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, WhisperDecoderGraphError::Kind::ExecutionFailed);
        EXPECT_NE(stopped.error().to_string().find("cancel"), std::string::npos) << stopped.error().to_string();
    }
    // The stopped step is repeated with the same token at the same position 5. It must not count
    // as done, and the rebuilt graph has to go on from rows 0 to 4 written before.
    auto resumed = decoder.reusable_step(1386, 5);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    // This decoder takes the same steps without a cancel. Equal logits show that the stopped
    // attempt left nothing behind in the self-attention rows.
    WhisperPersistentDecoder fresh = prefilled();
    ASSERT_TRUE(fresh.reusable_step(1386, 4));
    auto expected = fresh.reusable_step(1386, 5);
    ASSERT_TRUE(expected);
    EXPECT_EQ(resumed->logits, expected->logits);
}

TEST(WhisperDecodeRun, PromptFillingTheContextIsRefused) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    // A hand-made encoder output stands in for a real one; its buffer must match the frames and
    // width given beside it, 1500 x 192 values.
    WhisperEncoderOutput encoder{std::vector<float>(1500 * 192, 0.0f), kWhisperEncoderGraphId, 3, 1500, 192};
    WhisperRequestOptions options;
    options.language = "en";
    options.prompt_token_ids = std::vector<std::uint32_t>(446, 1386);  // 4 + 443 kept = 447: one token left
    auto one_left = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options);
    ASSERT_TRUE(one_left);
    EXPECT_EQ(one_left->size(), 447u);
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, runtime.decoder,
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    // The 446 previous ids are still set in the options. A prefix of 4 and one generated token
    // already use up 5 positions, so there is no place for any previous id and the run is refused.
    // The encoder probe test runs a context of 5 without previous ids and succeeds.
    short_context.metadata.decoder_context_length = 5;
    auto refused = run_whisper_unified_runtime(WhisperTracer{}, short_context, decoder, encoder, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EK::DecoderGraphUnsupported);
    EXPECT_EQ(refused.error().first, "whisper prompt prefix length 4 leaves no generation budget in decoder context 5");
}

TEST(WhisperDecodeRun, ThePlannedSelfKvRowsHoldThePromptAndItsBudget) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperEncoderOutput encoder{std::vector<float>(1500 * 192, 0.0f), kWhisperEncoderGraphId, 3, 1500, 192};
    // A context of 6 positions: the 4-token prompt and 2 generated tokens need rows 0 to 5.
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, runtime.decoder,
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    short_context.metadata.decoder_context_length = 6;
    WhisperRequestOptions options;
    // The plan is made from the same shortened metadata as the run below. Planning with the full
    // context would allow for a longer output and more rows than this run can use.
    options.language = "en";
    auto planned = plan_whisper_decoder_state({options, {16000, 16000, 1}, {16000, 0, 16000, 1}}, short_context.metadata,
                                              short_context.tokenizer);
    ASSERT_TRUE(planned) << planned.error().to_string();
    // The schedule needs 4 + 2 - 1 = 5 rows, as the last generated token is not fed back and takes
    // no row. The planner's own count must cover that; 4 rows are one short, and the run is
    // refused instead of stopping halfway.
    const struct {
        std::uint64_t rows;
        bool runs;
    } cases[] = {{planned->states[0].first.positions, true}, {4, false}};
    for (const auto& c : cases) {
        options.planned_self_kv_rows = c.rows;
        auto out = run_whisper_unified_runtime(WhisperTracer{}, short_context, decoder, encoder, options);
        ASSERT_EQ(out.has_value(), c.runs) << c.rows;
        if (!c.runs) {
            EXPECT_EQ(out.error().kind, EK::DecoderGraphUnsupported);
            EXPECT_NE(out.error().to_string().find("whisper greedy schedule requires 5 self-KV rows, planner supplied 4"),
                      std::string::npos)
                << out.error().to_string();
        }
    }
}

TEST(WhisperDecodeRun, ASpentTokenBudgetReturnsThePartialText) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    // This first run is needed for its encoder output, which the capped run below reuses, so only
    // the decoder's context differs between the two.
    auto full = run_request(runtime, read_wav(tiny_whisper_dir() / "samples" / "s2_number.wav"), session, decoder, options);
    ASSERT_TRUE(full.transcript) << full.transcript.error().to_string();
    // A context of 6 positions leaves the 4-token prompt a budget of 2 of the clip's 7 tokens.
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, runtime.decoder,
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    short_context.metadata.decoder_context_length = 6;
    options.condition_on_previous_text = options.carry_previous_text = true;  // no previous text: the prompt stays
    ::testing::internal::CaptureStderr();
    auto capped = run_whisper_unified_runtime(WhisperTracer{}, short_context, decoder, full.encoder, options);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capped) << capped.error().to_string();
    // Reaching the cap is not an error: the text so far is returned and the outcome string tells
    // the caller that it was cut. A decode that ends by itself reports "ok".
    EXPECT_EQ(capped->outcome, "degraded-max-tokens-cap");
    // The budget counts generated tokens only: 6 - 4 = 2, and both are kept.
    EXPECT_EQ(capped->tokens, (std::vector<std::uint32_t>{3407, 4714}));
    EXPECT_EQ(capped->text, "seven thousand");
    EXPECT_EQ(capped->carried_prompt_tokens, capped->tokens) << "the window's ids carried on";
    EXPECT_NE(lines.find("vestral_whisper_ggml_executor stage=decode_loop event=max_tokens_cap_degraded status=partial-returned "
                         "max_generated_tokens=2 generated_tokens=2\n"),
              std::string::npos)
        << "written with tracing off: " << lines;
}

// A long transcription hands each window's carried prompt to the next as its previous text. The
// list keeps the newest 32 tokens however many windows pass; short of that it is the whole
// previous text followed by the window's tokens.
TEST(WhisperDecodeRun, TheCarriedPromptStaysBoundedOverManyWindows) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    options.condition_on_previous_text = options.carry_previous_text = true;
    // Only this window runs the encoder. The later ones decode the same encoder output again, so
    // what changes from window to window is the previous text alone.
    auto first = run_request(runtime, read_wav(tiny_whisper_dir() / "samples" / "s2_number.wav"), session, decoder, options);
    ASSERT_TRUE(first.transcript) << first.transcript.error().to_string();
    // With no previous text the carried list is just the window's own tokens, which are still
    // below the bound of 32.
    ASSERT_EQ(first.transcript->carried_prompt_tokens, first.transcript->tokens);
    std::vector<std::uint32_t> previous = first.transcript->tokens;
    std::size_t longest = 0;
    for (int window = 1; window < 40; ++window) {
        // Assigning the ids replaces the previous window's list. This is the hand-over a long
        // transcription performs, and the cut made in one window becomes the input of the next.
        options.prompt_token_ids = previous;
        auto out = run_whisper_unified_runtime(WhisperTracer{}, runtime, decoder, first.encoder, options);
        ASSERT_TRUE(out) << out.error().to_string();
        std::vector<std::uint32_t> whole = previous;
        whole.insert(whole.end(), out->tokens.begin(), out->tokens.end());
        longest = std::max(longest, whole.size());
        // Taking the smaller of the size and 32 keeps the start of the range inside the list while
        // it is still short. A list of 39 drops its oldest 7, and one of 20 is kept whole.
        const std::vector<std::uint32_t> newest(whole.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(whole.size(), 32)), whole.end());
        ASSERT_TRUE(out->carried_prompt_tokens) << window;
        EXPECT_EQ(*out->carried_prompt_tokens, newest) << window;
        previous = *out->carried_prompt_tokens;
    }
    // Without this check the test could pass with lists that never reached the bound, and the cut
    // would not have been tried.
    EXPECT_GT(longest, 32u) << "the previous text and a window's tokens outgrow the bound";
}

TEST(WhisperDecodeRun, TracedRequestsWriteTheirStagesAndReuseResidentWeights) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", "");  // present, even empty, turns the lines on
    ::testing::internal::CaptureStderr();
    // The decoder is built inside the capture because the lines about its cache arena are written
    // during the build and not during a request.
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    const std::string build_lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(build_lines.find("vestral_whisper_ggml_trace stage=decoder_persistent_cache event=detail status=ok arena_init_ms="),
              std::string::npos) << build_lines;
    EXPECT_NE(build_lines.find(" cross_attention_ms=0 upload_count="), std::string::npos) << build_lines;
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", "1");
    const auto audio = read_wav(tiny_whisper_dir() / "samples" / "s3_sentence.wav");
    WhisperRequestOptions options;
    options.language = "en";
    options.word_timestamps = true;
    // The word anchors are scaled to this length, so it has to be that of the clip for the bounds
    // checked below to mean anything.
    options.duration_seconds = 1.469f;
    std::string lines[2];
    std::string texts[2];
    // Session and decoder are shared by both runs. The second run can therefore find the encoder
    // weights already resident, which the status lines are checked for at the end.
    for (int run = 0; run < 2; ++run) {
        options.post_hoc_word_anchors = run == 1;  // cross-attention anchors first, then spread
        ::testing::internal::CaptureStderr();
        auto out = run_request(runtime, audio, session, decoder, options);
        lines[run] = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out.transcript) << out.transcript.error().to_string();
        texts[run] = out.transcript->text;
        // One anchor per word, in order, inside the audio, in both modes.
        const auto& words = out.transcript->words;
        ASSERT_EQ(words.size(), 3u);
        float previous = 0;
        // Each word may start no earlier than the previous one ended, so the loop checks the order
        // and the absence of overlaps in one pass, with the clip's length as the upper limit.
        for (const auto& w : words) {
            EXPECT_GE(w.start, previous);
            EXPECT_LE(w.start, w.end);
            EXPECT_LE(w.end, options.duration_seconds);
            previous = w.end;
        }
    }
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", std::nullopt);
    for (const char* stage : {"mel", "prelude_run", "encoder_plan", "encoder_run", "decoder_persistent_cache_prepare",
                              "decoder_persistent_cache", "decode_loop"}) {
        for (const char* event : {"start", "end"}) {
            // The status value is left open because it differs between start and end lines. A
            // stage that began but never reported its end would be caught by the second search.
            const std::string needle = fmt::format("stage={} event={} status=", stage, event);
            EXPECT_NE(lines[0].find(needle), std::string::npos) << needle << "\n" << lines[0];
        }
    }
    // The sizes follow from the encoder output: 1500 x 192 = 288000 values, and 4 bytes each make
    // 1152000. The upload line repeats the byte count with f16 off, so the values go up as f32.
    EXPECT_NE(lines[0].find("stage=decoder_persistent_cache event=populate_detail status=ok task_count=2 input_bytes=1152000 "
                            "cross_cache_len_per_layer=288000 "),
              std::string::npos);
    EXPECT_NE(lines[0].find("stage=decoder_persistent_cache event=populate_upload status=ok input_upload_f16=0 input_bytes=1152000\n"),
              std::string::npos);
    // Cross-attention anchors run every step on a full graph; post-hoc anchors reuse one graph after the prompt.
    // A step uploads its token ids and positions alone, and a prompt also the one mask its layers share.
    for (const char* step : {"token_label=decoder_prefix_tokens token_count=4 upload_count=3 upload_bytes=64 ",
                             "token_label=decoder_prefix_tokens token_count=1 upload_count=2 upload_bytes=8 "}) {
        // An id and a position take 4 bytes each, so one token uploads 8 bytes in two parts. The
        // four-token prompt uploads 32 bytes of these and a mask of 32 more, 64 in three parts.
        EXPECT_NE(lines[0].find(fmt::format("stage=decoder_graph event=detail status=ok {}", step)), std::string::npos) << step << "\n" << lines[0];
    }
    // The absence matters as much as the presence: a step on the reusable graph would not go
    // through the full graph that the cross-attention anchors are taken from.
    EXPECT_EQ(lines[0].find("token_label=decoder_reuse_token"), std::string::npos);
    EXPECT_NE(lines[1].find("stage=decoder_graph event=detail status=ok token_label=decoder_reuse_token token_count=1 "),
              std::string::npos);
    // A step of this model takes well under a millisecond: its graph time shows in microseconds, within the whole call.
    int timed = 0;
    for (const auto& m : vestral::testing::find_all(lines[1], "token_label=decoder_reuse_token .* compute_us=([0-9]+) total_us=([0-9]+)")) {
        const std::uint64_t compute = std::stoull(m.str(1)), total = std::stoull(m.str(2));
        EXPECT_GT(compute, 0u) << m.str();
        // The graph's time is part of the call's time, so it can be equal at most. Both are read
        // from the same line, which keeps values of different steps from being compared.
        EXPECT_LE(compute, total) << m.str();
        ++timed;
    }
    // The loop above checks nothing when the pattern finds no line. The count makes sure that at
    // least one step was really measured.
    EXPECT_GT(timed, 0) << lines[1];
    EXPECT_NE(lines[1].find("stage=decode_step event=step_metrics status=ok"), std::string::npos);
    EXPECT_EQ(lines[1].find("decoder_graph_run_us=0 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[0].find("stage=encoder_resident_weights event=detail status=ok"), std::string::npos);
    EXPECT_NE(lines[1].find("stage=encoder_resident_weights event=detail status=reused"), std::string::npos) << lines[1];
    EXPECT_EQ(texts[0], "that book looks");
    // The anchor mode may change only the times of the words; the greedy choice of tokens has to
    // be the same on either graph.
    EXPECT_EQ(texts[1], texts[0]);
}

TEST(WhisperDecodeRun, ARetainedDecoderIsReusedOnlyForAnEqualKeyAndOnlyThatJobSkipsTheStatics) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, runtime.decoder,
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    short_context.metadata.decoder_context_length = 6;
    // The reuse rules do not depend on the audio, so one encoder output of zeros serves all the
    // jobs, and the small context keeps each decode to two tokens.
    WhisperEncoderOutput encoder{std::vector<float>(1500 * 192, 0.0f), kWhisperEncoderGraphId, 3, 1500, 192};
    const ggml_runtime::GraphRunnerOptions cpu = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
    ggml_runtime::GraphRunnerOptions other_threads = cpu;
    // A count other than the default, whatever this machine's cores make it.
    other_threads.cpu_threads = cpu.cpu_threads == 2u ? 3u : 2u;
    // The 4-id prompt leaves 2 tokens to generate: the last fed position is 5.
    const struct {
        // `builds` says whether the key differs from that of the case directly before, so the rows
        // cannot be reordered on their own. Each change is followed by the same key again, which
        // shows that the new decoder was retained in its turn.
        const char* what;
        ggml_runtime::GraphRunnerOptions graph;
        std::optional<std::uint64_t> planned_rows;
        bool use_loaded_f16;
        bool builds;
    } cases[] = {
        {"first job", cpu, std::nullopt, false, true},
        {"same key", cpu, std::nullopt, false, false},
        {"other thread count", other_threads, std::nullopt, false, true},
        {"same again", other_threads, std::nullopt, false, false},
        {"planned rows now known", other_threads, 5, false, true},
        {"same planned rows", other_threads, 5, false, false},
        {"f16 weights may be borrowed", other_threads, 5, true, true},
        {"still borrowing", other_threads, 5, true, false},
    };
    // Kept outside the loop, so each job meets the decoder that the previous one left. It starts
    // empty, which forces the first job to build.
    std::optional<RetainedWhisperDecoder> retained;
    for (const auto& c : cases) {
        WhisperRequestOptions options;
        options.language = "en";
        options.planned_self_kv_rows = c.planned_rows;
        // No pack source is given, so nothing can be borrowed in any of these jobs. The f16 flag
        // still forces a rebuild, because the key compares what is allowed and not what was
        // borrowed.
        const WhisperDecodeJob job{{std::chrono::steady_clock::now(), true}, options, c.graph, true, {nullptr, c.use_loaded_f16}};
        ::testing::internal::CaptureStderr();
        auto out = execute_whisper_job(short_context, retained, encoder, job);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
        ASSERT_TRUE(retained);
        // The retained key must be the one of the job just run. An old key left beside a new
        // decoder would make the next comparison wrong.
        EXPECT_EQ(retained->key, whisper_decoder_reuse_key(short_context, job)) << c.what;
        // The static part is written only when a decoder is built. Both its lines must appear
        // then, and neither may appear when the retained decoder is used.
        for (const char* event : {"event=start status=na", "event=end status=ok"}) {
            const std::string needle = fmt::format("stage=decoder_persistent_cache_static {}", event);
            EXPECT_EQ(lines.find(needle) != std::string::npos, c.builds) << c.what << ": " << needle << "\n" << lines;
        }
    }
}

TEST(WhisperDecodeRun, APromptFitsARetainedDecoderOnlyWithRoomForTheWholeSchedule) {
    // The budget is what the context leaves after the prompt, at most 256, and must be at least 1.
    // The rows needed are prompt + budget - 1. For a prompt of 4 in 448 that is 4 + 256 - 1 = 259,
    // so 258 planned rows are too few. A prompt longer than the context must not wrap around into
    // a huge budget, which the 449 case covers.
    const struct {
        std::uint64_t context_length;
        std::optional<std::uint64_t> planned_rows;
        std::uint64_t prompt;
        bool fits;
    } cases[] = {
        {448, std::nullopt, 447, true},  // one token shorter than the context: one generated token
        {448, std::nullopt, 448, false},
        {448, std::nullopt, 449, false},
        {448, 259, 4, true},  // 4 + 256 - 1 rows
        {448, 258, 4, false},
        {6, 5, 5, true},
        {6, 4, 4, false},  // 4 + 2 - 1 = 5 rows
        {0, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        // Only the context length and the planned rows are set; the other parts of the key keep
        // their defaults and do not bear on whether a prompt fits.
        WhisperDecoderReuseKey key;
        key.context_length = c.context_length;
        key.planned_self_kv_rows = c.planned_rows;
        EXPECT_EQ(whisper_prompt_fits_decoder(key, c.prompt), c.fits) << c.context_length << " " << c.prompt;
    }
}

TEST(WhisperDecodeRun, TheEncoderProbeSummarisesTheEncoderOutputWhenAsked) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    MaterializedWhisperRuntime short_context = {runtime.binding, runtime.index_snapshot, {}, {}, runtime.decoder,
                                                runtime.tokenizer, kWhisperMaterializationSeam, 1, runtime.metadata};
    // Four prompt ids in 5 positions leave one token to generate, so the decode is short; the
    // probe looks only at the encoder output.
    short_context.metadata.decoder_context_length = 5;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    // With one constant in every place, the first values are the same whether the output is read
    // along the sequence or along the width. Being negative, it also separates the mean of the
    // absolute values, 0.5, from a plain mean of -0.5.
    WhisperEncoderOutput encoder{std::vector<float>(1500 * 192, -0.5f), kWhisperEncoderGraphId, 3, 1500, 192};
    WhisperRequestOptions options;
    options.language = "en";
    std::string halves;
    for (int i = 0; i < 12; ++i) halves += i == 0 ? "-0.500000" : ",-0.500000";
    const std::string line = "vestral_whisper_ggml_trace stage=encoder_probe event=hidden status=ok frames=1500 hidden=192 "
                             "first_sequence_major=" + halves + " first_hidden_major=" + halves +
                             " min=-0.500000 max=-0.500000 mean_abs=0.500000\n";
    for (bool asked : {false, true}) {
        // An empty value is enough to switch the probe on; only removing the variable switches it
        // off.
        set_env_overlay("VESTRAL_WHISPER_GGML_TRACE_ENCODER", asked ? std::optional<std::string>("") : std::nullopt);
        ::testing::internal::CaptureStderr();
        auto out = run_whisper_unified_runtime(WhisperTracer{}, short_context, decoder, encoder, options);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(lines.find(line) != std::string::npos, asked) << lines;
    }
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE_ENCODER", std::nullopt);
}

TEST(WhisperLanguage, PicksTheLargestFiniteLanguageLogitFirstOfEquals) {
    const WhisperTokenizer& tokenizer = tiny_runtime().tokenizer;
    const auto id = [&](const char* code) { return *whisper_token_id(tokenizer, fmt::format("<|{}|>", code)); };
    // The fixture's vocabulary holds 99 language tokens: yue is missing, so it is never picked.
    EXPECT_FALSE(whisper_token_id(tokenizer, "<|yue|>"));
    // Starting from zeros makes all languages equal, so each assignment below changes exactly one
    // thing about the choice.
    std::vector<float> logits(51865, 0.0f);
    // English comes before the other languages tried here. If its NaN were taken as the first best
    // value, no later comparison against it would succeed, so it has to be skipped and not merely
    // compared.
    logits[id("en")] = NAN;
    logits[id("ja")] = 2;
    EXPECT_EQ(pick_whisper_language(tokenizer, logits), "ja");
    logits[id("de")] = 2;  // after en, before ja: the first of the equals wins
    EXPECT_EQ(pick_whisper_language(tokenizer, logits), "de");
    std::vector<float> all_nan(51865, NAN);
    // With no finite language logit there is no answer, and none is returned instead of a default
    // language.
    EXPECT_EQ(pick_whisper_language(tokenizer, all_nan), std::nullopt);
    // The language ids lie far above 100. Each id must be checked against the length before it is
    // used as an index, and a list too short for all of them counts as having no candidates.
    EXPECT_EQ(pick_whisper_language(tokenizer, std::vector<float>(100, 1.0f)), std::nullopt) << "no language id inside the logits";
}

TEST(WhisperWordAnchors, AnchorTimeIsTheMeanFrameOfTheWeights) {
    // Each frame stands for its middle: the time is the weighted mean of (index + 0.5), scaled by
    // the duration over the number of frames. For {1, 0, 0, 1} over 8 seconds, (0.5 + 3.5) / 2 = 2
    // frames of 2 seconds give 4. Weights without a positive sum, an empty list and a zero
    // duration all give 0 and no error.
    const struct {
        std::vector<float> p;
        float duration;
        float time;
    } cases[] = {{{0, 0, 1, 0}, 4, 2.5f}, {{0, 0, 0}, 3, 0}, {{-1, -2}, 3, 0}, {{1, 1}, 0, 0}, {{}, 5, 0}, {{1, 0, 0, 1}, 8, 4}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(*whisper_cross_attention_anchor_time(c.p, c.duration), c.time);
    // A NaN is refused even though the weights beside it are valid. Treated as a zero weight it
    // would give a believable but wrong time.
    auto nan = whisper_cross_attention_anchor_time(std::vector<float>{0.5f, NAN, 0.5f}, 3);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().first, "whisper cross-attention word timestamp probabilities contain non-finite values");
}

TEST(WhisperWordAnchors, PassYieldsEachRecordAndStopsAtTheFirstNonFiniteRow) {
    // Two frames over 2 seconds make each frame one second, so the first record lands at 0.5 and
    // the second at 1.5. The third is the one that stops the pass, and the valid fourth shows that
    // nothing after it is reached.
    const std::vector<CrossAttentionRecord> records{{10, {1, 0}}, {11, {0, 1}}, {12, {NAN, 1}}, {13, {1, 0}}};
    const std::vector<float> confidences{0.5f, 0.25f, 0.125f, 0.0625f};
    WordAnchorPass empty{{}, 0, 2, confidences, true, std::nullopt};
    EXPECT_FALSE(next_word_anchor(empty));
    // A pass that simply runs out yields nothing as well. The caller has to look at `failure`
    // after the last anchor to tell the end of the records from a stop.
    EXPECT_FALSE(empty.failure);
    for (bool per_entry : {true, false}) {
        WordAnchorPass pass{records, 0, 2, confidences, per_entry, std::nullopt};
        auto first = next_word_anchor(pass);
        auto second = next_word_anchor(pass);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->token_id, 10u);
        EXPECT_FLOAT_EQ(first->time, 0.5f);
        EXPECT_FLOAT_EQ(second->time, 1.5f);
        // The flag decides whether confidences are matched to the records by index; without it the
        // anchors carry none, although the list is there.
        EXPECT_EQ(first->confidence, per_entry ? std::optional(0.5f) : std::nullopt);
        EXPECT_FALSE(next_word_anchor(pass));
        ASSERT_TRUE(pass.failure);
        EXPECT_EQ(pass.failure->first, "whisper cross-attention word timestamp probabilities contain non-finite values");
        EXPECT_FALSE(next_word_anchor(pass)) << "a stopped pass yields nothing more";
    }
    // A confidence list of another length than the records gives no confidence at all.
    auto words = whisper_cross_attention_word_timestamps(tiny_runtime().tokenizer, std::span(records).first(2),
                                                         confidences, 2);
    ASSERT_TRUE(words) << words.error().to_string();
    // The function that gathers the words does not return the two good ones found before the NaN;
    // a failure anywhere makes the whole result an error.
    auto failed = whisper_cross_attention_word_timestamps(tiny_runtime().tokenizer, records, confidences, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EK::DecoderExecution);
}

TEST(WhisperWordAnchors, PostHocAnchorsSpreadTheTokensOverTheSegment) {
    // " 6 8 4": three one-token words anchored at 0.5, 1.5 and 2.5 over [0, 3], each word reaching
    // halfway to its neighbours' anchors.
    const std::vector<std::uint32_t> tokens{1386, 1649, 1017};
    // Three words share four bounds, word i running from bound i to bound i + 1; the middle
    // between the anchors 0.5 and 1.5 is 1. A negative start is raised to 0. An end before the
    // start is raised to the start, so all words collapse onto 2 and none runs backwards.
    const struct {
        float start, end;
        std::vector<float> bounds;
    } cases[] = {{0, 3, {0, 1, 2, 3}}, {-1, 3, {0, 1, 2, 3}}, {2, 1, {2, 2, 2, 2}}};
    for (const auto& c : cases) {
        auto words = whisper_word_timestamps(tokens, c.start, c.end, {}, tiny_runtime().tokenizer);
        ASSERT_TRUE(words) << words.error().to_string();
        ASSERT_EQ(words->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ((*words)[i].start, c.bounds[i]) << c.start << " " << c.end << " " << i;
            EXPECT_FLOAT_EQ((*words)[i].end, c.bounds[i + 1]) << c.start << " " << c.end << " " << i;
        }
    }
}

TEST(WhisperDecodeRun, ADecodeWithoutTextIsASuccessWithoutWords) {
    // A checkpoint whose every step favours end of text, then the lone space.
    vestral::testing::TempDir dir;
    const std::filesystem::path checkpoints = generated_checkpoints();
    ASSERT_FALSE(checkpoints.empty());
    auto runtime = import_runtime(checkpoints / "silent", dir / "silent.vstr");
    ASSERT_TRUE(runtime);
    WhisperPersistentDecoder decoder = build_decoder(*runtime);
    // This checkpoint has dimensions of its own, so the encoder output is sized from its metadata
    // and not from the 1500 x 192 used for the trained fixture.
    const std::uint64_t frames = runtime->metadata.encoder_context_length, hidden = runtime->metadata.encoder_embedding_length;
    WhisperEncoderOutput encoder{std::vector<float>(frames * hidden, 0.5f), kWhisperEncoderGraphId, 1, frames, hidden};
    WhisperRequestOptions options;
    // Words are requested so that the anchor step is reached with no tokens at all, which must
    // give an empty list and not a failure.
    options.word_timestamps = true;
    options.duration_seconds = 1.0f;
    auto out = run_whisper_unified_runtime(WhisperTracer{}, *runtime, decoder, encoder, options);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->text, "");
    EXPECT_TRUE(out->words.empty());
    EXPECT_EQ(out->outcome, "ok");
}

TEST(WhisperDecodeRun, AnInstalledCorrectnessTraceGetsEveryGreedyStep) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    auto handles = execution::new_receipt_scope_handles({});
    RequestRun run;
    {
        // The receipt collects steps only while this scope is installed. It ends with the block,
        // and the contents are read afterwards through the handles, which outlive it.
        execution::InstalledReceiptScope installed(handles);
        run = run_request(runtime, read_wav(tiny_whisper_dir() / "samples" / "s2_number.wav"), session, decoder, options);
    }
    ASSERT_TRUE(run.transcript) << run.transcript.error().to_string();
    const auto contents = handles.receipt->contents();
    const std::vector<std::uint32_t>& tokens = run.transcript->tokens;
    // The step that chose end of text is recorded too, but its id is not part of the transcript,
    // so there is one step more than there are tokens.
    ASSERT_EQ(contents.steps.size(), tokens.size() + 1) << "every token and the end of text";
    for (std::size_t i = 0; i < contents.steps.size(); ++i) {
        const auto& step = contents.steps[i];
        EXPECT_EQ(step.step_index, i);
        // The end mark must be set on the last step and on no earlier one. The last step has no
        // matching entry in `tokens`, so its id is left out of the comparison below.
        EXPECT_EQ(step.end_of_text, i == tokens.size() ? 1 : 0) << i;
        if (i < tokens.size()) {
            EXPECT_EQ(step.token_id, tokens[i]) << i;
        }
        EXPECT_TRUE(step.margin_present) << i;
    }
}

TEST(WhisperDecodeRun, CancelledRequestStopsWithTheCancelError) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    options.cancel = ggml_runtime::new_job_cancel_token();
    // The token is cancelled before the request starts, so the result does not depend on how fast
    // the clip decodes. It travels in the options here, where the reusable step test installs one
    // through a guard.
    ggml_runtime::request_cancel(options.cancel);
    auto out = run_request(runtime, read_wav(tiny_whisper_dir() / "samples" / "s1_digits.wav"), session, decoder, options);
    ASSERT_FALSE(out.transcript);
    EXPECT_NE(out.transcript.error().to_string().find("cancel"), std::string::npos) << out.transcript.error().to_string();
}

}  // namespace
}  // namespace vestral::models::whisper
