// Packs written by the pack writer read back identically through the index, the tensor reader
// and the sandbox child.
#include <gtest/gtest.h>

#include <memory>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "common/half_float.h"
#include "gguf_fixtures.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using gguf_test::as_bytes;
using gguf_test::ramp;
using testing::ScopedEnv;
using testing::TempDir;

// The data goes into the pack as it stands, and the raw read must return it byte for byte. The
// expected values are what decoding that data gives, which for quantized types differs from the
// values first quantized.
struct WrittenTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    GgufPackTensorType type;
    std::vector<unsigned char> data;
    std::vector<float> expected;  // the values the reader must give back
};

// SetUp writes one pack per test, and written_ keeps the order of writing, which expect_pack
// compares with the index position by position.
class PackRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The values include edge cases for the round trip: text beyond ASCII, a u64 too large for
        // 32 bits, the largest u32, an empty string inside a list and a list with no elements.
        metadata_ = {
            {"a.string", {std::string("héllo")}},
            {"b.u32", {std::uint32_t{7}}},
            {"c.u64", {std::uint64_t{1} << 40}},
            {"d.f32", {0.1f}},
            {"e.bool", {true}},
            {"f.strings", {std::vector<std::string>{"x", "", "zé"}}},
            {"g.u32s", {std::vector<std::uint32_t>{1, 2, 4294967295u}}},
            {"h.empty_strings", {std::vector<std::string>{}}},
        };
        add_plain("w.f32", {8, 3}, GgufPackTensorType::F32);
        add_plain("w.f16", {16, 2}, GgufPackTensorType::F16);
        // Eight values of two bytes make 16 bytes, so the next tensor can only start on a multiple
        // of 32 if the writer pads.
        add_plain("w.bf16", {8}, GgufPackTensorType::BF16);
        // Row widths must be whole blocks: 64 is two Q8_0 blocks of 32 values, and 256 is one Q4_K
        // block.
        add_quantized("w.q8_0", {64, 2}, GgufPackTensorType::Q8_0);
        add_quantized("w.q4_k", {256, 2}, GgufPackTensorType::Q4_K);
        std::vector<GgufPackTensor> tensors;
        // Runs after the last addition to written_, so nothing taken from its elements can be left
        // dangling by the vector growing.
        for (const auto& t : written_) tensors.push_back({t.name, t.dims, t.data, t.type});
        path_ = dir_ / "pack.vstr";
        auto w = write_gguf_pack(path_, metadata_, tensors);
        ASSERT_TRUE(w) << w.error().message;
    }

    // For types stored without blocks. The ramp moves in steps of 0.25 up to 4.5 either way, which
    // f16 and bf16 both hold exactly, so the ramp itself is the expected result and can be
    // compared without a tolerance.
    void add_plain(std::string name, std::vector<std::uint64_t> dims, GgufPackTensorType type) {
        std::size_t n = 1;
        for (auto d : dims) n *= d;
        WrittenTensor t{std::move(name), std::move(dims), type, {}, ramp(n)};
        if (type == GgufPackTensorType::F32) {
            auto b = as_bytes(t.expected);
            t.data.assign(b.begin(), b.end());
        } else {
            for (float v : t.expected) {
                // bf16 is the upper half of the f32 bits: -4.5 is 0xC0900000 and becomes 0xC090,
                // with nothing lost since the lower half is zero.
                const std::uint16_t h = type == GgufPackTensorType::F16 ? float_to_half(v) : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16);
                // Low byte first, the order the file format uses.
                t.data.push_back(static_cast<unsigned char>(h & 0xFF));
                t.data.push_back(static_cast<unsigned char>(h >> 8));
            }
        }
        written_.push_back(std::move(t));
    }

    // Takes two dims only. The expected values come from decoding the quantized bytes row by row,
    // so the later comparison can be exact although quantizing loses precision.
    void add_quantized(std::string name, std::vector<std::uint64_t> dims, GgufPackTensorType type) {
        WrittenTensor t{std::move(name), std::move(dims), type, {}, {}};
        const auto values = ramp(t.dims[0] * t.dims[1], 0.05f);
        auto q = quantize_import_tensor(type, t.dims, values, t.data);
        ASSERT_TRUE(q) << q.error().message;
        // Rows are of equal size: for w.q8_0 the 136 bytes over 2 rows give 68 each, two blocks of
        // 34.
        const std::size_t row = t.data.size() / t.dims[1];
        for (std::size_t r = 0; r < t.dims[1]; ++r) {
            auto d = dequantize_gguf_row(static_cast<std::int32_t>(type), std::span(t.data).subspan(r * row, row), t.dims[0], t.expected);
            ASSERT_TRUE(d) << d.error();
        }
        // Quantisation keeps the values close; the exact check is against the stored blocks.
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(t.expected[i], values[i], 0.1f);
        written_.push_back(std::move(t));
    }

    // The writer and the parser use different map types, so the visit carries each value over with
    // the type it holds.
    GgufMetadata expected_metadata() const {
        GgufMetadata m;
        for (const auto& [key, value] : metadata_) {
            std::visit([&](const auto& v) { m.values[key].v = v; }, value.v);
        }
        return m;
    }

    // Shared by the in-process and the sandbox tests, so both paths are held to the same result.
    // It goes from metadata to index entries, then to the decoded values and raw bytes read
    // through a reader.
    void expect_pack(const RuntimeSource& source, const GgufProbeResult& probe) {
        EXPECT_EQ(probe.first, expected_metadata());
        const GgufTensorIndex& index = probe.second;
        ASSERT_EQ(index.tensors().size(), written_.size());
        auto reader = new_gguf_tensor_reader(source, probe.first, std::make_shared<GgufTensorIndex>(index));
        ASSERT_TRUE(reader) << reader.error().message;
        for (std::size_t i = 0; i < written_.size(); ++i) {
            const auto& t = written_[i];
            const GgufTensorMetadata& e = index.tensors()[i];
            EXPECT_EQ(e.name, t.name);
            EXPECT_EQ(e.dims, t.dims);
            // Relies on the pack type enum having the same numbers as the ggml types.
            EXPECT_EQ(e.ggml_type, static_cast<std::uint32_t>(t.type));
            EXPECT_EQ(e.size_bytes, t.data.size());
            // Alignment is measured from the start of the data section, not of the file. The pack
            // sets no general.alignment, so the format's default of 32 applies.
            EXPECT_EQ((e.offset_bytes - index.data_section_offset_bytes()) % 32, 0u);
            auto values = read_gguf_tensor_values(*reader, t.name, t.dims);
            ASSERT_TRUE(values) << values.error().message;
            EXPECT_EQ(*values, t.expected) << t.name;
            auto raw = read_gguf_tensor_to_host(*reader, t.name);
            ASSERT_TRUE(raw);
            EXPECT_EQ(*raw, t.data) << t.name;
        }
    }

    TempDir dir_;
    PackMetadataMap metadata_;
    std::vector<WrittenTensor> written_;
    std::filesystem::path path_;
};

