// Pack payloads into static arenas: payload uploads, mapped views, LoRA delta tensors, the owned
// tensor quote, and the pack weight loader's adopted context.
#include <gtest/gtest.h>


#include "common/half_float.h"
#include "common/retained_bytes.h"
#include "execution/loaded_weight_set.h"
#include "execution_scope.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/tensor_payload.h"
#include "gguf_fixtures.h"
#include "models/lora_adapter/lora_delta.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::ggml_runtime {
namespace {

using gguf_test::as_bytes;
using gguf_test::ramp;
using testing::ScopedEnv;
using testing::TempDir;

// One CPU thread is enough for these tests, which upload and read tensors but compute no graph.
// The backend's own error text goes into the test log when it cannot start. EXPECT stands here
// because ASSERT returns nothing and so does not compile in a function with a result.
GgmlGraphRunner cpu_runner() {
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    auto runner = init_graph_runner_backend(options);
    EXPECT_TRUE(runner) << (runner ? "" : runner.error().to_string());
    return std::move(*runner);
}

// The buffer takes its size from ggml_nbytes, so block formats come out whole: a 64 by 2 q8_0
// tensor is 4 blocks of 34 bytes, 136 in all. The bytes come through the backend's get call, so
// the tensor needs its memory allocated first.
std::vector<unsigned char> tensor_bytes(const ggml_tensor* t) {
    std::vector<unsigned char> out(ggml_nbytes(t));
    EXPECT_EQ(ggml_backend_tensor_get(t, out.data(), 0, out.size()), GGML_STATUS_SUCCESS);
    return out;
}

// Walks the tensor list of the context itself, so a tensor that was created and then given up on
// would still be counted. The LoRA test relies on this to see that a refusal adds nothing.
int tensor_count(ggml_context* ctx) {
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) ++n;
    return n;
}

// A pack of an f32, an f16 and a q8_0 tensor, opened as a runtime source with its reader.
class WeightPack : public ::testing::Test {
protected:
    // The payload members are filled first, then written to a pack, and that pack is opened,
    // parsed and given a reader. The same members later serve as the expected bytes, so a test
    // must not change them after this point.
    void SetUp() override {
        f32_ = ramp(24);
        for (float v : ramp(32)) {
            const std::uint16_t h = float_to_half(v);
            // Half floats are stored low byte first, as GGUF holds them: 1.0 is 0x3C00 and goes in
            // as 00 then 3C. The 32 values make the 64 bytes that dims of 16 by 2 ask for.
            f16_.push_back(static_cast<unsigned char>(h & 0xFF));
            f16_.push_back(static_cast<unsigned char>(h >> 8));
        }
        // 64 by 2 needs 128 source values, and each row of 64 is two whole q8_0 blocks of 32. A
        // row that is no multiple of 32 could not be stored in this type.
        ASSERT_TRUE(quantize_import_tensor(GgufPackTensorType::Q8_0, q8_dims_, ramp(128, 0.05f), q8_));
        const GgufPackTensor tensors[] = {{"w.f32", {8, 3}, as_bytes(f32_), GgufPackTensorType::F32},
                                          {"w.f16", {16, 2}, f16_, GgufPackTensorType::F16},
                                          {"w.q8_0", q8_dims_, q8_, GgufPackTensorType::Q8_0}};
        path_ = dir_ / "pack.gguf";
        auto w = write_gguf_pack(path_, {}, tensors);
        ASSERT_TRUE(w) << w.error().message;
        auto source = open_runtime_source(path_);
        ASSERT_TRUE(source) << source.error().message;
        source_ = std::make_unique<RuntimeSource>(std::move(*source));
        auto probe = parse_gguf_runtime_source_bounded(*source_);
        ASSERT_TRUE(probe) << probe.error().message;
        // The metadata half of the probe is passed on while the index half is moved out in the
        // same call. They are separate members of the pair, so the order in which the arguments
        // are evaluated does not matter.
        auto reader = new_gguf_tensor_reader(*source_, probe->first, std::make_shared<GgufTensorIndex>(std::move(probe->second)));
        ASSERT_TRUE(reader) << reader.error().message;
        reader_ = std::make_unique<GgufTensorReader>(std::move(*reader));
    }

    // Any name but the first two gives the q8_0 bytes, so a tensor added to the pack needs its own
    // branch here. Otherwise its test would compare against the wrong payload.
    std::span<const unsigned char> written(std::string_view name) const {
        if (name == "w.f32") return as_bytes(f32_);
        return name == "w.f16" ? std::span<const unsigned char>(f16_) : std::span<const unsigned char>(q8_);
    }

    TempDir dir_;
    std::filesystem::path path_;
    std::vector<float> f32_;
    std::vector<unsigned char> f16_, q8_;
    std::vector<std::uint64_t> q8_dims_{64, 2};
    std::unique_ptr<RuntimeSource> source_;
    std::unique_ptr<GgufTensorReader> reader_;
    // Declaration order counts here: the arena's initializer uses the runner, so the runner has to
    // come first, and on teardown the arena goes before it. In the same way the reader goes before
    // its source, and the temporary folder is the last member to be destroyed.
    GgmlGraphRunner runner_ = cpu_runner();
    StaticTensorArena arena_ = std::move(*create_static_tensor_arena_context(runner_, 1 << 16));
};

