// The Moonshine family on the seeded checkpoint: the import's metadata and storage types, the
// encoder's stem and layers and the decoder's every greedy step against the torch reference for
// f32 and q8_0 packs, both decode routes, greedy text and stop status, and the shape rules
// (frame counts, decoder-state entries, geometry checks) with their refusals.
#include <fmt/format.h>
#include <ggml.h>

#include <algorithm>

#include "checkpoint_fixture.h"
#include "decimal_comma_locale.h"
#include "ggml_runtime/runner_options.h"
#include "models/moonshine/decoder.h"
#include "models/moonshine/decoder_state_plan.h"
#include "models/moonshine/encoder.h"
#include "models/moonshine/greedy_decode.h"
#include "models/moonshine/owner_runtime.h"
#include "models/moonshine/tensor_contract.h"
#include "models/moonshine/tokenizer.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {
namespace {

// Opens an imported pack and parses its metadata from the same bytes. Failures are recorded with
// EXPECT because fatal assertions cannot be used in a constructor; after one, source or metadata
// is left empty.
struct OpenedPack {
    explicit OpenedPack(const std::string& storage) {
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack(storage));
        EXPECT_TRUE(opened);
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(m);
        if (m) metadata = std::move(*m);
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
};

// Returns null after any failure, with the reason already recorded, so callers need only an
// ASSERT_NE. Geometry and kernels are both read before the early return, which reports both
// problems in one run. EXPECT is used since a fatal assertion needs a function that returns void.
std::unique_ptr<MoonshineRuntime> build_runtime(const OpenedPack& pack) {
    auto geometry = read_moonshine_geometry(pack.metadata);
    EXPECT_TRUE(geometry) << (geometry ? "" : geometry.error().to_string());
    auto kernels = read_moonshine_stem_kernels(*pack.source);
    EXPECT_TRUE(kernels) << (kernels ? "" : kernels.error());
    if (!geometry || !kernels) return nullptr;
    auto runtime = build_moonshine_runtime(*geometry, *kernels, *pack.source, ggml_runtime::GraphBackendKind::Cpu);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().to_string());
    return runtime ? std::move(*runtime) : nullptr;
}

// Gives null both for a missing key and for a value stored as another type than text. The pointer
// refers into m, so it must not outlive it.
const std::string* metadata_text(const ggml_runtime::GgufMetadata& m, const std::string& key) {
    auto it = m.values.find(key);
    return it == m.values.end() ? nullptr : std::get_if<std::string>(&it->second.v);
}

class MoonshineCheckpoint : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    }
};

TEST_F(MoonshineCheckpoint, TheImportWritesTheGeometryAndTheTokenTable) {
    const OpenedPack f32("f32");
    auto g = read_moonshine_geometry(f32.metadata);
    ASSERT_TRUE(g) << g.error().to_string();
    // The order of the two lists is what pairs a field with its number. The sizes are tied to each
    // other: d_model 32 is 4 heads of 8, and the rotary part covers 4 of those 8.
    EXPECT_EQ((std::vector<std::uint64_t>{g->vocab_size, g->d_model, g->encoder_layers, g->decoder_layers, g->n_heads, g->head_dim, g->rotary_dim,
                                          g->encoder_ffn_dim, g->decoder_ffn_dim, g->max_ctx, g->bos_token_id, g->eos_token_id, g->sample_rate}),
              (std::vector<std::uint64_t>{48, 32, 2, 2, 4, 8, 4, 64, 64, 32, 1, 2, 16000}));
    ASSERT_NE(metadata_text(f32.metadata, "moonshine.rope_theta"), nullptr);
    // The value is stored as text, in the shortest decimal form, not as a float.
    EXPECT_EQ(*metadata_text(f32.metadata, "moonshine.rope_theta"), "10000");
    auto tokenizer = load_moonshine_tokenizer(f32.metadata);
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    ASSERT_EQ(tokenizer->id_to_token.size(), 48u);
    EXPECT_EQ(tokenizer->id_to_token[2], "</s>");
    // The last id is the end token, which must leave no trace in the text.
    const std::uint32_t ids[] = {3, 4, 5, 6, 2};
    EXPECT_EQ(moonshine_token_text(*tokenizer, ids), "hello world");
    // The contract check returns its complaint, so an empty result means that the tensor index
    // fits the geometry in the metadata.
    EXPECT_EQ(check_moonshine_pack_contract(f32.metadata, *ggml_runtime::parse_gguf_tensor_index(*f32.source, ggml_runtime::kRuntimePackParseLimits)),
              std::nullopt);
}

// The stem's columns and kernels are half precision whatever the pack stores, so what passes
// through it (the encoder's states and rows) is held to the f16 bound at least: an f32 sum that
// lands on the other side of an f16 rounding step than the reference's moves a column by an ulp.
constexpr double kStemTolerance = 2e-3;

