/*
 * Tests CTC decoding on small hand-written logit rows: the greedy decoder, the hotword automaton,
 * and the prefix beam search that uses phrase bias. The greedy decode also serves as the
 * yardstick, since the beam search must match it when no hotword is usable and must refuse broken
 * input with the same text. A golden file then compares the beam search with a Python reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bpe_fixture.h"
#include "decoding/ctc_greedy.h"
#include "decoding/ctc_prefix_beam.h"
#include "json/reader.h"

namespace vestral::decoding {
namespace {

using Ids = std::vector<std::uint32_t>;
using Rows = std::vector<std::vector<float>>;

// Stands in for a detokenizer: id 0 becomes A, id 1 becomes B and so on, so the expected text can
// be read off the ids. It never fails.
std::expected<std::string, std::string> ids_text(std::span<const std::uint32_t> ids) {
    std::string s;
    for (auto id : ids) s += static_cast<char>('A' + id);
    return s;
}

// Keeps the rows alive next to the views that the decoders take. The views point into the rows, so
// the rows must not change after construction.
struct Frames {
    Rows rows;
    std::vector<std::span<const float>> spans;
    explicit Frames(Rows r) : rows(std::move(r)) {
        for (const auto& row : rows) spans.emplace_back(row);
    }
};

// One row of width 4 per winner: the winner at 5, the rest at 0.
Frames winners(std::initializer_list<std::uint32_t> ids, std::size_t width = 4) {
    Rows rows;
    for (auto id : ids) {
        std::vector<float> row(width, 0.0f);
        row[id] = 5.0f;
        rows.push_back(row);
    }
    return Frames(std::move(rows));
}

CtcDecodeConfig config(std::size_t vocab = 4, std::uint32_t blank = 0, std::vector<PhraseBiasEntry> bias = {}) {
    return {std::move(bias), vocab, blank};
}

std::expected<CtcDecodeOutput, CtcGreedyDecodeError> greedy(const Frames& f, CtcDecodeConfig c = config()) {
    return ctc_greedy_decode(std::move(c), f.spans, ids_text, {});
}

// Repeats of an id merge into one token unless a blank lies between them: 1 1 0 1 gives two
// tokens, 1 1 2 gives 1 and 2. Spans are half-open, so the first run covers frames 0 to 2 with
// frame 2 excluded. Blanks yield no token or span but still count as frames.
TEST(CtcGreedy, RunsCollapseAndBlanksSeparate) {
    auto a = greedy(winners({1, 1, 0, 1}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->token_ids, (Ids{1, 1}));
    EXPECT_EQ(a->text, "BB");
    ASSERT_EQ(a->token_spans.size(), 2u);
    EXPECT_EQ(a->token_spans[0].start_frame, 0u);
    EXPECT_EQ(a->token_spans[0].end_frame, 2u);
    EXPECT_EQ(a->token_spans[1].start_frame, 3u);
    EXPECT_EQ(a->token_spans[1].end_frame, 4u);
    EXPECT_EQ(a->frame_count, 4u);
    auto b = greedy(winners({1, 1, 2}));
    EXPECT_EQ(b->token_ids, (Ids{1, 2}));
    EXPECT_EQ(b->token_spans[0].end_frame, 2u);
    EXPECT_EQ(b->token_spans[1].start_frame, 2u);
    EXPECT_EQ(b->token_spans[1].end_frame, 3u);
    auto blanks = greedy(winners({0, 0, 0}));
    EXPECT_TRUE(blanks->token_ids.empty());
    EXPECT_TRUE(blanks->token_spans.empty());
    EXPECT_EQ(blanks->text, "");
    EXPECT_EQ(blanks->frame_count, 3u);
}

TEST(CtcGreedy, TiesAndMeanProbability) {
    EXPECT_EQ(greedy(Frames({{0, 3, 3, 0}}))->token_ids, Ids{1});  // equal maxima: the lower id
    // Id 1 wins two frames with softmax probabilities 0.5 and 0.7: the span gets their mean.
    const float l7 = std::log(7.0f / 3.0f);
    // The large negative logits give ids 0 and 3 practically no probability while staying finite,
    // which the decoder requires. In the first row ids 1 and 2 tie at 0.5 and the lower id wins;
    // in the second, (7/3) / (7/3 + 1) = 0.7. The mean is 0.6.
    auto r = greedy(Frames({{-1e4f, 0, 0, -1e4f}, {-1e4f, l7, 0, -1e4f}}));
    ASSERT_EQ(r->token_ids, Ids{1});
    EXPECT_NEAR(r->token_spans[0].probability, 0.6f, 1e-6);
}

TEST(CtcGreedy, RefusalTextsAndFrameState) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(greedy(Frames({})).error().to_string(), "ctc greedy decode: no frame logits");
    // The row is 4 wide and not 5, so this also shows that the blank id is checked before the row
    // widths.
    EXPECT_EQ(greedy(winners({1}), config(5, 5)).error().to_string(), "ctc greedy decode: blank_token_id 5 out of range for vocab_size 5");
    // Frame numbers in messages count from 0, so the third row is frame 2.
    EXPECT_EQ(greedy(Frames({{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0}})).error().to_string(),
              "ctc greedy decode: frame 2 logit row width 3 != vocab_size 4");
    for (float bad : {nan, inf, -inf}) {
        EXPECT_EQ(greedy(Frames({{0, bad, 0, 0}})).error().to_string(), "ctc greedy decode: frame 0 has non-finite logits");
    }
    // A refused frame leaves the decoder as it was.
    auto d = new_ctc_greedy_decoder(config());
    ASSERT_TRUE(d);
    const std::vector<float> good = {0, 5, 0, 0}, short_row = {0, 5};
    ASSERT_TRUE(ctc_greedy_frame_step(*d, good));
    // The width is checked before any state changes, so the count stays at 1 and the decoder can
    // go on with a good frame.
    EXPECT_FALSE(ctc_greedy_frame_step(*d, short_row));
    EXPECT_EQ(d->frames_consumed(), 1u);
    CtcTextDecoder failing = [](std::span<const std::uint32_t>) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("id 1 unknown"));
    };
    // Finishing consumes the decoder, hence the move. The detokenizer's own message is kept behind
    // the decoder's prefix.
    EXPECT_EQ(finish_ctc_greedy_decoder(std::move(*d), failing).error().to_string(), "ctc greedy decode: detokenize failed: id 1 unknown");
}

TEST(CtcGreedy, ProgressAfterEachFrame) {
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    auto f = winners({1, 2, 3});
    // The callback gets the number of frames done, starting at 1, and the total, so the last call
    // reports 3 of 3.
    ASSERT_TRUE(ctc_greedy_decode(config(), f.spans, ids_text, [&](std::size_t k, std::size_t n) { calls.emplace_back(k, n); }));
    EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// The entry with a negative weight and the one without tokens are left out, so two nodes remain:
// the root, 0, and the node for 7.
TEST(HotwordAutomaton, SingleSequenceScores) {
    const std::vector<PhraseBiasEntry> entries = {{{{7}}, 2.0f}, {{{5}}, -1.0f}, {{{}}, 3.0f}};
    HotwordAutomaton a(entries);
    ASSERT_EQ(a.node_count(), 2u);
    EXPECT_EQ(a.node_weight(1), 2.0f);
    EXPECT_EQ(a.end_bonus(1), 2.0f);
    EXPECT_EQ(a.prefix_score(1), 2.0f);
    EXPECT_EQ(a.output_bonus(1), 2.0f);
    EXPECT_EQ(a.tokens(), Ids{7});
    EXPECT_EQ(a.transition(0, 7), 1u);
    // A token that continues no sequence leads back to the root. Another 7 matches afresh from
    // there and lands on node 1 again.
    EXPECT_EQ(a.transition(1, 3), 0u);
    EXPECT_EQ(a.transition(1, 7), 1u);
}

TEST(HotwordAutomaton, FailLinksAndOutputs) {
    // "1 2 3" and "2 3": the node of "1 2 3" fails to "2 3" and outputs both bonuses.
    HotwordAutomaton a(std::vector<PhraseBiasEntry>{{{{1, 2, 3}}, 1.0f}, {{{2, 3}}, 2.0f}});
    const std::size_t n123 = a.transition(a.transition(a.transition(0, 1), 2), 3);
    const std::size_t n23 = a.transition(a.transition(0, 2), 3);
    EXPECT_EQ(a.fail_link(n123), n23);
    // The weight counts once per token: 3 tokens at 1.0 give 3, and 2 tokens at 2.0 give 4.
    // Reaching the end of "1 2 3" also completes "2 3", so both bonuses are due, 7 in all.
    EXPECT_EQ(a.output_bonus(n123), 3.0f + 4.0f);
    EXPECT_EQ(a.prefix_score(n23), 4.0f);
    EXPECT_EQ(a.tokens(), (Ids{1, 2, 3}));
}

TEST(CtcPrefixBeam, WithoutUsableHotwordsItIsTheGreedyDecode) {
    auto f = winners({1, 1, 0, 1, 2});
    // No bias at all, and entries whose weights are zero or negative, must both leave the plain
    // result, spans and probabilities included.
    for (auto bias : {std::vector<PhraseBiasEntry>{}, std::vector<PhraseBiasEntry>{{{{1}}, 0.0f}, {{{2}}, -2.0f}}}) {
        auto beam = decode_ctc_with_phrase_bias(config(4, 0, bias), f.spans, ids_text, {});
        auto g = greedy(f);
        ASSERT_TRUE(beam);
        EXPECT_EQ(beam->token_ids, g->token_ids);
        EXPECT_EQ(beam->token_spans, g->token_spans);
    }
    // The weight is positive here, so the refusals must hold with a usable hotword too.
    EXPECT_EQ(decode_ctc_with_phrase_bias(config(4, 0, {{{{1}}, 1.0f}}), {}, ids_text, {}).error().to_string(),
              "ctc greedy decode: no frame logits");
    EXPECT_EQ(decode_ctc_with_phrase_bias(config(4, 4, {{{{1}}, 1.0f}}), f.spans, ids_text, {}).error().to_string(),
              "ctc greedy decode: blank_token_id 4 out of range for vocab_size 4");
}

// A model's broken frame stops the beam search with the greedy decode's refusal, naming the frame.
TEST(CtcPrefixBeam, RefusesABrokenFrameAsTheGreedyDecodeDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct Case {
        std::vector<float> second_frame;
        const char* error;
    } cases[] = {
        {{0, nan, 0, 0}, "ctc greedy decode: frame 1 has non-finite logits"},
        {{inf, 0, 0, 0}, "ctc greedy decode: frame 1 has non-finite logits"},
        {{0, 0, 0, -inf}, "ctc greedy decode: frame 1 has non-finite logits"},
        {{0, 5}, "ctc greedy decode: frame 1 logit row width 2 != vocab_size 4"},
    };
    for (const auto& c : cases) {
        // The broken frame sits between two good ones, so the message has to name index 1. The
        // positive weight on id 2 keeps the hotword usable.
        const Frames f(Rows{{0, 5, 0, 0}, c.second_frame, {5, 0, 0, 0}});
        auto beam = decode_ctc_with_phrase_bias(config(4, 0, {{{{2}}, 1.0f}}), f.spans, ids_text, {});
        ASSERT_FALSE(beam) << c.error;
        EXPECT_EQ(beam.error().to_string(), c.error);
        EXPECT_EQ(greedy(f).error().to_string(), c.error);
    }
}

TEST(CtcPrefixBeam, HotwordWindowAndSpans) {
    // Eight ids one below the blank fill the top list; hotword id 3 joins only when its
    // log-probability is at least the frame maximum minus 12.
    const std::vector<PhraseBiasEntry> bias = {{{{3}}, 20.0f}};
    // Softmax subtracts the same amount from each logit of a row, so gaps between logits equal
    // gaps between log-probabilities. The bias of 20 outweighs a gap of 12, so id 3 wins as soon
    // as it is let in as a candidate.
    auto run = [&](float hotword_logit) {
        Frames f(Rows{{12, 11, 11, hotword_logit, 11, 11, 11, 11, 11, 11}});
        auto r = decode_ctc_with_phrase_bias(CtcDecodeConfig{bias, 10, 0}, f.spans, ids_text, {});
        // ASSERT_TRUE returns without a value and would not compile in a lambda that returns one.
        // After a failure the empty output lets the checks below go on.
        EXPECT_TRUE(r);
        return r.value_or(CtcDecodeOutput{});
    };
    EXPECT_EQ(run(-0.5f).token_ids, Ids{});  // 12.5 below: not a candidate
    auto near = run(0.0f);                    // exactly 12 below
    EXPECT_EQ(near.token_ids, Ids{3});
    ASSERT_EQ(near.token_spans.size(), 1u);
    EXPECT_EQ(near.token_spans[0].start_frame, 0u);
    EXPECT_EQ(near.token_spans[0].end_frame, 1u);  // a token on the last frame ends at frame + 1
    EXPECT_EQ(near.frame_count, 1u);
}

// Both ids have the same logit and the same weight, so the order of the prefixes decides, and [2]
// is greater than [1]. This is the opposite of the greedy tie rule, where the lower id wins.
TEST(CtcPrefixBeam, EqualFinalScoresTakeTheGreaterPrefix) {
    // Ids 1 and 2 tie in every respect; greedy would take 1, the beam's final choice takes [2].
    const std::vector<PhraseBiasEntry> bias = {{{{1}}, 1.0f}, {{{2}}, 1.0f}};
    Frames f(Rows{{0, 5, 5}});
    auto r = decode_ctc_with_phrase_bias(CtcDecodeConfig{bias, 3, 0}, f.spans, ids_text, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token_ids, Ids{2});
    EXPECT_EQ(greedy(f, config(3, 0))->token_ids, Ids{1});
}

// Each case in the file holds a vocabulary size, a blank id, bias entries and frames, along with
// the expected ids and spans. They are rebuilt into a config and rows, decoded, and compared.
TEST(CtcPrefixBeam, EqualsThePythonReference) {
    auto golden = json::parse(testing::read_data_file("ctc_beam_golden.json"));
    ASSERT_TRUE(golden);
    std::size_t index = 0;
    for (const auto& c : *golden->as_array()) {
        CtcDecodeConfig cfg;
        cfg.vocab_size = c.find("vocab")->as_number()->u64();
        cfg.blank_token_id = static_cast<std::uint32_t>(c.find("blank")->as_number()->u64());
        for (const auto& e : *c.find("entries")->as_array()) {
            PhraseBiasEntry entry;
            entry.weight = static_cast<float>(e.find("weight")->as_number()->to_f64());
            for (const auto& s : *e.find("sequences")->as_array()) {
                auto& seq = entry.sequences.emplace_back();
                for (const auto& t : *s.as_array()) seq.push_back(static_cast<std::uint32_t>(t.as_number()->u64()));
            }
            cfg.phrase_bias.push_back(entry);
        }
        Rows rows;
        for (const auto& r : *c.find("frames")->as_array()) {
            auto& row = rows.emplace_back();
            for (const auto& v : *r.as_array()) row.push_back(static_cast<float>(v.as_number()->to_f64()));
        }
        Frames frames(std::move(rows));
        auto out = decode_ctc_with_phrase_bias(cfg, frames.spans, ids_text, {});
        ASSERT_TRUE(out) << index;
        Ids expected;
        for (const auto& t : *c.find("token_ids")->as_array()) expected.push_back(static_cast<std::uint32_t>(t.as_number()->u64()));
        EXPECT_EQ(out->token_ids, expected) << "case " << index;
        const auto& spans = *c.find("spans")->as_array();
        ASSERT_EQ(out->token_spans.size(), spans.size()) << "case " << index;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto& s = *spans[i].as_array();
            EXPECT_EQ(out->token_spans[i].start_frame, s[0].as_number()->u64());
            EXPECT_EQ(out->token_spans[i].end_frame, s[1].as_number()->u64());
            // Frame bounds must match exactly, but probabilities may differ by rounding, as these
            // are floats checked against decimal text.
            EXPECT_NEAR(out->token_spans[i].probability, s[3].as_number()->to_f64(), 1e-5);
        }
        ++index;
    }
    // Guards against an empty or shortened golden file, with which the loop would pass while
    // checking little or nothing.
    EXPECT_GE(index, 30u);
}

// Minus infinity is the log of zero, so adding it must leave the other value as it is. With two of
// them, a formula built on their difference would give NaN, so that case is pinned as well. Two
// zeros stand for 1 + 1, hence log 2.
TEST(LogAddExp, MinusInfinityIsTheIdentity) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(log_add_exp(-inf, 3.0f), 3.0f);
    EXPECT_EQ(log_add_exp(3.0f, -inf), 3.0f);
    EXPECT_EQ(log_add_exp(-inf, -inf), -inf);
    EXPECT_NEAR(log_add_exp(0.0f, 0.0f), std::log(2.0f), 1e-6);
}

}  // namespace
}  // namespace vestral::decoding
