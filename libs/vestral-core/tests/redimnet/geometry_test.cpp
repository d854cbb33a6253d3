// The geometry of a ReDimNet2 model_config (the published B6 one and refusals of configurations
// this engine does not run), its round trip through pack metadata, and the metadata refusals.
#include <gtest/gtest.h>

#include <functional>

#include "json/reader.h"
#include "models/redimnet/import/geometry.h"
#include "models/redimnet/import/tensor_table.h"
#include "packs/pack_metadata.h"

namespace vestral::models::redimnet::test {
namespace {

// The published B6 model_config, as the checkpoint stores it.
constexpr std::string_view kB6 = R"({"F": 72, "C": 64, "block_1d_type": "conv+att", "block_2d_type": "basic_resnet", "causal": "none",
  "compress_tconvs": true, "fm_weigthing_type": "NC", "group_divisor": 1, "dual_agg": false, "agg_gnorm": true, "out_channels": 224,
  "return_2d_output": true, "use_freq_pos_enc": false, "spec_in_channels": 1, "feat_type": "tf", "hop_length": 160,
  "spec_params": {"do_preemph": true, "norm_signal": true, "do_spec_aug": false, "freq_mask_width": [0, 6]},
  "pooling_func": "ASTP", "global_context_att": true, "embed_dim": 192, "emb_bn": false,
  "stages_setup": [[[1, 1], 3, 3, [7, 19, 31, 59], 64], [[2, 1], 4, 2, [7, 19, 31, 59], 64], [[1, 2], 5, 2, [7, 19, 31, 59], 48],
                   [[2, 1], 5, 1, [7, 19, 31, 59], 48], [[1, 2], 4, 0.75, [7, 19, 31, 59], 32], [[2, 1], 3, 0.5, [7, 19, 31, 59], 24]]})";

// Parses anew on each call, so a caller can edit its value without touching another test's. The
// result is dereferenced unchecked, so kB6 must stay valid JSON.
json::Value b6() { return *json::parse(kB6); }

// Each stages_setup entry reads as [frequency stride, time stride], blocks, expansion, context
// kernels, reduction. The width is F times C, 72 * 64 = 4608, and channels times frequency rows
// keeps that product through the network: 64 * 72, 128 * 36, 256 * 18.
TEST(RedimnetGeometry, ThePublishedB6ConfigGivesItsStages) {
    auto g = geometry_from_config(b6());
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->width(), 4608u);
    EXPECT_EQ(g->embedding, 192u);
    ASSERT_EQ(g->stages.size(), 6u);
    // Channels and frequencies are those entering the stage, before its own frequency stride,
    // while cumulative_stride already includes the stage's own time stride. Stage 1 thus still
    // shows 64 and 72 although it strides by 2, and stage 2 shows a time stride of 2.
    struct Row {
        std::uint64_t channels, frequencies, cumulative_stride, block_width, context_width, blocks, squeeze_index, context_index, norm_index;
        bool squeeze;
    };
    // Block width is the channel count after the frequency stride times the expansion: stage 1
    // gives 64 * 2 * 2 = 256, stage 4 gives 256 * 0.75 = 192. Context width is 4608 over the
    // reduction: 4608 / 64 = 72, 4608 / 48 = 96. Stage 3 expands by 1, so its block width equals
    // its 256 channels and it has no squeeze.
    const Row rows[] = {{64, 72, 1, 192, 72, 3, 6, 8, 10, true},  {64, 72, 1, 256, 72, 4, 7, 9, 11, true},  {128, 36, 2, 256, 96, 5, 8, 10, 12, true},
                        {128, 36, 2, 256, 96, 5, 8, 9, 11, false}, {256, 18, 4, 192, 144, 4, 7, 9, 11, true}, {256, 18, 4, 256, 192, 3, 6, 8, 10, true}};
    for (std::size_t i = 0; i < 6; ++i) {
        const Row& r = rows[i];
        // The indices follow from the block count. With a squeeze they are blocks + 3, + 5 and +
        // 7, so stage 0 with 3 blocks gives 6, 8 and 10. Without one the later two move down by
        // one: stage 3 with 5 blocks gives 9 and 11.
        const StageIndices at = stage_indices(*g, i);
        EXPECT_EQ(g->stage_channels(i), r.channels) << i;
        EXPECT_EQ(g->stage_frequencies(i), r.frequencies) << i;
        EXPECT_EQ(g->cumulative_time_stride(i), r.cumulative_stride) << i;
        EXPECT_EQ(g->stages[i].block_width, r.block_width) << i;
        EXPECT_EQ(g->stages[i].context_width, r.context_width) << i;
        EXPECT_EQ(g->stages[i].blocks, r.blocks) << i;
        EXPECT_EQ(at.has_squeeze, r.squeeze) << i;
        // The squeeze index counts only where a squeeze exists, so the 8 in the row of stage 3 is
        // a filler that is not compared.
        if (r.squeeze) {
            EXPECT_EQ(at.squeeze, r.squeeze_index) << i;
        }
        EXPECT_EQ(at.context, r.context_index) << i;
        EXPECT_EQ(at.group_norm, r.norm_index) << i;
    }
    // One past the last stage is a valid argument and gives the channels leaving the network: 256
    // entering stage 5, times its frequency stride of 2.
    EXPECT_EQ(g->stage_channels(6), 512u);
    // The frequency strides of 2 in stages 1, 3 and 5 bring 72 rows down to 9, and 224 output
    // channels times 9 rows is 2016.
    EXPECT_EQ(g->pooled_rows(), 2016u);
}

