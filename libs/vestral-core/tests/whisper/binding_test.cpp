// Slot binding over a pack's tensor index, the hyperparameter read and checks, the decoder
// plan check and the decoder-state plan.
#include <gtest/gtest.h>

#include <functional>

#include "models/whisper/decoder/decoder_state_plan.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "models/whisper/import/hparams.h"

namespace vestral::models::whisper {
namespace {

using ggml_runtime::GgufTensorMetadata;
using Dims = std::vector<std::uint64_t>;

// dims: 2 encoder layers of width 8 (2 heads), 1 decoder layer of width 8, 4 mels, 6 frames, 5 positions, vocab 10.
const WhisperGgufDims kDims{2, 8, 2, 4, 6, 1, 8, 2, 5, 10};

// The tensors of a model of the size kDims describes, under the `model.` names: 11 outside the
// layers, 15 for each of 2 encoder layers and 24 for the decoder layer, 65 in all. There is no
// output projection, which is optional.
std::vector<GgufTensorMetadata> pack_tensors() {
    std::vector<GgufTensorMetadata> t;
    // Type 0 is labelled f32 and anything else f16, so callers here pass 0 or 1.
    auto add = [&](std::string name, Dims dims, std::uint32_t type = 0) { t.push_back({std::move(name), std::move(dims), type, type == 0 ? "f32" : "f16", 0, 0}); };
    add("model.encoder.conv1.weight", {8, 4, 3}, 1);
    add("model.encoder.conv1.bias", {8});
    add("model.encoder.conv2.weight", {8, 8, 3}, 1);
    add("model.encoder.conv2.bias", {8});
    // One row for each of the 6 frames, at the width of 8.
    add("model.encoder.embed_positions.weight", {6, 8});
    add("model.encoder.layer_norm.weight", {8});
    add("model.encoder.layer_norm.bias", {8});
    add("model.decoder.embed_tokens.weight", {8, 10}, 1);
    add("model.decoder.embed_positions.weight", {5, 8});
    add("model.decoder.layer_norm.weight", {8});
    add("model.decoder.layer_norm.bias", {8});
    for (int i = 0; i < 2; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i) + ".";
        for (auto n : {"self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.q_proj.bias", "self_attn.v_proj.bias",
                       "self_attn.out_proj.bias", "final_layer_norm.weight", "final_layer_norm.bias", "fc2.bias"})
            add(p + n, {8});
        for (auto n : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.out_proj.weight"}) add(p + n, {8, 8}, 1);
        // The feed-forward width 16 is not part of kDims, so the binding has to derive it from
        // these tensors. The encoder lists fc1 as [8, 16] and the decoder below as [16, 8], so one
        // pack covers both dimension orders.
        add(p + "fc1.weight", {8, 16}, 1);
        add(p + "fc1.bias", {16});
        add(p + "fc2.weight", {16, 8}, 1);
    }
    const std::string p = "model.decoder.layers.0.";
    for (auto n : {"self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.q_proj.bias", "self_attn.v_proj.bias", "self_attn.out_proj.bias",
                   "encoder_attn_layer_norm.weight", "encoder_attn_layer_norm.bias", "encoder_attn.q_proj.bias", "encoder_attn.v_proj.bias",
                   "encoder_attn.out_proj.bias", "final_layer_norm.weight", "final_layer_norm.bias", "fc2.bias"})
        add(p + n, {8});
    for (auto n : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.out_proj.weight",
                   "encoder_attn.q_proj.weight", "encoder_attn.k_proj.weight", "encoder_attn.v_proj.weight", "encoder_attn.out_proj.weight"})
        add(p + n, {8, 8}, 1);
    add(p + "fc1.weight", {16, 8}, 1);
    add(p + "fc1.bias", {16});
    add(p + "fc2.weight", {8, 16}, 1);
    return t;
}

// Applies one edit to a fresh tensor list, indexes the result and binds it. The list is built anew
// on each call, so edits do not add up across cases.
std::expected<WhisperGgufTensorBinding, WhisperGgufBindingError> bind(const std::function<void(std::vector<GgufTensorMetadata>&)>& edit,
                                                                    WhisperGgufDims dims = kDims) {
    auto tensors = pack_tensors();
    edit(tensors);
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot({"pack.vstr", 0, std::move(tensors)});
    // value() throws if the edited list could not be indexed, so such a failure shows up as an
    // exception and is not mistaken for a binding refusal.
    return bind_whisper_gguf_tensors(dims, index.value());
}

// Returns a reference into the vector, good until the vector next grows, so an edit that also
// appends does that first. An unknown name throws; otherwise a misspelt case would leave the pack
// untouched.
GgufTensorMetadata& named(std::vector<GgufTensorMetadata>& t, const std::string& name) {
    for (auto& e : t) {
        if (e.name == name) return e;
    }
    throw std::runtime_error(name);
}

TEST(WhisperBinding, BindsBothStacksWithTheirDerivedWidths) {
    auto b = bind([](auto&) {});
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->encoder.ffn_dim, 16u);
    // Width 8 over 2 heads.
    EXPECT_EQ(b->encoder.head_dim, 4u);
    EXPECT_EQ(b->decoder.ffn_dim, 16u);
    // The pack has no output projection of its own, so the slot falls back to the token embedding.
    EXPECT_EQ(b->decoder.output_projection.name, "model.decoder.embed_tokens.weight");
    EXPECT_EQ(b->decoder.layers[0].cross_attn_k_proj_weight.name, "model.decoder.layers.0.encoder_attn.k_proj.weight");
    // One slot more than the 65 tensors of the pack: the optional output projection has a slot
    // even when no tensor fills it.
    EXPECT_EQ(whisper_tensor_slot_specs(kDims).size(), 12u + 15 * 2 + 24);
}