TEST_F(PackRoundTrip, InProcessIndexAndReaderGiveBackWhatWasWritten) {
    auto source = open_runtime_source(path_);
    ASSERT_TRUE(source) << source.error().message;
    auto probe = parse_gguf_runtime_source_bounded(*source);
    ASSERT_TRUE(probe) << probe.error().message;
    expect_pack(*source, *probe);
    // Parsing the index alone must give the same snapshot as the index that came along with the
    // metadata.
    auto indexed = parse_gguf_tensor_index(*source, kRuntimePackParseLimits);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->snapshot(), probe->second.snapshot());
}

TEST_F(PackRoundTrip, SandboxChildGivesTheSameMetadataAndIndex) {
    // Has to be set before the probe and stay alive through it. The child is this same test
    // program, run again with the probe argument that main handles before any test starts.
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    auto source = open_runtime_source(path_);
    ASSERT_TRUE(source);
    auto probe = probe_gguf_runtime_source(*source);
    ASSERT_TRUE(probe) << probe.error().message;
    expect_pack(*source, *probe);
    // The index that came back from the child is compared with one parsed directly, so a field
    // lost on the way between the processes would show.
    auto local = parse_gguf_runtime_source_bounded(*source);
    ASSERT_TRUE(local);
    EXPECT_EQ(probe->second.snapshot(), local->second.snapshot());
}

TEST_F(PackRoundTrip, TypedReadsAndLookupsFollowTheIndex) {
    auto source = open_runtime_source(path_);
    ASSERT_TRUE(source);
    auto probe = parse_gguf_runtime_source_bounded(*source);
    ASSERT_TRUE(probe);
    auto index = std::make_shared<GgufTensorIndex>(probe->second);
    auto reader = new_gguf_tensor_reader(*source, probe->first, index);
    ASSERT_TRUE(reader);
    // Names are matched with case: "W.F32" does not find "w.f32".
    EXPECT_EQ(find_gguf_tensor_entry(*index, "W.F32"), nullptr);
    auto slice = require_gguf_tensor(*reader, "w.f16");
    ASSERT_TRUE(slice);
    const std::string path = path_.string();
    // The slice comes from a valid lookup, so the type is the only mismatch: 0 is f32 and 1 is
    // f16.
    auto wrong = read_gguf_f32_tensor(*index, *slice, slice->entry->dims);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "gguf tensor 'w.f16' in '" + path + "' has type mismatch: expected=0, actual=1 (f16)");
    // The first dim agrees and only the second is left out, so the rank counts as part of the
    // shape.
    const std::vector<std::uint64_t> other{16};
    auto shape = read_gguf_tensor_values(*reader, "w.f16", other);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "gguf tensor 'w.f16' in '" + path + "' has shape mismatch: expected=[16], actual=[16, 2]");
    auto missing = read_named_gguf_tensor(*reader, "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "gguf tensor 'absent' not found in '" + path + "'");
    auto owned = read_owned_gguf_tensor(*reader, "w.q8_0");
    ASSERT_TRUE(owned) << owned.error().message;
    EXPECT_EQ(owned->kind, GgufStorageKind::Quantized);
    // Two rows of two blocks, each block 34 bytes: 136 in all, still quantized.
    EXPECT_EQ(mapped_tensor_byte_slice(*owned).size(), 136u);
    // Tracing is switched on only now, so the lookups above leave no records and the one below
    // must be the first.
    index->trace().enabled = true;
    ASSERT_NE(find_gguf_tensor_entry(*index, "w.bf16"), nullptr);
    ASSERT_EQ(index->trace().records.size(), 1u);
    EXPECT_EQ(index->trace().records[0].name, "w.bf16");
}

}  // namespace
}  // namespace vestral::ggml_runtime