// Writes the geometry to the map a pack is built from, turns that into the type a pack is read as,
// and compares both ends. The value read back is then the sound base that each refusal case below
// breaks in one place.
TEST(RedimnetGeometry, TheMetadataGivesBackTheConfigsGeometry) {
    auto g = geometry_from_config(b6());
    ASSERT_TRUE(g);
    ggml_runtime::PackMetadataMap m;
    put_geometry_metadata(m, *g);
    ggml_runtime::GgufMetadata read;
    for (const auto& [key, value] : m) {
        // The two sides use different variant types, so each value is unwrapped and wrapped again
        // with its held type kept. The init capture gives the lambda an ordinary reference to the
        // structured binding.
        std::visit([&, &k = key](const auto& v) { read.values[k] = ggml_runtime::GgufMetadataValue{v}; }, value.v);
    }
    auto back = geometry_from_metadata(read);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width(), g->width());
    EXPECT_EQ(back->hop, 160u);
    EXPECT_EQ(back->head_channels, 224u);
    // The config above has no key that spells a head count, so this 4 is not a number copied from
    // its text.
    EXPECT_EQ(back->attention_heads, 4u);
    ASSERT_EQ(back->stages.size(), g->stages.size());
    for (std::size_t i = 0; i < g->stages.size(); ++i) {
        const RedimnetStage &a = g->stages[i], &b = back->stages[i];
        // Tying the fields compares all six at once, the kernel list included. A field added to
        // RedimnetStage has to be added on both sides here, or its loss in the round trip goes
        // unnoticed.
        EXPECT_EQ(std::tie(a.freq_stride, a.time_stride, a.blocks, a.block_width, a.context_width, a.context_kernels),
                  std::tie(b.freq_stride, b.time_stride, b.blocks, b.block_width, b.context_width, b.context_kernels))
            << i;
    }

    struct Case {
        // Edits the metadata in place. An entry of the wrong type, such as the string "64" for a
        // number, is reported with the same text as an absent one.
        std::function<void(ggml_runtime::GgufMetadata&)> edit;
        std::string text;
    };
    // The context kernels of all stages sit in one flat list, 6 * 4 = 24 entries here, so a single
    // entry is too few and one pushed onto the end is too many. In the frequency stride case the
    // strides before stage 5 leave 72 / 2 / 2 = 18 rows, which 5 does not divide.
    for (const Case& c : std::vector<Case>{
             {[](auto& m) { m.values.erase("redimnet.mel_bins"); }, "redimnet pack metadata lacks 'redimnet.mel_bins'"},
             {[](auto& m) { m.values["redimnet.stem_channels"].v = std::string("64"); }, "redimnet pack metadata lacks 'redimnet.stem_channels'"},
             {[](auto& m) { m.values["redimnet.stage_blocks"].v = std::vector<std::uint32_t>{3, 4}; },
              "redimnet pack metadata lists a different number of stages per key"},
             {[](auto& m) { m.values["redimnet.stage_context_kernels"].v = std::vector<std::uint32_t>{7}; },
              "redimnet pack metadata lists fewer context kernels than its stages need"},
             {[](auto& m) { std::get<std::vector<std::uint32_t>>(m.values["redimnet.stage_context_kernels"].v).push_back(7); },
              "redimnet pack metadata lists more context kernels than its stages need"},
             {[](auto& m) { m.values["redimnet.stage_frequency_strides"].v = std::vector<std::uint32_t>{1, 2, 1, 2, 1, 5}; },
              "redimnet pack metadata: stage 5 divides 18 frequency rows by 5"},
             // Six strides of 2^16 multiply to 2^96, which wraps a 64-bit product to 0.
             {[](auto& m) { m.values["redimnet.stage_time_strides"].v = std::vector<std::uint32_t>(6, 65536); },
              "redimnet pack metadata: the time strides multiply past the limit"},
         }) {
        // Each case edits its own copy, so the faults do not add up and the expected text belongs
        // to one edit alone.
        ggml_runtime::GgufMetadata edited = read;
        c.edit(edited);
        auto refused = geometry_from_metadata(edited);
        // This has to be fatal: calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error(), c.text);
    }
}

