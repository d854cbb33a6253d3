// The runtime built from a prepared runtime's pieces (layer plans and host logits head) equals the
// one loaded from the pack, and refuses plans that no longer fit the pack in the MOSS texts.
#include "decoder_fixture.h"
#include "models/qwen_decoder/layer_plan.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Keeps a pack's source and the reader opened on it together for a whole test. Both are optionals
// so that the struct can start out empty and be filled in order. The reader is declared second, so
// it is destroyed before the source it was opened from.
struct OpenedPack {
    std::optional<ggml_runtime::RuntimeSource> source;
    std::optional<ggml_runtime::GgufTensorReader> reader;
};

// Uses EXPECT instead of ASSERT because gtest's ASSERT macros return void and cannot sit in a
// function that returns a value.
OpenedPack open_pack(const std::filesystem::path& path) {
    OpenedPack p;
    auto source = ggml_runtime::open_runtime_source(path);
    EXPECT_TRUE(source.has_value());
    // The source moves into the struct first, and the reader is then opened on that stored object,
    // not on the moved-from local.
    p.source.emplace(std::move(*source));
    auto reader = ggml_runtime::open_gguf_tensor_reader(*p.source);
    EXPECT_TRUE(reader.has_value());
    p.reader.emplace(std::move(*reader));
    return p;
}

// Takes the layer plans and the logits head from a pack, builds a runtime out of them, and
// compares it with a runtime loaded straight from the same path. Both settings of graph_logits go
// through the same comparison. The same pieces are then offered with another backend and with
// another pack, and both must be refused.
TEST(QwenPreparedEntry, PreparedPiecesGiveTheRuntimeThePackGives) {
    for (bool graph_logits : {false, true}) {
        SCOPED_TRACE(graph_logits);
        testing::TempDir dir;
        const auto path = write_tiny_pack(dir, kQwen2, WeightType::F16);
        const OpenedPack pack = open_pack(path);
        const QwenDecoderContract contract = tiny_contract(kQwen2);
        auto plans = plan_whole_decoder_layers(*pack.reader->index, contract);
        ASSERT_TRUE(plans.has_value());
        auto head = read_qwen_logits_head(*pack.reader, contract, kQwenRmsEpsilon);
        ASSERT_TRUE(head.has_value());
        // Shared pointers to const let the same plans and head go into three loads below: the one
        // that succeeds and the two that are refused. None of those loads can alter them for the
        // next.
        auto shared_plans = std::make_shared<const std::vector<QwenLayerPlan>>(std::move(*plans));
        auto shared_head = std::make_shared<const QwenLogitsHead>(std::move(*head));
        QwenDecoderRuntimeOptions options;
        options.cpu_threads = 2;
        options.graph_logits = graph_logits;
        auto prepared = load_moss_decoder_runtime_prepared(*pack.reader, contract, shared_plans, shared_head, options, BackendClass::Cpu);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
        auto direct = load_tiny_pack(path, kQwen2, graph_logits);
        ASSERT_TRUE(direct.has_value());
        const TinyWeights w = tiny_weights(kQwen2);
        WholeDecoderStepOutput a = value_or_fail(prefill_whole_decoder_single(*prepared, w.prompt, kPrompt, kRopeBase));
        WholeDecoderStepOutput b = value_or_fail(prefill_whole_decoder_single(*direct, w.prompt, kPrompt, kRopeBase));
        // Exact float equality with no tolerance: the way the layer plans reached the runtime must
        // not change a single hidden value.
        EXPECT_EQ(a.hidden, b.hidden);
        // The logits are taken from the last prompt row only. The literal 64 stands for one whole
        // row, so it has to follow the hidden width of kQwen2 if that changes.
        const std::vector<float> last(a.hidden.end() - 64, a.hidden.end());
        auto la = qwen_decoder_logits(*prepared, last);
        auto lb = qwen_decoder_logits(*direct, last);
        ASSERT_TRUE(la.has_value() && lb.has_value());
        // Unlike the hidden rows, the logits are allowed a relative difference of 1e-6.
        EXPECT_LE(relative_to_peak(*la, *lb), 1e-6);

        // Only the backend argument differs from the load that succeeded above, so the refusal can
        // come from nothing else. The text is compared whole, including the prefix that the MOSS
        // entry puts before the inner message.
        EXPECT_EQ(load_moss_decoder_runtime_prepared(*pack.reader, contract, shared_plans, shared_head, options, BackendClass::Metal)
                      .error()
                      .to_string(),
                  "moss-transcribe-diarize decoder graph failed: ggml cpu graph input tensors are unsupported: prepared decoder graph "
                  "config backend does not match resolved runtime");
        // Plans of another pack: the first planned tensor whose index entry differs.
        testing::TempDir other;
        // This pack has the same config and differs only in the weight type it was written with,
        // F32 where the plans were made from F16. Matching names and shapes are therefore not
        // enough for a plan to be accepted.
        const OpenedPack f32_pack = open_pack(write_tiny_pack(other, kQwen2, WeightType::F32));
        EXPECT_EQ(load_moss_decoder_runtime_prepared(*f32_pack.reader, contract, shared_plans, shared_head, options, BackendClass::Cpu)
                      .error()
                      .to_string(),
                  "moss-transcribe-diarize decoder graph failed: qwen decoder tensor 'blk.0.attn_q.weight' no longer matches its layer plan");
    }
}

