// The host quote of a Parakeet prepared runtime, read from a pack's index and metadata, and the
// admission around a build: what the quote counts for present, absent and synthesized tensors,
// that the measures count reserved room, and that a built runtime holds its admitted bytes in the
// broker until it is dropped.
#include <fmt/format.h>

#include "decoding/runtime_memory_quote.h"
#include "host_memory_fixtures.h"
#include "models/parakeet/measured_build.h"
#include "models/parakeet/runtime_quote.h"
#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet_tdt/request_path.h"
#include "models/parakeet_tdt/tdt_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "parakeet_fixture.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
namespace fs = std::filesystem;
using memory_admission::MemoryDomain;

// One pack seen from both sides: the metadata and tensor index are enough for a quote, while the
// source is what a runtime is built from. Tests can thus compare the quote and the build of the
// same file.
struct OpenedPack {
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

OpenedPack open_pack(const fs::path& path, const Goldens& goldens, const ggml_runtime::PackMetadataMap& metadata) {
    // The lambda answers false for every name, so all tensors are stored as f32. The byte formula
    // of `kept_bytes`, with four bytes per element, relies on that.
    write_encoder_pack(path, goldens, metadata, [](const std::string&) { return false; });
    OpenedPack out;
    auto source = ggml_runtime::open_runtime_source(path);
    // These checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(source);
    auto parsed = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    EXPECT_TRUE(parsed && reader);
    out.metadata = std::move(*parsed);
    out.index = reader->index;
    // The source is moved out last, since the metadata parse and the tensor reader above both
    // still read from it.
    out.source.emplace(std::move(*source));
    return out;
}

std::expected<ParakeetRuntimeQuote, StageFailure> ctc_quote(const OpenedPack& pack) {
    // The last argument ends up in the quote's resource id, which the first test expects as
    // "parakeet-ctc-prepared-runtime:pack". `value()` throws if the metadata holds no valid
    // config, which fails the test at once.
    return quote_parakeet_ctc_prepared_runtime(pack.metadata, *pack.index, read_parakeet_ctc_config(pack.metadata).value(), "pack");
}

std::expected<ParakeetRuntimeQuote, StageFailure> tdt_quote(const OpenedPack& pack) {
    return parakeet_tdt::quote_parakeet_tdt_prepared_runtime(pack.metadata, *pack.index, check_parakeet_tdt_metadata(pack.metadata).value(),
                                                             "pack", false, false);
}

// A present f32 tensor as the quote keeps it: name, dims and values.
std::uint64_t kept_bytes(std::string_view name, std::uint64_t elements) { return name.size() + 8 + 4 * elements; }

TEST(ParakeetRuntimeQuote, PresentAbsentAndSynthesizedTensorsAreCountedByTheirRule) {
    testing::TempDir dir;
    const Goldens ctc = encoder_goldens("encoder_ctc.bin");
    auto full = ctc_quote(open_pack(dir / "full.vstr", ctc, ctc_metadata()));
    ASSERT_TRUE(full) << full.error().detail;
    // The host keeps the token table and one graph descriptor per layer; the weights travel beside.
    const auto tokens = decoding::quote_tokenizer_metadata(open_pack(dir / "again.vstr", ctc, ctc_metadata()).metadata, "parakeet-ctc");
    // With kLayers = 2 this is the token table plus two descriptors. Encoder weights are not part
    // of the host's retained bytes; they are reported in `encoder_retained_bytes`, which the cases
    // below compare.
    EXPECT_EQ(full->host.retained_bytes, *tokens + kLayers * kGraphLayerDescriptorBytes);
    EXPECT_EQ(full->host.resource_id, "parakeet-ctc-prepared-runtime:pack");
    // The peak is the token table plus the encoder's peak, with no separate term for the
    // descriptors.
    EXPECT_EQ(full->host.peak_bytes, *tokens + full->encoder_peak_bytes);
    EXPECT_GT(full->encoder_peak_bytes, full->encoder_retained_bytes);

    // `retained_drop` also selects the expected outcome: a value means the cut pack is still
    // quoted, with that many bytes fewer, and an error means the quote must fail with exactly that
    // stage and detail.
    struct Case {
        const char* name;
        // The list does not own its strings. Their array is created inside the braces of `cases`
        // and lives as long as that array, so a Case should not be carried out of this scope.
        std::initializer_list<std::string_view> dropped;
        std::expected<std::uint64_t, StageFailure> retained_drop;  // how much less the encoder keeps
    };
    std::uint64_t sub_biases = 0;
    // Each of these names has 21 characters, so one bias counts 21 + 8 + 4 * 16 = 93 bytes and the
    // five together 465.
    for (int stage : {0, 2, 3, 5, 6}) sub_biases += kept_bytes(fmt::format("enc.sub.layers.{}.bias", stage), kChannels);
    // The record vector is charged by its slots, not by its entries. The full pack has 12
    // subsampling records in 16 slots; without one bias, 11 records still take 16 slots, so only
    // the bias's own 93 bytes go. Without all five, 7 records fit in 8 slots, and the other 8
    // slots disappear from the count as well. The two remaining cases drop tensors that a CTC pack
    // must have, so they end in an error.
    const Case cases[] = {
        {"a subsampling bias", {"enc.sub.layers.5.bias"}, kept_bytes("enc.sub.layers.5.bias", kChannels)},  // 11 records: 16 slots
        {"every subsampling bias",
         {"enc.sub.layers.0.bias", "enc.sub.layers.2.bias", "enc.sub.layers.3.bias", "enc.sub.layers.5.bias", "enc.sub.layers.6.bias"},
         sub_biases + 8 * kHostWeightRecordBytes},  // 7 records: 8 slots
        {"a layer bias", {"enc.blk.1.attn.q.bias"},
         std::unexpected(StageFailure{"parakeet_runtime_memory", "required parakeet tensor 'enc.blk.1.attn.q.bias' is missing from GGUF index"})},
        {"a BatchNorm tensor", {"enc.blk.0.conv.bn.var"},
         std::unexpected(StageFailure{"model_runtime_memory", "parakeet: required tensor 'enc.blk.0.conv.bn.var' is missing"})},
    };
    int written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture is set up before each quote, so that the first failure it records can be
        // compared with the one this case returned.
        ggml_runtime::StageFailureCapture capture;
        // The counter gives each case its own file name, so no pack is written over an earlier
        // one.
        auto quote = ctc_quote(open_pack(dir / fmt::format("cut{}.vstr", written++), without(ctc, c.dropped), ctc_metadata()));
        if (c.retained_drop) {
            ASSERT_TRUE(quote) << quote.error().detail;
            EXPECT_EQ(full->encoder_retained_bytes - quote->encoder_retained_bytes, *c.retained_drop);
        } else {
            ASSERT_FALSE(quote);
            EXPECT_EQ(quote.error().stage, c.retained_drop.error().stage);
            EXPECT_EQ(quote.error().detail, c.retained_drop.error().detail);
            EXPECT_EQ(capture.first(), quote.error());
        }
    }
}

