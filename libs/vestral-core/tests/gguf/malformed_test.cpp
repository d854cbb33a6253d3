// Malformed GGUF files and index entries get the exact refusal texts.
#include <gtest/gtest.h>

#include <fstream>

#include "ggml-ext.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "runtime_vocabulary/stage_failure.h"
#include "gguf_fixtures.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using gguf_test::GgufBytes;
using testing::TempDir;

// One f32 tensor [4] after the given key/value bytes.
std::string file_with(std::uint64_t kvs, const std::string& kv_bytes, std::uint32_t version = 3) {
    // With no key/value bytes the header takes 24 bytes and the tensor description 33, so padding
    // moves the data from 57 to 64 and the file ends at 80. The index test below relies on the
    // same layout.
    GgufBytes b;
    b.header(version, 1, kvs).raw(kv_bytes).tensor("t", {4}, 0, 0).pad(32).zeros(16);
    return b.bytes;
}

// The path appears twice because the outer message wraps an inner one that names the file again.
std::string init_failed(const std::string& p) {
    return "could not read gguf metadata from '" + p + "' in sandbox child: gguf metadata initialization failed for '" + p + "'";
}

// Each case is written to its own file, which must still open: the refusal has to come from the
// parse, not from the magic check.
TEST(MalformedGguf, WireLevelRefusals) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        // A plain function pointer, so init_failed and a lambda without captures both fit. The
        // path is only known inside the loop, hence a function and not a ready string.
        std::string (*expected)(const std::string&);
    };
    // The entry takes 33 bytes, so file_with pads from 90 to 96. That is a multiple of 12 and of
    // 24 as well, so the data is not misplaced for those cases; the alignment value itself is what
    // gets refused.
    const auto alignment = [](std::uint32_t a) { return file_with(1, GgufBytes().kv_u32("general.alignment", a).bytes); };
    // Sizes are picked so that one rule breaks at a time. In "past_end" 15 bytes are present where
    // four floats need 16. In "overlap" both tensors claim offset 0, though the 32 bytes present
    // would hold them side by side. In "q8_row_100" the row width is no multiple of the 32-value
    // block. In "bad_utf8_key" byte 0, the k, is valid and byte 1 is not, which gives "from index
    // 1" and a text of its own.
    const std::vector<Case> cases = {
        {"version1", file_with(0, "", 1), init_failed},
        {"too_many_tensors", GgufBytes().header(3, 1'000'001, 0).zeros(64).bytes, init_failed},
        {"alignment0", alignment(0), init_failed},
        {"alignment12", alignment(12), init_failed},
        {"alignment24", alignment(24), init_failed},
        {"past_end", GgufBytes().header(3, 1, 0).tensor("t", {4}, 0, 0).pad(32).zeros(15).bytes, init_failed},
        {"q8_row_100", GgufBytes().header(3, 1, 0).tensor("t", {100}, 8, 0).pad(32).zeros(128).bytes, init_failed},
        {"overlap", GgufBytes().header(3, 2, 0).tensor("a", {4}, 0, 0).tensor("b", {4}, 0, 0).pad(32).zeros(32).bytes, init_failed},
        {"rank5", GgufBytes().header(3, 1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0).pad(32).zeros(4).bytes, init_failed},
        {"bad_utf8_key", file_with(1, GgufBytes().kv_u32("k\xff", 1).bytes),
         [](const std::string& p) {
             return "could not read gguf metadata from '" + p + "' in sandbox child: gguf metadata key 0 in '" + p +
                    "' is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 1";
         }},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".gguf");
        testing::write_bytes(path, c.bytes);
        auto source = open_runtime_source(path);
        ASSERT_TRUE(source) << c.name;
        auto r = parse_gguf_runtime_source_bounded(*source);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.expected(path.string())) << c.name;
    }
    // The same file with a power-of-two alignment parses.
    GgufBytes aligned;
    // The padding must follow the declared alignment. The descriptions end at 90, so the data
    // starts at 128; padding to 32 would end the file at 112, before its own data section.
    aligned.header(3, 1, 1).kv_u32("general.alignment", 64).tensor("t", {4}, 0, 0).pad(64).zeros(16);
    testing::write_bytes(dir / "alignment64.gguf", aligned.bytes);
    auto ok = open_runtime_source(dir / "alignment64.gguf");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(parse_gguf_runtime_source_bounded(*ok));
}