// Plans whose widths, head counts or layers do not agree, an epsilon that is no epsilon, and plans
// the pack no longer matches are refused.
TEST(QwenPreparedEntry, PlansAndEpsilonThatCannotFormADecoderAreRefused) {
    testing::TempDir dir;
    const OpenedPack pack = open_pack(write_tiny_pack(dir, kQwen3, WeightType::F16));
    const QwenDecoderContract contract = tiny_contract(kQwen3);
    auto planned = plan_whole_decoder_layers(*pack.reader->index, contract);
    ASSERT_TRUE(planned.has_value());
    // The unedited plans serve as the template. Each case copies them, so an edit made for one
    // case never reaches the next.
    const std::vector<QwenLayerPlan> good = *planned;
    // Each row breaks the plans or the options in one way and gives the message expected. With q
    // 128 wide and head_dim 32 there are 4 q heads. A q width of 100 is not a whole number of
    // heads, so the geometry check refuses it. A width of 0 divides evenly and is refused by the
    // head ratio instead, as are k and v at 96, which make 3 kv heads that 4 cannot be shared
    // over. Setting head_dim to 16 in both layers keeps them in agreement with each other, so only
    // the comparison with the contract can refuse it.
    const struct {
        const char* name;
        std::function<void(std::vector<QwenLayerPlan>&, QwenDecoderRuntimeOptions&)> edit;
        std::string text;  // empty: loads
    } cases[] = {
        {"as planned", [](auto&, auto&) {}, ""},
        {"no layers", [](auto& p, auto&) { p.clear(); }, "whole-decoder plan requires at least one layer"},
        {"epsilon nan", [](auto&, auto& o) { o.rms_epsilon = std::nanf(""); }, "whole-decoder rms norm epsilon must be finite and positive"},
        {"epsilon zero", [](auto&, auto& o) { o.rms_epsilon = 0.0f; }, "whole-decoder rms norm epsilon must be finite and positive"},
        {"head_dim zero", [](auto& p, auto&) { p[0].head_dim = 0; }, "qwen whole-decoder plan has inconsistent layer geometry"},
        {"q rows not whole heads", [](auto& p, auto&) { p[0].q.out_dim = 100; }, "qwen whole-decoder plan has inconsistent layer geometry"},
        {"gate input width", [](auto& p, auto&) { p[0].gate.in_dim = 32; }, "qwen whole-decoder plan has inconsistent layer geometry"},
        {"k and v widths", [](auto& p, auto&) { p[0].v.out_dim = 32; }, "qwen whole-decoder plan has inconsistent layer geometry"},
        {"no q heads", [](auto& p, auto&) { p[0].q.out_dim = 0; }, "qwen whole-decoder plan has invalid q/kv head ratio"},
        {"4 q heads over 3 kv heads", [](auto& p, auto&) { p[0].k.out_dim = p[0].v.out_dim = 96; },
         "qwen whole-decoder plan has invalid q/kv head ratio"},
        {"first layer off the contract", [](auto& p, auto&) { p[0].head_dim = p[1].head_dim = 16; },
         "qwen whole-decoder plan has inconsistent layer geometry"},
        {"second layer of other heads", [](auto& p, auto&) { p[1].head_dim = 16; }, "whole-decoder plan layers have inconsistent dimensions"},
        {"vector length", [](auto& p, auto&) { p[0].attn_norm.len = 32; },
         "qwen decoder tensor 'blk.0.attn_norm.weight' no longer matches its layer plan"},
        {"projection stored dims", [](auto& p, auto&) { std::swap(p[1].down.stored_ne0, p[1].down.stored_ne1); },
         "qwen decoder tensor 'blk.1.ffn_down.weight' no longer matches its layer plan"},
        {"q norm without k norm", [](auto& p, auto&) { p[1].k_norm.reset(); }, "qwen whole-decoder plan has asymmetric q/k norm"},
        {"q bias alone", [](auto& p, auto&) { p[0].q_bias = p[0].q_norm; }, "qwen whole-decoder plan has asymmetric q/k/v bias"},
        {"vector not in the pack", [](auto& p, auto&) { p[0].attn_norm.tensor_name = "gone"; },
         "planned qwen vector is missing from materialization source"},
        {"projection not in the pack", [](auto& p, auto&) { p[1].down.tensor_name = "gone"; },
         "planned qwen projection is missing from materialization source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QwenLayerPlan> plans = good;
        QwenDecoderRuntimeOptions options;
        options.cpu_threads = 2;
        // The edit has to run before the load below, which wraps a copy of the plans as const.
        c.edit(plans, options);
        // No host logits head is passed, and the unedited case still has to load without one.
        auto rt = load_qwen_decoder_runtime_prepared(*pack.reader, contract, std::make_shared<const std::vector<QwenLayerPlan>>(plans), nullptr,
                                                     options, BackendClass::Cpu);
        if (c.text.empty()) {
            // gtest evaluates the streamed message only when the check fails, so error() is not
            // called on a result that holds a runtime.
            EXPECT_TRUE(rt.has_value()) << rt.error().message;
        } else {
            ASSERT_FALSE(rt.has_value());
            // Every refusal in the table carries the Graph kind, including those for a tensor that
            // is not in the pack.
            EXPECT_EQ(rt.error().kind, QwenDecoderLoadError::Kind::Graph);
            // This entry returns the bare message, without the prefix that the MOSS entry adds in
            // the test above.
            EXPECT_EQ(rt.error().message, c.text);
        }
    }
}

// The prepared path has no tail contract check of its own: the device token embedding and the
// graph head refuse a pack whose tensor is missing or stored the other way round.
TEST(QwenPreparedEntry, DeviceEmbeddingAndGraphHeadRefuseTensorsOfAnotherLayout) {
    // The skip and swap columns go to the pack writer: one names a tensor to leave out, the other
    // a tensor to store with its dimensions reversed. The rows that expect a refusal turn on
    // either the device embedding or the graph head, never both, so each message has a single
    // possible origin. The reversed embedding is tried with and without bind_native, because both
    // ways of obtaining the tensor must refuse it with the same text.
    const struct {
        const char* skip;
        const char* swap;
        bool embedding, graph_logits, bind_native;
        std::string text;  // empty: loads
    } cases[] = {
        {"", "", true, true, false, ""},
        {"", "", true, true, true, ""},
        {"token_embd.weight", "", true, false, false, "device token embedding tensor 'token_embd.weight' is missing"},
        {"", "token_embd.weight", true, false, false, "device token embedding must use canonical [d_model, vocab] layout"},
        {"", "token_embd.weight", true, false, true, "device token embedding must use canonical [d_model, vocab] layout"},
        {"", "output.weight", false, true, false, "fused logits head requires direct [hidden, vocab] output weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.skip) + c.swap + (c.bind_native ? " native" : ""));
        testing::TempDir dir;
        const OpenedPack pack = open_pack(write_tiny_pack(dir, kQwen3, WeightType::F16, c.skip, c.swap));
        const QwenDecoderContract contract = tiny_contract(kQwen3);
        // Planning succeeds even for the packs with a missing or reversed tensor, since the layer
        // plans do not cover the embedding or the output weight. The refusal is left to the load
        // below.
        auto plans = plan_whole_decoder_layers(*pack.reader->index, contract);
        ASSERT_TRUE(plans.has_value());
        QwenDecoderRuntimeOptions options;
        options.cpu_threads = 2;
        options.device_token_embedding = c.embedding;
        options.graph_logits = c.graph_logits;
        // The option holds a pointer into pack. Because pack is declared earlier in the same loop
        // body than rt, it outlives the runtime.
        if (c.bind_native) options.bind_native = &*pack.source;
        auto rt = load_qwen_decoder_runtime_prepared(*pack.reader, contract, std::make_shared<const std::vector<QwenLayerPlan>>(std::move(*plans)),
                                                     nullptr, options, BackendClass::Cpu);
        if (c.text.empty()) {
            ASSERT_TRUE(rt.has_value()) << rt.error().message;
            // Has to hold before the pointer comparison below: two null pointers would compare
            // equal and look like a tensor bound in place.
            ASSERT_NE(rt->device_token_embedding, nullptr);
            // Bound in place from a loaded pack, never copied.
            const ggml_tensor* loaded = rt->loaded ? rt->loaded->find("token_embd.weight") : nullptr;
            // With bind_native the embedding must be the very tensor found in the loaded pack.
            // Without it, loaded is either null or another tensor, so the comparison gives false
            // and matches the flag. A native load that left loaded empty would fail here, since
            // the embedding is known to be non-null.
            EXPECT_EQ(c.bind_native, rt->device_token_embedding == loaded);
            // Both rows that load also set graph_logits, so a graph output is expected in each of
            // them.
            EXPECT_NE(rt->logits_head.graph_output, nullptr);
            EXPECT_EQ(rt->device_token_rows, kQwen3.geometry.vocab_size);
        } else {
            ASSERT_FALSE(rt.has_value());
            EXPECT_EQ(rt.error().message, c.text);
        }
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
