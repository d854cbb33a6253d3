// Materialised tensors: linear-weight preparation and layouts, the accessors, decoder payload
// storage, the retained-byte quote, the error texts and the runtime poisoning errors carry, and a
// decoder build that goes on with another builder's graph.
#include <gtest/gtest.h>

#include <cmath>

#include "models/whisper/runtime/decoder_payloads.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::whisper {
namespace {

// Builds small tensors by hand and takes them through preparation, reading, storage and byte
// counting, then follows failures through the error conversions. The helper sets the element count
// to the product of the dims and does not compare it with the values, so a test can pair a shape
// with too few bytes. It writes the same dims as current and source shape, which lets a test see
// that a preparation changed only the first. Preparation works in place and comes before storage,
// which takes the tensor over and files it by name. The error tests start from a low-level cause
// and check the kind, text and poisoning mark after each conversion.
MaterializedWhisperTensor tensor(std::string name, std::vector<std::uint64_t> dims, MaterializedValues values, WhisperTensorKey key = {}) {
    std::uint64_t count = 1;
    for (auto d : dims) count *= d;
    return {key, std::move(name), dims, dims, std::move(values), count, 0};
}

TEST(WhisperMaterialization, EncoderLinearsBecomeInputOutputHalves) {
    // Stored as ggml dims [out=3, in=2]: two rows of three, 1 2 3 / 4 5 6; input-output order is
    // three rows of two, 1 4 / 2 5 / 3 6.
    auto fc1 = tensor("fc1", {3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(prepare_whisper_encoder_linear(fc1, 2, 3));
    // The reorder swaps the current dims, while the source dims keep the stored shape.
    EXPECT_EQ(fc1.dims, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(fc1.source_dims, (std::vector<std::uint64_t>{3, 2}));
    const auto& halves = std::get<std::vector<std::uint16_t>>(fc1.values);
    // These halves are 1, 4, 2, 5, 3, 6: the values are reordered as well as narrowed.
    EXPECT_EQ(halves, (std::vector<std::uint16_t>{0x3c00, 0x4400, 0x4000, 0x4500, 0x4200, 0x4600}));
    // A 2 by 2 shape fits both orders, so the shape cannot tell them apart and the tensor is taken
    // as input-output already. Its second half stays 2 (0x4000); a transpose would have put 3
    // (0x4200) there.
    auto square = tensor("q", {2, 2}, std::vector<float>{1, 2, 3, 4});
    ASSERT_TRUE(prepare_whisper_encoder_linear(square, 2, 2));
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(square.values)[1], 0x4000);  // never reordered
    auto nan = tensor("w", {2, 2}, std::vector<float>{1, NAN, 3, 4});
    EXPECT_EQ(prepare_whisper_encoder_linear(nan, 2, 2).error().to_string(),
              "whisper ggml executor tensor materialization failed: encoder tensor 'w' contains non-finite values before f16 runtime preparation");
    // The refusal leaves the tensor as it was, still holding its f32 values.
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(nan.values));
    // Quantized bytes are not transposed, so the [3, 2] order that was accepted for floats above
    // is refused here; only input-output order will do.
    auto quantized = tensor("fc1", {3, 2}, QuantizedTensorBytes{{1, 2}, 8});
    EXPECT_EQ(prepare_whisper_encoder_linear(quantized, 2, 3).error().to_string(),
              "whisper ggml executor tensor materialization failed: encoder quantized linear tensor 'fc1' shape [3, 2] must be input-output [2, 3] for "
              "ggml type 8");
    // Neither order of 2 inputs and 3 outputs gives [4, 2], so there is no layout to choose.
    auto odd = tensor("w", {4, 2}, std::vector<float>(8, 1.0f));
    EXPECT_NE(prepare_whisper_encoder_linear(odd, 2, 3).error().to_string().find("matches neither input-output [2, 3] nor output-input [3, 2]"),
              std::string::npos);
}

TEST(WhisperMaterialization, RefusesWhatTheReaderDisagreesWithOrCannotLoad) {
    auto index = std::make_shared<const ggml_runtime::GgufTensorIndex>(
        ggml_runtime::gguf_tensor_index_from_snapshot({"p.vstr", 0, {{"w4", {32, 2}, 2, "q4_0", 36, 0}, {"pe", {384, 1500}, 0, "f32", 0, 0}}}).value());
    const ggml_runtime::GgufTensorReader reader{index, nullptr, 32};
    // The request agrees with the index on shape and type, so the refusal comes from the type
    // itself and not from a mismatch.
    auto q4_0 = materialize_whisper_tensor({{7, 0}, "w4", {"w4", {32, 2}, 2, "q4_0", 36, 0}}, reader);
    ASSERT_FALSE(q4_0);
    const auto* unsupported = std::get_if<WhisperTensorMaterializationError::UnsupportedType>(&q4_0.error().v);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->ggml_type, 2u);
    EXPECT_EQ(unsupported->type_name, "q4_0");
    // Both shapes hold 576000 elements, so comparing counts would miss this swap; the dims are
    // compared one by one.
    auto shape = materialize_whisper_tensor({{4, 0}, "pe", {"pe", {1500, 384}, 0, "f32", 0, 0}}, reader);
    const auto* mismatch = std::get_if<WhisperTensorMaterializationError::ShapeMismatch>(&shape.error().v);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->expected, (std::vector<std::uint64_t>{1500, 384}));
    EXPECT_EQ(mismatch->actual, (std::vector<std::uint64_t>{384, 1500}));
    // In both mismatch errors the expected side comes from the request and the actual side from
    // the index, here f16 against f32.
    auto type = materialize_whisper_tensor({{4, 0}, "pe", {"pe", {384, 1500}, 1, "f16", 0, 0}}, reader);
    const auto* type_mismatch = std::get_if<WhisperTensorMaterializationError::TypeMismatch>(&type.error().v);
    ASSERT_NE(type_mismatch, nullptr);
    EXPECT_EQ(type_mismatch->expected_name, "f16");
    EXPECT_EQ(type_mismatch->actual, 0u);
}