TEST(ParakeetRuntimeQuote, TdtLayerBiasesAreSynthesizedAtTheirWidthsAndThePeakCoversTheRetained) {
    testing::TempDir dir;
    // The TDT quote covers the predictor and joint as well as the encoder, so the two golden sets
    // have to be joined into one pack.
    const Goldens tdt = merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin"));
    auto synthesized = tdt_quote(open_pack(dir / "bare.vstr", tdt, tdt_metadata()));
    ASSERT_TRUE(synthesized) << synthesized.error().detail;
    // The same pack carrying zero biases of the true widths is quoted to the byte.
    Goldens with_biases = tdt;
    auto& all = const_cast<std::map<std::string, GoldenTensor>&>(with_biases.all());
    // Eleven biases per layer: three are 64 wide (ff1.up, ff2.up and conv.pw1) and eight are 32
    // wide, 448 floats in all. Over two layers that is 3584 bytes of values, besides names and
    // dims. One wrong width here would break the equality below.
    const std::pair<const char*, std::uint64_t> widths[] = {{"ff1.up", kFfn}, {"ff1.down", kHidden}, {"attn.q", kHidden}, {"attn.k", kHidden},
                                                            {"attn.v", kHidden}, {"attn.out", kHidden}, {"conv.pw1", 2 * kHidden},
                                                            {"conv.dw", kHidden}, {"conv.pw2", kHidden}, {"ff2.up", kFfn}, {"ff2.down", kHidden}};
    for (std::uint64_t n = 0; n < kLayers; ++n) {
        for (auto [slot, width] : widths) all[fmt::format("enc.blk.{}.{}.bias", n, slot)] = GoldenTensor{{static_cast<std::int64_t>(width)}, std::vector<float>(width)};
    }
    auto present = tdt_quote(open_pack(dir / "biased.vstr", with_biases, tdt_metadata()));
    ASSERT_TRUE(present) << present.error().detail;
    // Equality shows that a bias missing from the pack is charged exactly like a stored one, its
    // name and dims included.
    EXPECT_EQ(present->encoder_retained_bytes, synthesized->encoder_retained_bytes);
    EXPECT_GE(synthesized->host.peak_bytes, synthesized->host.retained_bytes);

    // The host decoder's tensors are counted: without the joint's bias there is no quote.
    ggml_runtime::StageFailureCapture capture;
    // The joint's bias is cut from the pack without layer biases, which was quoted successfully
    // above, so the missing bias is the only reason left for a failure.
    auto missing = tdt_quote(open_pack(dir / "cut.vstr", without(tdt, {"joint.out.bias"}), tdt_metadata()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "parakeet: required tensor 'joint.out.bias' is missing");
}

TEST(ParakeetRuntimeMeasure, ReservedRoomCountsLikeHeldRecords) {
    const auto measure = [](std::size_t reserved) {
        fastconformer::FastConformerEncoderWeights weights;
        // Reserving before the resize fixes the capacity, and growing to 12 entries within it does
        // not change it. The two measurements then differ only in unused slots, 16 - 12 = 4, and
        // every other contribution cancels out.
        weights.subsampling.reserve(reserved);
        weights.subsampling.resize(12);
        return measure_fastconformer_weight_bytes(weights).value();
    };
    EXPECT_EQ(measure(16) - measure(12), 4 * kHostWeightRecordBytes);
    const auto predictor = [](std::size_t reserved) {
        parakeet_tdt::TdtPredictorWeights weights;
        weights.layers.reserve(reserved);
        weights.layers.resize(2);
        return parakeet_tdt::measure_tdt_predictor_retained_bytes(weights).value();
    };
    EXPECT_EQ(predictor(4) - predictor(2), 2 * parakeet_tdt::kPredictorLayerRecordBytes);

    fastconformer::HostWeight weight{"enc.blk.0.ff1.up.weight", {32, 64}, {}};
    // The weight has room for ten values but holds none, so a measure based on size() would miss
    // these bytes.
    weight.values.reserve(10);
    std::uint64_t sum = 0;
    ASSERT_TRUE(add_host_weight_bytes(weight, sum, "w"));
    EXPECT_EQ(sum, weight.name.capacity() + 8 * weight.dims.capacity() + 4 * weight.values.capacity());
    // Only three more bytes fit before the 64-bit sum wraps. The name alone is longer than that,
    // so the error has to mention the name, the first part to be added.
    sum = ~std::uint64_t{0} - 3;
    EXPECT_EQ(add_host_weight_bytes(weight, sum, "w").error(), "w name retained system-memory byte sum overflowed");
}

TEST(ParakeetRuntimeMeasure, ThePeakIsTheLargestOfTheBuildTheRetainedAndTheQuotedEncoderPeak) {
    MeasuredEncoderBuild built;
    built.token_bytes = 100;
    built.weight_bytes = 50;
    built.descriptor_bytes = 10;
    struct Case {
        ParakeetVariant variant;
        std::uint64_t predictor, joint, quoted_encoder_peak, peak, retained;
    };
    // The build's own peak is 100 + 50 + 10 = 160 and the CTC runtime retains 100 + 10 = 110. The
    // quoted encoder peak adds to the token table: 100 + 20 = 120 stays below 160, while 100 + 90
    // = 190 exceeds it. In the TDT case the retained bytes are 110 + 300 + 40 = 450, which is more
    // than both other sums and so becomes the peak.
    const Case cases[] = {
        {ParakeetVariant::Ctc, 0, 0, 20, 160, 110},        // the build's own peak
        {ParakeetVariant::Ctc, 0, 0, 90, 190, 110},        // the quoted encoder peak over the token table
        {ParakeetVariant::Tdt, 300, 40, 20, 450, 450},     // the host decoder outlasts the encoder weights
    };
    for (const Case& c : cases) {
        auto bytes = measured_build_bytes(c.variant, built, c.predictor, c.joint, c.quoted_encoder_peak);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->peak, c.peak);
        EXPECT_EQ(bytes->retained, c.retained);
    }
    // Adding anything above 50 to this value wraps. The 100 token bytes are enough, so each call
    // below overflows in the sum that `huge` enters: the quoted peak, the retained bytes, or the
    // build peak.
    const std::uint64_t huge = ~std::uint64_t{0} - 50;
    EXPECT_EQ(measured_build_bytes(ParakeetVariant::Ctc, built, 0, 0, huge).error(), "parakeet-ctc measured build peak overflowed");
    EXPECT_EQ(measured_build_bytes(ParakeetVariant::Tdt, built, huge, 0, 0).error(),
              "model_runtime_memory: parakeet: parakeet-tdt measured runtime retained bytes overflowed");
    // This changes the shared `built`, so it has to come after the checks that rely on a small
    // weight count.
    built.weight_bytes = huge;
    EXPECT_EQ(measured_build_bytes(ParakeetVariant::Tdt, built, 0, 0, 0).error(),
              "model_runtime_memory: parakeet: parakeet-tdt measured encoder build peak overflowed");
}

