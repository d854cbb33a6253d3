// The moss_td.* metadata readers, the pack contract and the decoder-state capacity of a request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "models/moss_td/decoder/kv_capacity.h"
#include "models/moss_td/executor/request_checks.h"
#include "models/moss_td/import/runtime_contract.h"
#include "text_fixture.h"

namespace vestral::models::moss_td {
namespace {

using Dims = std::vector<std::uint64_t>;

// Every tensor the contract lists, at the fixture metadata's shapes.
std::map<std::string, Dims> pack_tensors() {
    // The shapes follow the fixture metadata and must change with it. The encoder width d is 32
    // and its feed-forward width F is 4 * 32 = 128. The adaptor's first matrix takes 128 inputs
    // because four merged frames of 32 values make one row.
    std::map<std::string, Dims> t;
    const std::uint64_t d = 32, F = 128, D = 32;
    t["moss.enc.conv1.weight"] = {3, 80, d};
    t["moss.enc.conv2.weight"] = {3, d, d};
    for (const char* v : {"moss.enc.conv1.bias", "moss.enc.conv2.bias", "moss.enc.out_norm.weight", "moss.enc.out_norm.bias"}) t[v] = {d};
    t["moss.enc.pos_embd.weight"] = {d, 1500};
    const std::vector<std::string> layer = moss_td_encoder_layer_tensor_names(0);
    // Names and shapes are matched by position: shapes[i] belongs to the i-th name of
    // moss_td_encoder_layer_tensor_names. A name added to or moved in that list needs the same
    // change here, and the array must stay at least as long as the list, because the loop is
    // bounded by the names alone.
    const Dims shapes[] = {{d}, {d}, {d, d}, {d}, {d, d}, {d, d}, {d}, {d, d}, {d}, {d}, {d}, {d, F}, {F}, {F, d}, {d}};
    for (std::size_t i = 0; i < layer.size(); ++i) t[layer[i]] = shapes[i];
    t["moss.adaptor.linear1.weight"] = {128, D};
    t["moss.adaptor.linear2.weight"] = {D, D};
    for (const char* v : {"moss.adaptor.linear1.bias", "moss.adaptor.linear2.bias", "moss.adaptor.norm.weight", "moss.adaptor.norm.bias"}) t[v] = {D};
    // Two decoder layers of four heads, 8 values a head: queries and outputs are 4 * 8 = 32 wide,
    // keys and values 2 * 8 = 16 because two key/value heads are shared. The norms of queries and
    // keys work on one head, hence {8}. Their names are optional and are dereferenced unchecked,
    // so they must be set for this family.
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto n = moss_td_decoder_layer_names(i);
        t[n.attn_norm_name] = t[n.ffn_norm_name] = {D};
        t[n.q_name] = t[n.o_name] = {D, 32};
        t[n.k_name] = t[n.v_name] = {D, 16};
        t[n.gate_name] = t[n.up_name] = {D, 64};
        t[n.down_name] = {64, D};
        t[*n.q_norm_name] = t[*n.k_norm_name] = {8};
    }
    t["moss.llm.out_norm.weight"] = {D};
    t["moss.llm.tok_embd.weight"] = {D, 262};
    return t;
}

// Builds an index in memory, with no pack file behind it. Every tensor gets the next offset 32
// bytes on, whatever its dims, so the offsets are distinct and rising but say nothing about real
// sizes. A snapshot that is refused ends the test through value().
ggml_runtime::GgufTensorIndex index_of(const std::map<std::string, Dims>& tensors) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.vstr", 0, {}};
    std::uint64_t offset = 0;
    for (const auto& [name, dims] : tensors) {
        snapshot.tensors.push_back({name, dims, 0, "f32", 0, offset});
        offset += 32;
    }
    return ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot)).value();
}

