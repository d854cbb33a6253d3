/*
 * Tests the checks a pack passes before it is used, from raw header bytes up to a file that has
 * been moved. The scan tests feed in-memory bytes to scan_pack_header and compare exact refusal
 * texts, including a run over random mutants. The PackVerification tests write real files to a
 * temporary directory, open them as runtime sources and verify identity, declared layer counts and
 * repointing to a new path. One further test compares the architecture schemas with the rule that
 * recognises layer counts, so that the bound on those counts has no gaps.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "pack_test_packs.h"
#include "packs/declared_layer_counts.h"
#include "packs/runtime_source.h"
#include "registry/pack_header_scan.h"
#include "registry/verified_pack.h"
#include "test_support.h"

namespace vestral::registry {
namespace {

using test_packs::GgufBytes;

// The span does not own the bytes, so the string must live until the scan returns. A temporary
// passed within the same call expression does.
std::span<const unsigned char> view(const std::string& s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

// A sound one-tensor pack with the package version and optional extra entries.
GgufBytes sound(std::uint64_t extra_kv = 0) {
    GgufBytes b;
    // Declares one tensor without writing it. The caller appends extra_kv entries first, then the
    // tensor and the data; sound(1), for example, declares two entries and has written one.
    b.header(1, 1 + extra_kv).kv_string("vestral.package.version", "1");
    return b;
}

// Each input is meant to hit one particular check, and several stop right after the offending
// field. This also fixes when a check happens: a limit has to be enforced as soon as the count is
// read.
TEST(PackHeaderScan, RefusesMalformedHeadersWithTheirTexts) {
    const std::string eof = "unexpected EOF while scanning GGUF: failed to fill whole buffer";
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    GgufBytes huge_array = sound(1);
    // One element more than 16,777,216, with no elements following. The length must be refused
    // before the scan tries to read any, or the result would be the EOF text.
    huge_array.str("tokens").u32(9).u32(8).u64(16'777'217);
    GgufBytes dup_key;
    dup_key.header(1, 3).kv_string("vestral.package.version", "1").kv_u32("k", 1).kv_u32("k", 2);
    GgufBytes dup_tensor;
    // The two tensors have separate 16-byte ranges at offsets 0 and 32 within 64 bytes of data,
    // which leaves the repeated name as the reason for refusal.
    dup_tensor.header(2, 1).kv_string("vestral.package.version", "1").tensor("w", {4}).tensor("w", {4}, 32).data(32, 64);
    GgufBytes nine_dims = sound();
    // The product of the dimensions is still 1, so it is their number that is refused.
    nine_dims.tensor("w", {1, 1, 1, 1, 1, 1, 1, 1, 1}).data(32, 4);
    GgufBytes zero_dim = sound();
    zero_dim.tensor("w", {4, 0}).data(32, 4);
    GgufBytes past_end = sound();
    // The header takes 24 bytes, the version entry 44 and the tensor 33, together 101, padded to
    // 128. Four f32 elements need 16 bytes up to 144, but the file ends at 128 + 15 = 143.
    past_end.tensor("w", {4}).data(32, 15);
    GgufBytes version2 = sound();
    // The last byte so far is the "1" of the package version, so this edit has to come before the
    // tensor is appended.
    version2.bytes.replace(version2.bytes.size() - 1, 1, "2");
    version2.tensor("w", {4}).data(32, 16);
    GgufBytes no_version;
    no_version.header(1, 1).kv_u32("general.alignment", 32).tensor("w", {4}).data(32, 16);
    GgufBytes kv_limit;
    // The header alone, one entry over the limit; the count is refused before any entry is read.
    kv_limit.header(1, 100'001);
    GgufBytes bad_magic;
    bad_magic.bytes = "GGUX";
    // With a version field present, the input is long enough for the magic to be judged instead of
    // running into EOF.
    bad_magic.u32(3);
    GgufBytes overflow = sound();
    // 2^32 times 2^32 is 2^64, one more than a u64 can hold; unchecked, the product would wrap to
    // 0 and look like an empty tensor.
    overflow.tensor("w", {1ull << 32, 1ull << 32}).data(32, 4);
    const std::vector<Case> cases = {
        {"3 bytes", "GGU", eof},
        {"magic only", "GGUF", eof},
        {"wrong magic", bad_magic.bytes, "expected GGUF magic in 'p.vstr'"},
        {"version 2", GgufBytes().header(1, 0, 2).bytes, "unsupported GGUF version 2; expected 3"},
        {"no tensors", GgufBytes().header(0, 0).bytes, "tensor count 0 is outside supported bounds"},
        {"too many tensors", GgufBytes().header(1'000'001, 0).bytes, "tensor count 1000001 is outside supported bounds"},
        {"too many entries", kv_limit.bytes, "metadata entry count 100001 is outside supported bounds"},
        {"array too long", huge_array.bytes, "GGUF array length 16777217 exceeds supported bounds"},
        {"duplicate key", dup_key.bytes, "duplicate GGUF metadata key 'k'"},
        {"duplicate tensor", dup_tensor.bytes, "duplicate GGUF tensor name 'w'"},
        {"nine dims", nine_dims.bytes, "tensor dim count 9 is outside supported bounds"},
        {"zero dim", zero_dim.bytes, "tensor dimensions must be greater than zero"},
        {"element overflow", overflow.bytes, "tensor element count overflowed u64"},
        {"payload past end", past_end.bytes, "tensor payload range [128, 144) exceeds file size 143"},
        {"package version 2", version2.bytes, "unsupported Vestral package version '2'; expected 1"},
        {"no package version", no_version.bytes, "missing required metadata 'vestral.package.version'"},
    };
    for (const auto& c : cases) {
        auto result = scan_pack_header("p.vstr", view(c.bytes));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(PackHeaderScan, AlignmentMovesTheDataSectionAndRefusesInvalidValues) {
    // alignment is the value the metadata declares and pad_to the padding really applied. Keeping
    // them apart lets a pack declare one thing and be laid out as another.
    const auto with_alignment = [](std::uint32_t alignment, std::uint64_t pad_to, std::uint64_t payload) {
        GgufBytes b;
        b.header(1, 2).kv_string("vestral.package.version", "1").kv_u32("general.alignment", alignment).tensor("w", {4});
        return b.data(pad_to, payload).bytes;
    };
    // The header ends at byte 138, so with alignment 64 the data starts at 192, not 160.
    const std::string aligned = with_alignment(64, 64, 16);
    ASSERT_EQ(aligned.size(), 208u);
    EXPECT_TRUE(scan_pack_header("p", view(aligned)));
    // One byte short: the tensor needs 192 to 208, and the file ends at 192 + 15 = 207.
    auto short_payload = scan_pack_header("p", view(with_alignment(64, 64, 15)));
    ASSERT_FALSE(short_payload);
    EXPECT_EQ(short_payload.error(), "tensor payload range [192, 208) exceeds file size 207");
    // Padding to 32 puts the payload at 160 and the end of the file at 176, while the declared 64
    // puts the start of the data at 192.
    auto no_data = scan_pack_header("p", view(with_alignment(64, 32, 16)));
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error(), "GGUF data section starts past end of file");
    // Both are padded to 32 because data() takes a remainder by pad_to, which must not be 0.
    for (std::uint32_t bad : {0u, 12u}) {
        auto result = scan_pack_header("p", view(with_alignment(bad, 32, 16)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "unsupported GGUF alignment " + std::to_string(bad));
    }
}

TEST(PackHeaderScan, AcceptsTheLargestMetadataCountAndSkipsLargeArrays) {
    GgufBytes many;
    many.header(1, 100'000).kv_string("vestral.package.version", "1");
    // Starting at 1 leaves room for the version entry: 1 + 99,999 makes exactly 100,000, the
    // largest count accepted. The keys are numbered because a duplicate would be refused.
    for (int i = 1; i < 100'000; ++i) many.kv_u32("k" + std::to_string(i), 0);
    many.tensor("w", {4}).data(32, 16);
    EXPECT_TRUE(scan_pack_header("p", view(many.bytes)));

    GgufBytes vocab = sound(1);
    // Strings of 1, 2 and 0 bytes: the scan has to step over each by its own length, the empty one
    // included, to land on the tensor that follows.
    vocab.str("tokenizer.ggml.tokens").u32(9).u32(8).u64(3).str("a").str("bb").str("");
    vocab.tensor("w", {2, 2}).data(32, 16);
    EXPECT_TRUE(scan_pack_header("p", view(vocab.bytes)));
}

// A few thousand mutants of a sound pack: none may crash, every refusal carries a text.
TEST(PackHeaderScan, MutatedPacksFailWithATextAndNeverCrash) {
    GgufBytes base = sound(2);
    base.str("tokens").u32(9).u32(8).u64(2).str("ab").str("c").kv_u32("general.alignment", 16);
    // With alignment 16, tensor a takes 6 * 4 = 24 bytes from offset 0 and b starts at 32, so the
    // ranges do not overlap.
    base.tensor("a", {2, 3}).tensor("b", {4}, 32, 1).data(16, 48);
    // If the base itself were refused, the mutants would mostly repeat that one refusal and test
    // little else.
    ASSERT_TRUE(scan_pack_header("p", view(base.bytes)));
    // The fixed seed yields the same mutants in every run, so a failure can be reproduced.
    std::mt19937 rng(27);
    for (int i = 0; i < 4000; ++i) {
        std::string m = base.bytes;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % m.size();
            // Random byte, truncation, or a byte set to 0xff, which turns lengths and counts into
            // very large values. These breaks leave just the switch.
            switch (rng() % 3) {
                case 0: m[at] = static_cast<char>(rng()); break;
                case 1: m.resize(at); break;
                default: m[at] = static_cast<char>(0xff); break;
            }
            // Truncating at position 0 empties the string, and the next edit would then take a
            // remainder by zero. This ends the edits, and the empty input is still scanned.
            if (m.empty()) break;
        }
        auto result = scan_pack_header("p", view(m));
        // A mutant may still be accepted, for instance when an edit changes nothing but payload
        // bytes, so acceptance is not a failure.
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

class PackVerification : public ::testing::Test {
protected:
    // Throws when the file cannot be opened, so a mistake in the setup is not taken for a
    // verification refusal.
    std::expected<VerifiedPack, PackVerificationError> verify(const std::filesystem::path& path) {
        auto source = ggml_runtime::open_runtime_source(path);
        if (!source) throw std::runtime_error(source.error().message);
        return verify_pack_header(*source);
    }
    testing::TempDir dir;
    testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};  // the test binary is no probe child
};

TEST_F(PackVerification, ResolvesAnAsrPackAndReportsScanFailuresWithThePath) {
    test_packs::write_dolphin_pack(dir / "dolphin.vstr", test_packs::dolphin_metadata());
    auto verified = verify(dir / "dolphin.vstr");
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_FALSE(verified->is_auxiliary());
    EXPECT_EQ(verified->identity.debug(),
              "Asr { model_family: \"dolphin\", model_architecture: \"dolphin-ebranchformer-ctc-attention\" }");

    auto metadata = test_packs::dolphin_metadata();
    // Replaces the "1" set by dolphin_metadata and leaves the rest intact, so the version is what
    // the scan refuses.
    ggml_runtime::put_pack_metadata_string(metadata, "vestral.package.version", "2");
    test_packs::write_dolphin_pack(dir / "v2.vstr", metadata);
    auto refused = verify(dir / "v2.vstr");
    ASSERT_FALSE(refused);
    // A scan failure has its own kind and is prefixed with the path; the identity failures in the
    // next test carry no path.
    EXPECT_EQ(refused.error().kind, PackVerificationError::Kind::Scan);
    EXPECT_EQ(refused.error().to_string(), (dir / "v2.vstr").string() + ": unsupported Vestral package version '2'; expected 1");
}

TEST_F(PackVerification, IdentityFailures) {
    auto no_adapter = test_packs::dolphin_metadata();
    // No adapter handles this policy, while the other four identifiers are those of the pack
    // accepted above.
    ggml_runtime::put_pack_metadata_string(no_adapter, "vestral.decode.policy", "dolphin.greedy.v9");
    test_packs::write_dolphin_pack(dir / "no-adapter.vstr", no_adapter);

    // Reaches the punctuation check with no geometry at all, so the first missing key is reported.
    // The map is completed further down and must then pass.
    ggml_runtime::PackMetadataMap punc;
    ggml_runtime::put_pack_metadata_string(punc, "vestral.package.version", "1");
    ggml_runtime::put_pack_metadata_string(punc, "general.architecture", "firered-punc");
    test_packs::write_pack(dir / "punc.vstr", punc);

    auto overflowing = punc;
    ggml_runtime::put_pack_metadata_string(overflowing, "general.architecture", "pyannote-segmentation");
    test_packs::write_pack(dir / "pyannote.vstr", overflowing);

    auto qwen = test_packs::asr_metadata("qwen3-asr", "qwen3-asr-encoder-decoder", "qwen3-asr.fbank.16khz.mono.v0",
                                         "qwen3-asr.greedy.seq2seq.v1", "qwen3-asr.spm.v1");
    // Sets general.architecture apart from vestral.model.architecture, which asr_metadata had
    // filled with the same value.
    ggml_runtime::put_pack_metadata_string(qwen, "general.architecture", "qwen3-asr");
    test_packs::write_pack(dir / "qwen.vstr", qwen);

    struct Case {
        std::string file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"qwen.vstr",
         "runtime tensor contract validation failed: runtime tensor contract 'qwen3-asr.runtime-tensors.v1' metadata parse "
         "failed: qwen3-asr missing required GGUF metadata key 'qwen3-asr.sample_rate'"},
        {"no-adapter.vstr",
         "runtime adapter selection failed: NoMatchingAdapter { model_family: \"dolphin\", model_architecture: "
         "\"dolphin-ebranchformer-ctc-attention\", audio_frontend_id: \"dolphin.fbank80.16khz.mono.v0\", decode_policy_id: "
         "\"dolphin.greedy.v9\", tokenizer_id: Some(\"dolphin.char.v0\") }"},
        {"punc.vstr", "punctuation pack validation failed: firered-punc pack is missing required metadata key 'firered-punc.block_count'"},
    };
    for (const auto& c : cases) {
        auto result = verify(dir / c.file);
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error().kind, PackVerificationError::Kind::Identity);
        EXPECT_EQ(result.error().to_string(), c.expected) << c.file;
    }
    const std::pair<const char*, std::uint32_t> punc_geometry[] = {{"block_count", 12},          {"embedding_length", 768}, {"feed_forward_length", 3072},
                                                                   {"attention.head_count", 12}, {"context_length", 512},   {"vocab_size", 21128},
                                                                   {"label_count", 5}};
    // The table holds key endings, so block_count becomes firered-punc.block_count, the key whose
    // absence was reported above.
    for (auto [key, value] : punc_geometry) {
        ggml_runtime::put_pack_metadata_u32(punc, std::string("firered-punc.") + key, value);
    }
    // A tensor of each of its twelve blocks at least: no pack declares more layers than tensors.
    std::vector<std::string> block_tensors;
    for (int i = 0; i < 12; ++i) block_tensors.push_back("blk." + std::to_string(i) + ".weight");
    test_packs::write_pack(dir / "punc-whole.vstr", punc, block_tensors);
    auto punctuation = verify(dir / "punc-whole.vstr");
    ASSERT_TRUE(punctuation) << punctuation.error().to_string();
    EXPECT_EQ(punctuation->identity.debug(), "Aux { kind: Punctuation, model_architecture: \"firered-punc\" }");

    // For this architecture the package version, general.architecture and a single tensor are
    // enough to be verified as auxiliary.
    auto aux = verify(dir / "pyannote.vstr");
    ASSERT_TRUE(aux) << aux.error().to_string();
    EXPECT_TRUE(aux->is_auxiliary());
    EXPECT_EQ(aux->identity.debug(), "Aux { kind: Diarization, model_architecture: \"pyannote-segmentation\" }");
}

// Whatever family or auxiliary kind a pack is of, a layer count it declares beyond the tensors it
// holds is refused from the metadata alone, before the family's own check builds anything per layer.
TEST_F(PackVerification, ALayerCountBeyondTheTensorsIsRefusedBeforeTheFamilyCheck) {
    std::vector<std::string> keys{"firered-punc.block_count", "qwen3_forced_aligner.audio.n_layers", "qwen3_forced_aligner.llm.n_layers"};
    // Adds the layer counts of all built-in architectures to the three named above, so an
    // architecture added to the inventory is covered without a change here.
    for (const auto& d : arch::builtin_inventory()) {
        for (auto key : d.hparam_schema) {
            if (ggml_runtime::names_layer_count(key)) keys.emplace_back(key);
        }
    }
    const std::size_t tensors = test_packs::dolphin_tensor_count();
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // The pack stays a Dolphin one whichever family the key belongs to, as the bound must not
        // depend on the family the pack declares.
        auto metadata = test_packs::dolphin_metadata();
        ggml_runtime::put_pack_metadata_decimal(metadata, key, 1'000'000);
        const auto path = dir / "million.vstr";
        // The path is reused for each key; removing the old pack first keeps a round from reading
        // the previous one. In the first round there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        test_packs::write_dolphin_pack(path, metadata);
        auto refused = verify(path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  fmt::format("pack metadata '{}' declares 1000000 layers, more than the {} tensors the pack holds", key, tensors));
    }
    // Counts as numbers, as decimal text, and one per stack (summed), at and past the tensors.
    const std::size_t at = tensors;
    const struct {
        ggml_runtime::PackMetadataValue value;
        bool refused;
    } forms[] = {
        {{static_cast<std::uint32_t>(at)}, false},
        {{static_cast<std::uint32_t>(at + 1)}, true},
        {{std::to_string(at)}, false},
        {{" " + std::to_string(at + 1) + " "}, true},
        {{fmt::format("1, {}", at - 1)}, false},
        {{fmt::format("1,{}", at)}, true},
        {{std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(at)}}, true},
        {{std::string("not a count")}, false},
    };
    int n = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(n++);
        auto metadata = test_packs::dolphin_metadata();
        // Not a key that dolphin_metadata sets, so the pack's own configuration stays valid
        // whatever the value. Assigned directly because the forms differ in type.
        metadata["xasr.num_encoder_layers"] = form.value;
        const auto path = dir / "form.vstr";
        std::filesystem::remove(path);
        test_packs::write_dolphin_pack(path, metadata);
        auto verified = verify(path);
        // Looks for the wording of the layer refusal, so a pack refused for another reason does
        // not count as one.
        const bool layers_refused = !verified && verified.error().to_string().find("declares") != std::string::npos;
        EXPECT_EQ(layers_refused, form.refused) << (verified ? std::string("verified") : verified.error().to_string());
    }
}

// Every schema entry that speaks of layers, blocks, stacks or depth is a count the check above
// bounds, or one of the few that name no count.
TEST(DeclaredLayerCounts, CoverEveryCountInTheArchitectureSchemas) {
    // These contain "layer" but give an epsilon and an id. A new schema key that trips this test
    // belongs here if it is no count; otherwise names_layer_count has to recognise it.
    const std::string_view not_counts[] = {"layer_norm_rms_epsilon", "skip_layer_id"};
    for (const auto& d : arch::builtin_inventory()) {
        for (auto key : d.hparam_schema) {
            // Without a dot, rfind returns npos and adding 1 wraps to 0, so the whole key is kept.
            // For xasr.num_encoder_layers this leaves num_encoder_layers, and a family name cannot
            // cause a match.
            const std::string_view last = key.substr(key.rfind('.') + 1);
            const bool speaks_of_layers = last.find("layer") != std::string_view::npos || last.find("block") != std::string_view::npos ||
                                          last.find("stack") != std::string_view::npos || last.find("depth") != std::string_view::npos;
            if (!speaks_of_layers || std::ranges::find(not_counts, last) != std::end(not_counts)) continue;
            EXPECT_TRUE(ggml_runtime::names_layer_count(key)) << key;
        }
    }
}

TEST_F(PackVerification, RepointingChecksTheFileAtItsFinalPath) {
    test_packs::write_dolphin_pack(dir / "staged.vstr", test_packs::dolphin_metadata());
    auto verified = verify(dir / "staged.vstr");
    ASSERT_TRUE(verified);
    // Kept to compare with the index of the repointed pack, by address and by content.
    const auto shared_index = verified->pack.index;
    std::filesystem::rename(dir / "staged.vstr", dir / "final.vstr");
    std::filesystem::create_symlink(dir / "final.vstr", dir / "link.vstr");
    // Refused although the link leads to the very file that was verified: the final path itself
    // must not be a symbolic link.
    auto via_link = repoint_verified_pack(*verified, dir / "link.vstr");
    ASSERT_FALSE(via_link);
    EXPECT_NE(via_link.error().find("could not open verified pack"), std::string::npos);

    // Built from the same metadata and tensors, yet refused: equal content is not enough, it has
    // to be the file that was verified. The rename above keeps that identity.
    test_packs::write_dolphin_pack(dir / "other.vstr", test_packs::dolphin_metadata());
    EXPECT_FALSE(repoint_verified_pack(*verified, dir / "other.vstr"));

    auto moved = repoint_verified_pack(*verified, dir / "final.vstr");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->pack.source.path(), dir / "final.vstr");
    // A successful repoint comes with an index object of its own, whose tensors equal those found
    // before the move.
    EXPECT_NE(moved->pack.index.get(), shared_index.get());
    EXPECT_EQ(moved->pack.index->tensors(), shared_index->tensors());
}

}  // namespace
}  // namespace vestral::registry
