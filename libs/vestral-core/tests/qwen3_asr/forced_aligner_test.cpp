// The forced-aligner pack check as the registry runs it on written packs: configuration keys,
// tokenizer tables, the 8-bit floor and the Q4_K variant policy; and the texts an alignment run fails with.
#include <gtest/gtest.h>

#include <functional>

#include "models/qwen/forced_aligner_pack.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "registry/auxiliary_inventory.h"
#include "test_support.h"

namespace vestral::models::qwen {
namespace {

using ggml_runtime::GgufPackTensorType;
using T = GgufPackTensorType;

// The numeric keys that aligner_metadata writes, so a case can spoil a single one by erasing it or
// storing it with another type. They have to match the names the check looks up letter for letter,
// since a name it does not find is reported as a missing key.
constexpr const char* kConfigKeys[] = {
    "qwen3_forced_aligner.audio.sample_rate_hz", "qwen3_forced_aligner.audio.n_mels", "qwen3_forced_aligner.audio.n_fft",
    "qwen3_forced_aligner.audio.win_length", "qwen3_forced_aligner.audio.hop_length", "qwen3_forced_aligner.audio.n_layers",
    "qwen3_forced_aligner.audio.d_model", "qwen3_forced_aligner.audio.n_heads", "qwen3_forced_aligner.llm.n_layers",
    "qwen3_forced_aligner.llm.d_model", "qwen3_forced_aligner.llm.n_heads", "qwen3_forced_aligner.llm.n_kv_heads",
    "qwen3_forced_aligner.llm.head_dim", "qwen3_forced_aligner.llm.embed_vocab_size", "qwen3_forced_aligner.llm.classify_num",
    "qwen3_forced_aligner.llm.max_positions", "qwen3_forced_aligner.audio_start_token_id", "qwen3_forced_aligner.audio_end_token_id",
    "qwen3_forced_aligner.audio_pad_token_id", "qwen3_forced_aligner.timestamp_token_id",
    "qwen3_forced_aligner.timestamp_segment_time_ms"};

// One tensor of a case's pack. `row` is the length of a row, ggml's first dimension, and together
// with the type it decides the policy: K-quant types pack blocks of 256 values and Q8_0 blocks of
// 32, so a row that is no multiple of the block cannot be stored in that type.
struct Matrix {
    std::string name;
    std::uint64_t row;
    T type;
};

// Builds metadata that is accepted as it stands, so that a refusal comes from what a case changed.
// The model id is a parameter because its part after the colon declares the variant, which the
// check compares with the tensor types.
ggml_runtime::PackMetadataMap aligner_metadata(const std::string& model_id) {
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "general.architecture", "qwen3-forced-aligner");
    // A single value for all of them also satisfies the relations between keys: 16 is divisible by
    // 16 for widths and head counts, and a hop or window of 16 does not exceed an FFT of 16.
    for (const char* key : kConfigKeys) ggml_runtime::put_pack_metadata_u32(m, key, 16);
    // Two tokens stand beside an embed_vocab_size of 16 and the accepted cases still expect no
    // error, so this check asks for the tables without comparing their length with the vocabulary.
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", {"a", "b"});
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.merges", {"a b"});
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", model_id);
    return m;
}

// The check's answer for a pack of two-row matrices.
std::optional<std::string> check(const ggml_runtime::PackMetadataMap& metadata, const std::vector<Matrix>& matrices) {
    // Declared first and so destroyed last: the directory outlives the source and the reader
    // opened on the file inside it.
    testing::TempDir dir;
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    // With room for every payload reserved, no later append relocates the vectors already stored,
    // so a reference that `tensors` holds to one stays valid until the pack is written.
    payloads.reserve(matrices.size());
    for (const Matrix& m : matrices) {
        // Row length first, in ggml order. A row of 256 gives dims {256, 2} and 512 values.
        const std::vector<std::uint64_t> dims{m.row, 2};
        std::vector<float> values(m.row * 2, 0.25f);
        if (m.type == T::F32) {
            // Four bytes for each float: a row of 32 makes 64 values and a payload of 256 bytes.
            payloads.emplace_back(values.size() * 4);
            std::memcpy(payloads.back().data(), values.data(), payloads.back().size());
        } else {
            auto bytes = ggml_runtime::quantize_to_new_bytes(m.type, dims, values);
            // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in
            // a function that returns one. A failed quantization leaves an empty payload under the
            // matrix's name.
            EXPECT_TRUE(bytes) << m.name;
            payloads.push_back(bytes ? std::move(*bytes) : std::vector<unsigned char>{});
        }
        tensors.push_back({m.name, dims, payloads.back(), m.type});
    }
    const auto path = dir.path() / "aligner.gguf";
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(written) << written.error().to_string();
    auto source = ggml_runtime::open_runtime_source(path);
    EXPECT_TRUE(source);
    // The metadata is read back from the written file and not taken from the map, so the check
    // sees the value types as the file stores them.
    auto parsed = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    EXPECT_TRUE(parsed && reader);
    // Two answers come back: the outcome has to exist and be of the forced-alignment kind even for
    // a pack that is refused, and only its error field separates refused from accepted.
    auto outcome = registry::check_auxiliary_pack(*parsed, *reader->index);
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, registry::AuxiliaryModelKind::ForcedAlignment);
    return outcome->error;
}