// Here the refusal comes from open_runtime_source, so no parse is reached. The text lists the
// first four bytes in decimal: G is 71, U is 85 and X is 88.
TEST(MalformedGguf, BadMagicIsRefusedWhenTheSourceOpens) {
    TempDir dir;
    const auto path = dir / "magic.gguf";
    testing::write_bytes(path, "GGUX" + std::string(28, '\0'));
    auto source = open_runtime_source(path);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message, "ggml package file '" + path.string() + "' has unknown magic bytes: [71, 71, 85, 88]");
}

// Calls the index builder directly with a claimed file length, so one parsed context can be
// checked against several lengths. The name "p.gguf" only serves the messages; the test creates no
// such file.
TEST(MalformedGguf, IndexChecksEntriesAgainstTheMappedLength) {
    const std::string bytes = GgufBytes().header(3, 1, 0).tensor("t", {4}, 0, 0).pad(32).zeros(16).bytes;
    const gguf_parse_limits limits{16, 16, 1024, 1024, 1 << 20};
    // The flag true asks for no tensor data to be allocated, and the null after it for no ggml
    // context. The test owns the returned context and frees it at the end.
    gguf_context* ctx = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &limits, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(build_gguf_tensor_index_over("p.gguf", bytes.size(), ctx));
    // The payload spans 64 to 80, so a length of 79 cuts off its last byte.
    auto past = build_gguf_tensor_index_over("p.gguf", bytes.size() - 1, ctx);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "gguf tensor 't' in 'p.gguf' exceeds file bounds: offset=64, size=16, file_size=79");
    // At 63 even the start of the data section, 64, lies outside. The tensor would be out of
    // bounds too, but the section text is the one reported.
    auto offset = build_gguf_tensor_index_over("p.gguf", 63, ctx);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().message, "gguf data section offset exceeds file size for 'p.gguf': offset=64, file_size=63");
    // The full length is accepted again, so the two refusals left the context usable.
    EXPECT_TRUE(build_gguf_tensor_index_over("p.gguf", 80, ctx));
    gguf_free(ctx);
}

// Separates two failures of the same call: running out of the allowed allocation leaves a stage
// note, while a plain refusal to initialize does not.
TEST(MalformedGguf, AllocationFailureIsNotedOnce) {
    TempDir dir;
    const auto path = dir / "big.gguf";
    // The string value is 64 bytes long, more than the last limit of 32 passed below.
    testing::write_bytes(path, file_with(1, GgufBytes().kv_str("s", std::string(64, 'x')).bytes));
    auto source = open_runtime_source(path);
    ASSERT_TRUE(source);
    // Created after the source is opened and before the first parse, so it sees the notes of both
    // parses.
    StageFailureCapture capture;
    auto r = parse_gguf_tensor_index(*source, {16, 16, 1024, 1024, 32});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gguf tensor index allocation failed for '" + path.string() + "'");
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->stage, "gguf-bounded-tensor-index-parse");
    EXPECT_EQ(capture.notes(), 1);
    // The first limit is now 0 and the last one ample. This gives the initialization text, and the
    // note count stays at 1.
    auto refused = parse_gguf_tensor_index(*source, {0, 16, 1024, 1024, 1 << 20});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "gguf tensor index initialization failed for '" + path.string() + "'");
    EXPECT_EQ(capture.notes(), 1);
}

// Entries a parser would never produce, given to the reader through a snapshot.
class ReaderEntries : public ::testing::Test {
protected:
    // The file is 256 bytes long and only its magic is meaningful, which is enough for it to open.
    // The index never comes from these bytes; reader() supplies it.
    void SetUp() override {
        path_ = dir_ / "r.gguf";
        testing::write_bytes(path_, "GGUF" + std::string(252, '\0'));
        auto s = open_runtime_source(path_);
        ASSERT_TRUE(s);
        source_ = std::make_unique<RuntimeSource>(std::move(*s));
    }
    // Places the data section at 64, leaving 192 payload bytes up to the end of the file. Entries
    // list name, dims, type number, type name, size and offset. The alignment reaches the reader
    // through the metadata, not through the snapshot.
    std::expected<GgufTensorReader, GgufTensorDataError> reader(std::vector<GgufTensorMetadata> entries, std::uint32_t alignment = 32) {
        auto index = gguf_tensor_index_from_snapshot({path_.string(), 64, std::move(entries)});
        EXPECT_TRUE(index);
        GgufMetadata m;
        m.values["general.alignment"].v = alignment;
        return new_gguf_tensor_reader(*source_, m, std::make_shared<GgufTensorIndex>(std::move(*index)));
    }
    std::string p() const { return path_.string(); }
    TempDir dir_;
    std::filesystem::path path_;
    std::unique_ptr<RuntimeSource> source_;
};

