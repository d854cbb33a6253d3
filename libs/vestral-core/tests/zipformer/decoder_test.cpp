// The stateless decoder, joiner and greedy search on the host against the float64 reference of
// the imported packs, and on hand-built weights for the symbol cap, the tie rule, the probability
// rule, cancellation and a failed chunk.
#include <cmath>
#include <limits>

#include "checkpoint_fixture.h"
#include "execution/native_execution_scope.h"
#include "models/xasr_zipformer/decoder/greedy_search.h"
#include "models/xasr_zipformer/tokenizer/token_text.h"

namespace vestral::models::xasr_zipformer {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Moves both weight sets into one decoding object, with the context size and blank id taken from
// the pack's geometry. The pack's reader must be set, which the caller asserts first.
XasrHostDecoding loaded(const test::OpenedPack& pack) {
    auto decoder = load_xasr_decoder_weights(*pack.reader, pack.geometry);
    auto joiner = load_xasr_joiner_weights(*pack.reader, pack.geometry);
    EXPECT_TRUE(decoder && joiner);
    return {std::move(*decoder), std::move(*joiner), pack.geometry.decoder_context_size, pack.geometry.blank_id};
}


class HostDecoding : public test::TorchFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostDecoding, MatchesTheReference) {
    const std::string storage = GetParam();
    // The wider bound for q8_0 applies to the joiner logits and the margin test. The decoder
    // output is held to 1e-4 for both storages.
    const double tolerance = storage == "q8_0" ? 3e-2 : 1e-4;
    test::OpenedPack pack(test::imported_pack(storage));
    ASSERT_TRUE(pack.reader);
    const XasrHostDecoding d = loaded(pack);
    const auto& ref = test::reference();
    // The position in this list is part of the reference key, as in "decoder.f32.1" for {5, 9}, so
    // reordering or inserting a context compares it with the wrong record.
    const std::vector<std::vector<std::uint32_t>> contexts = {{0, 0}, {5, 9}, {23, 1}};
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        auto out = run_xasr_decoder(d.decoder, contexts[i]);
        ASSERT_TRUE(out) << out.error();
        EXPECT_LT(test::relative_error(*out, ref["decoder." + storage + "." + std::to_string(i)].values), 1e-4) << i;
    }
    const std::vector<float>& frames = ref["frames"].values;
    // The joiner takes both projections from this scratch, so the encoder and the decoder
    // projection have to be written before it runs. The first 48 values are frame 0 of the 12
    // decoded below.
    XasrJoinerScratch scratch = new_xasr_joiner_scratch(d.joiner);
    ASSERT_TRUE(xasr_linear_matvec(d.joiner.encoder_proj.weight, std::span(frames).first(48), d.joiner.encoder_proj.bias, scratch.encoder_projection));
    ASSERT_TRUE(project_xasr_decoder(d, scratch, blank_xasr_decoder_context(d).ids));
    auto logits = run_xasr_joiner(d.joiner, scratch);
    ASSERT_TRUE(logits);
    const std::vector<float>& expected_logits = ref["logits." + storage].values;
    EXPECT_LT(test::relative_error(*logits, expected_logits), tolerance);

    XasrEmissions e{blank_xasr_decoder_context(d)};
    // Twelve frames of 48 values, numbered from 0, with no cancel check. The call returns how many
    // tokens it appended, which equals the whole list because the emissions started empty.
    auto appended = decode_xasr_greedy_host({frames, 12, 48, 0}, d, kXasrMaxSymbolsPerFrame, e, nullptr);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(*appended, e.tokens.size());
    // Tokens are compared up to the first selection the reference made by a margin the tolerance could flip.
    double largest = 0;
    for (float v : expected_logits) largest = std::max(largest, double(std::abs(v)));
    const auto& selections = ref["selections." + storage].values;
    const auto& margins = ref["margins." + storage].values;
    std::size_t sure = 0;
    // The leading logit may fall and the runner-up rise by the tolerance each, hence the factor
    // two: with a largest logit of 10 and 3e-2, a margin must exceed 0.6. Counting stops at the
    // first close call, because a different pick there changes the context of all later ones.
    // Selection 0 is the blank and adds no token.
    for (std::size_t k = 0; k < margins.size() && margins[k] > 2 * tolerance * largest; ++k) sure += selections[k] != 0;
    const auto& tokens = ref["tokens." + storage].values;
    const auto& token_frames = ref["token_frames." + storage].values;
    ASSERT_GE(e.tokens.size(), sure);
    // Keeps the comparison from passing with next to nothing compared: at least 2 sure tokens for
    // q8_0 and 11 for f32.
    EXPECT_GT(sure, storage == "q8_0" ? 1u : 10u);
    for (std::size_t i = 0; i < sure; ++i) {
        EXPECT_EQ(float(e.tokens[i]), tokens[i]) << i;
        EXPECT_EQ(float(e.frames[i]), token_frames[i]) << i;
        EXPECT_GT(e.probabilities[i], 0.0f);
        EXPECT_LE(e.probabilities[i], 1.0f);
    }
    // Only when no selection was close must the token counts agree; otherwise the two searches may
    // part after the sure tokens.
    if (sure == margins.size()) {
        EXPECT_EQ(e.tokens.size(), tokens.size());
    }
}