// Each failure reads as the side that read the tensor: the decoder's texts name it.
TEST(WhisperMaterialization, FailuresReadAsTheSideThatReadTheTensor) {
    using E = WhisperTensorMaterializationError;
    using K = WhisperExecutorError::Kind;
    // A default error adds no text of its own, which is why the expected texts for a failed read
    // end right after the colon.
    auto read_failed = std::make_shared<const ggml_runtime::GgufTensorDataError>();
    // The position in this list selects the kind and the text in each side's arrays below, so all
    // three must keep the same order.
    const E failures[] = {
        {E::Message{"no layers"}},
        {E::TypeMismatch{"s", "t", "f16", "f32", 1, 0}},
        {E::ShapeMismatch{"s", "t", {2, 3}, {3, 2}}},
        {E::UnsupportedType{"s", "t", "q4_0", 2}},
        {E::ReadFailed{"s", "t", read_failed}},
    };
    // The kinds differ between the sides only for the plain message: an unsupported binding for
    // the encoder, missing weights for the decoder. Its text passes through unchanged, while the
    // other decoder texts gain the side's name.
    const struct {
        const char* side;
        K kinds[5];
        const char* texts[5];
    } sides[] = {
        {"encoder",
         {K::EncoderBindingSeamUnsupported, K::TensorBindingValidation, K::TensorBindingValidation, K::TensorBindingValidation,
          K::TensorMaterialization},
         {"no layers", "materialization type mismatch: expected ggml_type=1, actual=0", "materialization shape mismatch: expected=[2, 3], actual=[3, 2]",
          "unsupported materialized ggml tensor type 2 (q4_0)", "slot 's' tensor 't' failed to materialize: "}},
        {"decoder",
         {K::DecoderWeightsMissing, K::TensorBindingValidation, K::TensorBindingValidation, K::TensorBindingValidation, K::TensorMaterialization},
         {"no layers", "decoder materialization type mismatch: expected ggml_type=1, actual=0",
          "decoder materialization shape mismatch: expected=[2, 3], actual=[3, 2]", "decoder materialization has unsupported ggml type 2 (q4_0)",
          "decoder slot 's' tensor 't' failed to materialize: "}},
    };
    for (const auto& side : sides) {
        for (std::size_t i = 0; i < std::size(failures); ++i) {
            const WhisperExecutorError e = whisper_materialization_error(failures[i], side.side);
            EXPECT_EQ(e.kind, side.kinds[i]) << side.side << " " << i;
            // The tensor's name comes first where the variant carries a (name, message) pair.
            const bool named = i >= 1 && i <= 3;
            // For a plain message and a failed read, the first field holds the whole text, so this
            // line compares two empty strings and the next one reads the text from the first
            // field.
            EXPECT_EQ(named ? e.first : std::string(), named ? "t" : "") << side.side << " " << i;
            EXPECT_EQ(named ? e.second : e.first, side.texts[i]) << side.side << " " << i;
        }
    }
}

