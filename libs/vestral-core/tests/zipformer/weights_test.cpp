// The encoder, decoder and joiner weights loaded from the imported pack, the reader refusals, and
// the host matrix-vector product's checks.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "checkpoint_fixture.h"
#include "host_memory/host_state_quote.h"
#include "models/xasr_zipformer/decoder/device_head.h"
#include "models/xasr_zipformer/decoder/weights.h"
#include "models/xasr_zipformer/encoder/weights.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Weights = test::TorchFolder;

// Where each record of a layer is read from, relative to the layer prefix.
struct LayerRecords {
    // Each name starts with a dot so that it can be joined straight to a layer prefix. The
    // pointers are borrowed from the loaded weights, so a list is usable only while those weights
    // live and stay in place.
    std::vector<std::pair<std::string, const XasrLinear*>> linears;
    std::vector<std::pair<std::string, const XasrConv*>> convs;
    // Only the float values are kept here. For a record that also has dims, such as the chunkwise
    // scale, the test checks the dims separately.
    std::vector<std::pair<std::string, const std::vector<float>*>> vectors;
};

// Pairs each record of a layer with the name it was read under, so one loop can compare them all.
// The linear position matrix is left out because it has no bias and so is not an XasrLinear; the
// test checks it by itself.
LayerRecords layer_records(const XasrEncoderLayerWeights& l) {
    LayerRecords r;
    // These five blocks have the same shape, an input and an output projection, so each row yields
    // two linears: "feed_forward1" gives ".feed_forward1.in_proj" and ".feed_forward1.out_proj".
    const std::pair<const char*, const XasrInOutProjection*> in_outs[] = {{"feed_forward1", &l.feed_forward1}, {"feed_forward2", &l.feed_forward2},
                                                                          {"feed_forward3", &l.feed_forward3}, {"self_attn1", &l.self_attn1},
                                                                          {"self_attn2", &l.self_attn2}};
    for (auto [name, p] : in_outs) {
        r.linears.emplace_back(fmt::format(".{}.in_proj", name), &p->in_proj);
        r.linears.emplace_back(fmt::format(".{}.out_proj", name), &p->out_proj);
    }
    r.linears.emplace_back(".self_attn_weights.in_proj", &l.self_attn_weights_in_proj);
    r.linears.emplace_back(".nonlin_attention.in_proj", &l.nonlin_attention_in_proj);
    r.linears.emplace_back(".nonlin_attention.out_proj", &l.nonlin_attention_out_proj);
    for (auto [name, m] : {std::pair{"conv_module1", &l.conv_module1}, std::pair{"conv_module2", &l.conv_module2}}) {
        r.linears.emplace_back(fmt::format(".{}.in_proj", name), &m->in_proj);
        r.linears.emplace_back(fmt::format(".{}.out_proj", name), &m->out_proj);
        r.convs.emplace_back(fmt::format(".{}.depthwise_conv.causal_conv", name), &m->causal_conv);
        r.convs.emplace_back(fmt::format(".{}.depthwise_conv.chunkwise_conv", name), &m->chunkwise_conv);
        // The scale is named without a ".weight" suffix, so it goes with the vectors, which are
        // looked up by their full name, and not with the convolutions, which have ".weight" and
        // ".bias" appended.
        r.vectors.emplace_back(fmt::format(".{}.depthwise_conv.chunkwise_conv_scale", name), &m->chunkwise_conv_scale.values);
    }
    r.vectors.emplace_back(".norm.bias", &l.norm_bias);
    r.vectors.emplace_back(".norm.log_scale", &l.norm_log_scale);
    r.vectors.emplace_back(".bypass.bypass_scale", &l.bypass_scale);
    r.vectors.emplace_back(".bypass_mid.bypass_scale", &l.bypass_mid_scale);
    return r;
}

// Runs `check` on the encoder weights loaded from the pack in each storage.
template <class Check>
void for_each_storage(Check&& check) {
    // A failed assertion in this function ends the loop, so the second storage is not tried after
    // a pack that does not load. A failed assertion inside `check` leaves only the callback, and
    // the next storage still runs.
    for (const char* storage : {"f32", "q8_0"}) {
        SCOPED_TRACE(storage);
        // Declared before the weights, so the pack and its reader outlive them in each pass.
        const test::OpenedPack pack(test::imported_pack(storage));
        ASSERT_TRUE(pack.reader);
        auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
        ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
        check(pack, w);
    }
}