TEST(WhisperBinding, RefusalsInCheckOrder) {
    using Edit = std::function<void(std::vector<GgufTensorMetadata>&)>;
    struct Case {
        Edit edit;
        std::string error;
        WhisperGgufDims dims = kDims;
    };
    // 384 leaves a remainder of 4 when divided by 5. The pack's tensors are 8 wide, not 384, yet
    // the heads are what is reported, so the dims are checked before the tensors.
    WhisperGgufDims five_heads = kDims;
    five_heads.n_audio_head = 5;
    five_heads.n_audio_state = 384;
    WhisperGgufDims no_mels = kDims;
    no_mels.n_mels = 0;
    // Each case breaks one thing. The conv1 shape [4, 3, 8] holds the same 96 elements as [8, 4,
    // 3] but is neither of the two accepted orders. The biases with a leading 2 get past their
    // slot's own shape check, which lets a rank-2 shape through, and fail at the layer check. An
    // output projection of [10, 8] is refused because it has to equal the embedding's [8, 10] as
    // written, not its transpose.
    const Case cases[] = {
        {[](auto&) {}, "invalid whisper gguf tensor binding context: n_audio_head n_audio_state 384 must be divisible by n_audio_head 5", five_heads},
        {[](auto&) {}, "invalid whisper gguf tensor binding context: n_mels must be > 0", no_mels},
        {[](auto& t) { std::erase_if(t, [](auto& e) { return e.name == "model.encoder.layers.1.fc2.bias"; }); },
         "missing required whisper gguf tensor slot 'encoder.layers.1.fc2.bias' (aliases: [\"model.encoder.layers.1.fc2.bias\", "
         "\"encoder.blocks.1.mlp.2.bias\"])"},
        {[](auto& t) { named(t, "model.encoder.conv1.weight").dims = {4, 3, 8}; },
         "whisper gguf tensor slot 'encoder.conv1.weight' resolved to 'model.encoder.conv1.weight' has invalid shape [4, 3, 8] (expected one of "
         "[[3, 4, 8] | [8, 4, 3]])"},
        {[](auto& t) {
             // The type number and its name change together while the shape stays right, so only
             // the type can be refused. A layer norm has to be stored in a float type.
             auto& e = named(t, "model.encoder.layer_norm.weight");
             e.ggml_type = 8;
             e.type_name = "q8_0";
         },
         "whisper gguf tensor slot 'encoder.layer_norm.weight' resolved to 'model.encoder.layer_norm.weight' with unsupported type 'q8_0' "
         "(expected f32/f16/bf16)"},
        {[](auto& t) { named(t, "model.encoder.layer_norm.weight").dims = {8, 7}; },
         "has invalid shape [8, 7] (expected rank-1 [8] or rank-2 [*, 8])"},
        {[](auto& t) { named(t, "model.encoder.layer_norm.weight").dims = {0}; }, "(expected all dimensions must be > 0)"},
        {[](auto& t) {
             // All three tensors move to 24 together, so layer 1 agrees with itself and only the
             // comparison with the 16 found in layer 0 can fail.
             named(t, "model.encoder.layers.1.fc1.weight").dims = {8, 24};
             named(t, "model.encoder.layers.1.fc1.bias").dims = {24};
             named(t, "model.encoder.layers.1.fc2.weight").dims = {24, 8};
         },
         "whisper gguf encoder layer 1 shape invariant failed: fc1/fc2 imply ffn_dim=24, expected 16 from earlier layers"},
        {[](auto& t) { named(t, "model.encoder.layers.0.fc1.bias").dims = {2, 16}; },
         "whisper gguf encoder layer 0 shape invariant failed: fc1.bias shape [2, 16] must match inferred ffn_dim=16"},
        {[](auto& t) { named(t, "model.decoder.layers.0.fc2.bias").dims = {2, 8}; },
         "whisper gguf decoder layer 0 shape invariant failed: fc2.bias shape [2, 8] must match hidden_size=8"},
        {[](auto& t) { t.push_back({"model.decoder.output_projection.weight", {10, 8}, 1, "f16", 0, 0}); },
         "whisper gguf decoder binding invariant failed: output projection shape [10, 8] must match token embedding shape [8, 10]"},
    };
    for (const auto& c : cases) {
        auto b = bind(c.edit, c.dims);
        ASSERT_FALSE(b) << c.error;
        // Searched for rather than compared whole, because several cases give only the telling
        // part of the message.
        EXPECT_NE(b.error().to_string().find(c.error), std::string::npos) << b.error().to_string();
    }
}