TEST(MossTdContract, AcceptsTheFixturePack) {
    ggml_runtime::GgufMetadata m = test::pack_metadata();
    // Numbers and names may arrive as text: the spaces around the architecture are dropped, and "
    // +32" reads as 32. The width has to come out as exactly 32, or the adaptor's input check of
    // 32 * 4 = 128 and the tensor shapes would no longer hold.
    m.values["general.architecture"] = {std::string(" moss-transcribe-diarize-whisper-qwen3 ")};
    m.values["moss_td.encoder.d_model"] = {std::string(" +32")};
    EXPECT_EQ(check_moss_td_pack_contract(m, index_of(pack_tensors())), std::nullopt);
    const auto llm = read_moss_td_llm_metadata(m).value();
    EXPECT_EQ(llm.rope_theta, 1e6f);
    // The float keys take text too, here replacing the fixture's 1e6 with 10000.
    m.values["moss_td.llm.rope_theta"] = {std::string("10000")};
    m.values["moss_td.llm.rms_norm_eps"] = {std::string("0.00001")};
    const auto read = read_moss_td_llm_metadata(m).value();
    EXPECT_EQ(read.rope_theta, 10000.0f);
    EXPECT_EQ(read.rms_norm_eps, 1e-5f);
}

TEST(MossTdContract, RefusesBadMetadata) {
    const std::string prefix = "moss-transcribe-diarize runtime metadata contract validation failed: moss-transcribe-diarize ";
    const std::string hint = " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)";
    // Each row holds the edits and the text they must give, and several rows fix the order of the
    // checks. A merge size of 65 also breaks 32 * 65 = 128, yet the ceiling is what is reported.
    // The row with 7 sets the input width to 7 * 32 = 224 as well, so that the product holds and
    // the division of 1500 by 7 is reached. A float under an integer key counts as missing, while
    // unreadable text is a parse error.
    const std::pair<std::map<std::string, ggml_runtime::GgufMetadataValue>, std::string> rows[] = {
        {{{"general.architecture", {std::string("qwen3-asr")}}},
         "expected general.architecture='moss-transcribe-diarize-whisper-qwen3', got 'qwen3-asr'"},
        {{{"moss_td.encoder.ffn_dim", {std::uint32_t{100}}}},
         "GGUF metadata 'moss_td.encoder.ffn_dim' is invalid: ffn_dim 100 is unsupported: the encoder FFN width is fixed at 4 * d_model 128"},
        {{{"moss_td.adaptor.merge_size", {std::uint32_t{65}}}}, "GGUF metadata 'moss_td.adaptor.merge_size' is invalid: value 65 exceeds the architecture ceiling 64"},
        {{{"moss_td.adaptor.merge_size", {std::uint32_t{0}}}}, "GGUF metadata 'moss_td.adaptor.merge_size' is invalid: value must be greater than 0"},
        {{{"moss_td.encoder.n_mels", {std::string("12a")}}},
         "GGUF metadata 'moss_td.encoder.n_mels' is invalid: cannot parse '12a' as u64: invalid digit found in string"},
        {{{"moss_td.encoder.n_mels", {1.5f}}}, "missing required GGUF metadata key 'moss_td.encoder.n_mels'"},
        {{{"moss_td.llm.audio_pad_token_id", {std::uint32_t{262}}}},
         "GGUF metadata 'moss_td.llm.audio_pad_token_id' is invalid: token id 262 out of range for vocab_size 262"},
        {{{"moss_td.llm.audio_pad_token_id", {std::uint64_t{1} << 40}}}, "GGUF metadata 'moss_td.llm.audio_pad_token_id' is invalid: value does not fit target u32"},
        {{{"moss_td.adaptor.input_dim", {std::uint32_t{129}}}},
         "GGUF metadata 'moss_td.adaptor.input_dim' is invalid: moss_td.adaptor.input_dim=129 must equal moss_td.encoder.d_model=32 * "
         "moss_td.adaptor.merge_size=4 (128)"},
        {{{"moss_td.encoder.max_source_positions", {std::uint32_t{1499}}}},
         "GGUF metadata 'moss_td.encoder.max_source_positions' is invalid: value 1499 is unsupported: a 30 s window yields exactly 1500 encoder positions"},
        {{{"moss_td.adaptor.merge_size", {std::uint32_t{7}}}, {"moss_td.adaptor.input_dim", {std::uint32_t{224}}}},
         "GGUF metadata 'moss_td.adaptor.merge_size' is invalid: merge_size 7 does not divide the 1500 encoder positions of a window"},
        {{{"moss_td.llm.n_kv_heads", {std::uint32_t{3}}}}, "GGUF metadata 'moss_td.llm.n_kv_heads' is invalid: n_heads 4 is not a multiple of n_kv_heads 3"},
    };
    // Each row edits a fresh copy, so no edit carries over to the next. The tensors stay complete,
    // which leaves the metadata as the only reason to refuse.
    for (const auto& [edits, text] : rows) {
        ggml_runtime::GgufMetadata m = test::pack_metadata();
        for (const auto& [key, value] : edits) m.values[key] = value;
        EXPECT_EQ(check_moss_td_pack_contract(m, index_of(pack_tensors())), prefix + text + hint);
    }
}

