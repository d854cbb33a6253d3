// The TDT host predictor against torch.nn.LSTM, greedy token-and-duration decoding against the
// reference loop, and the loop's edge cases over a joint whose logits are fixed.
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "models/parakeet_tdt/greedy.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet_tdt {
namespace {

using namespace parakeet::test;

// These repeat the predictor width and number of durations that `tdt_metadata` puts into a pack.
// An LSTM layer stacks four gates, so its matrices have 4 * 32 = 128 rows.
constexpr std::uint64_t kPred = 32, kDurations = 5;

TdtPredictorWeights predictor_of(const Goldens& g) {
    TdtPredictorWeights w{g["dec.embed.weight"].values, {}, kPred, kVocab};
    for (int l = 0; l < 2; ++l) {
        const std::string p = "dec.lstm." + std::to_string(l) + ".";
        // The order is positional: input weights, recurrent weights, then the two biases in the
        // same order. The weight pairs have equal sizes here, so swapping them would pass every
        // shape check and only show in the numbers.
        w.layers.push_back({g[p + "w_ih"].values, g[p + "w_hh"].values, g[p + "b_ih"].values, g[p + "b_hh"].values});
    }
    return w;
}

// Filled by hand with the same values as `tdt_metadata`, so decoding can be tested without writing
// a pack. A change to one has to be made in the other.
ParakeetTdtRuntimeConfig tdt_config() {
    ParakeetTdtRuntimeConfig c;
    c.vocab_size = kVocab;
    c.joint_hidden = kJoint;
    c.n_durations = kDurations;
    c.max_symbols_per_step = 10;
    c.blank_token_id = kVocab - 1;
    c.pred_hidden = kPred;
    c.pred_layers = 2;
    return c;
}

TEST(TdtPredictor, LstmStepFollowsTorchLstm) {
    const Goldens g = encoder_goldens("tdt_decoder.bin");
    const TdtPredictorWeights w = predictor_of(g);
    // One state is carried through the whole sequence, so an error in an early step also spoils
    // the later comparisons. Row i of the reference, 32 values starting at i * 32, is the output
    // after token i.
    ParakeetTdtPredictorState state = new_tdt_predictor_state(2, kPred);
    const auto& tokens = g["lstm.tokens"].values;
    const auto& outputs = g["lstm.outputs"].values;
    std::vector<float> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(tdt_lstm_step(w, static_cast<std::uint32_t>(tokens[i]), state, out));
        const std::vector<float> expected(outputs.begin() + i * kPred, outputs.begin() + (i + 1) * kPred);
        EXPECT_LE(relative_to_largest(out, expected), 1e-6) << "step " << i;
    }
    // 33 is the first id outside the vocabulary; the blank, 32, is still a valid input.
    EXPECT_EQ(tdt_lstm_step(w, kVocab, state, out).error(), "parakeet-tdt predictor token id 33 out of range for vocab 33");
    TdtPredictorWeights broken = w;
    // Layer 1 should have 4 * 32 * 32 = 4096 input weights. One value fewer gives the 4095 in the
    // message, which shows that the second layer's sizes are checked too.
    broken.layers[1].w_ih.pop_back();
    EXPECT_EQ(tdt_lstm_step(broken, 0, state, out).error(),
              "parakeet-tdt lstm shape mismatch: input 32 w_ih 4095 w_hh 4096 b_ih 128 b_hh 128 h 32 c 32");
}