// Replaces one top-level key of the B6 config per case and expects the exact text, which names the
// key or the stage at fault. Stages count from 0 in these texts.
TEST(RedimnetGeometry, AConfigThisEngineDoesNotRunIsRefusedByName) {
    struct Case {
        std::string key;
        json::Value value;
        std::string text;
    };
    // The numbers behind the refusals: F = 84 leaves 84 / 2 / 2 = 21 rows for the stride of 2 in
    // stage 5; an expansion of 0.3 makes 64 * 0.3 = 19.2 channels; 4608 / 5 is not whole. Array(4,
    // ...) repeats one stage four times, and its time strides multiply to 65536^4 = 2^64, which a
    // 64-bit product would wrap to 0.
    for (const Case& c : std::vector<Case>{
             {"block_1d_type", "att", "model_config: 'block_1d_type' must be string \"conv+att\" (the only kind this engine runs)"},
             {"dual_agg", true, "model_config: 'dual_agg' must be boolean `false` (the only kind this engine runs)"},
             {"F", 0, "model_config: 'F' must be a whole number from 1 to 65536"},
             {"F", 84, "model_config: stage 5 divides 21 frequency rows by 2"},
             {"stages_setup", json::Value::Array{}, "model_config: a network needs at least one stage"},
             {"stages_setup", json::Value::Array{json::Value::Array{json::Value::Array{1, 1}, 3, 0.3, json::Value::Array{7}, 64}},
              "model_config: stages_setup[0] expansion 0.3 does not give a whole block width"},
             {"stages_setup", json::Value::Array{json::Value::Array{json::Value::Array{1, 1}, 3, 3, json::Value::Array{8}, 64}},
              "model_config: stage 0 has an even context kernel 8"},
             {"stages_setup", json::Value::Array{json::Value::Array{json::Value::Array{1, 1}, 3, 3, json::Value::Array{7}, 5}},
              "model_config: stages_setup[0] reduction 5 does not divide the width 4608"},
             {"stages_setup", json::Value::Array(4, json::Value::Array{json::Value::Array{1, 65536}, 1, 1, json::Value::Array{3}, 1}),
              "model_config: the time strides multiply past the limit"},
         }) {
        json::Value config = b6();
        (*config.as_object())[c.key] = c.value;
        auto refused = geometry_from_config(config);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error(), c.text);
    }
    // This key sits one object deeper, out of reach of the table's top-level replacement, and the
    // refusal names it by its dotted path.
    json::Value no_emphasis = b6();
    (*(*no_emphasis.as_object())["spec_params"].as_object())["do_preemph"] = false;
    EXPECT_EQ(geometry_from_config(no_emphasis).error(), "model_config: 'spec_params.do_preemph' must be true (the only kind this engine runs)");
}

// Every stage may have 65536 blocks: the tensors are handed out as they are named and the naming
// stops where the taker declines, so a geometry's size costs only the tensors a check reaches.
TEST(RedimnetTensors, NamingStopsWhereTheTakerDeclines) {
    std::string text(kB6);
    // Block counts repeat between stages, so each pattern also carries the expansion and the start
    // of the kernel list to find its own stage.
    for (const char* stage : {"3, 3, [7", "4, 2, [7", "5, 2, [7", "5, 1, [7", "4, 0.75, [7", "3, 0.5, [7"}) {
        const std::string blocks(stage);
        // Only the characters before the first comma are replaced, which is the block count: "3,
        // 3, [7" becomes "65536, 3, [7".
        text.replace(text.find(blocks), blocks.find(','), "65536");
    }
    auto g = geometry_from_config(*json::parse(text));
    ASSERT_TRUE(g) << g.error();
    // The last stage stands for the others: its pattern is replaced last, and a count of 65536 is
    // still accepted.
    ASSERT_EQ(g->stages[5].blocks, 65536u);
    std::size_t handed = 0;
    // The taker returns true to go on. It does so for the first two tensors and declines the
    // third, so any further call would push the count past 3.
    for_each_redimnet_tensor(*g, {256, 400, 128}, [&](const RedimnetTensor&) { return ++handed < 3; });
    EXPECT_EQ(handed, 3u);
    speaker_packs::EmbedderWeights weights;
    // These two tensors carry the sizes passed by hand above: 256 and 400 in the kernel, 128 in
    // the pooling layer, whose second dimension is 3 * 2016 = 6048. With both present the check
    // gets as far as naming tensors and stops at the first one missing.
    weights["spec.torchfbank.2.real_kernel_pt"] = {{256, 1, 400}, std::vector<float>(256 * 400)};
    weights["pool.linear1.weight"] = {{128, 3 * g->pooled_rows(), 1}, {}};
    auto checked = check_redimnet_tensors(weights, *g);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "weights are missing tensor 'spec.torchfbank.1.flipped_filter'");
}

}  // namespace
}  // namespace vestral::models::redimnet::test
