/*
 * Builds a tokenizer from a pack's metadata by way of the architecture's name, and checks what
 * comes out. One metadata map that is complete for Whisper and one empty map run through a table
 * of names; a row ends either in a Whisper tokenizer that can decode or in the exact error text of
 * the step that refused it.
 */
#include <gtest/gtest.h>

#include "families/builtin_tokenizer.h"
#include "registry_fixtures.h"

namespace vestral::registry {
namespace {

using families::builtin_tokenizer_for_architecture;
using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// A Whisper tokenizer of seven tokens: "h", "e", "he" and the four ids every decode needs.
GgufMetadata whisper_tokenizer_metadata() {
    GgufMetadata m;
    m.values["tokenizer.ggml.model"] = GgufMetadataValue{std::string("gpt2")};
    m.values["tokenizer.ggml.tokens"] =
        GgufMetadataValue{std::vector<std::string>{"h", "e", "he", "<|endoftext|>", "<|startoftranscript|>", "<|transcribe|>", "<|notimestamps|>"}};
    // The pair joins tokens 0 and 1 into "he", which is token 2, so the merge result is itself in
    // the token list.
    m.values["tokenizer.ggml.merges"] = GgufMetadataValue{std::vector<std::string>{"h e"}};
    m.values["tokenizer.ggml.special_token_ids"] = GgufMetadataValue{std::vector<std::uint32_t>{3, 4}};
    // These ids are positions in the token list above: 4 is the start token, 3 the end token, 5
    // transcribe and 6 no-timestamps. Reordering the list means changing them too.
    m.values["tokenizer.ggml.sot_token_id"] = GgufMetadataValue{std::uint32_t{4}};
    m.values["tokenizer.ggml.eot_token_id"] = GgufMetadataValue{std::uint32_t{3}};
    m.values["tokenizer.ggml.transcribe_token_id"] = GgufMetadataValue{std::uint32_t{5}};
    m.values["tokenizer.ggml.no_timestamps_token_id"] = GgufMetadataValue{std::uint32_t{6}};
    return m;
}

TEST(BuiltinTokenizer, ByTheArchitecturesTokenizerId) {
    GgufMetadata bare;
    GgufMetadata whisper = whisper_tokenizer_metadata();
    struct Case {
        std::string_view architecture;
        const GgufMetadata* metadata;
        std::string text;  // empty: built
    } cases[] = {
        {"whisper-encoder-decoder", &whisper, ""},
        {"whisper-encoder-decoder", &bare,
         "builtin tokenizer 'whisper.hf-bpe.v1' materialization failed: Whisper GGUF tokenizer is missing required key 'tokenizer.ggml.model'"},
        {"qwen3-asr-encoder-decoder", &whisper,
         "builtin tokenizer 'qwen3-asr.spm.v1' materialization failed: Qwen3-ASR GGUF tokenizer is missing required key 'qwen3-asr.llm.vocab_size'"},
        {"dolphin-ebranchformer-ctc-attention", &whisper, "unknown builtin tokenizer 'dolphin.char.v0'"},
        {"whisper", &whisper, "unknown builtin model architecture 'whisper'"},
    };
    for (const auto& c : cases) {
        LoadedPack pack{clone_runtime_source(fixtures::scratch_source()), *c.metadata, nullptr};
        auto tokenizer = builtin_tokenizer_for_architecture(c.architecture, pack);
        if (c.text.empty()) {
            ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
            const auto& built = std::get<models::whisper::WhisperTokenizer>(*tokenizer);
            EXPECT_EQ(built.sot_id, 4u);
            // Ids 2 and 1 give "he" and "e"; id 3 is the end token and adds no text.
            EXPECT_EQ(models::whisper::whisper_decode_tokens(built, {2, 1, 3}), "hee");
        } else {
            ASSERT_FALSE(tokenizer) << c.architecture;
            EXPECT_EQ(tokenizer.error().to_string(), c.text);
        }
    }
}

}  // namespace
}  // namespace vestral::registry