// Every record holds the tensor it is named after: convolutions and vectors as f32 copies of what
// the pack stores, linear weights native with the stored widths, and their biases as f32.
TEST_F(Weights, EveryEncoderRecordHoldsTheTensorItIsReadFrom) {
    for_each_storage([&](const test::OpenedPack& pack, const auto& w) {
        // Reads the reference copy straight from the pack. It returns a value, so it cannot use
        // ASSERT; a failed read is reported and yields an empty record, and the caller's
        // comparisons go on without touching a missing result.
        auto stored = [&](const std::string& long_name) {
            auto read = ggml_runtime::read_named_gguf_tensor(*pack.reader, compact_xasr_tensor_name(long_name));
            EXPECT_TRUE(read) << long_name;
            return read ? std::move(*read) : ggml_runtime::NamedTensorValues{};
        };
        LayerRecords all;
        const std::pair<const char*, const XasrConv*> embed[] = {
            {"encoder_embed.conv.0", &w->embed_conv0},
            {"encoder_embed.conv.4", &w->embed_conv4},
            {"encoder_embed.conv.7", &w->embed_conv7},
            {"encoder_embed.convnext.depthwise_conv", &w->embed_convnext_depthwise},
            {"encoder_embed.convnext.pointwise_conv1", &w->embed_convnext_pointwise1},
            {"encoder_embed.convnext.pointwise_conv2", &w->embed_convnext_pointwise2}};
        for (auto [name, conv] : embed) all.convs.emplace_back(name, conv);
        all.linears.emplace_back("encoder_embed.out", &w->embed_out);
        all.vectors.emplace_back("encoder_embed.out_norm.bias", &w->embed_out_norm_bias);
        all.vectors.emplace_back("encoder_embed.out_norm.log_scale", &w->embed_out_norm_log_scale);
        all.vectors.emplace_back("encoder.downsample_output.bias", &w->downsample_output_bias);
        // The loop below indexes both stacks, so a wrong count has to stop the check here.
        ASSERT_EQ(w->stacks.size(), 2u);
        // The two stacks differ on purpose: stack 0 is 32 wide with factor 1, stack 1 is 48 wide
        // with factor 2. Records mixed up between stacks therefore show in their shapes.
        for (std::uint64_t s = 0; s < 2; ++s) {
            const XasrEncoderStackWeights& stack = w->stacks[s];
            EXPECT_EQ(stack.stack_index, s);
            EXPECT_EQ(stack.encoder_dim, s == 0 ? 32u : 48u);
            EXPECT_EQ(stack.downsampling_factor, s + 1);
            // The stack with factor 1 does not downsample, so it must hold neither the downsample
            // bias nor the combiner scale; the stack with factor 2 must hold both.
            EXPECT_EQ(stack.downsample_bias.has_value(), s == 1);
            EXPECT_EQ(stack.out_combiner_scale.has_value(), s == 1);
            // The expectations above do not stop the test, so the optionals are tested again
            // before they are dereferenced.
            if (s == 1 && stack.downsample_bias && stack.out_combiner_scale) {
                all.vectors.emplace_back("encoder.encoders.1.downsample.bias", &*stack.downsample_bias);
                all.vectors.emplace_back("encoder.encoders.1.out_combiner.bypass_scale", &*stack.out_combiner_scale);
            }
            ASSERT_EQ(stack.layers.size(), 1u);
            const XasrEncoderLayerWeights& layer = stack.layers[0];
            // The layer index is 0 because each stack was just asserted to have exactly one layer.
            const std::string p = xasr_layer_prefix(s, 0);
            LayerRecords records = layer_records(layer);
            for (auto& [name, r] : records.linears) all.linears.emplace_back(p + name, r);
            for (auto& [name, r] : records.convs) all.convs.emplace_back(p + name, r);
            for (auto& [name, r] : records.vectors) all.vectors.emplace_back(p + name, r);
            // No bias is read for this matrix, so it gets the checks of a linear without the bias
            // comparison: its compact name, a native tensor with no f32 copy, and the stored 8 by
            // 8 shape.
            const XasrWeightMatrix& pos = layer.self_attn_weights_linear_pos;
            EXPECT_EQ(pos.name, compact_xasr_tensor_name(p + ".self_attn_weights.linear_pos.weight"));
            EXPECT_TRUE(pos.native && pos.values.empty());
            EXPECT_EQ(std::pair(pos.input_dim, pos.output_dim), std::pair(std::uint64_t{8}, std::uint64_t{8}));
            // The widths the caches and views take: the attention's, the nonlinear and value widths.
            EXPECT_EQ(layer.self_attn_weights_in_proj.weight.output_dim, 2u * 2 * 8 + 8);
            // The 24 outputs stand for three parts of 8, and the output projection on the next
            // line takes one part, so its input is 8.
            EXPECT_EQ(layer.nonlin_attention_in_proj.weight.output_dim, 24u);
            EXPECT_EQ(layer.nonlin_attention_out_proj.weight.input_dim, 8u);
            EXPECT_EQ(layer.self_attn2.in_proj.weight.output_dim, 8u);
            // The middle dim follows the stack, giving 2 * 32 * 5 = 320 values in stack 0 and 2 *
            // 48 * 5 = 480 in stack 1.
            EXPECT_EQ(layer.conv_module2.chunkwise_conv_scale.dims, (std::vector<std::uint64_t>{2, stack.encoder_dim, 5}));
        }
        // Convolutions are compared value by value with exact equality: the loaded copy and the
        // reference come from the same stored tensor, so no tolerance is needed, whichever storage
        // the pack uses.
        for (auto& [name, conv] : all.convs) {
            const auto weight = stored(name + ".weight");
            EXPECT_EQ(conv->weight.name, weight.name) << name;
            EXPECT_EQ(conv->weight.dims, weight.dims) << name;
            EXPECT_EQ(conv->weight.values, weight.values) << name;
            EXPECT_EQ(conv->bias, stored(name + ".bias").values) << name;
        }
        // A linear has no f32 weights to compare, so its matrix is identified by name and shape,
        // with the input width first and the output width second. The bias is still compared value
        // by value.
        for (auto& [name, linear] : all.linears) {
            const auto weight = stored(name + ".weight");
            EXPECT_EQ(linear->weight.name, weight.name) << name;
            EXPECT_TRUE(linear->weight.native && linear->weight.values.empty()) << name;
            EXPECT_EQ((std::vector<std::uint64_t>{linear->weight.input_dim, linear->weight.output_dim}), weight.dims) << name;
            EXPECT_EQ(linear->bias, stored(name + ".bias").values) << name;
        }
        for (auto& [name, values] : all.vectors) EXPECT_EQ(*values, stored(name).values) << name;
    });
}