TEST_F(WeightPack, OwnedValuesAndMappedViewsUploadWhole) {
    ggml_tensor* values = *arena_new_tensor_2d_f32(arena_, 8, 3, "values");
    ggml_tensor* quant = *arena_new_tensor_2d(arena_, GGML_TYPE_Q8_0, 64, 2, "quant");
    ggml_tensor* short_of = *arena_new_tensor_1d_f32(arena_, 4, "short");
    // All three tensors are created before the first upload, because the upload allocates the
    // arena and an allocated arena takes no new tensors.
    ASSERT_FALSE(arena_.allocated());

    ASSERT_TRUE(upload_tensor_payload_to_arena(arena_, values, TensorPayload{f32_}, "values"));
    EXPECT_TRUE(arena_.allocated());
    const auto got = tensor_bytes(values);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), as_bytes(f32_).begin()));

    auto owned = read_owned_gguf_tensor(*reader_, "w.q8_0");
    ASSERT_TRUE(owned) << owned.error().message;
    const MappedTensorView view{owned->mapped, owned->payload_offset, owned->payload_length};
    ASSERT_TRUE(upload_tensor_payload_to_arena(arena_, quant, TensorPayload{view}, "quant"));
    EXPECT_EQ(tensor_bytes(quant), q8_);

    // Three floats are offered to a tensor of four. The error carries both widths, with a as the
    // 12 bytes given and b as the 16 expected, so a swap of the two would show.
    auto refused = upload_tensor_payload_to_arena(arena_, short_of, TensorPayload{std::vector<float>(3)}, "short");
    EXPECT_EQ(refused.error().kind, GraphErrorKind::InputByteWidthMismatch);
    EXPECT_EQ(refused.error().a, 12u);
    EXPECT_EQ(refused.error().b, 16u);
}

TEST_F(WeightPack, ViewTableLooksUpExactNamesWithTheirTypes) {
    TensorViewTable table;
    for (const char* name : {"w.f32", "w.f16", "w.q8_0"}) {
        auto owned = read_owned_gguf_tensor(*reader_, name);
        ASSERT_TRUE(owned);
        // Only the two float kinds have an element of their own; the q8_0 tensor falls to Ggml,
        // and its exact format is then told by the ggml_type kept beside it. Each owned tensor
        // ends with its loop pass, so the lookups below read through what the table itself holds.
        const TensorViewElement element = owned->kind == GgufStorageKind::F32   ? TensorViewElement::F32
                                          : owned->kind == GgufStorageKind::F16 ? TensorViewElement::F16
                                                                                : TensorViewElement::Ggml;
        table[name] = {{owned->mapped, owned->payload_offset, owned->payload_length}, element, owned->ggml_type};
    }
    const std::pair<const char*, int32_t> types[] = {{"w.f32", 0}, {"w.f16", 1}, {"w.q8_0", GGML_TYPE_Q8_0}};
    for (const auto& [name, type] : types) {
        auto hit = lookup_tensor_view(table, name);
        ASSERT_TRUE(hit) << name;
        EXPECT_EQ(hit->ggml_type, type);
        EXPECT_TRUE(std::equal(hit->data, hit->data + hit->size, written(name).begin(), written(name).end())) << name;
    }
    // Neither another case nor a mere prefix of a stored name may match, or a weight could be
    // bound to the wrong tensor.
    EXPECT_FALSE(lookup_tensor_view(table, "W.F32"));
    EXPECT_FALSE(lookup_tensor_view(table, "w.f"));
}

TEST_F(WeightPack, LoraDeltaTensorsTakeTheTargetShape) {
    // From the numbers 4, 16 and 8 the first tensor becomes 16 by 4 and the second 4 by 8, in
    // ggml's order with the row length first. The 4 is the side they share.
    lora::LoraTarget target{"blk.0.attn_q.weight", {}, {}, 4, 16, 8};
    auto pair = lora::new_lora_delta_tensor_2d(arena_, target, "qwen_lora_a", "qwen_lora_b");
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(pair->first->type, GGML_TYPE_F32);
    EXPECT_EQ((std::array{pair->first->ne[0], pair->first->ne[1]}), (std::array<int64_t, 2>{16, 4}));
    EXPECT_EQ((std::array{pair->second->ne[0], pair->second->ne[1]}), (std::array<int64_t, 2>{4, 8}));

    const int before = tensor_count(arena_.context());
    // In the last two targets the first tensor's shape, 16 by 4, is valid and just the second's is
    // not: it has a 0, or 2^63, one past the largest int64. The unchanged tensor count then shows
    // that both shapes are checked before either tensor is created.
    const lora::LoraTarget refused[] = {{"x", {}, {}, 4, 0, 8}, {"x", {}, {}, 0, 16, 8}, {"x", {}, {}, 4, 16, 0},
                                        {"x", {}, {}, 4, 16, std::uint64_t{1} << 63}};
    const char* texts[] = {"tensor shape dimensions must be positive", "tensor shape dimensions must be positive",
                           "tensor shape dimensions must be positive", "tensor length exceeds ggml int64 shape boundary"};
    for (size_t i = 0; i < std::size(refused); ++i) {
        auto r = lora::new_lora_delta_tensor_2d(arena_, refused[i], "a", "b");
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().reason, std::string(texts[i])) << i;
    }
    EXPECT_EQ(tensor_count(arena_.context()), before);
    // Once the arena is allocated, even the target that was accepted above is refused, and the
    // error names the ggml call that was held back.
    ASSERT_TRUE(allocate_static_arena_tensor(arena_));
    EXPECT_EQ(lora::new_lora_delta_tensor_2d(arena_, target, "a", "b").error().to_string(),
              "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_new_tensor_2d)");
}

