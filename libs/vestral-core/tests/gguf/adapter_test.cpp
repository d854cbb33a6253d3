// LoRA adapter packs: the refusal table, base validation, binding and the memory quote.
#include <gtest/gtest.h>

#include <cmath>

#include "packs/gguf_c_parser_sandbox.h"
#include "common/half_float.h"
#include "runtime_vocabulary/stage_failure.h"
#include "gguf_fixtures.h"
#include "models/lora_adapter/adapter_resolution.h"
#include "test_support.h"

namespace vestral::lora {
namespace {

using ggml_runtime::GgufPackTensor;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::PackMetadataMap;
using ggml_runtime::PackMetadataValue;
using testing::ScopedEnv;
using testing::TempDir;

// Describes one tensor for a pack on disk. The dims run in ggml order with the fastest-varying
// first, so an A matrix is {input_dim, rank} and a B matrix {rank, output_dim}. The F16 default
// agrees with the dtype "f16" in the fixture's manifest, so a base tensor has to ask for F32
// explicitly.
struct TensorSpec {
    std::string name;
    std::vector<std::uint64_t> dims;
    GgufPackTensorType type = GgufPackTensorType::F16;
};

// Fills a tensor with the ramp value, value + 1, value + 2 and so on, encoded little-endian in the
// tensor's own type. With value 1, a {8, 2} tensor holds 1 to 16, which half floats represent
// exactly, so tests can compare elements with plain equality.
std::vector<unsigned char> payload(const TensorSpec& t, float value) {
    std::size_t n = 1;
    for (auto d : t.dims) n *= d;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = value + static_cast<float>(i);
        if (t.type == GgufPackTensorType::F32) {
            const auto bits = std::bit_cast<std::uint32_t>(v);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(bits >> (8 * b)));
        } else {
            const std::uint16_t h = ggml_runtime::float_to_half(v);
            out.push_back(static_cast<unsigned char>(h & 0xFF));
            out.push_back(static_cast<unsigned char>(h >> 8));
        }
    }
    return out;
}

// Builds all payloads before the first tensor entry, so data no longer grows while entries are
// made from its elements, and it lives until the write has returned. The ASSERT needs a void
// function and leaves only this helper, so a caller carries on after a failed write and must check
// its own read.
void write_pack(const std::filesystem::path& path, const PackMetadataMap& metadata, const std::vector<TensorSpec>& specs) {
    std::vector<std::vector<unsigned char>> data;
    for (const auto& s : specs) data.push_back(payload(s, 1.0f));
    std::vector<GgufPackTensor> tensors;
    for (std::size_t i = 0; i < specs.size(); ++i) tensors.push_back({specs[i].name, specs[i].dims, data[i], specs[i].type});
    auto w = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    ASSERT_TRUE(w) << w.error().message;
}