// The quote adds the records in their order under their labels. Each step is quoted here on its
// own; the sum of the steps is the encoder's figure, and a total that the step brings one byte past
// the limit names that step's last part in the overflow.
TEST_F(Weights, TheQuoteAddsEachRecordInOrderUnderItsLabel) {
    // The steps must be listed in the very order the encoder quote adds them. With two records
    // swapped, the plain sum would still match, but the overflow would name another label.
    for_each_storage([&](const test::OpenedPack&, const auto& w) {
        std::vector<std::pair<std::string, std::uint64_t>> steps;  // the label of its last part, its bytes
        // Counts one record from zero, so `bytes` is that record's share alone. The quote runs
        // before this returns, which is why the callers' lambdas may capture their arguments by
        // reference.
        auto step = [&](std::string last, auto&& quote) {
            std::uint64_t bytes = 0;
            const std::expected<void, std::string> ok = quote(bytes);
            EXPECT_TRUE(ok) << last;
            steps.emplace_back(std::move(last), bytes);
        };
        // The bias is counted after the weight, so it is the part that takes the last byte of the
        // step and the one an overflow by one byte must name. The same holds for a linear.
        auto conv = [&](const XasrConv& c, const std::string& label) { step(label + " bias", [&](auto& n) { return quote_xasr_conv(c, n, label); }); };
        auto linear = [&](const XasrLinear& l, const std::string& label) { step(label + " bias", [&](auto& n) { return quote_xasr_linear(l, n, label); }); };
        // A plain vector is a single part, so the label stands without a suffix. The parameter is
        // generic because descriptor vectors pass through here as well as float vectors.
        auto vec = [&](const auto& v, const std::string& label) { step(label, [&](auto& n) { return host_memory::add_retained_vec_bytes(n, v, label); }); };
        auto in_out = [&](const XasrInOutProjection& p, const std::string& label) {
            linear(p.in_proj, label + " input");
            linear(p.out_proj, label + " output");
        };
        conv(w->embed_conv0, "xasr encoder embed conv0");
        conv(w->embed_conv4, "xasr encoder embed conv4");
        conv(w->embed_conv7, "xasr encoder embed conv7");
        conv(w->embed_convnext_depthwise, "xasr encoder embed convnext depthwise");
        conv(w->embed_convnext_pointwise1, "xasr encoder embed convnext pointwise1");
        conv(w->embed_convnext_pointwise2, "xasr encoder embed convnext pointwise2");
        linear(w->embed_out, "xasr encoder embed output");
        vec(w->embed_out_norm_bias, "xasr encoder embed norm bias");
        vec(w->embed_out_norm_log_scale, "xasr encoder embed norm log scale");
        // The storage of the stack array is a step of its own, counted before the records its
        // elements own. The layer array of each stack is handled the same way.
        vec(w->stacks, "xasr encoder stack descriptors");
        for (const XasrEncoderStackWeights& stack : w->stacks) {
            vec(stack.layers, "xasr encoder layer descriptors");
            // A stack without these tensors adds no step at all. A step of zero bytes would fail
            // the check further down.
            if (stack.downsample_bias) vec(*stack.downsample_bias, "xasr encoder stack downsample bias");
            if (stack.out_combiner_scale) vec(*stack.out_combiner_scale, "xasr encoder stack combiner scale");
            for (const XasrEncoderLayerWeights& l : stack.layers) {
                in_out(l.feed_forward1, "xasr encoder feed forward1");
                in_out(l.feed_forward2, "xasr encoder feed forward2");
                in_out(l.feed_forward3, "xasr encoder feed forward3");
                in_out(l.self_attn1, "xasr encoder self attention1");
                in_out(l.self_attn2, "xasr encoder self attention2");
                linear(l.self_attn_weights_in_proj, "xasr encoder attention qkv projection");
                // With no bias, the step ends at the native payload. The quote is given the bare
                // label and appends "native payload" itself, so the expected text carries the
                // suffix and the argument does not.
                step("xasr encoder attention position projection native payload",
                     [&](auto& n) { return quote_xasr_native_payload(l.self_attn_weights_linear_pos, n, "xasr encoder attention position projection"); });
                linear(l.nonlin_attention_in_proj, "xasr encoder nonlinear attention input");
                linear(l.nonlin_attention_out_proj, "xasr encoder nonlinear attention output");
                for (auto [m, label] : {std::pair{&l.conv_module1, "xasr encoder conv module1"}, std::pair{&l.conv_module2, "xasr encoder conv module2"}}) {
                    // Made a std::string so that the suffixes below can be appended; a const char
                    // pointer and a literal cannot be added.
                    const std::string module = label;
                    linear(m->in_proj, module + " input");
                    conv(m->causal_conv, module + " causal");
                    conv(m->chunkwise_conv, module + " chunkwise");
                    // A tensor's values are counted after its name and dims, so the step is named
                    // after the values.
                    step(module + " chunkwise scale values", [&](auto& n) { return quote_xasr_tensor_values(m->chunkwise_conv_scale, n, module + " chunkwise scale"); });
                    // The output projection comes after both convolutions and the scale, so a
                    // module cannot go through `in_out`, which counts the two projections back to
                    // back.
                    linear(m->out_proj, module + " output");
                }
                vec(l.norm_bias, "xasr encoder norm bias");
                vec(l.norm_log_scale, "xasr encoder norm log scale");
                vec(l.bypass_scale, "xasr encoder bypass scale");
                vec(l.bypass_mid_scale, "xasr encoder mid bypass scale");
            }
        }
        vec(w->downsample_output_bias, "xasr encoder output downsample bias");

        auto quote = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(quote) << quote.error();
        // Running sum of the steps so far, including the current one.
        std::uint64_t through = 0;
        for (const auto& [last, bytes] : steps) {
            // A step of zero bytes could never be the one that crosses the limit: the step before
            // it would reach the same sum and be named instead.
            ASSERT_GT(bytes, 0u) << last;
            through += bytes;
            // Leaves room for one byte less than the steps so far need. With 60 bytes before this
            // step and 40 in it, the total starts at max - 99, stands at max - 39 after the
            // earlier steps, and passes the limit by one within this step.
            std::uint64_t total = std::numeric_limits<std::uint64_t>::max() - through + 1;
            auto overflow = quote_xasr_encoder_weights(*w, total);
            ASSERT_FALSE(overflow) << last;
            EXPECT_EQ(overflow.error(), last + " retained system-memory byte sum overflowed");
        }
        // The steps were each counted from zero, so equality shows that the encoder quote adds
        // nothing outside the list.
        EXPECT_EQ(*quote, through);
        // Kept as f32, the ConvNeXt pointwise kernels alone exceed what the host kept without them.
        EXPECT_GT(*quote, 4u * 2 * 128 * 384);
    });
}