// One storage type under test. The name selects the imported pack and is also part of the
// reference keys; the tolerance bounds the relative error of the logits.
struct Storage {
    const char* name;
    double tolerance;
};

class MoonshineReference : public MoonshineCheckpoint, public ::testing::WithParamInterface<Storage> {};

// Layer by layer against the reference, and each greedy step's logits on the incremental route.
TEST_P(MoonshineReference, EncoderLayersAndEveryDecodeStepMatchTheReference) {
    const Storage s = GetParam();
    const OpenedPack pack(s.name);
    auto rt = build_runtime(pack);
    ASSERT_NE(rt, nullptr);
    const auto& ref = test::reference();
    for (const std::string clip : {"1_0", "0_6"}) {
        SCOPED_TRACE(clip);
        // Reference keys are built from this tag: for f32 and the first clip the keys are
        // "enc.f32.1_0.0", "rows.f32.1_0", "logits.f32.1_0.0" and so on.
        const std::string tag = std::string(s.name) + "." + clip;
        std::vector<std::vector<float>> states;
        auto rows = run_moonshine_encoder(*rt, test::wav_samples(clip), &states);
        ASSERT_TRUE(rows) << rows.error().to_string();
        // One state more than the pack's two encoder layers.
        ASSERT_EQ(states.size(), 3u);
        for (std::size_t i = 0; i < states.size(); ++i) {
            // The looser bound wins: for f32 that is the stem's 2e-3 and not 1e-4, for q8_0 its
            // own 3e-2.
            EXPECT_LE(test::relative_error(states[i], ref["enc." + tag + "." + std::to_string(i)].values), std::max(s.tolerance, kStemTolerance))
                << "state " << i;
        }
        EXPECT_LE(test::relative_error(rows->rows, ref["rows." + tag].values), std::max(s.tolerance, kStemTolerance));

        // The runtime serves both clips, so the cross cache has to be filled from this clip's rows
        // before its first step; otherwise the steps would attend to the previous clip.
        ASSERT_TRUE(populate_moonshine_cross_cache(*rt, *rows));
        const auto& tokens = ref["tokens." + tag].values;
        std::uint32_t input = rt->geometry.bos_token_id;
        // N reference tokens give N + 1 steps, from the start token to the logits that follow the
        // last token. The reference's tokens are fed in, not the model's own picks, so the steps
        // stay comparable even after a differing pick.
        for (std::size_t step = 0; step <= tokens.size(); ++step) {
            SCOPED_TRACE(step);
            const auto& expected = ref["logits." + tag + "." + std::to_string(step)].values;
            auto logits = run_moonshine_incremental_step(*rt, input, step);
            ASSERT_TRUE(logits) << logits.error().to_string();
            EXPECT_LE(test::relative_error(*logits, expected), s.tolerance);
            // Sorted from high to low on a copy: the first two entries give the winner's margin,
            // and the two ends give the largest magnitude, since the lowest logit may be the
            // biggest in absolute value.
            std::vector<float> sorted = expected;
            std::ranges::sort(sorted, std::greater<>());
            const double largest = std::max(std::abs(sorted.front()), std::abs(sorted.back()));
            // The pick is compared only where the reference is clear about it. If two logits may
            // each move by tolerance * largest, they can close a gap of twice that. With a largest
            // magnitude of 10, q8_0 needs a margin above 2 * 0.03 * 10 = 0.6 and f32 one above
            // 0.002; closer ties may fall either way.
            if (sorted[0] - sorted[1] > 2 * s.tolerance * largest) {
                EXPECT_EQ(std::ranges::max_element(*logits) - logits->begin(), std::ranges::max_element(expected) - expected.begin());
            }
            if (step < tokens.size()) input = static_cast<std::uint32_t>(tokens[step]);
        }
    }
}