TEST(WhisperBinding, PrefersTheModelSchemeAndAcceptsTheBlocksScheme) {
    auto b = bind([](auto& t) {
        // Layer 0 now has its query weight under both schemes, and the `model.` one has to win.
        // Layer 1 below has its key weight under the `blocks` name alone, so the fallback works
        // slot by slot and one pack may mix the two schemes.
        t.push_back({"encoder.blocks.0.attn.query.weight", {8, 8}, 1, "f16", 0, 0});
        named(t, "model.encoder.layers.1.self_attn.k_proj.weight").name = "encoder.blocks.1.attn.key.weight";
    });
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->encoder.layers[0].q_proj_weight.name, "model.encoder.layers.0.self_attn.q_proj.weight");
    EXPECT_EQ(b->encoder.layers[1].k_proj_weight.name, "encoder.blocks.1.attn.key.weight");
}

// Metadata that the reader accepts, with the numbers stored as text, so the valid read also covers
// parsing. The special token ids are left out on purpose.
ggml_runtime::GgufMetadata whisper_metadata() {
    ggml_runtime::GgufMetadata m;
    auto text = [&](const char* key, std::string v) { m.values[key] = {std::move(v)}; };
    text("general.architecture", "whisper");
    for (auto key : {"whisper.encoder.block_count", "whisper.decoder.block_count", "whisper.encoder.attention.head_count",
                     "whisper.decoder.attention.head_count"})
        text(key, "4");
    for (auto key : {"whisper.encoder.embedding_length", "whisper.decoder.embedding_length"}) text(key, "384");
    text("whisper.encoder.context_length", "1500");
    text("whisper.decoder.context_length", "448");
    // The surrounding spaces are trimmed before parsing: this reads as 51865, whereas "51865x"
    // below is refused.
    text("whisper.vocab_size", " 51865 ");
    text("whisper.encoder.mels_count", "80");
    return m;
}