// A linear quotes its matrix under "{} weight" and its bias under "{} bias"; a convolution its host
// tensor and its bias the same way. Each part counts what it reserved.
TEST_F(Weights, TheLinearAndConvolutionQuotesCountEachPartUnderItsLabel) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
    // Works on copies, so the reserves below do not change the loaded weights.
    XasrConv conv = w->embed_conv4;
    // The spare room sets capacity apart from size. A quote that counted sizes would miss at least
    // 12 bytes here, 20 in the convolution's bias and 28 in the linear's.
    conv.weight.values.reserve(conv.weight.values.size() + 3);
    conv.bias.reserve(conv.bias.size() + 5);
    XasrLinear linear = w->stacks[1].layers[0].feed_forward2.out_proj;
    linear.bias.reserve(linear.bias.size() + 7);
    const std::uint64_t native = ggml_runtime::quote_owned_tensor_metadata(*linear.weight.native).value();
    ASSERT_GT(native, 0u);
    // Capacities are read only after the reserves, since those change them. The units are one byte
    // per name character, 8 per dim and 4 per float.
    const std::uint64_t name = conv.weight.name.capacity(), dims = 8 * conv.weight.dims.capacity(), values = 4 * conv.weight.values.capacity(),
                        bias = 4 * conv.bias.capacity(), lname = linear.weight.name.capacity(), lbias = 4 * linear.bias.capacity();
    struct Case {
        std::string quoted;
        // Parts in the order the quote adds them, each with its full label; the overflow loop
        // depends on that order.
        std::vector<std::pair<const char*, std::uint64_t>> parts;
        // Both kinds share one signature so that a single table can hold them; each entry ignores
        // the record it does not quote.
        std::expected<void, std::string> (*quote)(const XasrConv&, const XasrLinear&, std::uint64_t&);
    };
    const Case cases[] = {
        {"conv",
         {{"L weight name", name}, {"L weight dims", dims}, {"L weight values", values}, {"L bias", bias}},
         [](const XasrConv& c, const XasrLinear&, std::uint64_t& n) { return quote_xasr_conv(c, n, "L"); }},
        {"linear",
         {{"L weight name", lname}, {"L weight native payload", native}, {"L bias", lbias}},
         [](const XasrConv&, const XasrLinear& l, std::uint64_t& n) { return quote_xasr_linear(l, n, "L"); }},
    };
    for (const Case& c : cases) {
        // Starts above zero to show that the quote adds to the caller's total and does not
        // overwrite it.
        std::uint64_t sum = 5;
        ASSERT_TRUE(c.quote(conv, linear, sum)) << c.quoted;
        std::uint64_t through = 0;
        for (auto [label, bytes] : c.parts) through += bytes;
        EXPECT_EQ(sum, 5 + through) << c.quoted;
        through = 0;
        for (auto [label, bytes] : c.parts) {
            through += bytes;
            // The same limit as for the encoder, applied to single parts. With parts of 10 and 16
            // bytes, the second round starts at max - 25; the first part brings it to max - 15 and
            // the second passes the limit by one.
            std::uint64_t total = std::numeric_limits<std::uint64_t>::max() - through + 1;
            auto overflow = c.quote(conv, linear, total);
            ASSERT_FALSE(overflow) << c.quoted << " " << label;
            EXPECT_EQ(overflow.error(), fmt::format("{} retained system-memory byte sum overflowed", label));
        }
    }
}