TEST(ParakeetRuntimeAdmission, ABuiltRuntimeHoldsItsAdmittedBytesUntilDroppedAndARefusalBuildsNothing) {
    testing::TempDir dir;
    const OpenedPack ctc = open_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata());
    const OpenedPack tdt =
        open_pack(dir / "tdt.vstr", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_metadata());
    testing::BrokerScope scope;
    testing::FakeHost host;
    // Takes a new snapshot of the system-memory domain on each call, so the same lambda serves
    // while a runtime is alive and after it is gone.
    const auto held = [&] { return scope.ledger->domain_snapshot(MemoryDomain::system_memory()); };
    {
        // The runtime lives only inside this block. Its destruction at the closing brace is what
        // lets the check after the block expect an empty snapshot.
        auto runtime = prepare_ctc_runtime(*ctc.source, false);
        ASSERT_TRUE(runtime) << runtime.error();
        auto measured = measure_parakeet_tokenizer_bytes(ParakeetVariant::Ctc, runtime->tokenizer).value() +
                        layer_descriptor_bytes(*runtime->encoder).value();
        // The admitted amount is the larger of the quote and what was measured on the built
        // runtime, so neither a low quote nor a low measurement reduces what is held.
        EXPECT_EQ(runtime->admission.admitted_retained, std::max(ctc_quote(ctc)->host.retained_bytes, measured));
        EXPECT_GE(held().committed, runtime->admission.admitted_retained);
    }
    EXPECT_EQ(held(), memory_admission::DomainMemorySnapshot{});
    {
        auto runtime = prepare_tdt_runtime(*tdt.source, false, false);
        ASSERT_TRUE(runtime) << runtime.error();
        // The host predictor and joint stay, so they are part of what is kept.
        const std::uint64_t decoder = parakeet_tdt::measure_tdt_predictor_retained_bytes(runtime->predictor).value() +
                                      parakeet_tdt::measure_tdt_joint_retained_bytes(runtime->joint).value();
        // Strictly greater, because the token table is kept in addition to the predictor and
        // joint.
        EXPECT_GT(runtime->admission.admitted_retained, decoder);
        EXPECT_GE(runtime->admission.admitted_retained, tdt_quote(tdt)->host.retained_bytes);
    }
    EXPECT_EQ(held(), memory_admission::DomainMemorySnapshot{});

    // Lowered only now, since both builds above need to be admitted. With 4096 bytes free the CTC
    // build is refused, and the empty snapshot at the end shows that the refused attempt left
    // nothing committed.
    host.free = 4096;
    auto refused = prepare_ctc_runtime(*ctc.source, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("host_state_admission: ")) << refused.error();
    EXPECT_EQ(held(), memory_admission::DomainMemorySnapshot{});
}

}  // namespace
}  // namespace vestral::models::parakeet