TEST(WhisperMaterialization, LayoutsFollowTheSlotWhateverTheNamingScheme) {
    struct Case {
        std::string name;
        std::uint8_t kind;
        RuntimeLinearWeightLayout layout;
    };
    // Kind 16 appears under two names, fc1 and mlp.0, with the same layout. Two of the Unknown
    // rows also end in .weight, so the suffix does not decide it.
    const Case cases[] = {
        {"model.encoder.layers.3.fc1.weight", 16, RuntimeLinearWeightLayout::InputOutput},
        {"encoder.blocks.3.attn.query.weight", 7, RuntimeLinearWeightLayout::InputOutput},
        {"encoder.blocks.3.mlp.0.weight", 16, RuntimeLinearWeightLayout::InputOutput},
        {"model.encoder.layers.3.final_layer_norm.weight", 14, RuntimeLinearWeightLayout::Unknown},
        {"model.encoder.layers.3.fc1.bias", 17, RuntimeLinearWeightLayout::Unknown},
        {"model.encoder.layer_norm.weight", 20, RuntimeLinearWeightLayout::Unknown},
    };
    for (const auto& c : cases) {
        // The kind in the key is what selects the layout; the shape and the zeros are only filler.
        auto t = tensor(c.name, {2}, std::vector<float>{0, 0}, {c.kind, 3});
        EXPECT_EQ(describe_whisper_runtime_tensor(t).linear_layout, c.layout) << c.name;
    }
}

