// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"
#include "registry/auxiliary_inventory.h"

namespace vestral::models::qwen {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_u32;
using vestral::testing::with_vocabulary_cut_to;

// The tests start from packs made out of a seeded checkpoint, which needs torch. A skip in SetUp
// keeps the test body from running, so no pack is asked for where torch is absent.
class QwenHostilePack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    }
};

// Each case pairs one edit of the pack with a piece of the refusal it must cause. The numbers show
// which rule is hit: a width of 32 does not divide by 3 heads; a layer count is held against the
// 72 tensors the pack has; and a d_model written as i32 is reported as a missing key, because the
// contract wants another type. The filters' 201 bins are 400 / 2 + 1 for an FFT of 400.
TEST_F(QwenHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    const std::vector<HostileCase> cases = {
        {"audio heads that do not divide", with_u32("qwen3-asr.audio.n_heads", 3), "qwen3-asr.audio.d_model=32 must be divisible by qwen3-asr.audio.n_heads=3"},
        {"no audio layers", with_u32("qwen3-asr.audio.n_layers", 0), "'qwen3-asr.audio.n_layers' is invalid: value must be greater than 0"},
        {"huge decoder layer count", with_u32("qwen3-asr.llm.n_layers", 0xFFFFFFFF), "'qwen3-asr.llm.n_layers' declares 4294967295 layers, more than the 72 tensors"},
        {"negative model width", [](HostilePack& p) { gguf_set_val_i32(p.meta(), "qwen3-asr.llm.d_model", -32); },
         "missing required GGUF metadata key 'qwen3-asr.llm.d_model'"},
        {"huge model width", with_u32("qwen3-asr.llm.d_model", 0x7FFFFFFF), "'audio.proj2.weight' has invalid shape [32, 32]: expected [32, 2147483647]"},
        {"heads not a multiple of the kv heads", with_u32("qwen3-asr.llm.n_heads", 3), "qwen3-asr.llm.n_heads=3 must be divisible by qwen3-asr.llm.n_kv_heads=2"},
        // The contract leaves the ids to the tokenizer, whose failure only drops the prompt text:
        // the request's embedding gather refuses them.
        {"vocabulary and tables smaller than the special ids",
         with_vocabulary_cut_to("qwen3-asr.llm.vocab_size", 1000, 32, {"token_embd.weight", "output.weight"}), "prompt token embedding gather failed"},
        {"audio pad id past the vocabulary", with_u32("qwen3-asr.audio_pad_token_id", 0xFFFFFFFF), "prompt token embedding gather failed"},
        {"embedding of fewer rows than the vocabulary", [](HostilePack& p) { p.reshape("token_embd.weight", {32, 1000}); },
         "'token_embd.weight' has invalid shape [32, 1000]: token embedding table must be ggml [d_model, vocab]"},
        {"no hop", with_u32("qwen3-asr.hop_length", 0), "'qwen3-asr.hop_length' is invalid: value must be greater than 0"},
        {"window longer than the FFT", with_u32("qwen3-asr.win_length", 1000), "'audio.mel_window' has invalid shape [400]: expected [1000]"},
        {"no positions", with_u32("qwen3-asr.llm.max_pos", 0), "'qwen3-asr.llm.max_pos' is invalid: value must be greater than 0"},
        {"mel filters of another band count", [](HostilePack& p) { p.reshape("audio.mel_filters", {16, 201}); },
         "'audio.mel_filters' has invalid shape [16, 201]: expected [32 x 201] from metadata"},
        {"mel filters in half precision", [](HostilePack& p) { p.retype("audio.mel_filters", GGML_TYPE_F16); }, "audio.mel_filters"},
        {"mel window in half precision", [](HostilePack& p) { p.retype("audio.mel_window", GGML_TYPE_F16); }, "audio.mel_window"},
        {"convolution of another kernel", [](HostilePack& p) { p.reshape("audio.conv.1.weight", {5, 5, 1, 8}); },
         "'audio.conv.1.weight' has invalid shape [5, 5, 1, 8]: expected [3, 3, 1, output_channels>0]"},
    };
    // With no refusal function given, the helper uses its own way of loading a recogniser pack.
    // The aligner test passes one, since an aligner is opened and run differently.
    vestral::testing::expect_each_hostile_pack_refused(test::imported_pack(), cases);
}