// Gives each test its own base pack, opened and indexed, plus a manifest and tensor list that form
// a valid adapter for it. Tests change metadata_ or tensors_ in memory and call read(), which puts
// the current state on disk and parses it. GoogleTest constructs a new fixture per test, so no
// change leaks into another one.
class AdapterPacks : public ::testing::Test {
protected:
    void SetUp() override {
        base_path_ = dir_ / "base.gguf";
        // Both base tensors are [8, 4], so an adapter of rank 2 fits with A as [8, 2] and B as [2,
        // 4]. The model id here has to equal the adapter's base.model_id below.
        write_pack(base_path_, {{"vestral.model.id", {std::string("base-model")}}},
                   {{"blk.0.attn_q.weight", {8, 4}, GgufPackTensorType::F32}, {"blk.1.ffn_up.weight", {8, 4}, GgufPackTensorType::F32}});
        auto source = ggml_runtime::open_runtime_source(base_path_);
        ASSERT_TRUE(source);
        base_ = std::make_unique<ggml_runtime::RuntimeSource>(std::move(*source));
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*base_);
        ASSERT_TRUE(probe);
        base_metadata_ = std::move(probe->first);
        base_index_ = std::make_unique<ggml_runtime::GgufTensorIndex>(std::move(probe->second));
        // Drops the first seven characters of the content id, because the manifest key accepts
        // exactly 64 hex characters with nothing in front.
        base_digest_ = ggml_runtime::runtime_source_content_id(*base_).substr(7);
        // The integer widths matter as much as the values: the version is read as a 32-bit
        // integer, and the refusal table shows a 64-bit 1 being turned down. Alpha 4 over rank 2
        // gives the scale of 2 that the binding test looks for.
        metadata_ = {
            {"vestral.package.kind", {std::string("adapter-pack")}},
            {"vestral.adapter.version", {std::uint32_t{1}}},
            {"vestral.adapter.method", {std::string("lora")}},
            {"vestral.adapter.id", {std::string("my-adapter")}},
            {"vestral.adapter.base.model_id", {std::string("base-model")}},
            {"vestral.adapter.base.pack_sha256", {base_digest_}},
            {"vestral.adapter.rank", {std::uint32_t{2}}},
            {"vestral.adapter.alpha", {std::uint32_t{4}}},
            {"vestral.adapter.dtype", {std::string("f16")}},
            {"vestral.adapter.min_vestral_version", {std::string("0.1.41")}},
            {"vestral.adapter.target_tensors", {std::vector<std::string>{"blk.0.attn_q.weight"}}},
        };
        // One A and B pair for the single declared target. The names are the base tensor's full
        // name plus .lora_a or .lora_b, and the shared dimension 2 is the manifest's rank.
        tensors_ = {{"blk.0.attn_q.weight.lora_a", {8, 2}}, {"blk.0.attn_q.weight.lora_b", {2, 4}}};
    }

    // Writes the adapter with the fixture's metadata and tensors, then reads it.
    std::expected<AdapterPack, AdapterPackError> read(const std::string& name = "a.vadp") {
        const auto path = dir_ / name;
        // Tests call this several times with the same name, so the pack from the previous call
        // goes first and each write starts from a free path.
        std::filesystem::remove(path);
        write_pack(path, metadata_, tensors_);
        auto source = open_adapter_pack(path);
        if (!source) return std::unexpected(source.error());
        return read_adapter_pack(*source);
    }
    // Folds success into "ok" so that a test can compare a single string, and an unexpected
    // acceptance shows up as a readable mismatch.
    std::string read_error() {
        auto r = read();
        return r ? std::string("ok") : r.error().message;
    }
    // Has to name the same file as the default argument of read(), since the expected messages
    // quote this path.
    std::string adapter_path() const { return (dir_ / "a.vadp").string(); }

    // Declared first and therefore destroyed last, so the directory object outlives the open base
    // source and the index.
    TempDir dir_;
    std::filesystem::path base_path_;
    std::unique_ptr<ggml_runtime::RuntimeSource> base_;
    ggml_runtime::GgufMetadata base_metadata_;
    std::unique_ptr<ggml_runtime::GgufTensorIndex> base_index_;
    std::string base_digest_;
    PackMetadataMap metadata_;
    std::vector<TensorSpec> tensors_;
};

TEST_F(AdapterPacks, ValidPackReadsAndValidates) {
    auto pack = read();
    ASSERT_TRUE(pack) << pack.error().message;
    EXPECT_EQ(pack->manifest.rank, 2u);
    ASSERT_EQ(pack->targets.size(), 1u);
    EXPECT_EQ(pack->targets[0].input_dim, 8u);
    EXPECT_EQ(pack->targets[0].output_dim, 4u);
    // The ramp starts at 1, so element 3 is 1 + 3 = 4. This shows that the stored half floats come
    // back as ordinary floats in file order.
    EXPECT_EQ(pack->targets[0].a_values[3], 4.0f);
    EXPECT_TRUE(validate_adapter_against_base(*pack, *base_, base_metadata_));
}