TEST(MossTdContract, RefusesMissingAndMisshapenTensors) {
    const ggml_runtime::GgufMetadata m = test::pack_metadata();
    // The tensor refusals have their own prefix and carry no hint about converting the pack again.
    auto without_k = pack_tensors();
    without_k.erase("moss.enc.blk.0.attn_k.weight");
    EXPECT_EQ(check_moss_td_pack_contract(m, index_of(without_k)),
              "runtime tensor contract validation failed: moss-transcribe-diarize missing required GGUF tensor 'moss.enc.blk.0.attn_k.weight'");
    // Tensors beyond the contract are ignored: a key bias that it does not list leaves the pack
    // accepted.
    auto extra_bias = pack_tensors();
    extra_bias["moss.enc.blk.0.attn_k.bias"] = {32};
    EXPECT_EQ(check_moss_td_pack_contract(m, index_of(extra_bias)), std::nullopt);
    auto transposed = pack_tensors();
    // The swapped table has the same 48,000 values, so only a comparison dimension by dimension
    // can refuse it.
    transposed["moss.enc.pos_embd.weight"] = {1500, 32};
    EXPECT_EQ(check_moss_td_pack_contract(m, index_of(transposed)),
              "runtime tensor contract validation failed: moss-transcribe-diarize GGUF tensor 'moss.enc.pos_embd.weight' has invalid shape [1500, 32]: "
              "expected the fixed positional embedding table for max_source_positions");
    auto no_head = pack_tensors();
    no_head.erase("moss.llm.tok_embd.weight");
    EXPECT_NE(check_moss_td_pack_contract(m, index_of(no_head)), std::nullopt);
}

