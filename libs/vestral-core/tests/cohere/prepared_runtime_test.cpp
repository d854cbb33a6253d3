/*
 * Writes a complete tiny pack and builds the Cohere prepared runtime from its source, metadata and
 * tensor index. The success path checks the parts, the stage log and the retained-byte quote, and
 * another test holds that quote against the heap freed when the runtime is destroyed. The failure
 * path breaks one input at a time and compares the whole error text. The quote made before a build
 * needs only metadata and index, so its tests alter an index snapshot instead of writing another
 * pack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "families/builtin_prepared_runtime.h"
#include "heap_meter.h"
#include "models/cohere/prepared_runtime.h"
#include "models/cohere/switches.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_metadata.h"
#include "pack_fixture.h"
#include "test_support.h"
#include "written_pack.h"

namespace vestral::models::cohere {
namespace {

using testing::PackTensor;
using testing::ramp;
using testing::WrittenPack;
using vestral::testing::ScopedEnv;

// Flattens the typed fixture map into pack metadata, with integers written as decimals. Narrowing
// the 64-bit values to 32 bits loses nothing because the fixture's numbers are small. The
// tokenizer model is a parameter so that a test can supply one the build refuses.
ggml_runtime::PackMetadataMap pack_metadata(std::string tokenizer_model = "llama") {
    ggml_runtime::PackMetadataMap m;
    for (const auto& [key, value] : testing::tiny_metadata().values) {
        if (const auto* s = std::get_if<std::string>(&value.v)) ggml_runtime::put_pack_metadata_string(m, key, *s);
        else if (const auto* u = std::get_if<std::uint64_t>(&value.v)) ggml_runtime::put_pack_metadata_decimal(m, key, static_cast<std::uint32_t>(*u));
        else ggml_runtime::put_pack_metadata_decimal(m, key, std::get<std::uint32_t>(value.v));
    }
    // Six special pieces come first and fillers bring the list to vocab_size. Each filler is
    // numbered by its own id: the first is p6 at index 6 and the last p63 at index 63, giving 64
    // pieces.
    std::vector<std::string> pieces = {"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>"};
    while (pieces.size() < testing::kTinyHparams.vocab_size) pieces.push_back("\u2581p" + std::to_string(pieces.size()));
    ggml_runtime::put_pack_metadata_string(m, "tokenizer.ggml.model", tokenizer_model);
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", pieces);
    return m;
}

std::vector<PackTensor> pack_tensors() {
    std::vector<PackTensor> out;
    for (const auto& [name, dims] : testing::contract_tensors(testing::kTinyHparams)) {
        std::uint64_t n = 1;
        // The element count is the product of the dims, so [3, 3, 1, 256] gives 2304 values.
        for (auto d : dims) n *= d;
        auto values = ramp(n, 0.01f);
        // Batch-norm variances and frontend tensors get a constant positive value in place of the
        // ramp.
        if (name.ends_with("conv.bn.var") || name.starts_with("fe.")) values.assign(n, 0.75f);
        out.push_back({name, dims, std::move(values)});
    }
    // The five subsampling convolutions get a bias of 256 values each, matching the 256 in their
    // weight dims.
    for (int n : {0, 2, 3, 5, 6}) out.push_back({"enc.pre.conv." + std::to_string(n) + ".bias", {256}, ramp(256, 0.01f)});
    return out;
}

std::expected<CoherePreparedRuntime, CoherePreparedRuntimeError> build(const WrittenPack& pack) {
    // The runtime is built from the written pack's own source and index, so the pack's metadata
    // and its tensors describe the same file.
    return build_cohere_prepared_runtime({*pack.source(), pack.metadata(), pack.reader().index});
}

TEST(CoherePreparedRuntime, BuildsWithTimingsAndQuotes) {
    WrittenPack pack(pack_tensors(), pack_metadata());
    ScopedEnv timings(kCohereDebugTimings, "");
    ::testing::internal::CaptureStderr();
    auto runtime = build(pack);
    const auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    EXPECT_EQ(runtime->hparams, testing::kTinyHparams);
    EXPECT_EQ(runtime->tokenizer->id_table.size(), testing::kTinyHparams.vocab_size);
    EXPECT_EQ(runtime->encoder->layers.size(), 2u);
    EXPECT_EQ(runtime->decoder->layers.size(), 2u);
    const auto tokenizer_line = log.find("vestral cohere prepared-runtime: stage=tokenizer elapsed_ms=");
    const auto frontend_line = log.find("vestral cohere prepared-runtime: stage=frontend_plan elapsed_ms=");
    const auto weights_line = log.find("vestral cohere prepared-runtime: stage=weights elapsed_ms=");
    // find returns npos, the largest value, for a missing line. A missing tokenizer or frontend
    // line therefore fails one of the two comparisons, but a missing weights line would pass them,
    // so it is checked separately.
    EXPECT_LT(tokenizer_line, frontend_line) << log;
    EXPECT_LT(frontend_line, weights_line) << log;
    EXPECT_NE(weights_line, std::string::npos) << log;
    // Exactly three lines means that no other stage reports and nothing else reaches stderr during
    // the build.
    EXPECT_EQ(std::ranges::count(log, '\n'), 3);

    auto retained = quote_cohere_prepared_runtime(*runtime);
    ASSERT_TRUE(retained) << retained.error();
    // Strictly more than the two weight sets, because the runtime holds other parts too, such as
    // the tokenizer.
    EXPECT_GT(*retained, *quote_cohere_encoder_weights(*runtime->encoder) + *quote_cohere_decoder_weights(*runtime->decoder));

    auto before = cohere_owned_tensor_names(pack.metadata(), *pack.reader().index, "content");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->resource_id, "prepared-runtime:vestral_core::models::cohere::prepared_runtime::CoherePreparedRuntime:content");
    // Two encoder layers of 32 channels and kernel length 9 at 4 bytes each give 4 * 2 * 32 * 9 =
    // 2304 bytes as the floor.
    EXPECT_GT(before->retained_bytes, 4u * 2 * 32 * 9);  // both depthwise kernels as f32
}

// The bytes the runtime reports retaining, which admission reconciles its claim with, are the
// heap its teardown gives back, within a quarter (allocator rounding and shared handles).
TEST(CoherePreparedRuntime, TheRetainedBytesAreTheHeapItHolds) {
    WrittenPack pack(pack_tensors(), pack_metadata());
    // Optional, so the test can destroy the runtime at a chosen point. The inner scope ends the
    // build result before the heap is read, which keeps leftovers of the build out of the
    // difference.
    std::optional<families::BuiltinPreparedRuntime> runtime;
    {
        auto built = families::build_prepared_runtime({kCohereModelArchitecture, *pack.source(), pack.metadata(), pack.reader().index});
        ASSERT_TRUE(built) << built.error().to_string();
        runtime.emplace(std::move(*built));
    }
    auto retained = families::prepared_runtime_retained_bytes(*runtime);
    ASSERT_TRUE(retained) << retained.error();
    // Read just before the reset, so the drop in live bytes is what the runtime alone gave back;
    // the pack outlives it and does not count.
    const std::size_t live = vestral::testing::live_heap_bytes;
    runtime.reset();
    const std::uint64_t held = live - vestral::testing::live_heap_bytes;
    // Integer form of 0.75 * held <= retained <= 1.25 * held. With 1000 bytes held, a report from
    // 750 to 1250 passes.
    EXPECT_GE(4 * *retained, 3 * held) << *retained << " of " << held;
    EXPECT_LE(4 * *retained, 5 * held) << *retained << " of " << held;
}

TEST(CoherePreparedRuntime, StageFailures) {
    {
        WrittenPack pack(pack_tensors(), pack_metadata("gpt2"));
        ScopedEnv timings(kCohereDebugTimings, "1");
        ::testing::internal::CaptureStderr();
        auto runtime = build(pack);
        const auto log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().to_string(),
                  "cohere-transcribe tokenizer materialization failed: Native ASR model pack is unsupported: Cohere Transcribe GGUF "
                  "tokenizer key 'tokenizer.ggml.model' must be 'llama', got 'gpt2'.");
        EXPECT_EQ(log, "") << "the build stops before any stage finishes";
    }
    auto tensors = pack_tensors();
    // Without this bias the pack still has valid metadata and a valid index, so the failure comes
    // from the contract check, which names the tensor.
    std::erase_if(tensors, [](const PackTensor& t) { return t.name == "dec.head.bias"; });
    WrittenPack pack(tensors, pack_metadata());
    auto runtime = build(pack);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().to_string(),
              "cohere-transcribe runtime contract check failed: cohere-transcribe missing required GGUF tensor 'dec.head.bias'");
}

// A tensor the host model keeps whose size cannot be counted fails the quote before any build,
// naming the tensor; the same dims on a tensor it does not keep are not its to count.
TEST(CoherePreparedRuntime, AKeptTensorWhoseSizeOverflowsFailsTheQuote) {
    WrittenPack pack(pack_tensors(), pack_metadata());
    struct Case {
        std::string name;
        std::vector<std::uint64_t> dims;
        std::string error;  // empty: quoted
    };
    // 2^32 * 2^32 is 2^64, which overflows the element count itself. 2^62 * 1 still fits as a
    // count but overflows once multiplied by 4 bytes. The last case has those same dims on a
    // weight that stays in the pack, so the quote succeeds.
    const Case cases[] = {
        {"fe.window", {1ull << 32, 1ull << 32}, "tensor 'fe.window' element count overflowed"},
        {"enc.blk.0.conv.dw.weight", {1ull << 62, 1}, "enc.blk.0.conv.dw.weight logical byte count overflowed"},
        {"enc.blk.0.ff1.up.weight", {1ull << 62, 1}, ""},
    };
    for (const Case& c : cases) {
        // A copy of the real snapshot with one entry changed, so the other tensors remain valid
        // and the altered one must cause any failure.
        ggml_runtime::GgufTensorIndexSnapshot snapshot = pack.reader().index->snapshot();
        auto entry = std::ranges::find(snapshot.tensors, c.name, &ggml_runtime::GgufTensorMetadata::name);
        ASSERT_NE(entry, snapshot.tensors.end()) << c.name;
        entry->dims = c.dims;
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
        ASSERT_TRUE(index) << c.name;
        auto quote = cohere_owned_tensor_names(pack.metadata(), *index, "content");
        if (c.error.empty()) {
            EXPECT_TRUE(quote) << c.name;
            continue;
        }
        ASSERT_FALSE(quote) << c.name;
        EXPECT_EQ(quote.error(), (ggml_runtime::StageFailure{"prepared_runtime_quote", c.error})) << c.name;
    }
}

TEST(CoherePreparedRuntime, OwnedTensors) {
    struct Case {
        const char* name;
        bool owned;
    };
    // Ownership is decided from the name alone: block 3 is accepted although the tiny model has
    // two layers. A weight and its bias can differ, as enc.proj shows, so a new tensor name needs
    // its own case.
    const std::vector<Case> cases = {
        {"fe.mel_fb", true}, {"enc.pre.out.weight", true}, {"enc.pre.conv.0.bias", true}, {"enc.pre.conv.0.weight", false},
        {"enc.blk.0.conv.dw.weight", true}, {"enc.blk.0.ff1.norm.weight", true}, {"enc.blk.0.ff1.up.weight", false},
        {"enc.blk.3.conv.bn.var", true}, {"enc.blk.1.attn.pos_bias_u", true}, {"enc.blk.1.attn.pos.weight", true},
        {"enc.blk.1.attn.q.weight", false}, {"enc.proj.weight", false}, {"enc.proj.bias", true}, {"dec.blk.0.attn_q.bias", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cohere_prepared_runtime_owns_tensor(c.name), c.owned) << c.name;
}

}  // namespace
}  // namespace vestral::models::cohere