// Every record the encoder keeps counts in its quote: a vector grown anywhere, in the first layer
// or the last, in a convolution module or a stack's own tensors, grows the quote by its new bytes.
TEST_F(Weights, TheQuoteCountsEveryRetainedVector) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
    ASSERT_EQ(w->stacks.size(), 2u);
    const struct {
        const char* name;
        // Finds the vector inside the weights it is given, so the table can be written without
        // holding pointers into them.
        std::vector<float>* (*pick)(XasrEncoderWeights&);
    } cases[] = {
        {"first layer conv1 chunk scale", [](XasrEncoderWeights& e) { return &e.stacks[0].layers.front().conv_module1.chunkwise_conv_scale.values; }},
        {"last layer conv2 chunk scale", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().conv_module2.chunkwise_conv_scale.values; }},
        {"stack downsample bias", [](XasrEncoderWeights& e) { return &*e.stacks[1].downsample_bias; }},
        {"output downsample bias", [](XasrEncoderWeights& e) { return &e.downsample_output_bias; }},
        {"embed conv0 kernel", [](XasrEncoderWeights& e) { return &e.embed_conv0.weight.values; }},
        {"embed output bias", [](XasrEncoderWeights& e) { return &e.embed_out.bias; }},
        {"stack combiner scale", [](XasrEncoderWeights& e) { return &*e.stacks[1].out_combiner_scale; }},
        {"first layer feed forward1 input bias", [](XasrEncoderWeights& e) { return &e.stacks[0].layers.front().feed_forward1.in_proj.bias; }},
        {"last layer conv2 causal kernel", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().conv_module2.causal_conv.weight.values; }},
        {"last layer mid bypass", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().bypass_mid_scale; }},
    };
    for (const auto& c : cases) {
        // Measured again for each case, because the vectors grown by earlier cases keep their
        // extra capacity.
        const auto before = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(before) << before.error();
        std::vector<float>& grown = *c.pick(*w);
        // Must be taken before the reserve, and the capacity must be below 1000 or the unsigned
        // subtraction would wrap. The conv0 kernel holds 3 * 3 * 1 * 8 = 72 values; at a capacity
        // of 72 it gains 928 floats, so the quote must grow by 3712 bytes.
        const std::uint64_t added = 1000 - grown.capacity();
        // Raises capacity only; size and values stay as loaded, so a quote based on size would not
        // move.
        grown.reserve(1000);
        const auto after = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(*after - *before, 4 * added) << c.name;
    }
}