TEST(MossTdCapacity, PlansThePromptAndBudgetOfTheAudio) {
    const MossTdCapacityTopology t{1500, 2, 2, 8, 8192, 4, 100, registry::KvElementType::F32, registry::KvElementType::F16};
    struct Row {
        std::uint64_t samples, rows, digits, budget;
    };
    // The budget is 23 tokens a second, rounded up, plus 128. For 480,001 samples that is 690 + 1
    // + 128 = 819, and with 376 rows, 100 fixed tokens and 11 digits the plan holds 1305
    // positions. The one sample past 30 s opens a second window and adds a row to the 375 of the
    // first.
    const Row rows[] = {{0, 0, 0, 128}, {16'000, 13, 0, 151}, {480'001, 376, 11, 23 * 480'001 / 16'000 + 1 + 128}, {960'000, 750, 23, 1508}};
    for (const Row& r : rows) {
        EXPECT_EQ(moss_td_audio_rows(r.samples, 4, 1500), r.rows) << r.samples;
        EXPECT_EQ(moss_td_marker_digit_tokens(r.rows), r.digits) << r.samples;
        const auto plan = plan_moss_td_kv_capacity(t, r.samples, 16'000, 1).value();
        // One position less than prompt plus budget, because the last generated token is not fed
        // back into the cache.
        EXPECT_EQ(plan.positions, r.rows + 100 + r.digits + r.budget - 1) << r.samples;
        EXPECT_EQ(plan.hard_cap, 8192u);
    }
    EXPECT_EQ(plan_moss_td_kv_capacity(t, 960'001, 16'000, 1).error().to_string(),
              "decoder invocation contains 960001 samples, exceeding the family limit 960000");
    EXPECT_EQ(plan_moss_td_kv_capacity(t, 100, 8'000, 1).error().to_string(), "decoder topology requires 16000 Hz audio, got 8000 Hz");
    MossTdCapacityTopology tight = t;
    // One second needs 100 + 13 prompt positions, so a context of 240 leaves 127, one short of the
    // minimum. With one more position the plan goes through: its budget is cut from 151 to the 128
    // that remain, and 113 + 128 - 1 gives 240.
    tight.llm_max_positions = 100 + 13 + 127;
    EXPECT_EQ(plan_moss_td_kv_capacity(tight, 16'000, 16'000, 1).error().to_string(),
              "decoder-state topology is unavailable: moss generation budget is unavailable: remaining KV context 127 cannot fit the minimum generation budget 128");
    tight.llm_max_positions += 1;
    EXPECT_EQ(plan_moss_td_kv_capacity(tight, 16'000, 16'000, 1).value().positions, 100 + 13 + 127u);
}

TEST(MossTdBudget, BoundsTheGeneratedTokens) {
    EXPECT_EQ(moss_td_decode_token_budget(16'000, 10, 8192).value(), 151u);
    EXPECT_EQ(moss_td_decode_token_budget(960'000, 10, 8192).value(), 1508u);
    // 23 times this count does not fit 64 bits; it must come back as an error, not as a small
    // wrapped budget.
    EXPECT_EQ(moss_td_decode_token_budget(UINT64_MAX / 2, 10, 8192).error().kind.index(), 1u);
    // A prompt longer than the context is refused before the minimum budget matters, even with no
    // audio at all.
    EXPECT_EQ(decoding::fmt_generation_budget_error(moss_td_decode_token_budget(0, 8193, 8192).error()), "prompt_tokens=8193 exhausts KV capacity 8192");
    // A pack may declare a longer context, but the family uses at most 8192 positions of it.
    EXPECT_EQ(moss_td_context_cap(40960), 8192u);
}

TEST(MossTdRequestChecks, AudioBudgetAndPlannedSpan) {
    EXPECT_EQ(check_moss_td_audio(0).error(), "moss-transcribe-diarize requires non-empty audio");
    EXPECT_TRUE(check_moss_td_audio(960'000));
    EXPECT_EQ(check_moss_td_audio(960'001).error(),
              "moss-transcribe-diarize one invocation contains 960001 samples, exceeding the product envelope 960000 samples");
    // The total is 200 prompt tokens plus the budget of 151. The checks below expect a logical
    // span of 350, the total without the last token.
    const auto one_second = plan_moss_td_request_positions(16'000, 200, 40960).value();
    EXPECT_EQ(one_second.budget, 151u);
    EXPECT_EQ(one_second.total, 351u);
    // The declared 40960 is capped at 8192 first, so this prompt leaves 127 positions. One token
    // less leaves 128, and the budget is cut from 151 to fit.
    EXPECT_EQ(plan_moss_td_request_positions(16'000, 8192 - 127, 40960).error(),
              "moss-transcribe-diarize decode budget is unavailable: remaining KV context 127 cannot fit the minimum generation budget 128");
    EXPECT_EQ(plan_moss_td_request_positions(16'000, 8192 - 128, 40960).value().budget, 128u);
    EXPECT_TRUE(check_moss_td_planned_kv(350, 350, one_second, 40960));
    const std::string capacity = "moss-transcribe-diarize decoder-state capacity contract failed: ";
    // Each call breaks one rule and keeps those tested before it: a positive span, a resident span
    // that covers the logical one, a logical span equal to the request's, and a resident span
    // within the cap of 8192.
    EXPECT_EQ(check_moss_td_planned_kv(0, 0, one_second, 40960).error(), capacity + "causal decoder logical KV span must be positive");
    EXPECT_EQ(check_moss_td_planned_kv(350, 349, one_second, 40960).error(), capacity + "causal decoder resident KV span 349 does not cover logical span 350");
    EXPECT_EQ(check_moss_td_planned_kv(351, 351, one_second, 40960).error(),
              "moss-transcribe-diarize decoder-state capacity contract failed: causal decoder runtime measured 350 KV positions, but the planner proved 351");
    EXPECT_EQ(check_moss_td_planned_kv(350, 9000, one_second, 40960).error(),
              "moss-transcribe-diarize runtime metadata contract failed: planned resident KV span 9000 exceeds the validated MOSS cap 8192");
}

}  // namespace
}  // namespace vestral::models::moss_td