TEST_F(AdapterPacks, MetadataRefusalTable) {
    const std::string p = adapter_path();
    const auto missing = [&](const char* key) { return "adapter pack '" + p + "' metadata key '" + key + "' is missing or has the wrong type"; };
    const auto invalid = [&](const char* key, const std::string& reason) { return "adapter pack '" + p + "' metadata key '" + key + "' is invalid: " + reason; };
    struct Row {
        std::string key;
        std::optional<PackMetadataValue> value;  // none: key removed
        std::string expected;
    };
    std::vector<std::string> many;
    // Makes t0 to t4096, one name above the maximum of 4096. They are all different, so the
    // duplicate check can't be what refuses the list.
    for (int i = 0; i < 4097; ++i) many.push_back("t" + std::to_string(i));
    const std::vector<Row> rows = {
        {"vestral.package.kind", std::nullopt, "'" + p + "' is not an adapter pack: metadata key 'vestral.package.kind' must be 'adapter-pack', got None"},
        {"vestral.package.kind", PackMetadataValue{std::uint32_t{1}}, "'" + p + "' is not an adapter pack: metadata key 'vestral.package.kind' must be 'adapter-pack', got None"},
        {"vestral.package.kind", PackMetadataValue{std::string("model")}, "'" + p + "' is not an adapter pack: metadata key 'vestral.package.kind' must be 'adapter-pack', got Some(\"model\")"},
        {"vestral.adapter.version", PackMetadataValue{std::uint64_t{1}}, missing("vestral.adapter.version")},
        {"vestral.adapter.version", PackMetadataValue{std::uint32_t{2}}, "adapter pack '" + p + "' has unsupported adapter version 2 (supported: 1)"},
        {"vestral.adapter.method", std::nullopt, missing("vestral.adapter.method")},
        {"vestral.adapter.method", PackMetadataValue{std::string("qlora")}, invalid("vestral.adapter.method", "unsupported adapter method 'qlora' (supported: lora)")},
        {"vestral.adapter.id", PackMetadataValue{std::string("   ")}, invalid("vestral.adapter.id", "adapter id must be non-empty")},
        {"vestral.adapter.base.model_id", PackMetadataValue{std::string("")}, invalid("vestral.adapter.base.model_id", "base model id must be non-empty")},
        {"vestral.adapter.base.pack_sha256", PackMetadataValue{std::string("abc")},
         invalid("vestral.adapter.base.pack_sha256", "vestral.adapter.base.pack_sha256 must be exactly 64 hex characters")},
        {"vestral.adapter.rank", PackMetadataValue{std::uint32_t{0}}, invalid("vestral.adapter.rank", "rank must be > 0")},
        {"vestral.adapter.alpha", PackMetadataValue{std::uint32_t{0}}, invalid("vestral.adapter.alpha", "alpha must be > 0")},
        {"vestral.adapter.dtype", PackMetadataValue{std::string("F16")}, "adapter pack '" + p + "' has unsupported dtype 'F16' (supported: f16, f32)"},
        {"vestral.adapter.min_vestral_version", PackMetadataValue{std::string("0.1")}, invalid("vestral.adapter.min_vestral_version", "'0.1' is not a MAJOR.MINOR.PATCH version")},
        {"vestral.adapter.min_vestral_version", PackMetadataValue{std::string("0.1.x")},
         invalid("vestral.adapter.min_vestral_version", "'0.1.x' has a non-numeric version component 'x'")},
        {"vestral.adapter.target_tensors", PackMetadataValue{std::vector<std::string>{}}, "adapter pack '" + p + "' declares no target tensors"},
        {"vestral.adapter.target_tensors", PackMetadataValue{std::vector<std::string>{"a", "b", "a"}}, "adapter pack '" + p + "' declares duplicate target tensor 'a'"},
        {"vestral.adapter.target_tensors", PackMetadataValue{many}, "adapter pack '" + p + "' exceeds the LoRA target count limit: declared 4097, maximum 4096"},
        {"vestral.adapter.target_tensors", PackMetadataValue{std::vector<std::string>{"blk.0.attn_q.weight", "blk.1.ffn_up.weight"}},
         "adapter pack '" + p + "' is missing adapter tensor 'blk.1.ffn_up.weight.lora_a'"},
    };
    const PackMetadataMap valid = metadata_;
    for (const auto& row : rows) {
        // Starts every row from the valid manifest again. Without this, a key erased or replaced
        // by an earlier row would still be wrong, and its message could hide the one under test.
        metadata_ = valid;
        if (row.value) {
            metadata_[row.key] = *row.value;
        } else {
            metadata_.erase(row.key);
        }
        // The last row reaches the tensor lookup: its manifest is well formed, but the file holds
        // A and B for blk.0 only, so the A of blk.1 is the first one missed.
        EXPECT_EQ(read_error(), row.expected) << row.key;
    }
}