// The hidden widths come from the input biases: an output projection must take the feed-forward's
// whole width and a third of the nonlinear attention's, rounded down. The pack's tensors are given
// other widths in its index, each read from the payload where it lies.
TEST_F(Weights, OutputProjectionsTakeTheWidthsOfTheirInputBiases) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.source);
    struct Case {
        // Tensors to reshape in the index, by compact name, with their new dims. An empty list
        // loads the pack as stored.
        std::vector<std::pair<std::string, std::vector<std::uint64_t>>> dims;
        std::uint64_t nonlin_out_input;  // 0: refused
        // The full error text when the load must fail, otherwise empty.
        std::string refusal;
    };
    // Widths 24, 25 and 26 all give a third of 8, which fits the stored output projection. Width
    // 27 gives 9 and is refused until that projection is reshaped to 9 inputs as well. The last
    // case narrows a feed-forward output projection to 48 while its input bias still says 64.
    const Case cases[] = {
        {{}, 8, ""},
        {{{"E0.L0.NA.IP.weight", {32, 25}}, {"E0.L0.NA.IP.bias", {25}}}, 8, ""},
        {{{"E0.L0.NA.IP.weight", {32, 26}}, {"E0.L0.NA.IP.bias", {26}}}, 8, ""},
        {{{"E0.L0.NA.IP.weight", {32, 27}}, {"E0.L0.NA.IP.bias", {27}}}, 0, "xasr-zipformer tensor 'E0.L0.NA.OP.weight' dims [8, 32] do not match [9, 32]"},
        {{{"E0.L0.NA.IP.weight", {32, 27}}, {"E0.L0.NA.IP.bias", {27}}, {"E0.L0.NA.OP.weight", {9, 32}}}, 9, ""},
        {{{"E0.L0.FF1.OP.weight", {48, 32}}}, 0, "xasr-zipformer tensor 'E0.L0.FF1.OP.weight' dims [48, 32] do not match [64, 32]"},
    };
    for (const Case& c : cases) {
        // A new snapshot for each case, so one case's widths do not carry over to the next.
        ggml_runtime::GgufTensorIndexSnapshot s = pack.index->snapshot();
        for (const auto& [name, dims] : c.dims) {
            auto t = std::ranges::find(s.tensors, name, &ggml_runtime::GgufTensorMetadata::name);
            ASSERT_NE(t, s.tensors.end()) << name;
            auto elements = [](const std::vector<std::uint64_t>& d) { return std::accumulate(d.begin(), d.end(), std::uint64_t{1}, std::multiplies<>()); };
            // The byte size must be worked out while the old dims are still in place. For [32, 24]
            // in f32, 3072 bytes over 768 elements is 4 each, and [32, 25] has 800 elements, so
            // the new size is 3200 bytes.
            t->size_bytes = t->size_bytes / elements(t->dims) * elements(dims);  // the stored type's element size kept
            t->dims = dims;
        }
        auto index = std::make_shared<ggml_runtime::GgufTensorIndex>(*ggml_runtime::gguf_tensor_index_from_snapshot(std::move(s)));
        // The new reader shares the pack's source and metadata; only the index differs, so any
        // change in the outcome comes from the edited widths.
        auto reader = ggml_runtime::new_gguf_tensor_reader(*pack.source, pack.metadata, index);
        ASSERT_TRUE(reader);
        auto w = load_xasr_encoder_weights(*reader, pack.geometry);
        // Names a case by its first reshaped tensor; the unmodified case has none to read.
        const std::string label = c.dims.empty() ? "as stored" : fmt::format("{} {}", c.dims[0].first, ggml_runtime::format_dims(c.dims[0].second));
        if (c.nonlin_out_input == 0) {
            ASSERT_FALSE(w) << label;
            EXPECT_EQ(fmt_xasr_weight_error(w.error()), c.refusal) << label;
            continue;
        }
        ASSERT_TRUE(w) << label << ": " << fmt_xasr_weight_error(w.error());
        EXPECT_EQ(w->stacks[0].layers[0].nonlin_attention_out_proj.weight.input_dim, c.nonlin_out_input) << label;
    }
}