// The case adds the quoted key. A key of the wrong type gets this same text, as the case that
// stores head_dim as the string "16" shows.
const std::string kMissing = "qwen3-forced-aligner runtime is missing required GGUF metadata key ";
// The floor is a rule about tensors and belongs to no metadata key, so a bracketed label stands
// where the key would be.
const std::string kFloor = "qwen3-forced-aligner runtime GGUF metadata '<quantization floor>' is invalid: ";
const std::string kModelId = "qwen3-forced-aligner runtime GGUF metadata 'vestral.model.id' is invalid: ";

// Cases without matrices write a pack with no tensors, so their refusals come from metadata alone.
// The q4_k cases turn on row length: 1024 is 4 x 256 and must be q4_k; 1056 is 33 x 32 but no
// multiple of 256, so it must be q8_0; 1000 is a multiple of neither and may stay f32. A pack that
// claims q4_k also needs at least one matrix of the first sort.
TEST(QwenForcedAlignerPack, KeysTablesFloorAndVariantsAreChecked) {
    struct Case {
        const char* name;
        std::string model_id;
        // Left empty by the cases whose fault lies in the model id or the matrices.
        std::function<void(ggml_runtime::PackMetadataMap&)> change;
        std::vector<Matrix> matrices;
        std::optional<std::string> text;  // none: accepted
    } cases[] = {
        {"head_dim as text", "fa:q8_0", [](auto& m) { ggml_runtime::put_pack_metadata_string(m, "qwen3_forced_aligner.llm.head_dim", "16"); },
         {}, kMissing + "'qwen3_forced_aligner.llm.head_dim'"},
        {"no merges", "fa:q8_0", [](auto& m) { m.erase("tokenizer.ggml.merges"); }, {}, kMissing + "'tokenizer.ggml.merges'"},
        {"no model id", "fa", [](auto& m) { m.erase("vestral.model.id"); }, {}, kMissing + "'vestral.model.id'"},
        {"q8_0 with q8_0 and f32 matrices", "fa:q8_0", {}, {{"blk.0.attn_q.weight", 256, T::Q8_0}, {"blk.0.ffn_up.weight", 32, T::F32}},
         std::nullopt},
        {"an audio matrix below the floor", "fa:q8_0", {}, {{"audio.blk.0.attn_q.weight", 256, T::Q4_K}},
         kFloor + "forced-aligner packs require Q8_0 or higher for the audio encoder, token embedding, and timestamp head; pack has 1 "
                  "violation(s), first tensor 'audio.blk.0.attn_q.weight' is q4_k"},
        {"a q4 variant", "fa:q4", {}, {}, kModelId + "forced-aligner pack 'fa:q4' uses a disallowed low-precision variant; the only supported Q4 "
                                                     "product identity is ':q4_k'"},
        {"a q3_k decoder matrix", "fa:q8_0", {}, {{"blk.0.attn_q.weight", 256, T::Q3_K}},
         kFloor + "forced-aligner q4_k decoder matrices require q4_k, q8_0, f16, or f32; tensor 'blk.0.attn_q.weight' is q3_k"},
        {"q8_0 with a q4_k matrix", "fa:q8_0", {}, {{"blk.0.attn_q.weight", 256, T::Q4_K}},
         kModelId + "forced-aligner packs containing Q4_K decoder matrices must declare the public ':q4_k' variant; got 'fa:q8_0'"},
        {"no variant with a q4_k matrix", "fa", {}, {{"blk.0.attn_q.weight", 256, T::Q4_K}},
         kModelId + "forced-aligner packs containing Q4_K decoder matrices must declare the public ':q4_k' variant; got 'fa'"},
        {"q4_k: rows of 1024 must be q4_k", "fa:q4_k", {}, {{"blk.0.attn_q.weight", 1024, T::Q8_0}},
         kFloor + "forced-aligner q4_k tensor 'blk.0.attn_q.weight' must match the importer policy type q4_k, got q8_0"},
        {"q4_k: rows of 1056 must be q8_0", "fa:q4_k", {}, {{"blk.0.attn_q.weight", 1024, T::Q4_K}, {"blk.0.attn_k.weight", 1056, T::F32}},
         kFloor + "forced-aligner q4_k tensor 'blk.0.attn_k.weight' must match the importer policy type q8_0, got f32"},
        {"q4_k: rows of 1000 are not checked", "fa:q4_k", {}, {{"blk.0.attn_q.weight", 1024, T::Q4_K}, {"blk.0.attn_k.weight", 1000, T::F32}},
         std::nullopt},
        {"q4_k without an eligible matrix", "fa:q4_k", {}, {{"blk.0.attn_k.weight", 1056, T::Q8_0}},
         kModelId + "forced-aligner pack 'fa:q4_k' claims q4_k but contains no importer-eligible Q4_K decoder matrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a key erased by one is present again for the next.
        auto metadata = aligner_metadata(c.model_id);
        // Calling an empty std::function throws, hence the test before the call.
        if (c.change) c.change(metadata);
        // Compares optionals: an accepted pack must give none, and a refused one must give the
        // whole text, including the tensor's name and type.
        EXPECT_EQ(check(metadata, c.matrices), c.text);
    }
    // The suffix counts as well as the name: attn_q is class 1 as a weight and class 4 as a bias.
    // The numbers belong to this function alone, since qwen3_asr_tensor_class gives 2 for
    // token_embd.weight and 5 for the same bias.
    EXPECT_EQ(forced_aligner_tensor_class("blk.0.attn_q.weight"), 1);
    EXPECT_EQ(forced_aligner_tensor_class("token_embd.weight"), 4);
    EXPECT_EQ(forced_aligner_tensor_class("blk.0.attn_q.bias"), 4);
}

}  // namespace
}  // namespace vestral::models::qwen