TEST_F(WeightPack, OwnedTensorQuoteCountsReservedCapacities) {
    auto owned = read_owned_gguf_tensor(*reader_, "w.f16");
    ASSERT_TRUE(owned);
    // Reserving grows the capacity and leaves the size alone, so a quote made from sizes would
    // fail the sum below. The 32 dims of 8 bytes give the 256 of the lower bound and the type name
    // gives the 100.
    owned->metadata.dims.reserve(32);
    owned->metadata.type_name.reserve(100);
    auto quote = quote_owned_tensor_metadata(*owned);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(*quote, owned->metadata.name.capacity() + 8 * owned->metadata.dims.capacity() +
                          owned->metadata.type_name.capacity() + 8 * owned->dims.capacity());
    EXPECT_GE(*quote, 256u + 100u);  // the payload itself is not counted: 64 bytes only

    // Eight bytes are left before the total would wrap. 2^62 items of 8 bytes overflow in the
    // product, 16 bytes overflow in the sum, and 8 fit exactly. That the total ends at the maximum
    // shows that the two refused additions changed nothing.
    RetainedByteSum sum(UINT64_MAX - 8);
    EXPECT_EQ(sum.add_capacity("owned GGUF tensor dims", std::uint64_t{1} << 62, 8).error(),
              "owned GGUF tensor dims Vec capacity byte count overflowed");
    EXPECT_EQ(sum.add_capacity("owned GGUF tensor dims", 2, 8).error(), "owned GGUF tensor dims retained system-memory byte sum overflowed");
    EXPECT_TRUE(sum.add_bytes("owned GGUF tensor type name", 8));
    EXPECT_EQ(sum.total(), UINT64_MAX);
}

TEST_F(WeightPack, LoaderAdoptsTheSkeletonContextAndUploadsEveryTensor) {
    ScopedEnv log("VESTRAL_LOG_GGML_CONTEXTS", "");
    ::testing::internal::CaptureStderr();
    {
        auto loaded = load_gguf_weights_to_backend(runner_, *source_);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ((*loaded)->tensors().size(), 3u);
        for (const char* name : {"w.f32", "w.f16", "w.q8_0"}) {
            ggml_tensor* t = (*loaded)->find(name);
            ASSERT_NE(t, nullptr) << name;
            const auto got = tensor_bytes(t);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), written(name).begin(), written(name).end())) << name;
        }
        EXPECT_EQ((*loaded)->find("W.F32"), nullptr);
        EXPECT_EQ((*loaded)->context().label(), std::string("ggml.loaded-weight-context"));
    }
    // The loaded weights went out of scope just above, so the line logged when their context is
    // freed is already in the captured text.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto adopt = testing::find_first(err, "ggml_context adopt label=ggml.loaded-weight-context bytes=([0-9]+) ptr=(0x[0-9a-f]+)\n");
    const auto freed = testing::find_first(err, "ggml_context free label=ggml.loaded-weight-context bytes=([0-9]+) ptr=(0x[0-9a-f]+)\n");
    ASSERT_TRUE(adopt);
    ASSERT_TRUE(freed);
    // The same size and address in both lines mean that the context adopted is the one freed, once
    // its weights are gone. The size has to cover at least the bookkeeping of the three tensors.
    EXPECT_EQ(adopt->str(1), freed->str(1));
    EXPECT_EQ(adopt->str(2), freed->str(2));
    EXPECT_GE(std::stoull(adopt->str(1)), 3 * ggml_tensor_overhead());
}

TEST_F(WeightPack, LoaderRefusesAPackItCannotRead) {
    const auto bad = dir_ / "bad.gguf";
    testing::write_bytes(bad, gguf_test::GgufBytes().header(1, 0, 0).zeros(32).bytes);
    auto source = open_runtime_source(bad);
    // Opening succeeds on a file that is no readable pack, since the content is not judged until
    // the weights are loaded. The expected error shows how each layer puts its own context before
    // the cause, with the path named at each of the three inner steps.
    ASSERT_TRUE(source);
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto loaded = load_gguf_weights_to_backend(runner_, *source);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "ggml cpu graph could not create loaded weight context: could not create GGUF tensor reader from '" +
                                              bad.string() + "': could not read gguf metadata from '" + bad.string() +
                                              "' in sandbox child: gguf metadata initialization failed for '" + bad.string() + "'");
}

}  // namespace
}  // namespace vestral::ggml_runtime