// The names select the pack and also form the reference keys, so a new storage needs both an
// import branch and matching reference records.
INSTANTIATE_TEST_SUITE_P(Storages, HostDecoding, ::testing::Values("f32", "q8_0"));

// Width 128 in 128 groups (one channel each): the decoder output is the one-hot of the newest
// context id, the decoder projection passes it on, the encoder projection gives zeros, and
// `logit_of_channel[v]` names the hidden channel that drives logit v (with `bias`).
XasrHostDecoding hand_built(std::vector<int> logit_of_channel, std::vector<float> bias) {
    // The bias length sets the vocabulary size, so `logit_of_channel` needs as many entries. The
    // vocabulary must not exceed 128, or the one-hot rows below would run past their width.
    const std::size_t dim = 128, vocab = bias.size();
    XasrHostDecoding d;
    d.decoder.embedding = {"decoder.EMB.weight", std::vector<float>(dim * vocab), std::nullopt, dim, vocab};
    for (std::size_t t = 0; t < vocab; ++t) d.decoder.embedding.values[t * dim + t] = 1.0f;
    d.decoder.conv = {"decoder.conv.weight", {2, 1, dim}, std::vector<float>(2 * dim)};
    // Each channel has two weights, for the older and the newer context position. Setting only the
    // second makes the output depend on the newest token alone.
    for (std::size_t o = 0; o < dim; ++o) d.decoder.conv.values[o * 2 + 1] = 1.0f;
    // A one-value encoder frame projected by zero weights: the frame contents cannot influence the
    // logits, so the tests steer the search through context and bias only.
    d.joiner.encoder_proj = {{"joiner.encoder_proj.weight", std::vector<float>(dim), std::nullopt, 1, dim}, std::vector<float>(dim)};
    d.joiner.decoder_proj = {{"joiner.decoder_proj.weight", std::vector<float>(dim * dim), std::nullopt, dim, dim}, std::vector<float>(dim)};
    for (std::size_t i = 0; i < dim; ++i) d.joiner.decoder_proj.weight.values[i * dim + i] = 1.0f;
    d.joiner.output_linear = {{"joiner.OL.weight", std::vector<float>(dim * vocab), std::nullopt, dim, vocab}, std::move(bias)};
    for (std::size_t v = 0; v < vocab; ++v) {
        // An entry of -1 leaves the row at zero, and that logit is then its bias whatever the
        // context.
        if (logit_of_channel[v] >= 0) d.joiner.output_linear.weight.values[v * dim + logit_of_channel[v]] = 1.0f;
    }
    return d;
}