TEST_F(AdapterPacks, TensorRefusals) {
    const std::string p = adapter_path();
    const auto valid = tensors_;
    // The second dimension of A is 3 while the manifest says rank 2. Each case below restores the
    // valid tensors first, so only one property is wrong at a time.
    tensors_[0].dims = {8, 3};
    EXPECT_EQ(read_error(), "adapter tensor 'blk.0.attn_q.weight.lora_a' in '" + p + "' has invalid shape [8, 3]: ne1 must equal manifest rank 2 (A is [input_dim, rank])");
    tensors_ = valid;
    tensors_[1].dims = {2, 4, 2};
    EXPECT_EQ(read_error(), "adapter tensor 'blk.0.attn_q.weight.lora_b' in '" + p + "' has invalid shape [2, 4, 2]: adapter tensors must be rank-2");
    tensors_ = valid;
    // The payload follows the type, so the tensor is written as proper 32-bit floats and only the
    // disagreement with the declared f16 is left to refuse.
    tensors_[0].type = GgufPackTensorType::F32;
    EXPECT_EQ(read_error(), "adapter tensor 'blk.0.attn_q.weight.lora_a' in '" + p + "' is stored as ggml type f32 but the manifest declares dtype 'f16'");
    tensors_ = valid;
    // None of these files has been written, yet the error concerns the extension, so the name is
    // checked before a missing file is reported. The match is case-sensitive and looks at the last
    // extension only.
    for (const char* name : {"x.VADP", "x.vadp.bak", "x"}) {
        auto r = open_adapter_pack(dir_ / name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "adapter pack '" + (dir_ / name).string() + "' must use the .vadp extension");
    }
    // Four magic bytes and 19 zeros make 23 bytes, one short of the 24-byte minimum. Opening still
    // succeeds; the header size is checked when the pack is read.
    testing::write_bytes(dir_ / "short.vadp", "GGUF" + std::string(19, '\0'));
    auto shortpack = open_adapter_pack(dir_ / "short.vadp");
    ASSERT_TRUE(shortpack);
    EXPECT_EQ(read_adapter_pack(*shortpack).error().message, "adapter pack '" + (dir_ / "short.vadp").string() + "' has an invalid GGUF header: expected at least 24 bytes, got 23");
}

