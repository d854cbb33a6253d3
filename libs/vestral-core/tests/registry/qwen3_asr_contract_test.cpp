/*
 * Starts from one tiny, valid Qwen3-ASR pack, given as metadata keys and tensor shapes, and
 * changes it case by case to fix what the contracts accept and the exact text of each refusal. The
 * metadata contract runs first and yields a config; the tensor contract then checks the shapes in
 * an index against that config. The shared composer entry point does both in one call. The two
 * builder functions must stay consistent with each other, since the cases rely on the unedited
 * pack being accepted. The last test covers the prompt budget error texts separately.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "models/qwen/pack_check.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/prompt_budget_error.h"
#include "pack_test_packs.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::qwen {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;
using Dims = std::vector<std::uint64_t>;

// A small, complete Qwen3-ASR geometry: 16 mels over 9 bins, one audio layer of width 8, one
// language-model layer of width 8 (2 query heads and 1 key/value head of 4), vocabulary 10.
GgufMetadata qwen_metadata() {
    GgufMetadata m;
    m.values["general.architecture"] = GgufMetadataValue{std::string("qwen3-asr")};
    const std::pair<const char*, std::uint32_t> values[] = {
        {"sample_rate", 16000}, {"n_mels", 16},        {"n_fft", 16},          {"win_length", 16},      {"hop_length", 8},
        {"audio.n_layers", 1},  {"audio.d_model", 8},  {"audio.n_heads", 2},   {"llm.n_layers", 1},     {"llm.d_model", 8},
        {"llm.n_heads", 2},     {"llm.n_kv_heads", 1}, {"llm.head_dim", 4},    {"llm.vocab_size", 10},  {"llm.max_pos", 32},
        {"audio_start_token_id", 1}, {"audio_end_token_id", 2}, {"audio_pad_token_id", 3}, {"eos_token_id", 4}, {"pad_token_id", 5},
    };
    // The architecture name goes in front of each key here, so the table holds the bare names. All
    // numbers are stored as 32-bit values; the cases put in other value types to test the
    // conversion.
    for (const auto& [key, value] : values) m.values[std::string("qwen3-asr.") + key] = GgufMetadataValue{value};
    return m;
}

// The shapes follow from the metadata. The 9 bins are n_fft / 2 + 1 = 16 / 2 + 1, queries are 2
// heads * 4 = 8 wide, and keys and values 1 * 4 = 4. The 16 mels shrink to 2 rows over three
// convolutions, and times the 2 output channels of the third this gives the 4 in
// audio.conv_out.weight. Changing a number in the metadata means changing the matching shapes
// here.
std::map<std::string, Dims> qwen_tensors() {
    std::map<std::string, Dims> t = {
        {"audio.mel_filters", {16, 9}},   {"audio.mel_window", {16}},     {"audio.conv.1.weight", {3, 3, 1, 4}},
        {"audio.conv.1.bias", {4}},       {"audio.conv.2.weight", {3, 3, 4, 4}}, {"audio.conv.2.bias", {4}},
        {"audio.conv.3.weight", {3, 3, 4, 2}}, {"audio.conv.3.bias", {2}}, {"audio.conv_out.weight", {4, 8}},
        {"audio.conv_out.bias", {8}},     {"audio.ln_post.weight", {8}},  {"audio.ln_post.bias", {8}},
        {"audio.proj1.bias", {8}},        {"audio.proj1.weight", {8, 8}}, {"audio.proj2.weight", {8, 8}},
        {"audio.proj2.bias", {8}},
        {"blk.0.attn_norm.weight", {8}},  {"blk.0.attn_q.weight", {8, 8}}, {"blk.0.attn_k.weight", {8, 4}},
        {"blk.0.attn_v.weight", {8, 4}},  {"blk.0.attn_output.weight", {8, 8}}, {"blk.0.attn_q_norm.weight", {4}},
        {"blk.0.attn_k_norm.weight", {4}}, {"blk.0.ffn_norm.weight", {8}}, {"blk.0.ffn_gate.weight", {8, 16}},
        {"blk.0.ffn_up.weight", {8, 16}}, {"blk.0.ffn_down.weight", {16, 8}}, {"output_norm.weight", {8}},
        {"token_embd.weight", {8, 10}},   {"output.weight", {8, 10}},
    };
    const std::pair<const char*, Dims> audio[] = {
        {"attn_norm.weight", {8}}, {"attn_norm.bias", {8}}, {"attn_q.weight", {8, 8}}, {"attn_q.bias", {8}},
        {"attn_k.weight", {8, 8}}, {"attn_k.bias", {8}},    {"attn_v.weight", {8, 8}}, {"attn_v.bias", {8}},
        {"attn_out.weight", {8, 8}}, {"attn_out.bias", {8}}, {"ffn_norm.weight", {8}}, {"ffn_norm.bias", {8}},
        {"ffn_up.weight", {8, 32}}, {"ffn_up.bias", {32}},  {"ffn_down.weight", {32, 8}}, {"ffn_down.bias", {8}},
    };
    // The suffixes belong to audio layer 0, the single layer that the metadata declares.
    for (const auto& [suffix, dims] : audio) t[std::string("audio.blk.0.") + suffix] = dims;
    return t;
}

ggml_runtime::GgufTensorIndex index_of(const std::map<std::string, Dims>& tensors) {
    std::vector<registry::test_packs::IndexEntry> entries;
    for (const auto& [name, dims] : tensors) entries.push_back({name, dims});
    return registry::test_packs::index_of(entries);
}

// Each case changes or removes one key of valid metadata. Numbers may also be given as text: a
// leading plus is accepted, but a space, a minus or an empty text is refused with the parse error.
// A float is reported as a missing key, not as a bad value. Zero is allowed for sample_rate but
// not for n_fft, and 4294967296 is 2^32, one more than a u32 can hold.
TEST(Qwen3AsrContract, MetadataRules) {
    struct Case {
        std::string key;
        std::optional<GgufMetadataValue> value;  // none: removed
        std::string text;                         // empty: accepted
    };
    // The failing key named in the text is not always the edited one: with 3 audio heads the fault
    // is put on audio.d_model, as 8 is not divisible by 3. With 4 key/value heads against 2 query
    // heads both the limit and the divisibility rule are broken, and the expected text shows that
    // the limit is checked first.
    const std::vector<Case> cases = {
        {"general.architecture", GgufMetadataValue{std::string("qwen3-asr-encoder-decoder")},
         "qwen3-asr expected general.architecture='qwen3-asr', got 'qwen3-asr-encoder-decoder'"},
        {"qwen3-asr.llm.max_pos", std::nullopt, "qwen3-asr missing required GGUF metadata key 'qwen3-asr.llm.max_pos'"},
        {"qwen3-asr.n_mels", GgufMetadataValue{std::string("128")}, ""},
        {"qwen3-asr.n_mels", GgufMetadataValue{std::string("+128")}, ""},
        {"qwen3-asr.n_mels", GgufMetadataValue{std::string(" 128")},
         "qwen3-asr GGUF metadata 'qwen3-asr.n_mels' is invalid: cannot parse ' 128' as u64: invalid digit found in string"},
        {"qwen3-asr.n_mels", GgufMetadataValue{std::string("-1")},
         "qwen3-asr GGUF metadata 'qwen3-asr.n_mels' is invalid: cannot parse '-1' as u64: invalid digit found in string"},
        {"qwen3-asr.n_mels", GgufMetadataValue{std::string("")},
         "qwen3-asr GGUF metadata 'qwen3-asr.n_mels' is invalid: cannot parse '' as u64: cannot parse integer from empty string"},
        {"qwen3-asr.n_mels", GgufMetadataValue{128.0f}, "qwen3-asr missing required GGUF metadata key 'qwen3-asr.n_mels'"},
        {"qwen3-asr.sample_rate", GgufMetadataValue{std::uint32_t{0}}, ""},
        {"qwen3-asr.sample_rate", GgufMetadataValue{std::uint64_t{4294967296}},
         "qwen3-asr GGUF metadata 'qwen3-asr.sample_rate' is invalid: value does not fit target u32"},
        {"qwen3-asr.n_fft", GgufMetadataValue{std::uint32_t{0}}, "qwen3-asr GGUF metadata 'qwen3-asr.n_fft' is invalid: value must be greater than 0"},
        {"qwen3-asr.audio.n_heads", GgufMetadataValue{std::uint32_t{3}},
         "qwen3-asr GGUF metadata 'qwen3-asr.audio.d_model' is invalid: qwen3-asr.audio.d_model=8 must be divisible by "
         "qwen3-asr.audio.n_heads=3"},
        {"qwen3-asr.llm.n_kv_heads", GgufMetadataValue{std::uint32_t{4}},
         "qwen3-asr GGUF metadata 'qwen3-asr.llm.n_kv_heads' is invalid: qwen3-asr.llm.n_kv_heads=4 must be <= qwen3-asr.llm.n_heads=2"},
    };
    for (const auto& c : cases) {
        auto m = qwen_metadata();
        if (c.value) m.values[c.key] = *c.value;
        else m.values.erase(c.key);
        auto config = qwen3_asr_metadata_contract(m);
        if (c.text.empty()) {
            // GoogleTest evaluates the streamed message only when the check fails, so error() is
            // not called on a config that holds a value.
            EXPECT_TRUE(config) << c.key << ": " << config.error().to_string();
        } else {
            ASSERT_FALSE(config) << c.key;
            EXPECT_EQ(config.error().to_string(), c.text);
        }
    }
    // Reaching the divisibility rule takes two edits, which the one-key table cannot express: 2
    // key/value heads stay within 3 query heads but do not divide them.
    auto m = qwen_metadata();
    m.values["qwen3-asr.llm.n_heads"] = GgufMetadataValue{std::uint32_t{3}};
    m.values["qwen3-asr.llm.n_kv_heads"] = GgufMetadataValue{std::uint32_t{2}};
    EXPECT_EQ(qwen3_asr_metadata_contract(m).error().to_string(),
              "qwen3-asr GGUF metadata 'qwen3-asr.llm.n_heads' is invalid: qwen3-asr.llm.n_heads=3 must be divisible by "
              "qwen3-asr.llm.n_kv_heads=2");
    auto config = qwen3_asr_metadata_contract(qwen_metadata());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->llm_max_positions, 32u);
    EXPECT_EQ(config->pad_token_id, 5u);
}

TEST(Qwen3AsrContract, TensorRules) {
    using Edit = std::function<void(std::map<std::string, Dims>&)>;
    // The returned edit captures the name and dims by value, since it runs long after this call
    // has ended. Setting a name that is absent would add the tensor.
    auto set = [](std::string name, Dims dims) -> Edit { return [=](auto& t) { t[name] = dims; }; };
    auto drop = [](std::string name) -> Edit { return [=](auto& t) { t.erase(name); }; };
    const std::string prefix = "qwen3-asr GGUF tensor ";
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string text;  // empty: accepted
    };
    // Some rules are looser than the shapes suggest. The conv_out bias may be absent but must have
    // width 8 when present, an audio attention matrix needs rank 2 and one side of 8, and an FFN
    // bias just has to be non-empty. Others depend on order: the gate {16, 8} is refused although
    // {8, 16} is right. The case with two faults expects the language model's, so those layers are
    // checked before the audio layers. There is no fallback to token_embd.weight when
    // output.weight is missing.
    const std::vector<Case> cases = {
        {"complete", {}, ""},
        {"no conv_out bias", {drop("audio.conv_out.bias")}, ""},
        {"an FFN bias of any width", {set("audio.blk.0.ffn_down.bias", {5})}, ""},
        {"an attention matrix with one side of the width", {set("audio.blk.0.attn_q.weight", {3, 8})}, ""},
        {"mel filters", {set("audio.mel_filters", {16, 8})}, prefix + "'audio.mel_filters' has invalid shape [16, 8]: expected [16 x 9] from metadata"},
        {"mel window", {drop("audio.mel_window")}, "qwen3-asr missing required GGUF tensor 'audio.mel_window'"},
        {"conv input channels", {set("audio.conv.2.weight", {3, 3, 3, 4})},
         prefix + "'audio.conv.2.weight' has invalid shape [3, 3, 3, 4]: expected [3, 3, 4, output_channels>0]"},
        {"conv_out bias", {set("audio.conv_out.bias", {7})}, prefix + "'audio.conv_out.bias' has invalid shape [7]: expected [8]"},
        {"conv_out rows", {set("audio.conv_out.weight", {6, 8})}, prefix + "'audio.conv_out.weight' has invalid shape [6, 8]: expected [4, 8]"},
        {"transposed gate", {set("blk.0.ffn_gate.weight", {16, 8})},
         prefix + "'blk.0.ffn_gate.weight' has invalid shape [16, 8]: expected ordered ggml [d_model, ffn_dim] with d_model=8"},
        {"language model before audio layers", {set("audio.blk.0.attn_k.bias", {7}), set("blk.0.attn_k.weight", {8, 8})},
         prefix + "'blk.0.attn_k.weight' has invalid shape [8, 8]: key projection must be ggml [d_model, n_kv_heads*head_dim]"},
        {"empty FFN bias", {set("audio.blk.0.ffn_up.bias", {0})},
         prefix + "'audio.blk.0.ffn_up.bias' has invalid shape [0]: expected non-empty audio FFN bias vector"},
        {"rank-3 attention matrix", {set("audio.blk.0.attn_v.weight", {8, 8, 1})},
         prefix + "'audio.blk.0.attn_v.weight' has invalid shape [8, 8, 1]: expected rank-2 audio attention matrix with one dimension = "
                  "audio hidden size"},
        {"tied output", {drop("output.weight")}, "qwen3-asr missing required GGUF tensor 'output.weight'"},
    };
    // The cases edit tensors alone, so one config serves them all.
    auto config = qwen3_asr_metadata_contract(qwen_metadata());
    ASSERT_TRUE(config);
    for (const auto& c : cases) {
        auto tensors = qwen_tensors();
        // Edits go into a fresh copy of the tensors, so no case sees the changes of another.
        for (const auto& edit : c.edits) edit(tensors);
        auto contract = qwen3_asr_tensor_contract(index_of(tensors), *config);
        if (c.text.empty()) {
            ASSERT_TRUE(contract) << c.name << ": " << contract.error().to_string();
            // The feed-forward width is not a metadata key; it is read from the tensors, here the
            // 16 in the gate's {8, 16}.
            EXPECT_EQ(contract->geometry.ffn_dim, 16u) << c.name;
        } else {
            ASSERT_FALSE(contract) << c.name;
            EXPECT_EQ(contract.error().to_string(), c.text) << c.name;
        }
    }
    // More audio layers declared than the pack holds: the first absent one is named.
    auto two_layers = *config;
    // The layer count comes from the config, not from the names found in the index, so a pack with
    // too few layers is refused instead of being read as a smaller model.
    two_layers.audio_n_layers = 2;
    EXPECT_EQ(qwen3_asr_tensor_contract(index_of(qwen_tensors()), two_layers).error().to_string(),
              "qwen3-asr missing required GGUF tensor 'audio.blk.1.attn_norm.weight'");
}

// Each of the three convolutions halves the mel rows and rounds up: 128 goes to 64, 32 and 16,
// while 129 goes to 65, 33 and 17, and a single mel stays at 1. The second half runs metadata and
// tensor checks together through the shared composer.
TEST(Qwen3AsrContract, ConvolutionRowsAndTheSharedComposer) {
    struct Case {
        std::uint64_t n_mels, rows;
    } cases[] = {{1, 1}, {128, 16}, {129, 17}};
    for (const auto& c : cases) {
        auto config = *qwen3_asr_metadata_contract(qwen_metadata());
        // Set directly on the config, so the metadata rules are not run again. The filter shape
        // must follow the new mel count, or the contract would refuse the pack because of the
        // filters.
        config.n_mels = c.n_mels;
        auto tensors = qwen_tensors();
        tensors["audio.mel_filters"] = {c.n_mels, 9};
        // The third convolution has 2 output channels, so the flattened input is twice the row
        // count, for example 2 * 17 = 34 for 129 mels.
        tensors["audio.conv_out.weight"] = {2 * c.rows, 8};
        EXPECT_TRUE(qwen3_asr_tensor_contract(index_of(tensors), config)) << c.n_mels;
    }

    auto tensors = qwen_tensors();
    // The composer is given the long architecture name while the metadata says "qwen3-asr". The
    // two are not interchangeable: the long name inside the metadata is refused in MetadataRules.
    auto materialized = materialize_shared_composer_contract("qwen3-asr-encoder-decoder", qwen_metadata(), index_of(tensors));
    ASSERT_TRUE(materialized) << materialized.error().to_string();
    EXPECT_EQ(materialized->config.audio_d_model, 8u);
    EXPECT_EQ(materialized->decoder.tail_names.output_weight, "output.weight");
    tensors.erase("audio.mel_filters");
    auto refused = materialize_shared_composer_contract("qwen3-asr-encoder-decoder", qwen_metadata(), index_of(tensors));
    ASSERT_FALSE(refused);
    // The full text puts the general failure first, then the contract id, and the tensor's own
    // error last, so the cause stays readable after wrapping.
    EXPECT_EQ(registry::runtime_tensor_contract_error(refused.error().to_string()),
              "runtime tensor contract validation failed: runtime tensor contract 'qwen3-asr.runtime-tensors.v1' validation failed: "
              "qwen3-asr missing required GGUF tensor 'audio.mel_filters'");
}

TEST(QwenPromptBudget, Texts) {
    using E = QwenPromptBudgetError;
    EXPECT_EQ(fmt_qwen_prompt_budget_error({E::SampleRateZero{}}), "sample_rate_hz must be greater than zero");
    EXPECT_EQ(fmt_qwen_prompt_budget_error({E::AudioTokenBudgetOverflow{}}), "audio duration token budget overflowed");
    // The first number is the prompt's token count and the second the model's limit. Both are
    // plain integers, so swapping them would still compile, and this text is what would show it.
    EXPECT_EQ(fmt_qwen_prompt_budget_error({E::PromptExhaustsPositions{4097, 4096}}), "prompt_tokens=4097 exhausts llm_max_positions=4096");
}

}  // namespace
}  // namespace vestral::models::qwen