TEST(XasrGreedy, EmitsThenBlanksCapsSymbolsAndBreaksTiesUpward) {
    // After a blank context token 1 wins; once 1 is newest the blank does.
    const XasrHostDecoding hi = hand_built({1, 0, -1, -1}, {0, 0, -1, -1});
    const std::vector<float> frames(3, 0.0f);
    XasrEmissions e{blank_xasr_decoder_context(hi)};
    // Three frames of width 1, numbered from 120. Frame 120 emits token 1 and then meets the
    // blank; the next two frames give the blank at once, so the total is one token.
    ASSERT_EQ(decode_xasr_greedy_host({frames, 3, 1, 120}, hi, 8, e, nullptr).value(), 1u);
    EXPECT_EQ(e.tokens, std::vector<std::uint32_t>{1});
    EXPECT_EQ(e.frames, std::vector<std::uint64_t>{120});
    // The blank is not pushed into the context. If it were, token 1 would win again on the next
    // frame.
    EXPECT_EQ(e.context.ids, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(xasr_tokens_to_text(XasrTokenTable{{"<blk>", "\u2581hi", "a", "b"}, 0}, e.tokens).value(), "hi");

    // Tokens 2 and 3 tie above everything: the later index is emitted, eight times per frame.
    const XasrHostDecoding tie = hand_built({-1, -1, -1, -1}, {0, 0, 5, 5});
    XasrEmissions capped{blank_xasr_decoder_context(tie)};
    // The blank never wins here, so the cap alone ends each frame: 2 frames times 8 symbols is 16.
    // The entries at 7 and 8 show the frame number moving on exactly at the cap.
    ASSERT_EQ(decode_xasr_greedy_host({std::span(frames).first(2), 2, 1, 0}, tie, 8, capped, nullptr).value(), 16u);
    EXPECT_EQ(capped.tokens, std::vector<std::uint32_t>(16, 3));
    EXPECT_EQ(capped.frames[7], 0u);
    EXPECT_EQ(capped.frames[8], 1u);
    EXPECT_EQ(capped.context.ids, (std::vector<std::uint32_t>{3, 3}));

    XasrEmissions none{blank_xasr_decoder_context(tie)};
    int asked = 0;
    // This callback would cancel on its first call. With no frames it is not asked at all, and the
    // empty input counts as a success with 0 tokens.
    EXPECT_EQ(decode_xasr_greedy_host({{}, 0, 1, 0}, tie, 8, none, [&] { return ++asked > 0; }).value(), 0u);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(decode_xasr_greedy_host({std::span(frames).first(2), 3, 1, 0}, tie, 8, none, nullptr).error(), "xasr greedy got 2 encoder values, expected 3");
}

TEST(XasrGreedy, AFailedChunkLeavesTheEmissionsAsTheyWere) {
    const XasrHostDecoding tie = hand_built({-1, -1, -1, -1}, {0, 0, 5, 5});
    const std::vector<float> frames(3, 0.0f);
    XasrEmissions e{blank_xasr_decoder_context(tie)};
    // A first chunk of one frame with a cap of 2 leaves two tokens at frame 0, the state that the
    // failing chunk must preserve.
    ASSERT_TRUE(decode_xasr_greedy_host({std::span(frames).first(1), 1, 1, 0}, tie, 2, e, nullptr));
    int asked = 0;
    // The third call cancels, after the chunk's first frame has been decoded. Tokens of that
    // frame, number 1, must not appear: tokens, frames and probabilities all stay at the two
    // entries from frame 0.
    auto canceled = decode_xasr_greedy_host({frames, 3, 1, 1}, tie, 2, e, [&] { return ++asked > 2; });
    EXPECT_EQ(canceled.error(), "xasr-zipformer decode canceled at encoder frame 2");
    EXPECT_EQ(e.tokens.size(), 2u);
    EXPECT_EQ(e.frames, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(e.probabilities.size(), 2u);
    XasrEmissions fresh{blank_xasr_decoder_context(tie)};
    EXPECT_EQ(decode_xasr_greedy_host({frames, 3, 1, 0}, tie, 8, fresh, [] { return true; }).error(), "xasr-zipformer decode canceled at encoder frame 0");
    EXPECT_TRUE(fresh.tokens.empty());
}

TEST(XasrDecoder, ContextChecksAndTheReluOfTheGroupedConvolution) {
    XasrHostDecoding d = hand_built({-1, -1, -1, -1}, {0, 0, 0, 0});
    XasrDecoderContext c = blank_xasr_decoder_context(d);
    // Each push drops the oldest id: {0, 0} becomes {0, 5}, then {5, 9}. Ids are not checked
    // against the vocabulary of 4 here; that happens when the decoder runs, as with id 4 below.
    c.push(5), c.push(9);
    EXPECT_EQ(c.ids, (std::vector<std::uint32_t>{5, 9}));
    EXPECT_EQ(run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{0}).error(), "xasr decoder expected context_size 2, got 1");
    EXPECT_EQ(run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{0, 4}).error(), "xasr decoder token id 4 out of range for vocab 4");
    d.decoder.conv.values[2 * 2 + 1] = -1.0f;  // channel 2 now negative for token 2
    // Token 2 is newest, so channel 2 gets 1 times -1 and the ReLU raises it to 0. Channel 1 is 0
    // for another reason: token 1 sits in the older position, whose weights are zero.
    auto out = run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{1, 2});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[1], 0.0f);
    EXPECT_EQ((*out)[2], 0.0f);
    // Row 3, column 3 of the embedding, which feeds channel 3 when token 3 is newest. The ReLU has
    // to turn the NaN into 0 and not hand it on to the joiner.
    d.decoder.embedding.values[3 * 128 + 3] = kNaN;
    EXPECT_EQ(run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{0, 3}).value()[3], 0.0f);
    d.decoder.conv_groups = 3;
    EXPECT_EQ(run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{0, 0}).error(), "xasr decoder channels 128 must be divisible by groups 3");
    // An embedding width whose input size wraps is refused before anything is sized from it.
    d.decoder.conv_groups = 1;
    // Two context positions times 2^63 is 2^64, which wraps to 0 in 64 bits. One group divides
    // every width, so the divisibility check above does not hide the overflow check.
    d.decoder.embedding.input_dim = std::uint64_t{1} << 63;
    EXPECT_EQ(run_xasr_decoder(d.decoder, std::vector<std::uint32_t>{0, 0}).error(), "xasr decoder input shape overflow");
}