TEST_F(AdapterPacks, BaseValidationIsFailClosed) {
    // Writes and reads the adapter again on each call, so an edit to metadata_ takes effect at the
    // next validate(). The edits accumulate from step to step unless they are put back.
    const auto validate = [&]() -> std::string {
        auto pack = read();
        if (!pack) return pack.error().message;
        auto v = validate_adapter_against_base(*pack, *base_, base_metadata_);
        return v ? std::string("ok") : v.error().message;
    };
    EXPECT_EQ(validate(), "ok");
    metadata_["vestral.adapter.min_vestral_version"].v = std::string("0.2.0");
    EXPECT_EQ(validate(), "adapter requires Vestral version >= 0.2.0 but this build is 0.1.41 (fail-closed)");
    // A leading plus sign in a version component is accepted, and 0.1.0 is below this build's
    // 0.1.41. The value stays in place for the remaining steps, which therefore pass the version
    // check.
    metadata_["vestral.adapter.min_vestral_version"].v = std::string("+0.1.0");
    EXPECT_EQ(validate(), "ok");
    metadata_["vestral.adapter.base.model_id"].v = std::string("other");
    EXPECT_EQ(validate(), "adapter base model id mismatch (fail-closed): adapter is bound to base model id 'other' but installed base pack '" + base_path_.string() +
                              "' has model id Some(\"base-model\")");
    // Put back because the next step expects "ok" and should depend on the digest alone.
    metadata_["vestral.adapter.base.model_id"].v = std::string("base-model");
    // Hex digits match whatever their case.
    std::string upper = base_digest_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    metadata_["vestral.adapter.base.pack_sha256"].v = upper;
    EXPECT_EQ(validate(), "ok");
    std::string other = base_digest_;
    // Swaps the last digit for one that is sure to differ: 0 becomes 1, anything else becomes 0.
    // The result still has 64 hex characters, so the manifest parses and the refusal comes from
    // the comparison with the base.
    other.back() = other.back() == '0' ? '1' : '0';
    metadata_["vestral.adapter.base.pack_sha256"].v = other;
    EXPECT_EQ(validate(), "adapter base pack sha256 mismatch (fail-closed): adapter is bound to base pack sha256 '" + other + "' but installed base pack '" +
                              base_path_.string() + "' has sha256 '" + base_digest_ + "'");
}

TEST_F(AdapterPacks, BindingScalesSortsAndChecksTargets) {
    // Lists the targets in reverse name order, so that the sorted order of the binding can be told
    // apart from the manifest order.
    metadata_["vestral.adapter.target_tensors"].v = std::vector<std::string>{"blk.1.ffn_up.weight", "blk.0.attn_q.weight"};
    tensors_.push_back({"blk.1.ffn_up.weight.lora_a", {8, 2}});
    tensors_.push_back({"blk.1.ffn_up.weight.lora_b", {2, 4}});
    auto pack = read();
    ASSERT_TRUE(pack) << pack.error().message;
    const std::string digest = pack->content_digest;
    auto binding = bind_lora_adapter(*pack, base_path_.string(), *base_index_, qwen3_asr_lora_rule());
    ASSERT_TRUE(binding) << binding.error().message;
    // The fingerprint joins id, content digest, rank, alpha and target names. The names keep the
    // manifest's order here, although binding->targets is sorted and begins with blk.0.
    EXPECT_EQ(binding->fingerprint, "lora:my-adapter:" + digest + ":r2:a4:blk.1.ffn_up.weight,blk.0.attn_q.weight");
    ASSERT_EQ(binding->targets.size(), 2u);
    EXPECT_EQ(binding->targets[0].name, "blk.0.attn_q.weight");
    EXPECT_EQ(binding->targets[0].b_scaled_values[0], 2.0f);  // 1.0 x alpha 4 / rank 2
    EXPECT_NE(find_lora_target(*binding, "blk.1.ffn_up.weight"), nullptr);
    // Lookup takes the full tensor name; a prefix without .weight finds nothing.
    EXPECT_EQ(find_lora_target(*binding, "blk.1.ffn_up"), nullptr);
    auto retained = lora_binding_retained_bytes(*binding);
    ASSERT_TRUE(retained);
    // A lower bound: A has 8 x 2 = 16 floats and B has 2 x 4 = 8, at 4 bytes each for two targets,
    // which is 192 bytes, plus 96 per target for another 192. The binding must report at least
    // 384.
    EXPECT_GE(*retained, 96u * 2 + 4u * (16 + 8) * 2);

    // Neither name has the enc. or dec. prefix this rule wants. The error names blk.1, the first
    // in the manifest, so targets are checked in the pack's order and not in sorted order.
    auto moonshine = bind_lora_adapter(*pack, base_path_.string(), *base_index_, moonshine_lora_rule());
    ASSERT_FALSE(moonshine);
    EXPECT_EQ(moonshine.error().message, "adapter target tensor 'blk.1.ffn_up.weight' is not a moonshine LoRA target (allowed: "
                                         "{enc,dec}.blk.<n>.{attn_q,attn_k,attn_v,attn_o,ffn_up,ffn_down}.weight and dec.blk.<n>.cross_{q,k,v,o}.weight); fail-closed");
    // Works on a copy so that pack stays valid for the next case. Only the recorded output_dim
    // changes, from 4 to 128, which is enough for the comparison with the base's [8, 4] to fail.
    AdapterPack wide = *pack;
    wide.targets[0].output_dim = 128;
    auto dims = bind_lora_adapter(wide, base_path_.string(), *base_index_, qwen3_asr_lora_rule());
    ASSERT_FALSE(dims);
    EXPECT_EQ(dims.error().message,
              "adapter target 'blk.1.ffn_up.weight' dims mismatch base tensor (fail-closed): base is [8, 4], adapter A is [8, rank=2], adapter B is [rank=2, 128]");
    AdapterPack absent = *pack;
    // The new name still has a form the Qwen rule accepts, so the binding gets as far as the
    // lookup in the base index, where block 9 doesn't exist.
    absent.targets[0].name = "blk.9.ffn_up.weight";
    EXPECT_EQ(bind_lora_adapter(absent, base_path_.string(), *base_index_, qwen3_asr_lora_rule()).error().message,
              "adapter target tensor 'blk.9.ffn_up.weight' is missing from base pack '" + base_path_.string() + "'; fail-closed");
}

