// The prepared-runtime quote of the tiny packs, made from their metadata and tensor index alone:
// its label and peak, what each kind of tensor and each metadata record adds, the lane that leaves
// the decoder and joiner out, its refusals, and an index whose payloads lie in no file.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/encoder/weights.h"
#include "models/xasr_zipformer/executor/runtime_quote.h"

namespace vestral::models::xasr_zipformer {
namespace {

using RuntimeQuote = test::TorchFolder;
using ggml_runtime::GgufMetadataValue;
using ggml_runtime::GgufTensorIndexSnapshot;

constexpr const char* kPath = "/packs/tiny.vstr";

std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quoted(const ggml_runtime::GgufMetadata& metadata,
                                                                              const GgufTensorIndexSnapshot& snapshot, bool device_lane = false) {
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot(snapshot);
    EXPECT_TRUE(index);
    return quote_xasr_prepared_runtime(metadata, *index, kPath, device_lane);
}

// The snapshot with `name` given new dims.
GgufTensorIndexSnapshot with_dims(GgufTensorIndexSnapshot s, const std::string& name, std::vector<std::uint64_t> dims) {
    auto it = std::ranges::find(s.tensors, name, &ggml_runtime::GgufTensorMetadata::name);
    EXPECT_NE(it, s.tensors.end()) << name;
    if (it != s.tensors.end()) it->dims = std::move(dims);
    return s;
}

// The label names the runtime type and the pack; the peak adds the largest item, here the ConvNeXt
// pointwise kernel of 128 x 384 f32 values, kept on the host by either storage.
TEST_F(RuntimeQuote, TheLabelNamesThePackAndThePeakAddsTheLargestItem) {
    for (const char* storage : {"f32", "q8_0"}) {
        SCOPED_TRACE(storage);
        test::OpenedPack pack(test::imported_pack(storage));
        ASSERT_TRUE(pack.index);
        for (bool device : {false, true}) {
            auto quote = quote_xasr_prepared_runtime(pack.metadata, *pack.index, pack.index->path(), device);
            ASSERT_TRUE(quote) << quote.error().detail;
            EXPECT_EQ(quote->resource_id,
                      "prepared-runtime:vestral_core::models::xasr_zipformer::runtime::XasrZipformerPreparedRuntime:" + pack.index->path());
            EXPECT_EQ(quote->peak_bytes - quote->retained_bytes, 4u * 128 * 384) << device;
        }
    }
}

// What one tensor adds on each lane: a native weight only its name, type name and dims, so its
// widths never count; an f32 tensor its values, with its name from two dims on and its dims from
// three; the decoder's and joiner's tensors nothing on the device lane, where the head keeps them.
TEST_F(RuntimeQuote, EachTensorAddsWhatItsKindKeepsOnItsLane) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.index);
    const GgufTensorIndexSnapshot snapshot = pack.index->snapshot();
    struct Case {
        std::string name;
        std::vector<std::uint64_t> dims;
        std::uint64_t host, device;  // the growth of the retained bytes
    };
    const Case cases[] = {
        {"E0.L0.FF1.IP.weight", {32, 65}, 0, 0},
        {"E0.L0.FF1.IP.bias", {65}, 4, 4},
        {"EE.conv.0.weight", {3, 3, 1, 8, 1}, 8, 8},
        {compact_xasr_tensor_name("decoder.embedding.weight"), {128, 25}, 4 * 128, 0},
        {"joiner.OL.bias", {25}, 4, 0},
        {"decoder.conv.weight", {2, 1, 128, 1}, 8, 0},
    };
    for (const Case& c : cases) {
        for (bool device : {false, true}) {
            auto before = quoted(pack.metadata, snapshot, device), after = quoted(pack.metadata, with_dims(snapshot, c.name, c.dims), device);
            ASSERT_TRUE(before && after) << c.name;
            EXPECT_EQ(after->retained_bytes - before->retained_bytes, device ? c.device : c.host) << c.name << " device " << device;
        }
    }
    // A native weight turned 3-D is an f32 kernel: its 32 x 64 values, its name and three dims,
    // in place of two names, its type name and twice two dims.
    const std::string name = "E0.L0.FF1.IP.weight";
    const std::uint64_t type_name = std::ranges::find(snapshot.tensors, name, &ggml_runtime::GgufTensorMetadata::name)->type_name.size();
    auto native = quoted(pack.metadata, snapshot), kernel = quoted(pack.metadata, with_dims(snapshot, name, {32, 64, 1}));
    ASSERT_TRUE(native && kernel);
    EXPECT_EQ(kernel->retained_bytes + 2 * name.size() + type_name + 32, native->retained_bytes + 4 * 32 * 64 + name.size() + 24);
}