// The name generator puts the storage into the test name in place of an index. Such names may hold
// letters, digits and underscores, so a new storage's name must keep to these.
INSTANTIATE_TEST_SUITE_P(Storages, MoonshineReference, ::testing::Values(Storage{"f32", 1e-4}, Storage{"q8_0", 3e-2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The f32 pack's runtime and tokenizer with one clip's encoder rows.
class MoonshineDecode : public MoonshineCheckpoint {
protected:
    // Must run before a test touches the members. It returns false once a stage fails, with the
    // cause recorded here, so that the test can stop through ASSERT_TRUE.
    bool open(const std::string& clip) {
        pack.emplace("f32");
        rt = build_runtime(*pack);
        if (!rt) return false;
        auto t = load_moonshine_tokenizer(pack->metadata);
        EXPECT_TRUE(t) << (t ? "" : t.error());
        if (!t) return false;
        tokenizer.emplace(std::move(*t));
        auto r = run_moonshine_encoder(*rt, test::wav_samples(clip));
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        if (!r) return false;
        rows.emplace(std::move(*r));
        return true;
    }
    // Members are destroyed in reverse order, so the runtime goes before the pack it was built
    // from.
    std::optional<OpenedPack> pack;
    std::unique_ptr<MoonshineRuntime> rt;
    std::optional<MoonshineTokenizer> tokenizer;
    // Kept apart from the runtime, so one encoder run can feed several decodes in the same test.
    std::optional<MoonshineEncoderOutput> rows;
};

TEST_F(MoonshineDecode, GreedyEndsAtEndOfTextAndBothRoutesAgree) {
    ASSERT_TRUE(open("1_0"));
    // The 1.0f passed here is the value the single segment must end at. A default cancel token
    // stands for a request nobody cancels.
    auto decoded = moonshine_greedy_decode(*rt, *tokenizer, *rows, {true, 1.0f, std::nullopt}, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->text, "hello world");
    EXPECT_EQ(decoded->stop_status, decoding::DecodeStopReason::EndToken);
    // The end token stops the decode but is not part of the returned ids.
    EXPECT_EQ(decoded->token_ids, (std::vector<std::uint32_t>{3, 4, 5, 6}));
    ASSERT_EQ(decoded->segments.size(), 1u);
    EXPECT_EQ(decoded->segments[0].end, 1.0f);
    EXPECT_FALSE(decoded->segments[0].words.empty());

    // The whole-sequence route (a two-token prompt) gives the incremental route's logits at every
    // position it reaches.
    const std::vector<std::uint32_t> sequence{1, 3, 4, 5, 6};
    const std::span<const std::uint32_t> prompt(sequence.data(), 2);
    // Position p is compared after the same p + 1 tokens on both routes: two from the prompt and p
    // - 1 generated. For p = 1 the generated part is empty, for p = 4 it is {4, 5, 6}.
    for (std::size_t p = 0; p < sequence.size(); ++p) {
        auto step = run_moonshine_incremental_step(*rt, sequence[p], p);
        ASSERT_TRUE(step);
        // Position 0 still has to run on the incremental route, because the later steps read its
        // cache entries; the two-token prompt has no counterpart for it.
        if (p == 0) continue;
        auto whole = moonshine_decode_step(*rt, prompt, std::span(sequence).subspan(2, p - 1));
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_LE(test::relative_error(whole->logits, *step), 2e-3) << p;
        EXPECT_EQ(std::ranges::max_element(whole->logits) - whole->logits.begin(), std::ranges::max_element(*step) - step->begin()) << p;
    }
    // Two prompt tokens and 30 generated make 32, one over the limit. The limit is 31, one less
    // than the pack's max_ctx of 32.
    EXPECT_EQ(moonshine_decode_step(*rt, prompt, std::vector<std::uint32_t>(30, 3)).error().to_string(),
              "moonshine decoder graph input is invalid: decoder token_count 32 exceeds max context 31");
    // An id the token table has no row for, or that 32 bits cannot hold, is refused on this route too.
    const std::pair<std::uint32_t, const char*> beyond[] = {{48, "token id 48 out of range for vocab_size 48"},
                                                           {0x8000'0000u, "token id 2147483648 does not fit i32"}};
    // Valid ids are 0 to 47, so 48 is the first without a row. 0x80000000 is 2^31, the first value
    // past the signed 32-bit range, and is reported as such although it is beyond the table too.
    for (const auto& [id, text] : beyond) {
        auto refused = moonshine_decode_step(*rt, prompt, std::vector<std::uint32_t>{3, id});
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), std::string("moonshine decoder graph input is invalid: ") + text);
    }
}

// With the device top-1 both routes read back only the id of the largest logit, and greedy
// decoding keeps its tokens.
TEST_F(MoonshineDecode, DeviceTopOnePicksTheLargestLogitOnBothRoutes) {
    ASSERT_TRUE(open("0_6"));
    auto plain = moonshine_greedy_decode(*rt, *tokenizer, *rows, {}, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(plain) << plain.error().to_string();
    // The flag is read from the live runtime, so it can be switched between decodes without
    // building a new one.
    rt->device_top1 = true;
    auto picked = moonshine_greedy_decode(*rt, *tokenizer, *rows, {}, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(picked) << picked.error().to_string();
    EXPECT_EQ(picked->token_ids, plain->token_ids);
    EXPECT_EQ(picked->text, "hello world");

    // The prompt's length chooses the route: one token takes the incremental route, two take the
    // whole-sequence route.
    const std::vector<std::uint32_t> prompts[] = {{1}, {1, 3}};
    for (const auto& prompt : prompts) {
        SCOPED_TRACE(prompt.size());
        const std::vector<std::uint32_t> generated{3, 4};
        rt->device_top1 = false;
        auto logits = moonshine_decode_step(*rt, prompt, generated);
        ASSERT_TRUE(logits) << logits.error().to_string();
        ASSERT_EQ(logits->logits.size(), 48u);
        // The two forms of result exclude each other: with the flag off there are 48 logits and no
        // top1, with it on a top1 and no logits.
        EXPECT_FALSE(logits->top1);
        rt->device_top1 = true;
        auto top = moonshine_decode_step(*rt, prompt, generated);
        ASSERT_TRUE(top) << top.error().to_string();
        EXPECT_TRUE(top->logits.empty());
        // The expected id is found on the host from the full logits of the same tokens. An empty
        // top1 would also fail this comparison.
        EXPECT_EQ(top->top1, std::ranges::max_element(logits->logits) - logits->logits.begin());
    }
}

TEST_F(MoonshineDecode, ACancelEndsTheDecodeAndWithoutItsEndTokenTheBudgetOrARepeatDoes) {
    ASSERT_TRUE(open("0_6"));
    auto cancel = ggml_runtime::new_job_cancel_token();
    // The cancel is requested before the decode starts, so the outcome does not depend on timing.
    // The decode reports an error and gives back no partial text.
    ggml_runtime::request_cancel(cancel);
    auto cancelled = moonshine_greedy_decode(*rt, *tokenizer, *rows, {}, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "moonshine decoder graph input is invalid: seq2seq greedy decode canceled by transcription control");

    // With an end token the model never picks, the chain runs past its end: the decode stops on
    // the 31-token budget (status 2) or on a repeated tail (status 1), never on a stop token.
    rt->geometry.eos_token_id = 47;
    auto unended = moonshine_greedy_decode(*rt, *tokenizer, *rows, {}, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(unended) << unended.error().to_string();
    EXPECT_NE(unended->stop_status, decoding::DecodeStopReason::EndToken);
    // Checked in both directions: the budget status requires exactly 31 tokens, and 31 tokens
    // require the budget status. A decode that stops on a repeat must therefore be shorter.
    EXPECT_EQ(unended->stop_status == decoding::DecodeStopReason::BudgetUsedUp, unended->token_ids.size() == 31) << unended->token_ids.size();
    // The first four ids are those of the normal decode; id 2 follows them because it no longer
    // stops anything.
    EXPECT_EQ((std::vector<std::uint32_t>(unended->token_ids.begin(), unended->token_ids.begin() + 5)), (std::vector<std::uint32_t>{3, 4, 5, 6, 2}));
    // A plan of fewer self-attention positions is a smaller budget.
    rt->self_logical = 5;
    auto planned = moonshine_greedy_decode(*rt, *tokenizer, *rows, {}, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(planned) << planned.error().to_string();
    EXPECT_EQ(planned->token_ids, (std::vector<std::uint32_t>{3, 4, 5, 6, 2}));
    EXPECT_EQ(planned->stop_status, decoding::DecodeStopReason::BudgetUsedUp);
}

// A single step is refused before any graph work: the rows first, then the position against the
// plan's span, then the token's 32-bit range and the token table; the last position of the span runs.
TEST_F(MoonshineDecode, ASingleStepRefusesRowsPositionAndTokenInThatOrder) {
    ASSERT_TRUE(open("0_6"));
    // A direct step does not go through the greedy decode, so the test fills the cross cache
    // itself.
    ASSERT_TRUE(populate_moonshine_cross_cache(*rt, *rows));
    // With a span of 31 this is position 30, the last one allowed. The positions before it have
    // not been run, so only success and the number of logits are checked, not their values.
    auto last = run_moonshine_incremental_step(*rt, 3, rt->self_logical - 1);
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_EQ(last->size(), 48u);
    struct Case {
        std::uint64_t n_seq;
        std::uint32_t token;
        std::uint64_t position;
        const char* text;
    };
    // The first three cases break one rule each. The last two break several at once and show the
    // order: with a bad token and a bad position the position is reported, and with two rows added
    // to both the rows are.
    const Case cases[] = {
        {1, 3, 31, "decoder position 31 exceeds max context 31"},
        {1, 0x8000'0000u, 30, "token id 2147483648 does not fit i32"},
        {1, 48, 30, "token id 48 out of range for vocab_size 48"},
        {1, 0x8000'0000u, 31, "decoder position 31 exceeds max context 31"},
        {2, 0x8000'0000u, 31, "single moonshine decode step requires n_seq=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The row count stays in the runtime, so it is set anew for each case rather than carried
        // over from the one before.
        set_moonshine_decode_rows(*rt, c.n_seq);
        auto refused = run_moonshine_incremental_step(*rt, c.token, c.position);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), std::string("moonshine decoder graph input is invalid: ") + c.text);
    }
}

TEST_F(MoonshineCheckpoint, RequestsOnTheOwnerRuntimeRefuseShortAndMisratedAudio) {
    const OpenedPack pack("f32");
    auto owner = build_moonshine_owner_runtime(*pack.source);
    ASSERT_TRUE(owner) << owner.error().to_string();
    // At least the tokenizer, the f16 stem kernels and the self-attention planes of 31 positions.
    const std::uint64_t planes = 2 * 2 * 2 * 8 * 31 * 4, kernels = 2 * (127 * 32 + 7 * 32 * 64 + 3 * 64 * 32);
    // A lower bound only, since the owner may keep more than these three parts. The split-route
    // test compares the sizes exactly.
    EXPECT_GE(owner->retained_host_bytes, *quote_moonshine_tokenizer_bytes(*owner->tokenizer) + planes + kernels);
    // Both halves bind their matrices from the one weight load.
    EXPECT_EQ(owner->runtime->encoder[0].q->buffer, owner->runtime->decoder[0].attn_q->buffer);
    EXPECT_NE(owner->runtime->decoder[0].attn_q->buffer, nullptr);
    const std::vector<float> clip = test::wav_samples("0_6");
    // The sample count is how much of the clip's start is sent. The rate is what the request
    // claims, without any resampling of the samples.
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        std::string error;  // empty: "hello world"
    };
    // The prefix of the message shows which stage refused: empty audio and a wrong rate stop in
    // the frontend, too short audio reaches the encoder. 895 samples are the fewest that give a
    // frame. Successful requests between the refused ones show that the owner stays usable.
    const Case cases[] = {
        {clip.size(), 16000, ""},
        {894, 16000, "moonshine ggml executor encoder failed: moonshine encoder features are invalid: audio too short: 894 samples produce 0 encoder frames"},
        {895, 16000, ""},
        {clip.size(), 8000, "moonshine ggml executor frontend failed: moonshine frontend received unexpected sample rate 8000 (expected 16000)"},
        {0, 16000, "moonshine ggml executor frontend failed: moonshine frontend received empty audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> samples(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(c.samples));
        const MoonshineOwnerRequest request{{audio::AudioSamples::shared(samples), c.rate, 1}, {}};
        auto result = run_moonshine_owner_request(*owner, request, ggml_runtime::JobCancelToken{});
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            // The 895-sample cut has to decode without an error, but its text is not checked, as
            // it holds just the beginning of the speech.
            if (c.samples == clip.size()) {
                EXPECT_EQ(result->text, "hello world");
            }
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

// The split route: an encoder owner's rows decoded on a decoder owner, each holding its own half.
TEST_F(MoonshineCheckpoint, AnEncoderOwnersRowsDecodeOnADecoderOwner) {
    const OpenedPack pack("f32");
    auto encoder = build_moonshine_owner_runtime(*pack.source, nullptr, MoonshineStages::Encoder);
    auto decoder = build_moonshine_owner_runtime(*pack.source, nullptr, MoonshineStages::Decoder);
    ASSERT_TRUE(encoder && decoder);
    // The half that an owner was not built for stays empty, down to the stem's first convolution
    // on the decoder side.
    EXPECT_TRUE(encoder->runtime->decoder.empty());
    EXPECT_TRUE(decoder->runtime->encoder.empty());
    EXPECT_EQ(decoder->runtime->conv1, nullptr);
    const std::vector<float> clip = test::wav_samples("1_0");
    auto rows = encode_moonshine_owner_request(*encoder, {audio::AudioSamples::shared(clip), 16000, 1});
    ASSERT_TRUE(rows) << rows.error().to_string();
    // The decoder was built for a request's plan; a later request's plan must keep its resident
    // spans and stay within its context, and a refused one leaves it as it was.
    const MoonshineKvPlan built = decoder->plan;
    // 31 is max_ctx less one. 40 is the number of encoder frames in 16000 samples, whereas the
    // resident cross span leaves room for much longer audio.
    EXPECT_EQ(built.self.resident, 31u);
    EXPECT_EQ(built.cross.logical, 40u);
    EXPECT_GT(built.cross.resident, 400u);
    using Edit = void (*)(MoonshineKvPlan&);
    const std::string refused = "moonshine ggml executor decoder failed: moonshine decoder graph input is invalid: encoder-decoder ";
    // An edit and the refusal it must cause, empty for an accepted plan. A shorter logical span of
    // 20 fits in the 31 resident positions. The refused ones ask for 32 resident positions where
    // 31 are held, a hard cap of 33 over the ceiling of 32, and 39 resident positions for 40
    // logical ones. The last case repeats the built plan to show that the refusals left the
    // decoder working.
    const std::pair<Edit, std::string> cases[] = {
        {[](MoonshineKvPlan& p) { p.self.logical = 20; }, ""},
        {[](MoonshineKvPlan& p) { ++p.self.resident; },
         fmt::format("moonshine ggml executor decoder failed: moonshine decoder graph input is invalid: moonshine cached decoder resident capacity "
                     "mismatch: cached self/cross=31/{0}, requested=32/{0}",
                     built.cross.resident)},
        {[](MoonshineKvPlan& p) { ++p.self.hard_cap; },
         refused + "SelfAttentionKv plan exceeds runtime ceiling 32: logical=31, resident=31, planned hard cap=33"},
        {[](MoonshineKvPlan& p) { p.cross.resident = 39; }, refused + "CrossAttentionKv resident span does not cover logical span: logical=40, resident=39"},
        {[](MoonshineKvPlan&) {}, ""},
    };
    for (const auto& [edit, refusal] : cases) {
        // Each case edits a fresh copy, so the changes do not add up from case to case.
        MoonshineKvPlan plan = built;
        edit(plan);
        auto text = decode_moonshine_owner_request(*decoder, *rows, {}, plan, ggml_runtime::JobCancelToken{});
        if (refusal.empty()) {
            ASSERT_TRUE(text) << text.error().to_string();
            EXPECT_EQ(text->text, "hello world");
            // An accepted plan becomes the decoder's own: its logical span is 20 after the first
            // case and 31 again after the last.
            EXPECT_EQ(decoder->plan.self.logical, plan.self.logical);
        } else {
            ASSERT_FALSE(text) << refusal;
            EXPECT_EQ(text.error().to_string(), refusal);
        }
        // Between requests the decoder keeps its weights and caches, not its step graph.
        EXPECT_FALSE(decoder->runtime->reusable_step);
    }
    // Beside the tokenizer, an encoder owner keeps the f16 stem kernels, a decoder owner the
    // self-attention planes and the cross-attention rows of its plan.
    const std::uint64_t planes = 2 * 2 * 2 * 8 * 31 * 4, kernels = 2 * (127 * 32 + 7 * 32 * 64 + 3 * 64 * 32);
    // Two layers, 4 bytes per element, key and value, 32 elements per position: 512 bytes for each
    // resident position. Cross rows are counted at 4 bytes, the self-attention planes above at 2.
    const std::uint64_t cross = 2 * 4 * 2 * 32 * built.cross.resident;
    // Each side is given the parts that only the other owner keeps. What they have in common, such
    // as the tokenizer, then cancels out, and the sizes must agree to the byte.
    EXPECT_EQ(encoder->retained_host_bytes + planes + cross, decoder->retained_host_bytes + kernels);
    EXPECT_EQ(decoder->runtime->cross[0].key->ne[1], static_cast<std::int64_t>(built.cross.resident));

    // A decoder built for a plan of one more resident position holds planes of 32 positions and
    // decodes the same text over them.
    MoonshineKvPlan wider = built;
    // 32 positions still respect the hard cap of 32, so only the resident span differs from the
    // plan refused above for its mismatch: here the decoder is built for it.
    wider.self.resident = 32;
    // This overload starts from what the first decoder has already prepared and takes the plan
    // explicitly.
    auto wide = build_moonshine_owner_runtime(decoder->prepared, *pack.source, nullptr, MoonshineStages::Decoder,
                                              ggml_runtime::resolved_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}), wider);
    ASSERT_TRUE(wide) << wide.error().to_string();
    // One more position costs planes / 31 = 7936 / 31 = 256 bytes. The cross span is unchanged and
    // adds nothing.
    EXPECT_EQ(wide->retained_host_bytes, decoder->retained_host_bytes + planes / 31);
    auto over_wider = decode_moonshine_owner_request(*wide, *rows, {}, wider, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(over_wider) << over_wider.error().to_string();
    EXPECT_EQ(over_wider->text, "hello world");
    ASSERT_TRUE(wide->runtime->self_kv);
    // The second dimension of a cached key counts positions, so it shows the resident span that
    // was really allocated.
    EXPECT_EQ(wide->runtime->self_kv->layers[0].key->ne[1], 32);
}

TEST(MoonshineShapes, FrameCountsAndDecoderStateEntries) {
    // The counts follow from three unpadded convolutions of widths 127, 7 and 3 with strides 64, 3
    // and 2. 895 samples give (895 - 127) / 64 + 1 = 13 columns, then (13 - 7) / 3 + 1 = 3, then
    // 1. With 894 the first gives 12 and the second 2, too few for a width of 3, hence no count.
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> frames[] = {{894, std::nullopt}, {895, 1}, {1279, 2}, {16000, 40}, {160000, 415}};
    for (auto [samples, count] : frames) EXPECT_EQ(moonshine_encoder_frame_count(samples), count) << samples;

    // Filled by position, so the numbers must follow the field order of the struct; they repeat
    // the geometry of the imported pack.
    MoonshineGeometry g{48, 32, 2, 2, 4, 8, 4, 64, 64, 32, 1, 2, 16000, 10000.0f};
    auto entries = moonshine_decoder_state_entries(g, 16000, 16000, 1, 40);
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].positions, 31u);
    EXPECT_EQ((*entries)[0].hard_cap, 32u);
    // 31 positions, 2 layers, key and value, 32 elements, 2 bytes: 7936, the same as the planes of
    // the owner tests. The cross entry below uses 4 bytes: 40 * 2 * 2 * 32 * 4 = 20480.
    EXPECT_EQ((*entries)[0].bytes.resident, 31u * 2 * 2 * 32 * 2);
    EXPECT_EQ((*entries)[1].positions, 40u);
    EXPECT_EQ((*entries)[1].bytes.resident, 40u * 2 * 2 * 32 * 4);
    // The encoder frames may fill the cross cap, not pass it.
    auto over_cap = moonshine_decoder_state_entries(g, 16000, 16000, 1, 39);
    ASSERT_FALSE(over_cap);
    EXPECT_EQ(over_cap.error().to_string(), "decoder state 'moonshine.decoder.cross_kv' requires 40 positions, exceeding its hard cap 39");
    // Too short audio and an unexpected sample rate are refused here as well, before any size is
    // worked out.
    EXPECT_FALSE(moonshine_decoder_state_entries(g, 894, 16000, 1, 40));
    EXPECT_FALSE(moonshine_decoder_state_entries(g, 16000, 48000, 1, 40));
    // The self-attention span is max_ctx - 1, so a context of 1 leaves no position to decode in.
    // This changes g and therefore comes last.
    g.max_ctx = 1;
    EXPECT_FALSE(moonshine_decoder_state_entries(g, 16000, 16000, 1, 40));
}

TEST(MoonshineShapes, ImportHelpersTruncateTheRotaryPartAndWriteShortDecimals) {
    // 36 * 0.9 = 32.4 becomes 32 and 36 * 0.01 = 0.36 becomes 0. A fraction above one is not
    // clamped: 2.0 gives 72. Keeping the value within head_dim is up to the geometry check, which
    // refuses such a pack.
    EXPECT_EQ(moonshine_rotary_dim(36, 0.9), 32u);
    EXPECT_EQ(moonshine_rotary_dim(36, 0.01), 0u);
    EXPECT_EQ(moonshine_rotary_dim(36, 2.0), 72u);
    EXPECT_EQ(moonshine_rotary_dim(8, 0.5), 4u);
    // Whole numbers get no decimal point, which is the form the imported pack stores for
    // rope_theta.
    EXPECT_EQ(moonshine_decimal_text(10000.0), "10000");
    EXPECT_EQ(moonshine_decimal_text(0.5), "0.5");
}

// The metadata of a small valid geometry with `changes` put in.
ggml_runtime::GgufMetadata geometry_metadata(std::initializer_list<std::pair<const char*, std::string>> changes) {
    // The architecture value has spaces around it on purpose: the unchanged base must be accepted,
    // so the reader has to ignore them.
    ggml_runtime::GgufMetadata m;
    const std::pair<const char*, const char*> base[] = {
        {"general.architecture", " moonshine-encoder-decoder "}, {"moonshine.vocab_size", "48"}, {"moonshine.d_model", "32"},
        {"moonshine.encoder.n_layers", "2"}, {"moonshine.decoder.n_layers", "2"}, {"moonshine.n_heads", "4"}, {"moonshine.head_dim", "8"},
        {"moonshine.rotary_dim", "4"}, {"moonshine.encoder.ffn_dim", "64"}, {"moonshine.decoder.ffn_dim", "64"}, {"moonshine.decoder.max_ctx", "32"},
        {"moonshine.decoder.bos_token_id", "1"}, {"moonshine.decoder.eos_token_id", "2"}, {"moonshine.audio.sample_rate", "16000"},
        {"moonshine.rope_theta", "1e4"}};
    // Values go in as text, numbers included, and the reader parses them. The changes are written
    // afterwards to the same keys, so a change replaces the base value and a key the base lacks
    // would be added.
    for (auto [k, v] : base) m.values[k].v = std::string(v);
    for (auto [k, v] : changes) m.values[k].v = v;
    return m;
}

TEST(MoonshineShapes, GeometryRefusesTheFirstBadKey) {
    // The unchanged base has to pass first; a refusal in the cases below can then be put down to
    // the one changed key.
    ASSERT_TRUE(read_moonshine_geometry(geometry_metadata({})));
    EXPECT_EQ(read_moonshine_geometry(geometry_metadata({}))->rope_theta, 10000.0f);
    // 512 layers is the highest count allowed, for both halves at once; the cases below show 513
    // refused.
    EXPECT_TRUE(read_moonshine_geometry(geometry_metadata({{"moonshine.encoder.n_layers", "512"}, {"moonshine.decoder.n_layers", "512"}})));
    // One change per case, with the exact message. Rotary 10 is even but above head_dim 8, and 3
    // is small enough but odd, so both parts of that rule are met. d_model 33 differs from 4 * 8 =
    // 32, token id 48 is one past the table, and 4294967296 is 2^32, one past the unsigned 32-bit
    // range.
    const std::pair<std::pair<const char*, std::string>, std::string> cases[] = {
        {{"general.architecture", "whisper-encoder-decoder"}, "moonshine expected general.architecture='moonshine-encoder-decoder', got 'whisper-encoder-decoder'"},
        {{"moonshine.vocab_size", "-5"}, "moonshine GGUF metadata 'moonshine.vocab_size' is invalid: cannot parse '-5' as u64: invalid digit found in string"},
        {{"moonshine.rotary_dim", "10"}, "moonshine GGUF metadata 'moonshine.rotary_dim' is invalid: rotary_dim=10 must be even and <= head_dim=8"},
        {{"moonshine.rotary_dim", "3"}, "moonshine GGUF metadata 'moonshine.rotary_dim' is invalid: rotary_dim=3 must be even and <= head_dim=8"},
        {{"moonshine.d_model", "33"},
         "moonshine GGUF metadata 'moonshine.d_model' is invalid: moonshine.d_model=33 must equal moonshine.n_heads=4 * moonshine.head_dim=8"},
        {{"moonshine.rope_theta", "abc"}, "moonshine GGUF metadata 'moonshine.rope_theta' is invalid: could not parse f32 from 'abc': invalid float literal"},
        {{"moonshine.rope_theta", "-1"}, "moonshine GGUF metadata 'moonshine.rope_theta' is invalid: rope_theta=-1 must be finite and positive"},
        {{"moonshine.decoder.eos_token_id", "48"},
         "moonshine GGUF metadata 'moonshine.decoder.eos_token_id' is invalid: token id 48 out of range for vocab_size 48"},
        {{"moonshine.decoder.bos_token_id", "4294967296"}, "moonshine GGUF metadata 'moonshine.decoder.bos_token_id' is invalid: value does not fit target u32"},
        {{"moonshine.encoder.n_layers", "100000"}, "moonshine GGUF metadata 'moonshine.encoder.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {{"moonshine.decoder.n_layers", "513"}, "moonshine GGUF metadata 'moonshine.decoder.n_layers' is invalid: value 513 exceeds the architecture ceiling 512"},
    };
    for (const auto& [change, text] : cases) {
        auto g = read_moonshine_geometry(geometry_metadata({change}));
        ASSERT_FALSE(g) << change.first;
        EXPECT_EQ(g.error().to_string(), text);
    }
}

// Under a desktop locale that writes "0,5", rope_theta reads as the pack spells it, and a comma
// stays a stray character.
TEST(MoonshineShapes, GeometryReadsRopeThetaUnderADecimalCommaLocale) {
    // The locale holds while this object lives, so it must exist before the metadata is read.
    const vestral::testing::DecimalCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "the locale " << vestral::testing::DecimalCommaLocale::kName << " is not installed";
    // A parser that follows the locale would stop at the point in "10000.5" and get 10000. "0x1p4"
    // is 1 * 2^4 = 16. The expected values are exact as floats, so they can be compared for
    // equality.
    const std::pair<const char*, float> read[] = {{"10000.5", 10000.5f}, {"1e4", 10000.0f}, {"0x1p4", 16.0f}, {"2.5e5", 250000.0f}};
    for (const auto& [text, theta] : read) {
        auto g = read_moonshine_geometry(geometry_metadata({{"moonshine.rope_theta", text}}));
        ASSERT_TRUE(g) << text << ": " << g.error().to_string();
        EXPECT_EQ(g->rope_theta, theta) << text;
    }
    // A parser that follows the locale would read this as 1.5; here the comma makes the whole
    // literal invalid.
    auto g = read_moonshine_geometry(geometry_metadata({{"moonshine.rope_theta", "1,5"}}));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().to_string(), "moonshine GGUF metadata 'moonshine.rope_theta' is invalid: could not parse f32 from '1,5': invalid float literal");
}

}  // namespace
}  // namespace vestral::models::moonshine