TEST(WhisperHparams, ReadsDefaultsAndRefusesInOrder) {
    auto m = read_whisper_gguf_metadata(whisper_metadata());
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->vocab_size, 51865u);
    // Neither id is in the metadata, so these are the reader's defaults.
    EXPECT_EQ(m->sot_token_id, 50258u);
    EXPECT_EQ(m->eot_token_id, 50257u);
    struct Case {
        std::string key;
        ggml_runtime::GgufMetadataValue value;
        std::string error;
    };
    // The architecture name is matched with its case. 4294967296 is 2^32, one more than a u32 can
    // hold. 384 divided by 7 leaves 6, so 7 heads are refused. A key whose value is a bool counts
    // as missing, not as malformed. The block count ceiling applies to a stored integer and to
    // text alike.
    const Case cases[] = {
        {"general.architecture", {std::string("Whisper")}, "metadata 'general.architecture' is invalid: expected 'whisper', got 'Whisper'"},
        {"whisper.vocab_size", {std::string("51865x")}, "metadata 'whisper.vocab_size' is invalid: cannot parse '51865x' as u64: invalid digit found in string"},
        {"tokenizer.ggml.sot_token_id", {std::uint64_t{4294967296}}, "metadata 'tokenizer.ggml.sot_token_id' is invalid: value does not fit target u32"},
        {"whisper.encoder.attention.head_count", {std::string("7")},
         "metadata 'whisper.encoder.attention.head_count' is invalid: whisper.encoder.embedding_length 384 must be divisible by "
         "whisper.encoder.attention.head_count 7"},
        {"whisper.encoder.mels_count", {std::string("0")}, "metadata 'whisper.encoder.mels_count' is invalid: value must be greater than 0"},
        {"whisper.encoder.mels_count", {std::uint32_t{4097}}, "metadata 'whisper.encoder.mels_count' is invalid: value 4097 exceeds the architecture ceiling 4096"},
        {"whisper.decoder.context_length", {true}, "missing required metadata key 'whisper.decoder.context_length'"},
        {"whisper.encoder.block_count", {std::uint32_t{100'000}}, "metadata 'whisper.encoder.block_count' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {"whisper.decoder.block_count", {std::string("513")}, "metadata 'whisper.decoder.block_count' is invalid: value 513 exceeds the architecture ceiling 512"},
    };
    for (const auto& c : cases) {
        auto md = whisper_metadata();
        // Overwrites or adds one key in otherwise valid metadata, so the error can come only from
        // that key.
        md.values[c.key] = c.value;
        auto r = read_whisper_gguf_metadata(md);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // The ceilings themselves are allowed: 512 blocks and 4096 mels pass where 513 and 4097 were
    // refused.
    auto edge = whisper_metadata();
    for (auto key : {"whisper.encoder.block_count", "whisper.decoder.block_count"}) edge.values[key] = {std::string("512")};
    edge.values["whisper.encoder.mels_count"] = {std::string("4096")};
    EXPECT_TRUE(read_whisper_gguf_metadata(edge));
}

TEST(WhisperHparams, DecoderConfigAndPlanChecks) {
    const WhisperDecoderConfig config{4, 384, 6, 51865, 448};
    // 448 tokens fill the decoder's positions exactly and are accepted; the 449 below are one too
    // many.
    EXPECT_TRUE(check_whisper_decoder_config(config, {448, 1500, 384}, 4, "seam", 1));
    EXPECT_EQ(check_whisper_decoder_config(config, {449, 1500, 384}, 4, "seam", 1).error().to_string(),
              "whisper decoder graph input shape is invalid: token_count 449 exceeds max_target_positions 448");
    // The configuration says 4 layers and the binding brought 3. Here the token count is valid, so
    // the layer count is what is refused.
    EXPECT_EQ(check_whisper_decoder_config(config, {1, 1500, 384}, 3, "seam", 1).error().to_string(),
              "whisper decoder graph binding layer count mismatch: metadata=4, binding=3");
    // The last argument is the number of tensors the seam resolved, and zero is refused even
    // though the shape and layer count are right.
    EXPECT_EQ(check_whisper_decoder_config(config, {1, 1500, 384}, 4, "seam", 0).error().to_string(),
              "whisper decoder graph unsupported primitive 'decoder.tensor_materialization': materialization seam 'seam' resolved no tensors");
    EXPECT_EQ(check_whisper_decoder_plan(8, {6}).error().to_string(),
              "whisper decoder execution input is invalid: attention_heads mismatch: config=6 plan=8");
    // The epsilon has to be finite and greater than zero. NaN has its own place in the list
    // because it compares false with everything, so a plain `eps <= 0` test would let it through.
    for (float eps : {0.0f, -1e-5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(check_whisper_decoder_plan(6, {6, eps})) << eps;
    }
    // The smallest positive float passes, so zero is the bound itself and there is no larger
    // minimum.
    EXPECT_TRUE(check_whisper_decoder_plan(6, {6, std::numeric_limits<float>::denorm_min()}));
}

// Fills in just the metadata that sizes the caches: 4 layers of width 384, 1500 encoder frames and
// 448 decoder positions. `exact` and `max` are the prompt lengths handed on to the plan.
WhisperDecoderStateDims plan_dims(std::uint64_t exact, std::uint64_t max) {
    WhisperGgufMetadata m;
    m.encoder_context_length = 1500;
    m.decoder_context_length = 448;
    m.decoder_embedding_length = 384;
    m.decoder_block_count = 4;
    return {m, exact, max};
}

TEST(WhisperDecoderStatePlan, SizesBothCachesForInvocationAndEnvelope) {
    auto plan = plan_whisper_decoder_topology(plan_dims(4, 4), {16000, 16000, 1}, {480000, 0, 16000, 1});
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->states.size(), 2u);
    const auto& self = plan->states[0].first;
    EXPECT_EQ(self.state_id, "whisper.decoder.self_kv");
    // The 4 prompt positions plus 255 more.
    EXPECT_EQ(self.positions, 259u);
    EXPECT_EQ(self.hard_cap, 448u);
    // 259 positions x 6144 bytes, where 6144 is 4 layers x 384 wide x 4 bytes for a key and a
    // value together.
    EXPECT_EQ(self.bytes.resident, 1'591'296u);
    EXPECT_EQ(self.bytes.host, 0u);
    const auto& cross = plan->states[1].first;
    EXPECT_EQ(cross.positions, 1500u);
    EXPECT_EQ(cross.hard_cap, 1536u);
    // The same 6144 bytes per position, for 1500 encoder frames.
    EXPECT_EQ(cross.bytes.resident, 9'216'000u);
    EXPECT_EQ(cross.state_id, "whisper.decoder.cross_kv");
    // The second entry of a state is what the session reserves, the first what this invocation
    // uses. The reservation rounds 1500 frames up to the next multiple of 256, which is 6 x 256 =
    // 1536, and 1536 x 6144 gives its bytes.
    const auto& reserved = plan->states[1].second;
    EXPECT_EQ(reserved.positions, 1536u);
    EXPECT_EQ(reserved.hard_cap, 1536u);
    EXPECT_EQ(reserved.bytes.resident, 9'437'184u);
    EXPECT_EQ(reserved.reason, "persistent cross-KV layer stride rounded to 256 frames");
    // The reserve total adds up the second entries of the two states, and the logical total below
    // adds up the first ones.
    EXPECT_EQ(plan->reserve_bytes.resident, plan->states[0].second.bytes.resident + 9'437'184u);
    EXPECT_EQ(plan->logical_bytes.resident, 1'591'296u + 9'216'000u);

    auto long_prompt = plan_whisper_decoder_topology(plan_dims(300, 300), {1, 16000, 1}, {1, 0, 16000, 1});
    ASSERT_TRUE(long_prompt);
    // 300 + 255 would be 555, past the context of 448, so the cache stops at 447, one below the
    // context.
    EXPECT_EQ(long_prompt->states[0].first.positions, 447u);
    struct Refusal {
        WhisperDecoderStateDims dims;
        DecoderInvocationShape invocation;
        DecoderSessionEnvelope envelope;
        std::string error;
    };
    // An empty prompt is under the context of 1 and so does not exhaust it, but the self cache
    // then comes out with no positions at all, which is refused separately.
    WhisperDecoderStateDims one_position = plan_dims(0, 0);
    one_position.metadata.decoder_context_length = 1;
    // 480000 samples are 30 seconds at 16000 Hz, and one sample more is refused. A prompt of 448
    // leaves no room for a new token in a context of 448. An invocation of 2 samples is refused
    // under an envelope of 1 although both are far below the family limit.
    const Refusal refusals[] = {
        {plan_dims(4, 4), {1, 44100, 1}, {1, 0, 44100, 1}, "decoder topology requires 16000 Hz audio, got 44100 Hz"},
        {plan_dims(4, 4), {480001, 16000, 1}, {480001, 0, 16000, 1}, "480001 samples, exceeding the family limit 480000"},
        // A request's envelope is the window itself: the audio past it is what is refused.
        {plan_dims(4, 4), {480001, 16000, 1}, {480000, 0, 16000, 1}, "480001 samples, exceeding the family limit 480000"},
        {plan_dims(448, 448), {1, 16000, 1}, {1, 0, 16000, 1}, "whisper prompt 448 exhausts decoder context 448"},
        {plan_dims(4, 4), {2, 16000, 1}, {1, 0, 16000, 1}, "decoder invocation lies outside its declared session envelope"},
        {one_position, {1, 16000, 1}, {1, 0, 16000, 1}, "decoder state 'whisper.decoder.self_kv' must contain at least one position"},
    };
    for (const auto& r : refusals) {
        auto p = plan_whisper_decoder_topology(r.dims, r.invocation, r.envelope);
        ASSERT_FALSE(p) << r.error;
        EXPECT_NE(p.error().to_string().find(r.error), std::string::npos) << p.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::models::whisper