TEST(TdtGreedy, HostDecodeFollowsTheReferenceLoop) {
    const Goldens g = encoder_goldens("tdt_decoder.bin");
    const TdtJointWeights joint{g["joint.pred.weight"].values, g["joint.pred.bias"].values, g["joint.out.weight"].values,
                                g["joint.out.bias"].values, kJoint};
    const auto& encoder = g["tdt.encoder"];
    // The second dimension counts the frames, and the values lie frame after frame, as the decoder
    // expects them.
    const std::uint64_t frames = static_cast<std::uint64_t>(encoder.dims[1]);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto tokens = decode_tdt_greedy_host(encoder.values, frames, tdt_config(), predictor_of(g), joint, [] { return false; },
                                         [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(tokens) << tokens.error();
    const auto& expected = g["tdt.tokens"].values;
    // The reference is flat, with four numbers per token: start frame, end frame, id and
    // confidence. Frames and ids must match exactly, and only the confidence is given a tolerance.
    ASSERT_EQ(tokens->size() * 4, expected.size());
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        const ParakeetTdtToken& t = (*tokens)[i];
        EXPECT_EQ(t.start_frame, expected[4 * i]) << i;
        EXPECT_EQ(t.end_frame, expected[4 * i + 1]) << i;
        EXPECT_EQ(t.token_id, expected[4 * i + 2]) << i;
        EXPECT_NEAR(t.confidence, expected[4 * i + 3], 1e-4) << i;
    }
    ASSERT_FALSE(progress.empty());
    // Progress must finish at the full frame count even if the last jump passes over some frames.
    EXPECT_EQ(progress.back(), std::make_pair(frames, frames));
}

std::vector<std::uint32_t> bits_of(std::span<const float> values) {
    std::vector<std::uint32_t> out;
    // Bit patterns are compared because float equality is too loose for zeros of different sign
    // and fails for NaN against itself.
    for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

// Seeded random weights whose row counts are no multiple of four or of the thread counts: predictor
// 26 (104 gate rows), joint 22, 33 tokens and five durations.
struct RandomDecoder {
    static constexpr std::uint64_t kPredictor = 26, kHiddenJoint = 22, kFrames = 40;
    TdtPredictorWeights predictor;
    TdtJointWeights joint;
    std::vector<float> encoder;
    RandomDecoder() {
        // All vectors are drawn in turn from one generator, so adding, resizing or moving a draw
        // changes everything drawn after it.
        std::mt19937 random(53);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        auto values = [&](std::uint64_t n) {
            std::vector<float> out(n);
            for (float& v : out) v = value(random);
            return out;
        };
        // With a predictor width of 26, the embedding has 33 * 26 = 858 values and each gate
        // matrix 104 * 26 = 2704. The joint's output matrix has 38 rows of 22.
        predictor = {values(kVocab * kPredictor), {}, kPredictor, kVocab};
        for (int l = 0; l < 2; ++l) {
            predictor.layers.push_back({values(4 * kPredictor * kPredictor), values(4 * kPredictor * kPredictor), values(4 * kPredictor),
                                        values(4 * kPredictor)});
        }
        joint = {values(kHiddenJoint * kPredictor), values(kHiddenJoint), values((kVocab + kDurations) * kHiddenJoint),
                 values(kVocab + kDurations), kHiddenJoint};
        encoder = values(kFrames * kHiddenJoint);
    }
    ParakeetTdtRuntimeConfig config() const {
        // Only the two widths differ from the shared config; vocabulary, blank, durations and
        // symbol limit stay the same.
        ParakeetTdtRuntimeConfig c = tdt_config();
        c.joint_hidden = kHiddenJoint;
        c.pred_hidden = kPredictor;
        return c;
    }
};

// The gates, the LSTM state, the joint's logits and the decoded tokens keep their bits on any
// thread count, and past one thread every step's rows go to the helpers: each predictor step splits
// both layers' two gate products and the projection, each joint its output rows.
TEST(TdtGreedy, HostDecodeKeepsItsBitsOnAnyThreadCount) {
    const RandomDecoder r;
    struct Run {
        std::vector<std::uint32_t> gates, h, c, logits, tokens;
    };
    auto run = [&](std::uint64_t threads) {
        Run out;
        TdtHostDecoder host(r.predictor, r.joint, threads);
        // The prefill with the blank is itself a predictor step, which matters for the run count
        // checked below.
        EXPECT_TRUE(host.reset_and_prefill(kVocab - 1));
        for (std::uint32_t token : {3u, 17u, 0u, 31u}) {
            // The token id also picks the encoder frame. The largest, 31, is below kFrames = 40,
            // so each slice stays inside the encoder output.
            auto logits = host.joint(std::span<const float>(r.encoder).subspan(token * RandomDecoder::kHiddenJoint, RandomDecoder::kHiddenJoint));
            EXPECT_TRUE(logits);
            // The lambda returns a Run, so a fatal ASSERT is not possible; the branch keeps a
            // failed joint from being read.
            if (logits) {
                const auto bits = bits_of(*logits);
                out.logits.insert(out.logits.end(), bits.begin(), bits.end());
            }
            EXPECT_TRUE(host.advance(token));
            // Taking h from layer 1 and c from layer 0 brings both layers' states into the
            // comparison.
            for (auto [to, from] : {std::pair{&out.gates, &host.state().gates}, {&out.h, &host.state().h[1]}, {&out.c, &host.state().c[0]}}) {
                const auto bits = bits_of(*from);
                to->insert(to->end(), bits.begin(), bits.end());
            }
        }
        // A single thread has no helpers at all. With more, the count must be 5 * 5 + 4 = 29, so a
        // product that quietly stayed on the calling thread would be noticed even though the
        // results are equal.
        if (threads == 1) {
            EXPECT_EQ(host.workers(), nullptr);
        } else {
            EXPECT_NE(host.workers(), nullptr);
            if (host.workers() != nullptr) {
                EXPECT_EQ(host.workers()->threads(), threads);
                EXPECT_EQ(host.workers()->runs(), 5u * 5u + 4u);  // five predictor steps of five products, four joints
            }
        }
        // A complete decode with the same thread count covers the loop itself, beyond the four
        // steps driven by hand.
        auto tokens = decode_tdt_greedy_host(r.encoder, RandomDecoder::kFrames, r.config(), r.predictor, r.joint, {}, {}, threads);
        EXPECT_TRUE(tokens) << tokens.error();
        if (tokens) {
            for (const ParakeetTdtToken& t : *tokens) {
                out.tokens.insert(out.tokens.end(), {static_cast<std::uint32_t>(t.start_frame), static_cast<std::uint32_t>(t.end_frame), t.token_id,
                                                     std::bit_cast<std::uint32_t>(t.confidence)});
            }
        }
        return out;
    };
    const Run one = run(1);
    // Two empty token lists would compare equal, so the reference run has to emit something.
    ASSERT_FALSE(one.tokens.empty());
    for (const std::uint64_t threads : {2u, 3u, 4u}) {
        const Run many = run(threads);
        EXPECT_EQ(many.gates, one.gates) << threads;
        EXPECT_EQ(many.h, one.h) << threads;
        EXPECT_EQ(many.c, one.c) << threads;
        EXPECT_EQ(many.logits, one.logits) << threads;
        EXPECT_EQ(many.tokens, one.tokens) << threads;
    }
}

// A joint whose logits are the same on every evaluation: zero weights, the bias as the logits.
struct FixedJoint {
    TdtPredictorWeights predictor;
    TdtJointWeights joint;
    explicit FixedJoint(std::vector<float> logits) {
        // One layer of width 2, hence 4 * 2 = 8 gate rows. What the predictor computes does not
        // matter, since the joint's zero weights cancel it.
        predictor = {std::vector<float>(kVocab * 2, 0.1f), {{std::vector<float>(8 * 2, 0.1f), std::vector<float>(8 * 2, 0.1f),
                                                             std::vector<float>(8, 0.0f), std::vector<float>(8, 0.0f)}},
                     2, kVocab};
        // Braced initializers are evaluated from left to right, so `logits.size()` is read before
        // the vector is moved into the bias.
        joint = {std::vector<float>(2 * 2, 0.0f), std::vector<float>(2, 0.0f), std::vector<float>(logits.size() * 2, 0.0f), std::move(logits), 2};
    }
};

std::vector<float> logits_with(std::initializer_list<std::pair<std::size_t, float>> tokens, std::initializer_list<std::pair<std::size_t, float>> durations) {
    // Unnamed entries get -5, well below the 1.0 that the cases use for a winner. Durations follow
    // the 33 token logits: duration 4 is entry 33 + 4 = 37.
    std::vector<float> out(kVocab + kDurations, -5.0f);
    for (auto [i, v] : tokens) out[i] = v;
    for (auto [i, v] : durations) out[kVocab + i] = v;
    return out;
}

TEST(TdtGreedy, EdgeCasesOfTheLoop) {
    ParakeetTdtRuntimeConfig c = tdt_config();
    c.joint_hidden = 2;
    // A limit of 3 instead of 10 makes the duration-0 case easy to count: 4 frames * 3 symbols =
    // 12 tokens.
    c.max_symbols_per_step = 3;
    const std::vector<float> frames(4 * 2, 0.0f);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct Case {
        const char* what;
        std::vector<float> logits;
        std::size_t tokens;  // emitted
        std::uint32_t token_id;
        std::uint64_t end_of_first;
        std::string error;
    };
    // The logits do not change, so each step makes the same choice. Duration 2 over four frames
    // emits at frames 0 and 2: two tokens, the first ending at 2. Duration 4 reaches the end in
    // one step: one token ending at 4. A blank with duration 0 must still move on to the next
    // frame, or the loop would not end.
    const Case cases[] = {
        {"blank with duration 0", logits_with({{32, 1.0f}}, {{0, 1.0f}}), 0, 0, 0, ""},
        {"token with duration 0: the symbol limit per frame", logits_with({{7, 1.0f}}, {{0, 1.0f}}), 4 * 3, 7, 0, ""},
        {"a jump past the end is clamped", logits_with({{7, 1.0f}}, {{4, 1.0f}}), 1, 7, 4, ""},
        {"ties go to the highest id", logits_with({{3, 1.0f}, {9, 1.0f}}, {{2, 1.0f}}), 2, 9, 2, ""},
        {"+inf is never chosen", logits_with({{5, inf}, {6, 1.0f}}, {{2, 1.0f}}), 2, 6, 2, ""},
        {"NaN is skipped", logits_with({{5, nan}, {6, 1.0f}}, {{2, 1.0f}}), 2, 6, 2, ""},
        {"no finite token", std::vector<float>(kVocab + kDurations, nan), 0, 0, 0, "parakeet-tdt joint produced no token logits"},
    };
    for (const Case& k : cases) {
        FixedJoint j(k.logits);
        auto tokens = decode_tdt_greedy_host(frames, 4, c, j.predictor, j.joint, {}, {});
        if (!k.error.empty()) {
            ASSERT_FALSE(tokens) << k.what;
            EXPECT_EQ(tokens.error(), k.error);
            continue;
        }
        ASSERT_TRUE(tokens) << k.what << ": " << tokens.error();
        ASSERT_EQ(tokens->size(), k.tokens) << k.what;
        // With no tokens there is no first entry to inspect.
        if (k.tokens == 0) continue;
        EXPECT_EQ((*tokens)[0].token_id, k.token_id) << k.what;
        EXPECT_EQ((*tokens)[0].end_frame, k.end_of_first) << k.what;
    }
    // A jump past the last of three frames ends at the utterance's end, reported last in full.
    {
        FixedJoint j(logits_with({{7, 1.0f}}, {{4, 1.0f}}));
        std::pair<std::uint64_t, std::uint64_t> last{};
        // Six values are three frames of width 2. The jump from frame 0 would land on 4, so both
        // the token's end and the last progress report have to be cut to 3.
        auto tokens = decode_tdt_greedy_host(std::span<const float>(frames).first(6), 3, c, j.predictor, j.joint, {},
                                             [&](std::uint64_t done, std::uint64_t total) { last = {done, total}; });
        ASSERT_TRUE(tokens && tokens->size() == 1u);
        EXPECT_EQ((*tokens)[0].end_frame, 3u);
        EXPECT_EQ(last, std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
    }
    // The joint's bias addition turns -0 into +0, so the total order is checked on the choice itself.
    const float signed_zeros[] = {0.0f, -0.0f, -1.0f};
    // Ties go to the last index, so treating the two zeros as equal would give 1. The result 0
    // shows that +0 ranks above -0.
    EXPECT_EQ(tdt_finite_argmax(signed_zeros), 0u);
    const float ties[] = {2.0f, 2.0f, nan, inf};
    // The tie between the 2.0 entries goes to index 1; the NaN and +inf after them are passed over
    // as not finite.
    EXPECT_EQ(tdt_finite_argmax(ties), 1u);
    const float nothing[] = {nan, -inf};
    EXPECT_EQ(tdt_finite_argmax(nothing), std::nullopt);
    // A +inf token logit makes the emitted token's confidence 0; a NaN one too.
    for (float odd : {inf, nan}) {
        FixedJoint j(logits_with({{5, odd}, {6, 1.0f}}, {{4, 1.0f}}));
        auto tokens = decode_tdt_greedy_host(frames, 4, c, j.predictor, j.joint, {}, {});
        ASSERT_TRUE(tokens);
        // Comparing with 0 also rules out a NaN confidence, because NaN equals nothing.
        EXPECT_EQ((*tokens)[0].confidence, 0.0f);
    }
    FixedJoint j(logits_with({{7, 1.0f}}, {{0, 1.0f}}));
    int calls = 0;
    // The first three polls return false and the fourth cancels. Token 7 with duration 0 keeps the
    // loop on frame 0, so the message pins down where the poll falls: at the second symbol of that
    // frame. An added or removed poll would change this text.
    auto cancelled = decode_tdt_greedy_host(frames, 4, c, j.predictor, j.joint, [&] { return ++calls > 3; }, {});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "parakeet-tdt decode canceled at encoder frame 0, symbol 1");
    // Cancelling on the very first poll stops the decode before any predictor step.
    EXPECT_EQ(decode_tdt_greedy_host(frames, 4, c, j.predictor, j.joint, [] { return true; }, {}).error(),
              "parakeet-tdt decode canceled before predictor prefill");
    // Four frames of width 2 need exactly 8 values, so 7 are refused rather than decoded as three
    // frames.
    EXPECT_EQ(decode_tdt_greedy_host(std::span<const float>(frames).first(7), 4, c, j.predictor, j.joint, {}, {}).error(),
              "parakeet-tdt greedy got 7 encoder values, expected 8");
    // Zero frames is a valid input: the result is empty, and the callback would fail the test if
    // progress were reported.
    auto none = decode_tdt_greedy_host({}, 0, c, j.predictor, j.joint, {}, [](std::uint64_t, std::uint64_t) { FAIL(); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ParakeetTdtRuntimeConfig narrow = c;
    // The joint still has 33 + 5 = 38 rows while this config asks for 33 + 4 = 37, and the
    // mismatch is reported as an error.
    narrow.n_durations = 4;
    EXPECT_EQ(decode_tdt_greedy_host(frames, 4, narrow, j.predictor, j.joint, {}, {}).error(),
              "parakeet-tdt joint head has 38 rows, expected vocab 33 + durations 4");
}

}  // namespace
}  // namespace vestral::models::parakeet_tdt
