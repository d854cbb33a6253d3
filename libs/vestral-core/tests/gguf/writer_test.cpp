/*
 * Checks the GGUF pack writer from the outside: what it refuses, which bytes it lays down, and
 * what a reader finds in them afterwards. Refusals are compared by their full message through
 * write_error, which folds success into the string ok. Packs that do get written are opened again
 * with open_runtime_source and parsed, so writer and reader are held to the same layout. The build
 * commit comes from an environment variable, so the tests that write a pack first pin that
 * variable with ScopedEnv. The last tests call the quantizer directly and touch no file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "packs/gguf_write.h"
#include "gguf_fixtures.h"
#include "heap_meter.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The text returned is the writer's own message with nothing added, so rewording a message in the
// writer fails the tests that quote it.
std::string write_error(const std::filesystem::path& path, const PackMetadataMap& metadata, const std::vector<GgufPackTensor>& tensors) {
    auto r = write_gguf_pack(path, metadata, tensors);
    return r ? std::string("ok") : r.error().message;
}

TEST(PackWriter, RefusalsComeBeforeAnyFileExists) {
    TempDir dir;
    // With the variable unset there is no build commit to refuse, so each message below comes from
    // the metadata or the tensors at hand.
    ScopedEnv commit("VESTRAL_BUILD_COMMIT", std::nullopt);
    const auto out = dir / "out.vstr";
    // Four floats are 16 bytes, which fits dims whose product is 4. The case with dims [3] expects
    // 12 bytes and is refused for the difference.
    const std::vector<float> four(4, 1.0f);
    const auto f32 = gguf_test::as_bytes(four);
    // 68 bytes are two Q8_0 blocks of 34. The cases that use them are refused for the first
    // dimension: 33 is not a multiple of 32, nor 100 of 256.
    const std::vector<unsigned char> q8(68, 0);
    struct Case {
        PackMetadataMap metadata;
        std::vector<GgufPackTensor> tensors;
        std::string expected;
    };
    // Strings that hold a NUL are built with an explicit length. From a plain literal the string
    // would stop at the NUL and the case would test ordinary text.
    const std::vector<Case> cases = {
        {{{" ", {std::string("x")}}}, {}, "gguf metadata key cannot be empty"},
        {{{"k", {std::string("a\0b", 3)}}}, {}, "gguf string field 'metadata.string_value' cannot contain NUL bytes"},
        {{{"k", {std::vector<std::string>{"ok", std::string("a\0", 2)}}}}, {}, "gguf string field 'metadata.string_array_value' cannot contain NUL bytes"},
        {{{"k", {std::numeric_limits<float>::infinity()}}}, {}, "gguf metadata key 'k' has a non-finite f32 value"},
        {{}, {{"t", {0, 4}, f32, GgufPackTensorType::F32}}, "gguf tensor 't' dimension at index 0 must be > 0"},
        {{}, {{"t", {1, 1, 1, 1, 4}, f32, GgufPackTensorType::F32}}, "gguf tensor 't' rank must be 1, 2, 3, or 4; got rank=5"},
        {{}, {{"t", {33}, q8, GgufPackTensorType::Q8_0}}, "gguf tensor 't' first dimension 33 is not aligned to ggml block size 32"},
        {{}, {{"t", {100}, q8, GgufPackTensorType::Q4_K}}, "gguf tensor 't' first dimension 100 is not aligned to ggml block size 256"},
        {{}, {{"t", {4}, f32, GgufPackTensorType::F32}, {"t", {4}, f32, GgufPackTensorType::F32}}, "gguf tensor name 't' is duplicated"},
        {{}, {{"  ", {4}, f32, GgufPackTensorType::F32}}, "gguf tensor name cannot be empty"},
        {{}, {{"t", {3}, f32, GgufPackTensorType::F32}}, "gguf tensor 't' data length 16 does not match expected 12 for dims [3]"},
        {{}, {{std::string("t\0", 2), {4}, f32, GgufPackTensorType::F32}}, "gguf string field 'tensor.name' cannot contain NUL bytes"},
        {{}, {{std::string(64, 'n'), {4}, f32, GgufPackTensorType::F32}},
         "gguf tensor name '" + std::string(64, 'n') + "' is 64 bytes long; a GGUF tensor name holds at most 63 bytes"},
    };
    // The cases share one output path, so the existence check after each one also keeps a leftover
    // file from answering the next case with the path-exists message.
    for (const auto& c : cases) {
        EXPECT_EQ(write_error(out, c.metadata, c.tensors), c.expected);
        EXPECT_FALSE(std::filesystem::exists(out)) << c.expected;
    }
    // Names that differ by a leading blank are different names.
    EXPECT_EQ(write_error(out, {}, {{"t", {4}, f32, GgufPackTensorType::F32}, {" t", {4}, f32, GgufPackTensorType::F32}}), "ok");
    // Relies on the write just above having created the file. An existing path is refused and not
    // overwritten, even with no metadata and no tensors to object to.
    EXPECT_EQ(write_error(out, {}, {}), "gguf output path already exists: " + out.string());
    // The longest name a GGUF reader takes is written whole.
    const auto longest = dir / "longest.vstr";
    // One byte under the 64-byte name refused in the table, so the two cases pin the limit from
    // both sides.
    const std::string name(63, 'n');
    ASSERT_EQ(write_error(longest, {}, {{name, {4}, f32, GgufPackTensorType::F32}}), "ok");
    auto source = open_runtime_source(longest);
    ASSERT_TRUE(source);
    auto index = parse_gguf_tensor_index(*source, kRuntimePackParseLimits);
    ASSERT_TRUE(index) << index.error().message;
    // The lookup uses the whole name, so a name cut short on writing would not be found.
    EXPECT_NE(find_gguf_tensor_entry(*index, name), nullptr);
    // 64 * 2 is 128 values, or 4 blocks of 32 at 34 bytes each, which gives 136.
    EXPECT_EQ(pack_tensor_byte_length("t", std::vector<std::uint64_t>{64, 2}, GgufPackTensorType::Q8_0).value(), 136u);
}

// A tensor is written from the caller's bytes: the writer holds no copy of it beside them, so an
// import's peak does not grow by its largest tensor once more while its pack is written.
TEST(PackWriter, ATensorIsWrittenFromTheCallersBytes) {
    TempDir dir;
    ScopedEnv commit("VESTRAL_BUILD_COMMIT", std::nullopt);
    // 16 MiB is four times the heap growth allowed below, so a single extra copy of this tensor in
    // the writer breaks the bound.
    std::vector<unsigned char> bytes(std::size_t{16} << 20);
    // The pattern runs through all 256 byte values before it repeats, so a tensor written a few
    // bytes off its place differs in the comparisons at the end.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // Tensor a takes 12 bytes, which is not a multiple of 32, so padding has to follow it before b
    // can start.
    const std::vector<GgufPackTensor> tensors = {{"a", {3}, std::span(bytes).first(12), GgufPackTensorType::F32},
                                                 {"b", {bytes.size() / 4}, bytes, GgufPackTensorType::F32}};
    // The peak is first brought down to the present level; otherwise an earlier, higher peak would
    // be measured in place of the writer's. The caller's buffer is already live here, so it does
    // not count as growth.
    testing::peak_heap_bytes = testing::live_heap_bytes.load();
    const std::size_t before = testing::live_heap_bytes;
    ASSERT_EQ(write_error(dir / "big.vstr", {}, tensors), "ok");
    EXPECT_LT(testing::peak_heap_bytes - before, std::size_t{4} << 20);
    // The first tensor is padded to the alignment; the second ends the file.
    auto source = open_runtime_source(dir / "big.vstr");
    ASSERT_TRUE(source);
    auto index = parse_gguf_tensor_index(*source, kRuntimePackParseLimits);
    ASSERT_TRUE(index) << index.error().message;
    // Read only after the heap check, since this puts the whole file in memory.
    const std::string file = testing::read_bytes(dir / "big.vstr");
    const auto* a = find_gguf_tensor_entry(*index, "a");
    const auto* b = find_gguf_tensor_entry(*index, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // b is the last thing in the file, so counting its size back from the end finds its first
    // byte.
    EXPECT_EQ(file.substr(file.size() - bytes.size()), std::string(bytes.begin(), bytes.end()));
    // The 32 bytes ahead of b belong to a: 12 bytes of data, then 20 zero bytes that bring it up
    // to the 32-byte alignment.
    EXPECT_EQ(file.substr(file.size() - bytes.size() - 32, 32), std::string(bytes.begin(), bytes.begin() + 12) + std::string(20, '\0'));
}

TEST(PackWriter, KeysInOrderAndBuildProvenance) {
    TempDir dir;
    // Blanks around the commit and upper case digits are both accepted. The stored value is
    // trimmed and in lower case, as the check on the parsed pack shows.
    ScopedEnv commit("VESTRAL_BUILD_COMMIT", " " + std::string(40, 'A') + " ");
    const auto out = dir / "p.gguf";
    // The keys are handed over as b, a, c, so their order in the file can be told from the order
    // given here.
    ASSERT_EQ(write_error(out, {{"b", {std::uint32_t{1}}}, {"a", {std::uint32_t{2}}}, {"c", {std::uint32_t{3}}}}, {}), "ok");
    auto source = open_runtime_source(out);
    ASSERT_TRUE(source);
    // A view into the bytes of source, which must stay alive while it is searched.
    const std::string_view bytes(reinterpret_cast<const char*>(source->bytes().data()), source->bytes().size());
    // A GGUF string is a 64-bit little-endian length followed by its characters, so a one-letter
    // key is 01, seven zero bytes and the letter. The count of 9 is passed because the pattern
    // holds NUL bytes.
    EXPECT_LT(bytes.find("\x01\0\0\0\0\0\0\0a", 0, 9), bytes.find("\x01\0\0\0\0\0\0\0b", 0, 9));
    auto parsed = parse_gguf_runtime_source_bounded(*source);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<std::string>(parsed->first.values.at("vestral.build.commit").v), std::string(40, 'a'));
    // Replaces the valid value for the rest of the test. A commit one digit short of 40 stops the
    // write with an error; it is not just left out of the pack.
    ScopedEnv short_commit("VESTRAL_BUILD_COMMIT", std::string(39, 'a'));
    EXPECT_EQ(write_error(dir / "q.gguf", {}, {}),
              "gguf build provenance is invalid: VESTRAL_BUILD_COMMIT must be a 40-hex git commit sha, got \"" + std::string(39, 'a') + "\"");
}

TEST(PackWriter, BuildProvenanceReading) {
    const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
    // A blank value counts as no value, and blank includes the wide space U+3000. Errors quote the
    // value as it was before trimming, with quotes, backslashes and newlines escaped.
    const struct {
        std::optional<std::string> value;
        std::string expected;  // "<none>", the entry, or the error
    } rows[] = {
        {std::nullopt, "<none>"},
        {"", "<none>"},
        {" \t\u3000", "<none>"},
        {hex40, hex40},
        {"\t0123456789ABCDEF0123456789ABCDEF01234567\n", hex40},
        {" " + hex40.substr(0, 39) + " ", "VESTRAL_BUILD_COMMIT must be a 40-hex git commit sha, got \" " + hex40.substr(0, 39) + " \""},
        {hex40.substr(0, 39) + "g", "VESTRAL_BUILD_COMMIT must be a 40-hex git commit sha, got \"" + hex40.substr(0, 39) + "g\""},
        {"a\"b\\c\n", "VESTRAL_BUILD_COMMIT must be a 40-hex git commit sha, got \"a\\\"b\\\\c\\n\""},
        {"\xff", "VESTRAL_BUILD_COMMIT is not valid unicode"},
    };
    for (const auto& row : rows) {
        ScopedEnv commit("VESTRAL_BUILD_COMMIT", row.value);
        auto r = read_build_provenance();
        // The reading ends in an entry, no entry or an error. The three are folded into one string
        // so that a row can expect any of them.
        EXPECT_EQ(r ? r->value_or("<none>") : r.error(), row.expected) << row.value.value_or("(unset)");
    }
}

TEST(PackWriter, QuantizationRefusals) {
    std::vector<unsigned char> out;
    // 4 * 2 matches the eight values, so the count cannot be what is refused: F16 fails on its
    // type and Q4_K on its first dimension.
    const std::vector<std::uint64_t> dims{4, 2};
    const std::vector<float> eight(8, 1.0f);
    EXPECT_EQ(quantize_import_tensor(GgufPackTensorType::F16, dims, eight, out).error().message, "gguf quantization supports only q8_0/q4_k output, got F16");
    EXPECT_EQ(quantize_import_tensor(GgufPackTensorType::Q4_K, dims, eight, out).error().message,
              "gguf tensor 'quantization-target' first dimension 4 is not aligned to ggml block size 256");
    std::vector<float> nan(64, 0.0f);
    // One NaN is enough for the refusal, in an input whose count and block size both fit.
    nan[3] = std::nanf("");
    EXPECT_EQ(quantize_import_tensor(GgufPackTensorType::Q8_0, std::vector<std::uint64_t>{64}, nan, out).error().message,
              "gguf quantization source contains non-finite f32 values");
    EXPECT_EQ(quantize_import_tensor(GgufPackTensorType::Q8_0, std::vector<std::uint64_t>{64}, eight, out).error().message,
              "gguf quantization source value count 8 does not match expected 64 for dims [64]");
    const std::vector<float> values(256, 0.5f);
    // 256 values are one Q6_K block, which takes 210 bytes.
    EXPECT_TRUE(quantize_import_tensor(GgufPackTensorType::Q6_K, std::vector<std::uint64_t>{256}, values, out));
    EXPECT_EQ(out.size(), 210u);
    // The same into a fresh buffer: one Q8_0 block of 32 values, or the quantizer's refusal.
    EXPECT_EQ(quantize_to_new_bytes(GgufPackTensorType::Q8_0, std::vector<std::uint64_t>{32}, std::span(values).first(32))->size(), 34u);
    EXPECT_EQ(quantize_to_new_bytes(GgufPackTensorType::F16, dims, eight).error().message, "gguf quantization supports only q8_0/q4_k output, got F16");
}

// A tensor with a zero dim, first or last, holds no values and quantizes to no bytes (a row length
// of 0 is never divided by).
TEST(PackWriter, AnEmptyTensorQuantizesToNoBytes) {
    // The zero stands first, last and alone: {0, 4} is four rows of length 0, while {32, 0} is no
    // rows of a length that would fit a block.
    const std::vector<std::uint64_t> shapes[] = {{0, 4}, {32, 0}, {0}, {32, 4, 0}};
    for (const auto& dims : shapes) {
        SCOPED_TRACE(format_dims(dims));
        // The empty span has the right count here, since the product of the dims is 0.
        auto whole = quantize_to_new_bytes(GgufPackTensorType::Q8_0, dims, {});
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_TRUE(whole->empty());
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