// The records the metadata sizes: a stack record per stack, a layer record per layer, 16 bytes for
// each entry of the eight per-stack lists, and per token an owned text record and its text.
TEST_F(RuntimeQuote, TheMetadataSizesTheDescriptorsAndTheTokenTable) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.index);
    const GgufTensorIndexSnapshot snapshot = pack.index->snapshot();
    auto third_stack = [](ggml_runtime::GgufMetadata& m) {
        m.values["xasr.num_stacks"] = GgufMetadataValue{std::uint64_t{3}};
        for (const char* key : {"xasr.num_encoder_layers", "xasr.encoder_dims", "xasr.query_head_dims", "xasr.value_head_dims", "xasr.num_heads",
                                "xasr.cnn_module_kernels", "xasr.left_context_len", "xasr.downsampling_factors"}) {
            const std::string& list = std::get<std::string>(m.values[key].v);
            m.values[key] = GgufMetadataValue{list + list.substr(list.rfind(','))};
        }
    };
    struct Case {
        const char* name;
        void (*change)(ggml_runtime::GgufMetadata&);
        std::uint64_t added;
    };
    const Case cases[] = {
        {"2 stacks of 2 and 3 layers", [](ggml_runtime::GgufMetadata& m) { m.values["xasr.num_encoder_layers"] = GgufMetadataValue{std::string("2,3")}; },
         3 * sizeof(XasrEncoderLayerWeights)},
        {"a third stack of one layer", third_stack, 8 * 16 + sizeof(XasrEncoderStackWeights) + sizeof(XasrEncoderLayerWeights)},
        {"a token more",
         [](ggml_runtime::GgufMetadata& m) { std::get<std::vector<std::string>>(m.values["tokenizer.ggml.tokens"].v).push_back("abcde"); },
         sizeof(std::string) + 5},
    };
    auto before = quoted(pack.metadata, snapshot);
    ASSERT_TRUE(before) << before.error().detail;
    for (const Case& c : cases) {
        ggml_runtime::GgufMetadata changed = pack.metadata;
        c.change(changed);
        auto after = quoted(changed, snapshot);
        ASSERT_TRUE(after) << c.name << ": " << after.error().detail;
        EXPECT_EQ(after->retained_bytes - before->retained_bytes, c.added) << c.name;
    }
}

// Refusals at their stage: the metadata's, the tokenizer's, and the overflows of an item, of the
// sum and of the peak, from dims no payload could hold.
TEST_F(RuntimeQuote, RefusalsNameTheirStageAndItem) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.index);
    const GgufTensorIndexSnapshot snapshot = pack.index->snapshot();
    constexpr std::uint64_t kQuarter = std::uint64_t{1} << 61;  // 4 bytes each: half the u64 range
    struct Case {
        const char* name;
        void (*metadata)(ggml_runtime::GgufMetadata&);
        std::vector<std::pair<const char*, std::vector<std::uint64_t>>> dims;
        const char *stage, *detail;
    };
    const Case cases[] = {
        {"no blank id", [](ggml_runtime::GgufMetadata& m) { m.values.erase("xasr.blank_id"); }, {}, "xasr_runtime_quote",
         "missing required metadata key 'xasr.blank_id'"},
        {"no tokens", [](ggml_runtime::GgufMetadata& m) { m.values.erase("tokenizer.ggml.tokens"); }, {}, "xasr_runtime_quote",
         "xasr tokenizer metadata is missing"},
        {"tokens that are numbers",
         [](ggml_runtime::GgufMetadata& m) { m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<std::uint32_t>{1, 2}}; }, {},
         "xasr_runtime_quote", "xasr tokenizer metadata is missing"},
        {"an item past the range", nullptr, {{"EE.conv.0.bias", {2 * kQuarter}}}, "prepared_runtime_quote", "EE.conv.0.bias logical byte count overflowed"},
        {"a sum past the range", nullptr, {{"EE.conv.0.bias", {kQuarter}}, {"EE.conv.4.bias", {kQuarter}}}, "prepared_runtime_quote",
         "EE.conv.4.bias retained-byte sum overflowed"},
        {"a peak past the range", nullptr, {{"EE.conv.0.bias", {kQuarter}}}, "prepared_runtime_quote", "prepared-runtime construction peak overflowed"},
    };
    for (const Case& c : cases) {
        ggml_runtime::GgufMetadata metadata = pack.metadata;
        if (c.metadata) c.metadata(metadata);
        GgufTensorIndexSnapshot s = snapshot;
        for (const auto& [name, dims] : c.dims) s = with_dims(std::move(s), name, dims);
        auto quote = quoted(metadata, s);
        ASSERT_FALSE(quote) << c.name;
        EXPECT_EQ(quote.error().stage, c.stage) << c.name;
        EXPECT_EQ(quote.error().detail, c.detail) << c.name;
    }
}

// The quote reads no tensor: an index whose every payload lies past any file and holds no byte
// quotes what the pack's own index quotes, though no weight can be read through it.
TEST_F(RuntimeQuote, AnIndexWhosePayloadsLieInNoFileQuotesTheSame) {
    for (const char* storage : {"f32", "q8_0"}) {
        SCOPED_TRACE(storage);
        test::OpenedPack pack(test::imported_pack(storage));
        ASSERT_TRUE(pack.index && pack.source);
        GgufTensorIndexSnapshot moved = pack.index->snapshot();
        for (auto& t : moved.tensors) {
            t.offset_bytes = std::numeric_limits<std::uint64_t>::max() / 2;
            t.size_bytes = 0;
        }
        auto index = std::make_shared<ggml_runtime::GgufTensorIndex>(*ggml_runtime::gguf_tensor_index_from_snapshot(moved));
        auto reader = ggml_runtime::new_gguf_tensor_reader(*pack.source, pack.metadata, index);
        EXPECT_FALSE(reader && load_xasr_encoder_weights(*reader, pack.geometry));
        for (bool device : {false, true}) {
            auto own = quoted(pack.metadata, pack.index->snapshot(), device), nowhere = quoted(pack.metadata, moved, device);
            ASSERT_TRUE(own && nowhere) << device;
            EXPECT_EQ(nowhere->retained_bytes, own->retained_bytes) << device;
            EXPECT_EQ(nowhere->peak_bytes, own->peak_bytes) << device;
        }
    }
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
