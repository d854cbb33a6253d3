/*
 * Runs whole decodes through run_seq2seq_greedy_decode, which looks up a decode policy by name,
 * drives the decoder step by step and turns the ids into text. A ScriptedDecoder stands in for the
 * model: its rows fix the token of each step, and seen_steps shows whether the loop reached it at
 * all. The tests cover refused policies, text after the marker, partial text reported through
 * hooks, and the JSON-lines trace. The trace is switched on through environment overlays that
 * belong to the process, so the TraceFile fixture must clear them after each test.
 */
#include "decoding/seq2seq_greedy_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "scripted_decoder.h"

namespace vestral::decoding {
namespace {

using testing::dotted_text;
using testing::peak_row;
using testing::ScriptedDecoder;
using testing::scripted_winners;

constexpr std::size_t kDriverVocab = 16;
constexpr std::uint32_t kDriverEot = 15;

// Filled by position: the prompt {1}, the row width, a budget of 10 steps and the end id. The
// scripts here stay under 10 steps, so the budget does not end a decode.
Seq2SeqDecodeOptions options() { return {{1}, kDriverVocab, 10, kDriverEot}; }

// Both ids lie inside the 16-wide rows, so a script can make a marker the winner of a step.
class MarkerTokenizer : public DecodePolicyTokenizer {
public:
    std::optional<std::uint32_t> audio_pad_token_id() const override { return 13; }
    std::optional<std::uint32_t> audio_end_token_id() const override { return 14; }
};

TEST(Seq2SeqGreedyDriver, CtcPolicyIsRefusedBeforeAnyStep) {
    // One playable step is scripted, so a loop that started by mistake would leave an entry in
    // seen_steps.
    auto d = scripted_winners(kDriverVocab, {2});
    DecodePolicyTokenizer t;
    auto r = run_seq2seq_greedy_decode("sensevoice.greedy.ctc.v0", options(), t, std::nullopt, d, dotted_text, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "builtin decode policy 'sensevoice.greedy.ctc.v0' is CTC (CtcGreedyV0) and cannot run through the seq2seq decode loop");
    // A prompt-builder failure of a CTC policy is reported instead.
    auto bias = run_seq2seq_greedy_decode("sensevoice.greedy.ctc.v0", options(), t, std::vector<BiasPhrase>{{"x", 1.0f}}, d,
                                          dotted_text, nullptr);
    // The same CTC policy with bias phrases gives the phrase-bias error, which shows that the
    // prompt is built before the CTC check.
    EXPECT_EQ(bias.error().to_string(), "builtin decode policy 'sensevoice.greedy.ctc.v0' cannot encode phrase-bias entries");
    auto unknown = run_seq2seq_greedy_decode("nope", options(), t, std::nullopt, d, dotted_text, nullptr);
    EXPECT_EQ(unknown.error().to_string(), "unknown builtin decode policy 'nope'");
    EXPECT_TRUE(d.seen_steps.empty());
    // Loop failures arrive as the loop's own error.
    auto empty = scripted_winners(kDriverVocab, {});
    // The script is empty, so step 0 fails inside the decoder; the driver must hand that on as the
    // loop's error type and not as one of its own.
    auto loop = run_seq2seq_greedy_decode("moss-transcribe-diarize.greedy.seq2seq.v0", options(), t, std::nullopt, empty,
                                          dotted_text, nullptr);
    ASSERT_TRUE(std::holds_alternative<Seq2SeqGreedyDecodeError>(loop.error().error));
}

// Id 14 is the audio end marker and not the end-of-text id 15, yet it ends the decode and is left
// out of the tokens.
TEST(Seq2SeqGreedyDriver, QwenTextComesAfterTheMarkerAndStopsOnAudioMarkers) {
    auto d = scripted_winners(kDriverVocab, {2, 3, 4, 14});
    MarkerTokenizer t;
    // With fewer than three ids the text has no <asr_text> marker yet. The third id brings it, and
    // the result is what follows the marker with the outer spaces trimmed.
    Seq2SeqTextDecoder text = [](std::span<const std::uint32_t> ids) -> std::expected<std::string, Seq2SeqGreedyDecodeError> {
        return ids.size() < 3 ? std::string("language English") : std::string("language English<asr_text> Hi there ");
    };
    auto r = run_seq2seq_greedy_decode("qwen3-asr.greedy.seq2seq.v1", options(), t, std::nullopt, d, text, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Hi there");
    EXPECT_EQ(r->tokens, (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST(Seq2SeqGreedyDriver, PartialTextIsDistinctNonEmptyAndPostProcessed) {
    auto d = scripted_winners(kDriverVocab, {2, 3, 4, 5, kDriverEot});
    DecodePolicyTokenizer t;
    // One text per kept token: "He" is reported, its repeat is not, "Hel" is reported, and the
    // blank one is not.
    const std::vector<std::string> texts = {"He", "He", "Hel", " "};
    Seq2SeqTextDecoder text = [&](std::span<const std::uint32_t> ids) -> std::expected<std::string, Seq2SeqGreedyDecodeError> {
        // The guard for no ids matters, since size() - 1 would wrap around on an empty list.
        return ids.empty() ? std::string() : texts[ids.size() - 1];
    };
    std::vector<std::string> partials;
    std::vector<std::size_t> progress;
    Seq2SeqDecodeHooks hooks{[&](std::size_t done, std::size_t) { progress.push_back(done); },
                             [&](const std::string& p) { partials.push_back(p); }};
    auto r = run_seq2seq_greedy_decode("moss-transcribe-diarize.greedy.seq2seq.v0", options(), t, std::nullopt, d, text, nullptr, hooks);
    ASSERT_TRUE(r);
    EXPECT_EQ(partials, (std::vector<std::string>{"He", "Hel"}));
    // Progress counts the stop step too, so four kept tokens give five calls.
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(r->text, " ");  // KeepText keeps the final text as decoded
}

// Byte-level tokens that hold parts of one character: no partial shows the part as a replacement
// character; the partial after the token that completes it shows the whole character.
TEST(Seq2SeqGreedyDriver, PartialTextWaitsForTheRestOfASplitCharacter) {
    // Puts raw bytes into the byte-level alphabet that BPE vocabularies are written in;
    // decode_bpe_token_ids turns them back into bytes.
    auto mapped = [](std::string_view bytes) {
        std::string out;
        gpt2_bytes_to_unicode(bytes, out);
        return out;
    };
    // 你 is E4 BD A0, 好 E5 A5 BD, the emoji F0 9F 98 80.
    const std::vector<std::string> vocab = {"a", "b", mapped("\xE4\xBD"), mapped("\xA0"), mapped("\xE5\xA5\xBD"), mapped("\xF0\x9F"),
                                            mapped("\x98\x80")};
    auto tokenizer = build_bpe_tokenizer(vocab, std::vector<std::string>{"a b"}, "L", "L");
    ASSERT_TRUE(tokenizer);
    Seq2SeqTextDecoder text = [&](std::span<const std::uint32_t> ids) -> std::expected<std::string, Seq2SeqGreedyDecodeError> {
        return decode_bpe_token_ids(*tokenizer, {}, ids).value();
    };
    auto d = scripted_winners(kDriverVocab, {2, 3, 4, 5, 6, kDriverEot});
    DecodePolicyTokenizer t;
    std::vector<std::string> partials;
    Seq2SeqDecodeHooks hooks{{}, [&](const std::string& p) { partials.push_back(p); }};
    auto r = run_seq2seq_greedy_decode("moss-transcribe-diarize.greedy.seq2seq.v0", options(), t, std::nullopt, d, text, nullptr, hooks);
    ASSERT_TRUE(r);
    // Five tokens give three partials: ids 2 and 5 each end in the middle of a character and
    // report nothing, while 3, 4 and 6 each complete one.
    EXPECT_EQ(partials, (std::vector<std::string>{"\xE4\xBD\xA0", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD\xF0\x9F\x98\x80"}));
    EXPECT_EQ(r->text, "\xE4\xBD\xA0\xE5\xA5\xBD\xF0\x9F\x98\x80");
}

// Points the trace at a file in a temporary directory for the length of one test, so the overlays
// must be set before decode() runs.
class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("vestral-trace-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "trace.jsonl").string();
        set_env_overlay("VESTRAL_SEQ2SEQ_TRACE_FILE", path_);
        set_env_overlay("VESTRAL_SEQ2SEQ_TRACE_MODE", "batch");
        set_env_overlay("VESTRAL_SEQ2SEQ_TRACE_PROVIDER", "cpu");
        // The quote inside the device name makes the header test cover JSON escaping.
        set_env_overlay("VESTRAL_SEQ2SEQ_TRACE_DEVICE", "dev\"0");
    }
    void TearDown() override {
        // Overlays outlive the fixture object; left set, they would make later decodes in this
        // process trace as well.
        for (const char* v : {"VESTRAL_SEQ2SEQ_TRACE_FILE", "VESTRAL_SEQ2SEQ_TRACE_MODE", "VESTRAL_SEQ2SEQ_TRACE_PROVIDER",
                              "VESTRAL_SEQ2SEQ_TRACE_DEVICE"}) {
            set_env_overlay(v, std::nullopt);
        }
        std::filesystem::remove_all(dir_);
    }
    // A file that cannot be opened yields an empty list, so a missing trace shows up as a wrong
    // line count.
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    void decode(ScriptedDecoder& d) {
        DecodePolicyTokenizer t;
        ASSERT_TRUE(run_seq2seq_greedy_decode("whisper.greedy.seq2seq.v1", options(), t, std::nullopt, d, dotted_text, nullptr));
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(TraceFile, HeaderOnceThenTopKAndTokenPerStep) {
    ScriptedDecoder d;
    d.steps.push_back({peak_row(kDriverVocab, 2), {}});
    d.steps.push_back({{}, 4u});  // empty row with a forced token: no top-k record
    d.steps.push_back({peak_row(kDriverVocab, kDriverEot), {}});
    decode(d);
    auto got = lines();
    const std::string s = R"("schema":"vestral.seq2seq-debug-trace.v1")";
    // One header, top_k and token for step 0, token alone for step 1, and both again for step 2: 1
    // + 2 + 1 + 2 = 6.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "{" + s + R"(,"event":"header","mode":"batch","provider":"cpu","device":"dev\"0"})");
    EXPECT_EQ(got[1].substr(0, got[1].find("\"items\"")), "{" + s + R"(,"event":"top_k","step_index":0,)");
    // Items run from the highest value down, and equal values by rising id: 2 first, then 0 and 1.
    EXPECT_NE(got[1].find(R"([{"token_id":2,"value":10.000000},{"token_id":0,"value":0.000000},{"token_id":1,)"), std::string::npos);
    EXPECT_EQ(got[2], "{" + s + R"(,"event":"token","step_index":0,"token_id":2,"is_eot":false})");
    EXPECT_EQ(got[3], "{" + s + R"(,"event":"token","step_index":1,"token_id":4,"is_eot":false})");
    EXPECT_EQ(got[5], "{" + s + R"(,"event":"token","step_index":2,"token_id":15,"is_eot":true})");
    // A second decode appends without a second header.
    auto again = scripted_winners(kDriverVocab, {2, kDriverEot});
    decode(again);
    // The second decode adds two steps of two records each: 6 + 4 = 10.
    EXPECT_EQ(lines().size(), 10u);
}

// The file is opened even with the device missing, but no record is written, not even the header.
TEST_F(TraceFile, CreatedButEmptyWhileDeviceIsUnset) {
    set_env_overlay("VESTRAL_SEQ2SEQ_TRACE_DEVICE", std::nullopt);
    auto d = scripted_winners(kDriverVocab, {2, 3, kDriverEot});
    decode(d);
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

TEST_F(TraceFile, NeverWritesThroughASymbolicLink) {
    // The target has to exist before the decode, so that its size can be read afterwards whether
    // or not anything was written.
    const auto target = dir_ / "target";
    { std::ofstream(target) << ""; }
    std::filesystem::create_symlink(target, path_);
    auto d = scripted_winners(kDriverVocab, {2, kDriverEot});
    // decode() asserts success itself, so this line also checks that losing the trace does not
    // fail the decode.
    decode(d);  // the trace is dropped, the decode is not
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

}  // namespace
}  // namespace vestral::decoding