TEST(WhisperMaterialization, Accessors) {
    auto t = tensor("t", {6}, std::vector<float>{1, 2, 3, 4, 5, 6});
    // The tail is counted from the end: 4 of 6 values skips the first two. Asking for more than
    // there are is an error, not a shorter result.
    EXPECT_EQ(read_tensor_tail_f32(t, 4).value(), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(read_tensor_tail_f32(t, 7).error(), "tensor 't' has 6 values but expected at least 7");
    // Two rows of three become three rows of two. The count must equal rows times columns, so one
    // value for 2x3 is refused before anything is read.
    EXPECT_EQ(transpose_linear_weight_f16({1, 2, 3, 4, 5, 6}, 2, 3).value(), (std::vector<std::uint16_t>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(transpose_linear_weight_f16({1}, 2, 3).error(), "cannot transpose linear weight with 1 values for 2x3");
    auto inf = tensor("i", {1}, std::vector<float>{INFINITY});
    EXPECT_EQ(materialized_linear_to_f16(inf).error(), "encoder tensor 'i' materialized non-finite values");
    auto q = tensor("q", {32}, QuantizedTensorBytes{{1}, 8});
    EXPECT_EQ(materialized_linear_to_f16(q).error(), "encoder tensor 'q' is quantized (ggml type 8); f16 lossy conversion path is disabled");
    // The f32 read refuses what it cannot widen, as the f16 one does.
    auto refusal = [](const auto& read) { return read ? std::string("(read)") : read.error(); };
    EXPECT_EQ(refusal(read_tensor_tail_f32(inf, 1)), "encoder tensor 'i' materialized non-finite values");
    EXPECT_EQ(refusal(read_tensor_tail_f32(q, 1)), "encoder tensor 'q' is quantized (ggml type 8); f32 materialization is not available in this path");
    MaterializedWhisperEncoder encoder;
    encoder.conv1_weight = tensor("conv1", {1}, std::vector<float>{0});
    auto index = index_materialized_encoder_weights(encoder);
    // The index points at the encoder's own member and holds no copy, so the encoder must outlive
    // it. The tensor has to carry its name before the index is built, since the name is the key.
    EXPECT_EQ(lookup_materialized_encoder_tensor(index, "conv1").value(), &encoder.conv1_weight);
    EXPECT_EQ(lookup_materialized_encoder_tensor(index, "x").error(), "encoder graph tensor 'x' is missing from materialized encoder weights");
}

TEST(WhisperDecoderPayloadsTest, StoresEachKindWithItsChecks) {
    WhisperDecoderPayloads p;
    // The largest finite half is 65504, and 65520 is halfway to the next step, so it rounds to
    // infinity (0x7c00). Preparation still accepts it: the finite check looks at the f32 source
    // and not at the result.
    auto big = tensor("w", {2}, std::vector<float>{65520.0f, 1.0f});
    ASSERT_TRUE(prepare_whisper_f16_tensor(big, "decoder"));
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(big.values), (std::vector<std::uint16_t>{0x7c00, 0x3c00}));
    ASSERT_TRUE(store_decoder_tensor_payload(std::move(big), p));
    EXPECT_EQ(p.f16.at("w").size(), 2u);
    auto nan_weight = tensor("q", {1}, std::vector<float>{NAN});
    EXPECT_EQ(prepare_whisper_f16_tensor(nan_weight, "decoder").error().to_string(),
              "whisper ggml executor tensor materialization failed: decoder tensor 'q' contains non-finite values before f16 runtime preparation");
    // An f32 tensor can reach storage without any preparation, so storage makes its own finite
    // check and reports it as missing weights.
    EXPECT_EQ(store_decoder_tensor_payload(tensor("b", {1}, std::vector<float>{NAN}), p).error().to_string(),
              "whisper ggml executor decoder weights are missing: decoder tensor 'b' materialized non-finite values");
    EXPECT_EQ(store_decoder_tensor_payload(tensor("k", {32}, QuantizedTensorBytes{{}, 12}), p).error().to_string(),
              "whisper ggml executor decoder weights are missing: decoder tensor 'k' materialized quantized type 12 with empty bytes");
    // A finite weight such as the 65520 above reaches storage as this same bit pattern, so
    // refusing infinities here would reject prepared tensors.
    EXPECT_TRUE(store_decoder_tensor_payload(tensor("h", {1}, std::vector<std::uint16_t>{0x7c00}), p));  // f16 infinities are kept
}

TEST(WhisperQuote, CountsCapacitiesOfEveryPart) {
    // A name of 35 bytes in a buffer of 40, two dims lists of capacity 2, 1000 values.
    std::string name;
    name.reserve(40);
    name.assign(35, 'n');
    // reserve may allocate more than was asked for, and the totals below hold only for exactly 40
    // bytes.
    ASSERT_EQ(name.capacity(), 40u);
    auto t = tensor("", {1000, 1}, std::vector<float>(1000));
    // Moving the string in keeps its 40-byte buffer; a copy could shrink it to fit the 35
    // characters.
    t.name = std::move(name);
    std::uint64_t total = 0;
    ASSERT_TRUE(quote_whisper_tensor_retained_bytes(t, total, "label"));
    // 40 for the name, 2 * 2 * 8 = 32 for the two dims lists and 1000 * 4 for the values. Counting
    // the name's length instead of its capacity would give 4067.
    EXPECT_EQ(total, 4072u);
    t.values = std::vector<std::uint16_t>(1000);
    // The quote adds to the total it is given, so that a caller can sum many tensors; each check
    // therefore starts again from zero.
    total = 0;
    ASSERT_TRUE(quote_whisper_tensor_retained_bytes(t, total, "label"));
    EXPECT_EQ(total, 2072u);
    t.values = QuantizedTensorBytes{std::vector<unsigned char>(1000), 8};
    total = 0;
    ASSERT_TRUE(quote_whisper_tensor_retained_bytes(t, total, "label"));
    EXPECT_EQ(total, 1072u);
    // Only 10 bytes remain below the 64-bit limit and the tensor needs 1072. The sum is refused
    // instead of wrapping, and the caller's label opens the message.
    std::uint64_t near_max = ~std::uint64_t{0} - 10;
    EXPECT_EQ(quote_whisper_tensor_retained_bytes(t, near_max, "whisper encoder layer tensor").error(),
              "whisper encoder layer tensor retained system-memory byte sum overflowed");
}

TEST(WhisperErrors, DisplayAndConversions) {
    using EK = WhisperExecutorError::Kind;
    WhisperExecutorError budget{EK::DecoderTokenBudget, {}, {}, 256};
    EXPECT_EQ(budget.to_string(), "whisper ggml executor decoder loop reached max_generated_tokens=256 before EOT");
    // The transparent kind prints its text alone, without the executor prefix the other kinds
    // carry.
    EXPECT_EQ(WhisperExecutorError::of(EK::Transparent, "plain").to_string(), "plain");
    auto mismatch = decoder_binding_error_to_executor_error(WhisperDecoderBindingError::layer_count(4, 3));
    EXPECT_EQ(mismatch.to_string(), "whisper ggml executor decoder graph is unsupported: decoder layer count mismatch (metadata=4, binding=3)");
    // The prefixes nest: the decoder error's own text becomes the detail behind the executor's
    // prefix.
    auto graph = decoder_graph_error_to_executor_error({WhisperDecoderGraphError::Kind::InputInvalid, "bad", {}});
    EXPECT_EQ(graph.to_string(), "whisper ggml executor decoder graph execution failed: whisper decoder execution input is invalid: bad");
    // Context is put in front of the detail, outermost first, and the kind stays the same. The
    // token budget error on the next line has a number and no detail text, so it comes back
    // unchanged.
    EXPECT_EQ(add_decoder_error_context(mismatch, "prelude", "encoder").first, "prelude; encoder; decoder layer count mismatch (metadata=4, binding=3)");
    EXPECT_EQ(add_decoder_error_context(budget, "p", "e").to_string(), budget.to_string());
    EXPECT_EQ(classify_decoder_graph_error({WhisperDecoderGraphError::Kind::MaterializationFailed, "r", "t"}), EK::DecoderWeightsMissing);
    EXPECT_EQ(wrap_pinned_actor_error("decoder", {execution::PinnedRuntimeActorError::Kind::CheckoutPool, "pool closed"}).to_string(),
              "whisper ggml executor decoder runtime ownership failed: pinned runtime actor checkout pool failed: pool closed");
}

// A graph failure that poisoned the runtime marks every family error made from it, through the
// decoder's own error and the context added later, so the owner that ran the job is retired.
TEST(WhisperErrors, AGraphFailureThatPoisonedTheRuntimeMarksTheErrorsMadeFromIt) {
    using ggml_runtime::GraphErrorKind;
    // Losing the device or poisoning the backend, scheduler or session marks the runtime. A
    // compute that fails with a status, is aborted or gets unsupported input does not.
    const std::pair<GraphErrorKind, bool> cases[] = {
        {GraphErrorKind::DeviceLost, true},           {GraphErrorKind::BackendPoisoned, true},
        {GraphErrorKind::SchedulerPoisoned, true},    {GraphErrorKind::SessionPoisoned, true},
        {GraphErrorKind::ComputeFailedStatus, false}, {GraphErrorKind::ComputeAborted, false},
        {GraphErrorKind::UnsupportedInput, false},
    };
    for (const auto& [kind, poisoned] : cases) {
        const auto cause = ggml_runtime::graph_error::simple(kind);
        SCOPED_TRACE(cause.to_string());
        EXPECT_EQ(poisons_runtime(whisper_op_failure_error("ggml_mul_mat", cause)), poisoned);
        EXPECT_EQ(poisons_runtime(whisper_prelude_op_error("ggml_conv_1d", cause)), poisoned);
        EXPECT_EQ(poisons_runtime(executor_failure(WhisperExecutorError::Kind::EncoderExecution, "compute", cause).error()), poisoned);
        const WhisperDecoderGraphError decoder = whisper_decoder_op_error("ggml_mul_mat", cause);
        EXPECT_EQ(poisons_runtime(decoder), poisoned);
        EXPECT_EQ(poisons_runtime(decoder_execution_failed("compute", cause).error()), poisoned);
        // Converts the error made above and not the cause, so the mark has to survive each link:
        // graph cause, decoder error, executor error, then added context.
        const WhisperExecutorError executor = decoder_graph_error_to_executor_error(decoder);
        EXPECT_EQ(poisons_runtime(executor), poisoned);
        EXPECT_EQ(poisons_runtime(add_decoder_error_context(executor, "prelude", "encoder")), poisoned);
    }
}

// A decoder build that goes on with a builder's graph keeps that builder's first failure, mapped as
// the decoder's own; later steps add nothing.
TEST(WhisperErrors, ADecoderBuildGoingOnWithABuilderKeepsItsFirstFailure) {
    ggml_runtime::GraphRunnerOptions options;
    options.cpu_threads = 1;
    auto runner = ggml_runtime::init_graph_runner_backend(options);
    ASSERT_TRUE(runner) << runner.error().to_string();
    // Both passes use one runner but start their own graph, so the refusal in the second pass
    // cannot come from the first. The pass without a failure shows that going on with a builder
    // adds no error by itself.
    for (const bool failed : {false, true}) {
        auto g = ggml_runtime::start_graph(*runner);
        ASSERT_TRUE(g) << g.error();
        ggml_runtime::GraphBuilder from(*g);
        if (failed) from.refuse("whisper_reuse_token", "refused before the decoder");
        DecoderGraphBuild build(from);
        // A valid step after the handover: it must neither clear the earlier refusal nor replace
        // its subject with its own name.
        build.builder.new_tensor(GGML_TYPE_F32, {4}, "later", "ggml_new_tensor_1d(later)");
        auto status = build.status();
        ASSERT_EQ(status.has_value(), !failed);
        if (failed) {
            // A refusal on the builder arrives as an unsupported primitive, with the refused
            // step's name as its subject.
            EXPECT_EQ(status.error().kind, WhisperDecoderGraphError::Kind::UnsupportedPrimitive);
            EXPECT_EQ(status.error().subject, "whisper_reuse_token");
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