namespace vestral::models::qwen {
namespace {

// Inside this test T means ForcedAlignerTextError and hides the file-wide T for tensor types.
// Errors taken over from the recogniser keep their own "qwen3-asr" prefix inside the aligner's
// text, as the prefill and layer projection cases show.
TEST(QwenForcedAlignerError, EachRunStageShowsItsTextAroundItsCause) {
    using E = ForcedAlignerError;
    using T = ForcedAlignerTextError;
    using P = registry::PrefillEmbeddingError;
    // The numbers are consistent with each other: 3 words need 2 x 3 = 6 positions and 5 were
    // found; 5000 bins of 80 ms make the 400 s grid that 401.25 s exceeds; 3 tokens of width 8
    // need 24 values, so 23 is a wrong shape, while the non-finite case has the full 24. Seconds
    // are printed with three decimals.
    const struct {
        E error;
        std::string text;
    } cases[] = {
        {{E::Tokenizer{"c"}}, "qwen3-forced-aligner tokenizer construction failed: c"},
        {{E::TextProcessing{{T::UnsupportedLanguage{"xx"}}}},
         "qwen3-forced-aligner text processing failed: qwen3-forced-aligner word tokenizer does not yet support language 'xx' (only the "
         "space/CJK-character path used for non-Japanese/Korean languages is ported)"},
        {{E::TextProcessing{{T::JapaneseOrKorean{}}}},
         "qwen3-forced-aligner text processing failed: qwen3-forced-aligner word tokenizer does not yet support Japanese or Korean text (the "
         "reference routes those through nagisa/soynlp, which have not been ported)"},
        {{E::TextProcessing{{T::EmptyTimestamps{}}}},
         "qwen3-forced-aligner text processing failed: qwen3-forced-aligner fix_timestamp requires a non-empty timestamp sequence"},
        {{E::MelFrontend{"c"}}, "qwen3-forced-aligner mel frontend failed: c"},
        {{E::AudioEncoder{"c"}}, "qwen3-forced-aligner audio encoder failed: c"},
        {{E::TokenEmbedding{"c"}}, "qwen3-forced-aligner token embedding failed: c"},
        {{E::PromptEmbedding{"c"}}, "qwen3-forced-aligner prompt embedding failed: c"},
        {{E::PrefillInput{P{P::Kind::Shape, 3, 8, 23}}},
         "qwen3-forced-aligner llm prefill input failed: qwen3-asr llm prefill embeddings shape is invalid: token_count=3 hidden_size=8 values_len=23"},
        {{E::PrefillInput{P{P::Kind::NonFinite, 3, 8, 24}}},
         "qwen3-forced-aligner llm prefill input failed: qwen3-asr llm prefill embeddings contain non-finite values"},
        {{E::DecoderGraph{"c"}}, "qwen3-forced-aligner llm graph failed: c"},
        {{E::LogitsHead{"c"}}, "qwen3-forced-aligner logits head failed: c"},
        {{E::TimestampPositions{6, 3, 5}}, "qwen3-forced-aligner expected 6 <timestamp> positions (2 per word x 3 words), found 5"},
        {{E::TimestampBatchOverflow{}}, "qwen3-forced-aligner timestamp hidden batch allocation overflowed."},
        {{E::TensorRead{"c"}}, "qwen3-forced-aligner GGUF tensor read failed: c"},
        {{E::LayerProjection{{"blk.0.attn_q.weight", "[3, 4]", "bad"}}},
         "qwen3-forced-aligner llm layer projection load failed: qwen3-asr llm transformer tensor 'blk.0.attn_q.weight' has invalid shape [3, 4]: bad"},
        {{E::Admission{"c"}}, "qwen3-forced-aligner prepared assets admission failed: c"},
        {{E::EmptyTranscript{}},
         "qwen3-forced-aligner transcript is empty after normalization (letters, numbers, and apostrophes are kept; other punctuation is stripped)"},
        {{E::TimestampGrid{401.25, 400.0, 5000, 80}},
         "qwen3-forced-aligner audio is 401.250s which exceeds the timestamp grid of 400.000s (5000 bins x 80ms); split the audio rather than "
         "wrapping timestamps"},
        {{E::PromptTooLong{70000, 65536}},
         "qwen3-forced-aligner prompt is 70000 tokens which exceeds decoder context 65536; split the audio or shorten the transcript"},
    };
    // The whole text is compared, so a change of wording or number format in to_string has to be
    // made here too.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vestral::models::qwen