// An aligner pack loaded as the kernel opens one: verified, built by the auxiliary table's
// factory, then asked to place two words on a second of tone.
std::optional<std::string> aligner_refusal(const std::filesystem::path& path) {
    // Returns the text of the first stage that objects, in the order open, verify, build, align,
    // or none if the pack gets through all of them, which a hostile case must not do.
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return source.error().to_string();
    // The header is verified before anything is built from it, so a contradiction found here does
    // not reach the factory.
    if (auto verified = registry::verify_pack_header(*source); !verified) return verified.error().to_string();
    auto aligner = registry::open_forced_aligner("qwen3-forced-aligner", *source);
    // The factory's error is already the text, whereas align's error carries it in a message
    // field.
    if (!aligner) return aligner.error();
    std::vector<float> samples(16000);
    // A sine of amplitude 0.3 that advances 0.07 radians a sample, about 178 Hz at 16 kHz. It
    // gives the front end finite, non-silent input, so a refusal stems from the pack and not from
    // the audio.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    auto words = (*aligner)->align(decoding::alignment_words("Hello world"), std::nullopt, samples);
    if (!words) return words.error().message;
    return std::nullopt;
}

// These refusals come from several layers, from the metadata check through the decoder's own
// limits to the tokenizer, which is why their wording differs. The vocabulary is contradicted from
// both sides: a declared size of 100 against 151677 tokens, and a list cut to 1000 against a
// declared 151677. A class count of 4294967295 must stop at the ceiling of 1000000, before tables
// of that size are wanted.
TEST_F(QwenHostilePack, EachContradictionOfAnAlignerPackIsRefusedWithItsText) {
    // Adds the aligner's key prefix, so "audio.n_heads" edits qwen3_forced_aligner.audio.n_heads.
    // The expected texts spell the key in full.
    auto set = [](const char* name, std::uint32_t v) { return with_u32(std::string("qwen3_forced_aligner.") + name, v); };
    const std::vector<HostileCase> cases = {
        {"no audio heads", set("audio.n_heads", 0), "'qwen3_forced_aligner.audio.n_heads' is invalid: value must be greater than 0"},
        {"audio heads that do not divide", set("audio.n_heads", 3),
         "'qwen3_forced_aligner.audio.d_model' is invalid: audio d_model 32 must be divisible by audio n_heads 3"},
        {"no audio layers", set("audio.n_layers", 0), "'qwen3_forced_aligner.audio.n_layers' is invalid: value must be greater than 0"},
        {"no kv heads", set("llm.n_kv_heads", 0), "'qwen3_forced_aligner.llm.n_kv_heads' is invalid: value must be greater than 0"},
        {"heads not a multiple of the kv heads", set("llm.n_heads", 3), "qwen decoder n_heads (3) must be a multiple of n_kv_heads (2)"},
        {"huge decoder layer count", set("llm.n_layers", 0xFFFFFFFF), "'qwen3_forced_aligner.llm.n_layers' declares 4294967295 layers, more than the 72 tensors"},
        {"no hop", set("audio.hop_length", 0), "'qwen3_forced_aligner.audio.hop_length' is invalid: value must be greater than 0"},
        {"huge hop", set("audio.hop_length", 0xFFFFFFFF), "hop_length=4294967295 must be <= n_fft=400"},
        {"window longer than the FFT", set("audio.win_length", 100000), "'audio.mel_window' has invalid shape [400]: expected [100000]"},
        {"no classes", set("llm.classify_num", 0), "the timestamp grid needs classes, a segment time and a rate"},
        {"huge class count", set("llm.classify_num", 0xFFFFFFFF), "qwen decoder vocab_size (4294967295) exceeds architecture ceiling 1000000"},
        {"no positions", set("llm.max_positions", 0), "'qwen3_forced_aligner.llm.max_positions' is invalid: value must be greater than 0"},
        {"no audio width", set("audio.d_model", 0), "'qwen3_forced_aligner.audio.d_model' is invalid: value must be greater than 0"},
        {"timestamp id past the vocabulary", set("timestamp_token_id", 0xFFFFFFFF), "Qwen3-ASR tokenizer id 4294967295 is not in vocab"},
        {"vocabulary smaller than the tables", set("llm.embed_vocab_size", 100),
         "token count 151677 does not match 'qwen3_forced_aligner.llm.embed_vocab_size'=100"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(1000), "token count 1000 does not match 'qwen3_forced_aligner.llm.embed_vocab_size'=151677"},
    };
    // Passing aligner_refusal makes a case count as refused whether the pack fails on opening or
    // only during the alignment itself.
    vestral::testing::expect_each_hostile_pack_refused(test::aligner_pack(), cases, aligner_refusal);
}

}  // namespace
}  // namespace vestral::models::qwen