// The block index is parsed leniently: +3 and 007 pass, x does not. The families differ in their
// names too: cross attention is accepted for the decoder but not the encoder, and the output
// projection is attn_o for Moonshine but attn_output for Qwen.
TEST(LoraRules, FamilyTargetNames) {
    const auto moon = moonshine_lora_rule();
    const auto qwen = qwen3_asr_lora_rule();
    EXPECT_FALSE(moon.accepts("enc.blk.0.cross_q.weight"));
    EXPECT_TRUE(moon.accepts("dec.blk.+3.cross_o.weight"));
    EXPECT_TRUE(moon.accepts("dec.blk.007.attn_q.weight"));
    EXPECT_FALSE(moon.accepts("dec.blk.x.attn_q.weight"));
    EXPECT_FALSE(moon.accepts("dec.blk.0.attn_q.bias"));
    EXPECT_TRUE(qwen.accepts("blk.0.attn_output.weight"));
    EXPECT_FALSE(qwen.accepts("blk.0.attn_o.weight"));
}

TEST(LoraMemoryQuote, WorkedExamples) {
    auto q = lora_memory_quote({1000, 3, 10, 500, 2});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->retained_bytes, 2320u);
    EXPECT_EQ(q->peak_bytes, 63940u);
    // An all-zero input still costs 128 bytes, and with nothing to load the peak equals the
    // retained amount.
    auto zero = lora_memory_quote({0, 0, 0, 0, 0});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->retained_bytes, 128u);
    EXPECT_EQ(zero->peak_bytes, 128u);
    // Has to exist before the failing quotes below, because it collects the stage failures they
    // report. The inputs are chosen so large that the arithmetic would overflow, and the quote
    // must return an error instead of a wrapped, small number.
    ggml_runtime::StageFailureCapture capture;
    EXPECT_EQ(lora_memory_quote({0, 0, 0, 0, UINT64_MAX - 7}).error().message,
              "adapter system-memory admission failed: lora_memory_quote: GGUF wire byte ratio overflowed");
    EXPECT_EQ(lora_memory_quote({0, 1ull << 52, 0, 0, 2}).error().message,
              "adapter system-memory admission failed: lora_memory_quote: LoRA descriptor byte bound overflowed");
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->stage, "lora_memory_quote");
}

// The resolution through pass-through stand-ins for the cache and the admission.
struct BuildEveryTime : AdapterResolutionCache {
    std::expected<ResolvedAdapter, AdapterResolutionError> resolve(const AdapterCacheKey& key, const AdapterBuild& build) override {
        // Recorded before the build runs, so keys.back() belongs to the latest resolution even
        // when its build fails. Nothing is stored for reuse, so every resolution that gets here
        // goes through the whole build again.
        keys.push_back(key);
        return build();
    }
    std::vector<AdapterCacheKey> keys;
};

