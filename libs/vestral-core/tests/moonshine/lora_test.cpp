// A LoRA adapter on the seeded Moonshine pack: the encoder rows and every decode step with the
// adapter's factors match the reference's W + scale·B·A weights; through the executor's adapter
// resolution an adapter that targets a norm is refused, fail-closed, and none named runs none.
#include "checkpoint_fixture.h"
#include "models/lora_adapter/adapter_pack.h"
#include "models/moonshine/adapters.h"
#include "models/moonshine/decoder.h"
#include "models/moonshine/encoder.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {
namespace {

using ggml_runtime::GgufPackTensorType;

// Two decoder matrices and one encoder matrix, so an adapter applied to just one half of the model
// would miss the reference. The strings serve both as tensor name stems in the pack and as keys
// into the reference's "lora." entries.
const char* const kTargets[] = {"dec.blk.0.attn_q.weight", "dec.blk.1.cross_v.weight", "enc.blk.0.ffn_up.weight"};

std::vector<unsigned char> f32_bytes(const std::vector<float>& values) {
    std::vector<unsigned char> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The reference's factors as an adapter pack for `base`; `extra` adds a target of its own.
void write_adapter(const std::filesystem::path& path, const ggml_runtime::RuntimeSource& base, std::optional<std::string> extra = std::nullopt) {
    // Buffers are added as a, b, a, b in the order of names, and the tensor loop further down
    // counts on that order to pair a buffer with its name.
    const auto& ref = test::reference();
    std::vector<std::string> names(std::begin(kTargets), std::end(kTargets));
    std::vector<std::vector<unsigned char>> data;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    std::vector<std::vector<std::uint64_t>> dims;
    for (const std::string& t : names) {
        for (const char* part : {"a", "b"}) {
            const auto& g = ref["lora." + t + "." + part];
            data.push_back(f32_bytes(g.values));
            dims.push_back({static_cast<std::uint64_t>(g.dims[0]), static_cast<std::uint64_t>(g.dims[1])});
        }
    }
    if (extra) {
        names.push_back(*extra);
        // Rank 2 factors for a 32-wide target, 64 zeros each (32 * 2). Zeros would leave the
        // weight as it is, so what the refusal test exercises is the target's name, not its
        // values.
        for (std::vector<std::uint64_t> d : {std::vector<std::uint64_t>{32, 2}, std::vector<std::uint64_t>{2, 32}}) {
            data.push_back(f32_bytes(std::vector<float>(64, 0.0f)));
            dims.push_back(d);
        }
    }
    // Two tensors per name: i / 2 picks the name and i % 2 the factor, so i = 5 gives names[2]
    // with .lora_b.
    for (std::size_t i = 0; i < data.size(); ++i) {
        tensors.push_back({names[i / 2] + (i % 2 ? ".lora_b" : ".lora_a"), dims[i], data[i], GgufPackTensorType::F32});
    }
    // The base digest is the source's content id without its first seven characters, while
    // release_base takes the id whole. With rank 2 and alpha 4 the usual LoRA scale, alpha / rank,
    // is 2. target_tensors includes the extra name, which keeps the list in step with the tensors.
    const ggml_runtime::PackMetadataMap metadata = {
        {"vestral.package.kind", {std::string("adapter-pack")}},
        {"vestral.adapter.version", {std::uint32_t{1}}},
        {"vestral.adapter.method", {std::string("lora")}},
        {"vestral.adapter.id", {std::string("tiny-moonshine-lora")}},
        {"vestral.adapter.base.model_id", {std::string("tiny-moonshine")}},
        {"vestral.adapter.base.pack_sha256", {ggml_runtime::runtime_source_content_id(base).substr(7)}},
        {"vestral.adapter.rank", {std::uint32_t{2}}},
        {"vestral.adapter.alpha", {std::uint32_t{4}}},
        {"vestral.adapter.dtype", {std::string("f32")}},
        {"vestral.adapter.min_vestral_version", {std::string("0.1.41")}},
        {"vestral.adapter.target_tensors", {names}},
    };
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    // A fatal assertion returns from this helper alone; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(written) << written.error().message;
}

class MoonshineLora : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // dereference source without a check.
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    vestral::testing::TempDir dir;
};

TEST_F(MoonshineLora, TheAdaptersFactorsGiveTheReferenceOfTheAdaptedWeights) {
    write_adapter(dir.path() / "tiny.vadp", *source);
    MoonshineAdapters adapters;
    // resolve_for is given just the base pack; the adapter's path reaches it through this
    // variable, set for as long as env lives.
    const vestral::testing::ScopedEnv env("VESTRAL_ADAPTER", (dir.path() / "tiny.vadp").string());
    auto adapter = adapters.resolve_for(*source);
    ASSERT_TRUE(adapter) << adapter.error();
    // The result has two layers: the outer one tells whether resolution worked, the inner one
    // whether there is an adapter at all.
    ASSERT_TRUE(*adapter);
    EXPECT_EQ((**adapter)->targets.size(), 3u);
    // Kept for later requests of the pack until that pack is released.
    adapters.release_base("another-pack");
    auto kept = adapters.resolve_for(*source);
    ASSERT_TRUE(kept && *kept);
    // Compares the pointers, so it holds only if the second request got the same object and not an
    // equal copy.
    EXPECT_EQ(**kept, **adapter);
    adapters.release_base(ggml_runtime::runtime_source_content_id(*source));
    auto rebuilt = adapters.resolve_for(*source);
    ASSERT_TRUE(rebuilt && *rebuilt);
    // adapter still holds the first object, so the rebuilt one cannot have been given its address
    // and unequal pointers do mean a new object.
    EXPECT_NE(**rebuilt, **adapter);

    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto geometry = read_moonshine_geometry(*metadata);
    auto kernels = read_moonshine_stem_kernels(*source);
    ASSERT_TRUE(geometry && kernels);
    // The runtime is handed a plain pointer; adapter is declared before rt and therefore outlives
    // it.
    auto rt = build_moonshine_runtime(*geometry, *kernels, *source, ggml_runtime::GraphBackendKind::Cpu, (*adapter)->get());
    ASSERT_TRUE(rt) << rt.error().to_string();
    const auto& ref = test::reference();
    auto rows = run_moonshine_encoder(**rt, test::wav_samples("1_0"));
    ASSERT_TRUE(rows);
    // The rows pass the half-precision stem (see moonshine_test.cpp).
    EXPECT_LE(test::relative_error(rows->rows, ref["rows.lora.1_0"].values), 2e-3);
    // The adapter moves the rows well beyond that: the comparison sees it.
    EXPECT_GT(test::relative_error(rows->rows, ref["rows.f32.1_0"].values), 2e-2);
    ASSERT_TRUE(populate_moonshine_cross_cache(**rt, *rows));
    const auto& tokens = ref["tokens.lora.1_0"].values;
    std::uint32_t input = geometry->bos_token_id;
    // One step more than there are tokens: step 0 takes the start token, step n takes tokens[n -
    // 1], and the last one checks the logits after the final token. The inputs are the reference's
    // tokens, so a wrong pick at one step does not change the next input.
    for (std::size_t step = 0; step <= tokens.size(); ++step) {
        auto logits = run_moonshine_incremental_step(**rt, input, step);
        ASSERT_TRUE(logits) << logits.error().to_string();
        EXPECT_LE(test::relative_error(*logits, ref["logits.lora.1_0." + std::to_string(step)].values), 1e-4) << step;
        if (step < tokens.size()) input = static_cast<std::uint32_t>(tokens[step]);
    }
}

TEST_F(MoonshineLora, AnAdapterOnANormIsRefusedAndNoneNamedRunsNone) {
    write_adapter(dir.path() / "norm.vadp", *source, "dec.blk.0.attn_norm.weight");
    MoonshineAdapters adapters;
    {
        // The inner block ends this setting before the variable is unset below.
        const vestral::testing::ScopedEnv env("VESTRAL_ADAPTER", (dir.path() / "norm.vadp").string());
        auto refused = adapters.resolve_for(*source);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("adapter target tensor 'dec.blk.0.attn_norm.weight' is not a moonshine LoRA target"), std::string::npos)
            << refused.error();
    }
    // Clears the variable explicitly, so a value in the environment the tests are started from
    // cannot name an adapter here.
    const vestral::testing::ScopedEnv unset("VESTRAL_ADAPTER", std::nullopt);
    auto none = adapters.resolve_for(*source);
    ASSERT_TRUE(none) << none.error();
    // No adapter is a success with an empty inner value, not an error, and the earlier refusal on
    // the same adapters object does not change that.
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vestral::models::moonshine