// Creating the reader succeeds with all these entries, since they are judged one by one when asked
// for. Lookup checks the range and alignment; describing the payload checks rank, block and
// element width.
TEST_F(ReaderEntries, RangeAndLayoutRefusals) {
    auto r = reader({{"before", {4}, 0, "f32", 16, 32},
                     {"misaligned", {4}, 0, "f32", 16, 80},
                     {"end", {8}, 0, "f32", 32, 224},
                     {"past", {4}, 0, "f32", 16, 241 + 15},
                     {"q8", {100}, 8, "q8_0", 136, 64},
                     {"rank5", {1, 1, 1, 1, 1}, 0, "f32", 4, 64},
                     {"width", {4}, 0, "f32", 6, 64}});
    ASSERT_TRUE(r) << r.error().message;
    // Gives an empty string on success, so an accepted entry can be compared in the same way as a
    // refused one.
    const auto err = [&](std::string_view name) {
        auto s = require_gguf_tensor(*r, name);
        return s ? std::string() : s.error().message;
    };
    EXPECT_EQ(err("before"), "gguf tensor 'before' in '" + p() + "' has offset before data section: tensor_offset=32, data_section_offset=64");
    // 80 is 16 past the data section, and 16 is not a multiple of 32.
    EXPECT_EQ(err("misaligned"), "gguf tensor 'misaligned' in '" + p() + "' violates tensor-data alignment: tensor_offset=80, data_section_offset=64, alignment=32");
    // 224 + 32 is exactly 256: a tensor may end on the last byte of the file.
    EXPECT_EQ(err("end"), "");
    // Offset 256 is aligned, being 192 past the section start, so only the bounds check can refuse
    // it: 256 + 16 is beyond 256.
    auto past = require_gguf_tensor(*r, "past");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "gguf tensor 'past' in '" + p() + "' exceeds mapped file bounds: offset=256, size_bytes=16, file_size=256");
    // Its 136 bytes end at 200, inside the file, so the lookup passes and the row width of 100 is
    // found only when the layout is described.
    auto q8 = require_gguf_tensor(*r, "q8");
    ASSERT_TRUE(q8);
    auto layout = describe_gguf_tensor_payload(*r, *q8);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message, "gguf tensor 'q8' in '" + p() + "' has row width not aligned to quant block size: ggml_type=8 (q8_0), block_size=32, ne0=100");
    const std::vector<std::uint64_t> dims100{100};
    // Reading values meets the same bad width but reports it with a different text, where expected
    // is the block size and actual the row width.
    auto values = read_gguf_tensor_values(*r, "q8", dims100);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message, "gguf tensor 'q8' in '" + p() + "' has storage-width mismatch: expected=32, actual=100");
    auto rank5 = require_gguf_tensor(*r, "rank5");
    ASSERT_TRUE(rank5);
    auto rank_layout = describe_gguf_tensor_payload(*r, *rank5);
    ASSERT_FALSE(rank_layout);
    EXPECT_EQ(rank_layout.error().message, "gguf tensor 'rank5' in '" + p() + "' has unsupported rank for weight materialization: rank=5, max_supported_rank=4");
    auto width = require_gguf_tensor(*r, "width");
    ASSERT_TRUE(width);
    // The 6 bytes also fall short of the 16 that four floats need, but the text reported is the
    // one about element width.
    auto w = describe_gguf_tensor_payload(*r, *width);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "gguf tensor 'width' in '" + p() + "' has size not aligned to element width 4: size_bytes=6");
}