// Notes each quote before deciding, so refused requests are counted as well. A refusal returns
// without calling allocate, leaving measured as it was. On success it returns an empty pointer,
// which is still a value and not an error.
struct RecordingAdmission : HostMemoryAdmission {
    std::expected<std::shared_ptr<const void>, std::string> admit(const HostStateQuote& quote,
                                                                  const std::function<std::optional<std::uint64_t>()>& allocate) override {
        quotes.push_back(quote);
        if (refuse) return std::unexpected(std::string("over budget"));
        measured = allocate();
        if (!measured) return std::unexpected(std::string("allocation failed"));
        return nullptr;
    }
    std::vector<HostStateQuote> quotes;
    std::optional<std::uint64_t> measured;
    bool refuse = false;
};

TEST_F(AdapterPacks, ResolutionQuotesAdmitsAndBinds) {
    write_pack(dir_ / "r.vadp", metadata_, tensors_);
    BuildEveryTime cache;
    RecordingAdmission admission;
    const BasePack base{*base_, base_metadata_, *base_index_};
    {
        // With no explicit path and the variable unset there is no adapter, which is a successful,
        // empty result. The scope ends the override before the next case.
        ScopedEnv env("VESTRAL_ADAPTER", std::nullopt);
        auto none = resolve_adapter_snapshot(cache, admission, std::nullopt, base, qwen3_asr_lora_rule());
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    {
        // A variable that is set but empty is an error, unlike an unset one, so a blank setting
        // doesn't quietly run the base model without its adapter.
        ScopedEnv env("VESTRAL_ADAPTER", "");
        EXPECT_EQ(resolve_adapter_snapshot(cache, admission, std::nullopt, base, qwen3_asr_lora_rule()).error().message,
                  "adapter pack path is set but empty (--adapter / VESTRAL_ADAPTER)");
    }
    EXPECT_EQ(resolve_adapter_snapshot(cache, admission, std::filesystem::path(" "), base, qwen3_asr_lora_rule()).error().kind, AdapterResolutionError::Kind::Pack);
    auto resolved = resolve_adapter_snapshot(cache, admission, dir_ / "r.vadp", base, qwen3_asr_lora_rule());
    ASSERT_TRUE(resolved) << resolved.error().message;
    ASSERT_TRUE(*resolved);
    EXPECT_EQ((**resolved)->targets.size(), 1u);
    // Exactly one quote proves that the three calls above, without a usable path, ended before
    // they reached admission.
    ASSERT_EQ(admission.quotes.size(), 1u);
    // Refers into the cache's vector, which may reallocate when another key is added, so it must
    // be used before the next resolution.
    const auto& key = cache.keys.back();
    EXPECT_EQ(admission.quotes[0].resource_id, "lora:qwen3-asr-lora-v1:" + key.adapter_content_id + ":" + key.base_content_id);
    EXPECT_GT(admission.quotes[0].peak_bytes, admission.quotes[0].retained_bytes);
    // Set only when the allocate callback ran and returned a size, so the binding was built inside
    // the admission and measured there.
    ASSERT_TRUE(admission.measured);
    admission.refuse = true;
    EXPECT_EQ(resolve_adapter_snapshot(cache, admission, dir_ / "r.vadp", base, qwen3_asr_lora_rule()).error().message,
              "adapter system-memory admission failed: over budget");
    // Lets admission pass again, so the last refusal can only come from the rule:
    // blk.0.attn_q.weight lacks the enc. or dec. prefix, and the binding's error kind reaches the
    // caller.
    admission.refuse = false;
    EXPECT_EQ(resolve_adapter_snapshot(cache, admission, dir_ / "r.vadp", base, moonshine_lora_rule()).error().kind, AdapterResolutionError::Kind::NotALoraTarget);
}

}  // namespace
}  // namespace vestral::lora