TEST_F(Weights, ReadersRefuseInTheirOrder) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    const XasrContractMap contract = xasr_runtime_contract_map(pack.geometry);
    const XasrWeightSource src{*pack.reader, contract};
    // Turns a result of any reader into one string, so that a success where a refusal is expected
    // fails with a readable "ok".
    auto text = [](const auto& result) { return result ? std::string("ok") : fmt_xasr_weight_error(result.error()); };
    EXPECT_EQ(text(read_xasr_tensor(src, "decoder.nothing")), "xasr-zipformer tensor 'decoder.nothing' is not part of the runtime tensor contract");
    // The caller's length is compared with the stored dims. Messages give the compact name
    // although the call uses the long one.
    EXPECT_EQ(text(read_xasr_vector(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias", 63)),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.bias' dims [64] do not match [63]");
    EXPECT_EQ(text(read_xasr_native_matrix(src, "encoder.encoders.0.layers.0.norm.bias")),
              "xasr-zipformer tensor 'E0.L0.norm.bias' has rank 1, expected 2");
    // The caller gives input width, then output width. Both shapes hold 2048 elements, so only a
    // comparison dim by dim can tell them apart.
    EXPECT_EQ(text(read_xasr_native_matrix_exact(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.weight", 64, 32)),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.weight' dims [32, 64] do not match [64, 32]");
    // The pinned readers take the shape from the contract and not from the caller, so a contract
    // that fixes only the rank is refused even though the stored tensor is a vector.
    EXPECT_EQ(text(read_xasr_pinned_vector(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias")),
              "xasr-zipformer runtime tensor contract does not pin 'E0.L0.FF1.IP.bias' as required: expected rank 1");
    // Exact dims are not enough for a pinned matrix: they must also be two in number, and this
    // kernel has four.
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "encoder_embed.conv.0.weight")),
              "xasr-zipformer runtime tensor contract does not pin 'EE.conv.0.weight' as required: exact dims [3, 3, 1, 8] are not rank 2");
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "decoder.nothing.weight")),
              "xasr-zipformer runtime tensor contract does not pin 'decoder.nothing.weight' as required: tensor 'decoder.nothing.weight' is not part "
              "of the xasr-zipformer runtime contract");
    // The accepted side of the same rules: both tensors have exact rank-2 dims in the contract,
    // one read as host values and one as a native matrix.
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "joiner.decoder_proj.weight")), "ok");
    EXPECT_EQ(text(read_xasr_pinned_native_matrix(src, "encoder_embed.out.weight")), "ok");
    EXPECT_EQ(text(read_xasr_pinned_native_matrix(src, "encoder.encoders.0.layers.0.self_attn_weights.linear_pos.weight")),
              "xasr-zipformer runtime tensor contract does not pin 'E0.L0.SAW.LP.weight' as required: tensor 'E0.L0.SAW.LP.weight' contract shape is "
              "not exact: expected rank 2");

    // A contract that disagrees with the pack: the stored shape is tested against it.
    XasrContractMap other = contract;
    // Contract entries are keyed by compact name. [64, 1] has as many elements as the stored [64],
    // so the refusal shows that rank counts too.
    other["E0.L0.FF1.IP.bias"] = XasrExact{{64, 1}};
    other["E0.L0.FF1.IP.weight"] = XasrVectorLen{32};
    const XasrWeightSource changed{*pack.reader, other};
    EXPECT_EQ(text(read_xasr_tensor(changed, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias")),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.bias' dims [64] violate the runtime tensor contract: expected shape [64, 1]");
    // The stored tensor is a proper matrix, so the rank rule of this reader is met and the refusal
    // comes from the contract alone.
    EXPECT_EQ(text(read_xasr_native_matrix(changed, "encoder.encoders.0.layers.0.feed_forward1.in_proj.weight")),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.weight' dims [32, 64] violate the runtime tensor contract: expected a rank-1 vector of length 32");
    other["E0.L0.FF1.IP.bias"] = XasrRank{1};
    EXPECT_EQ(text(read_xasr_vector(XasrWeightSource{*pack.reader, other}, "encoder.encoders.0.layers.0.norm.log_scale", 1)), "ok");

    // The device head's tensors: in the contract, and as it shapes them.
    const std::string conv = compact_xasr_tensor_name("decoder.conv.weight");
    // This loader reports plain strings and not weight errors, so its results are compared
    // directly and not through `text`.
    auto loaded = load_xasr_head_tensor(*pack.reader, contract, "decoder.conv.weight");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->dims, (std::vector<std::uint64_t>{2, 1, 128}));
    EXPECT_EQ(load_xasr_head_tensor(*pack.reader, contract, "decoder.nothing.weight").error(),
              "tensor 'decoder.nothing.weight' is not part of the xasr-zipformer runtime contract");
    // Only the middle dim is changed, from the stored 1 to 2. The message shows both shapes and
    // names the tensor in its compact form.
    other[conv] = XasrExact{{2, 2, 128}};
    EXPECT_EQ(load_xasr_head_tensor(*pack.reader, other, "decoder.conv.weight").error(),
              fmt::format("xasr device head tensor '{}' has dims [2, 1, 128]: expected shape [2, 2, 128]", conv));
}

TEST_F(Weights, DecoderAndJoinerAreHostMatricesAndTheMatvecChecksItsLengths) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto decoder = load_xasr_decoder_weights(*pack.reader, pack.geometry);
    auto joiner = load_xasr_joiner_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(decoder && joiner);
    EXPECT_EQ(decoder->conv_groups, 128u);
    // The embedding is held as f32 values on the host, 3072 of them, unlike the encoder's linear
    // weights, whose value vectors stay empty.
    EXPECT_EQ(decoder->embedding.values.size(), 128u * 24);
    EXPECT_EQ(joiner->encoder_proj.weight.input_dim, 48u);
    EXPECT_GT(quote_xasr_decoder_weights(*decoder).value(), 4u * 128 * 24);
    // The three joiner matrices have 48, 128 and 24 on one side and 128 on the other, 102400 bytes
    // of f32 together. The quote must be larger because names, dims and biases count as well.
    EXPECT_GT(quote_xasr_joiner_weights(*joiner).value(), 4u * (48 + 128 + 24) * 128);

    const XasrWeightMatrix& m = joiner->encoder_proj.weight;  // [48, 128]
    // The output is filled with 7 so that a later look can tell whether a call wrote to it.
    std::vector<float> x(48, 0.0f), y(128, 7.0f), wrong(127);
    EXPECT_EQ(xasr_linear_matvec(m, std::vector<float>(47), std::nullopt, y).error(), "linear 'joiner.encoder_proj.weight' expected input dim 48, got 47");
    // Bias and output are both one short here, and the error names the bias, so the bias length is
    // checked before the output length.
    EXPECT_EQ(xasr_linear_matvec(m, x, wrong, wrong).error(), "linear 'joiner.encoder_proj.weight' expected bias dim 128, got 127");
    EXPECT_EQ(xasr_linear_matvec(m, x, std::nullopt, wrong).error(), "linear 'joiner.encoder_proj.weight' expected output dim 128, got buffer of 127");
    // The refused call that was given this buffer left it untouched: the lengths are checked
    // before anything is written.
    EXPECT_EQ(y, std::vector<float>(128, 7.0f));
    // A zero input without bias must give zeros, which shows that the product replaces the old 7s
    // and does not add to them.
    ASSERT_TRUE(xasr_linear_matvec(m, x, std::nullopt, y));
    EXPECT_EQ(y, std::vector<float>(128, 0.0f));
    // With a zero input, what remains is the bias itself, so it is added once and unscaled.
    ASSERT_TRUE(xasr_linear_matvec(m, x, joiner->encoder_proj.bias, y));
    EXPECT_EQ(y, joiner->encoder_proj.bias);
    // A single 1 at input 5 picks out column 5 of the matrix, which makes the storage order
    // visible.
    x[5] = 1.0f;
    ASSERT_TRUE(xasr_linear_matvec(m, x, std::nullopt, y));
    // The weights of one output lie together, 48 to a row, so output 2 must equal the value at 2 *
    // 48 + 5 = 101. Exact equality holds because the other inputs are zero.
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(y[i], m.values[i * 48 + 5]) << i;

    auto encoder = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(encoder);
    // An encoder matrix has no f32 values to multiply on the host, so the product has to refuse it
    // by name before it reads the empty vector.
    const XasrWeightMatrix& native = encoder->stacks[0].layers[0].conv_module1.out_proj.weight;
    std::vector<float> in(32), out(32);
    EXPECT_EQ(xasr_linear_matvec(native, in, std::nullopt, out).error(), "linear 'E0.L0.CM1.OP.weight' is native-only; no dequantized values for CPU matvec");
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