// Empty tensors of each storage read as no values. Behind an empty first dim the other dims of a
// parsed tensor may multiply to 2^62: none of that is a row to decode.
TEST_F(ReaderEntries, EmptyTensorsReadAsNoValues) {
    const std::vector<std::uint64_t> huge{0, 1ull << 31, 1ull << 31};
    // The zero stands in the first dim for two tensors and in the second for "f16", which has a
    // row width but no rows. All three may share offset 64 because none takes up bytes.
    auto r = reader({{"f32", {0, 8}, 0, "f32", 0, 64}, {"f16", {4, 0}, 1, "f16", 0, 64}, {"q8", huge, 8, "q8_0", 0, 64}});
    ASSERT_TRUE(r) << r.error().message;
    // The first element is spelled as a pair so the list has a type to deduce; the other braces
    // convert to it.
    for (const auto& [name, dims] : {std::pair{"f32", std::vector<std::uint64_t>{0, 8}}, {"f16", {4, 0}}, {"q8", huge}}) {
        auto t = read_named_gguf_tensor(*r, name);
        ASSERT_TRUE(t) << name << ": " << t.error().message;
        EXPECT_EQ(t->dims, dims) << name;
        EXPECT_TRUE(t->values.empty()) << name;
    }
}

// The reader's alignment rule is looser than the parser's. 24 is refused in WireLevelRefusals for
// not being a power of two but is accepted here; it is a multiple of 8, which 12 is not.
TEST_F(ReaderEntries, AlignmentRuleAndDuplicateNames) {
    for (std::uint32_t bad : {0u, 12u}) {
        auto r = reader({}, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "gguf tensor data alignment is invalid for '" + p() + "': alignment=" + std::to_string(bad));
    }
    EXPECT_TRUE(reader({}, 24));
    // Goes to the snapshot function directly, because reader() expects the index to be built. The
    // offsets 0 and 32 keep the tensors apart, so only the name collides.
    auto dup = gguf_tensor_index_from_snapshot({"x.gguf", 0, {{"a", {1}, 0, "f32", 4, 0}, {"a", {1}, 0, "f32", 4, 32}}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "gguf tensor index contains duplicate tensor name 'a' in 'x.gguf'");
}

TEST_F(ReaderEntries, AFileThatChangedLengthSinceItWasMappedIsRefused) {
    // The stream is a temporary, so the four bytes are flushed and the file closed at the end of
    // this statement, before reader() looks at the size. The source was opened in SetUp at 256
    // bytes; the file now has 260.
    std::ofstream(path_, std::ios::app) << "tail";
    auto r = reader({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GgufTensorDataError::Kind::MappedLengthMismatch);
    EXPECT_EQ(r.error().message, "mapped file length mismatch for '" + p() + "': mapped_len=256, file_size=260");
}

// Builds the errors through their factories, since a test cannot readily bring them about: some
// need the system to refuse a file, and a u64 always fits usize on a 64-bit host.
TEST(GgufTensorDataErrors, RefusalsOfMappingAndHostWidthsHaveTheirTexts) {
    using E = GgufTensorDataError;
    const std::pair<E, std::string> cases[] = {
        {E::inspect("p.gguf", "denied"), "could not inspect gguf runtime source metadata for 'p.gguf': denied"},
        {E::open("p.gguf", "denied"), "could not open gguf runtime source file 'p.gguf' for tensor materialization: denied"},
        {E::map("p.gguf", "no memory"), "could not memory-map gguf runtime source file 'p.gguf' for tensor materialization: no memory"},
        {E::mapped_length("p.gguf", 7), "mapped file length does not fit in u64 for 'p.gguf': length=7"},
        {E::index_out_of_bounds("p.gguf", 3, 3), "gguf tensor index out of bounds in 'p.gguf': tensor_id=3, tensor_count=3"},
        {E::offset_width("t", "p.gguf", 9), "gguf tensor 't' offset does not fit usize in 'p.gguf': offset=9"},
        {E::size_width("t", "p.gguf", 9), "gguf tensor 't' size does not fit usize in 'p.gguf': size_bytes=9"},
        {E::element_count_width("t", "p.gguf", 9), "gguf tensor 't' element count does not fit usize in 'p.gguf': num_elements=9"},
        {E::payload_length_width("t", "p.gguf", 9), "gguf tensor 't' payload length does not fit u64 in 'p.gguf': payload_len=9"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace vestral::ggml_runtime