TEST(XasrJoinerLogits, SelectionAndProbability) {
    const std::vector<float> tie{1, 3, 3, -kInf, kNaN};
    // Among equal finite logits the later index wins, and infinities and NaN are passed over. The
    // probability over such a list is reported as 0, not as NaN.
    EXPECT_EQ(xasr_argmax_finite(tie), 2u);
    EXPECT_EQ(xasr_token_probability(tie, 2), 0.0f);
    EXPECT_EQ(xasr_argmax_finite(std::vector<float>{0, 0}), 1u);
    EXPECT_FLOAT_EQ(xasr_token_probability(std::vector<float>{0, 0}, 1), 0.5f);
    // The two zeros are not treated as a tie: 0.0 ranks above -0.0, so index 0 wins. A plain
    // numeric comparison would call them equal and give index 1.
    EXPECT_EQ(xasr_argmax_finite(std::vector<float>{0.0f, -0.0f}), 0u);
    const std::vector<float> infinite{kInf, 1};
    EXPECT_EQ(xasr_argmax_finite(infinite), 1u);
    EXPECT_EQ(xasr_token_probability(infinite, 1), 0.0f);
    // With no finite logit there is no choice to make, so the result is empty and callers must
    // handle that case.
    EXPECT_EQ(xasr_argmax_finite(std::vector<float>{kNaN, kInf}), std::nullopt);
    // Softmax by hand: e^ln 3 = 3 and e^0 = 1, so the first token gets 3 / 4.
    EXPECT_NEAR(xasr_token_probability(std::vector<float>{std::log(3.0f), 0}, 0), 0.75f, 1e-6);
}

// Blank batches are for a full-device request on a CUDA, HIP or Vulkan GPU lane, unless the
// switch turns them off; an unknown word leaves them on.
TEST(XasrSpeculativeBlankBatch, OnlyAFullDeviceAcceleratedGpuLaneWithTheSwitchNotOff) {
    using ggml_runtime::BackendProvider;
    using ggml_runtime::GraphBackendKind;
    // The rows that expect false mostly differ from the first in one condition. The last two also
    // switch the feature on, showing that the variable cannot override the lane kind.
    const struct {
        const char* name;
        GraphBackendKind lane;
        std::uint8_t placement;
        BackendProvider provider;
        std::optional<std::string> variable;
        bool expected;
    } cases[] = {
        {"cuda", GraphBackendKind::Gpu, 1, BackendProvider::Cuda, std::nullopt, true},
        {"hip", GraphBackendKind::Gpu, 1, BackendProvider::Hip, "maybe", true},
        {"vulkan switched on", GraphBackendKind::Gpu, 1, BackendProvider::Vulkan, "1", true},
        {"switched off", GraphBackendKind::Gpu, 1, BackendProvider::Cuda, " Off ", false},
        {"hybrid request", GraphBackendKind::Gpu, 2, BackendProvider::Cuda, std::nullopt, false},
        {"no accelerated device", GraphBackendKind::Gpu, 1, BackendProvider::Cpu, std::nullopt, false},
        {"cpu lane", GraphBackendKind::Cpu, 1, BackendProvider::Cuda, "on", false},
        {"metal lane", GraphBackendKind::Metal, 1, BackendProvider::Cuda, "on", false},
    };
    // The device is state of this thread and is changed in every round, so it is saved here and
    // put back after the loop for the tests that follow.
    const ggml_runtime::LaneDevice before = ggml_runtime::current_thread_graph_backend();
    for (const auto& c : cases) {
        const vestral::testing::ScopedEnv env{"VESTRAL_XASR_SPECULATIVE_BLANK_BATCH", c.variable};
        execution::ExecutionLaneKey key;
        key.placement = c.placement;
        key.device.route = {"r", std::nullopt, 0};
        const execution::PreviousRequestLaneKey entered(key);
        ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"GPU-0", std::nullopt, 0, true, c.provider});
        // Only the lane kind is passed. Placement, provider and switch are picked up from the
        // entered lane key, the thread's device and the environment, so all three must be set
        // before this call.
        EXPECT_EQ(xasr_speculative_blank_batch_enabled(c.lane), c.expected) << c.name;
    }
    ggml_runtime::set_thread_graph_backend(before);
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
