// The seeded forced-aligner checkpoint of make_forced_aligner.py imported into a
// qwen3-forced-aligner pack and run against its torch reference: the encoder rows, every
// <timestamp>'s class logits, the classes, the repaired times and the words' spans; and the same
// pack opened through the auxiliary table's factory, as the kernel opens it.
#include "checkpoint_fixture.h"
#include "models/qwen/forced_aligner_runtime.h"
#include "registry/auxiliary_inventory.h"

namespace vestral::models::qwen {
namespace {

namespace fs = std::filesystem;

using test::aligner_folder;
using test::aligner_pack;
using test::kAlignerF16;
using test::kAlignerQ8;
using test::AlignerStorage;

// The words are built on the first call and shared by reference afterwards. The three words each
// carry a start and an end timestamp, so the tests below expect six times, with word w at indices
// 2w and 2w + 1.
const std::vector<decoding::AlignmentWord>& transcript_words() {
    static const std::vector<decoding::AlignmentWord> words = decoding::alignment_words("Hello, world qz!");
    return words;
}

class ForcedAlignerReference : public ::testing::TestWithParam<AlignerStorage> {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, which is why the tests can
    // dereference both optionals unchecked. The torch check comes first because the reference
    // values depend on it.
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        ASSERT_FALSE(aligner_folder().empty());
        reference_.emplace((aligner_folder() / "reference.bin").string());
        auto source = ggml_runtime::open_runtime_source(aligner_pack(GetParam()));
        ASSERT_TRUE(source) << source.error().to_string();
        source_.emplace(std::move(*source));
    }
    std::vector<float> clip(const char* name) const { return test::wav_samples(aligner_folder() / (std::string("chirp_") + name + ".wav")); }

    // Both stay empty until SetUp fills them, since the file and the pack can only be opened once
    // the parameter is known and torch has been found.
    std::optional<nn::test::Goldens> reference_;
    std::optional<ggml_runtime::RuntimeSource> source_;
};

TEST_P(ForcedAlignerReference, TheImportWritesAPackTheAlignerCheckAccepts) {
    testing::OpenedPack pack(aligner_pack(GetParam()));
    ASSERT_TRUE(pack.parsed);
    // The outcome carries a kind and an error side by side, so a value alone does not mean
    // acceptance; the error must be empty too.
    auto outcome = registry::check_auxiliary_pack(pack.metadata, pack.index);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, registry::AuxiliaryModelKind::ForcedAlignment);
    EXPECT_EQ(outcome->error, std::nullopt);
    auto config = read_forced_aligner_config(pack.metadata);
    ASSERT_TRUE(config) << config.error().to_string();
    // 16 classes of 80 ms make the 1.280 s grid that the refusal text further down quotes, so
    // changing either number changes that message.
    EXPECT_EQ(config->classify_num, 16u);
    EXPECT_EQ(config->timestamp_token_id, 151671u);
    EXPECT_EQ(config->timestamp_segment_time_ms, 80u);
    EXPECT_EQ(config->max_positions, 64u);
}

TEST_P(ForcedAlignerReference, EveryStageIsTheReferences) {
    auto runtime = build_forced_aligner_runtime(*source_, 1);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    ForcedAlignmentTrace trace;
    auto words = run_forced_alignment(*runtime, transcript_words(), "en", clip("1_0"), &trace);
    ASSERT_TRUE(words) << words.error().to_string();
    // Reference entries are keyed by storage name, so each storage is held to its own values, with
    // its own tolerance.
    const std::string s = std::string(GetParam().name) + ".";
    const double tolerance = GetParam().tolerance;
    const nn::test::Goldens& ref = *reference_;

    // Sizes are asserted before values, because the comparisons and loops below walk both
    // sequences by the same index.
    ASSERT_EQ(trace.encoder_rows.size(), ref[s + "enc"].values.size());
    EXPECT_LT(test::relative_error(trace.encoder_rows, ref[s + "enc"].values), tolerance);
    const std::vector<float>& logits = ref[s + "logits"].values;
    ASSERT_EQ(trace.timestamp_logits.size(), logits.size());
    EXPECT_LT(test::relative_error(trace.timestamp_logits, logits), tolerance);

    // Classes where the reference's margin outweighs the tolerance; the script built every one so.
    const double largest = testing::largest_magnitude(logits);
    ASSERT_EQ(trace.classes.size(), ref[s + "classes"].values.size());
    for (std::size_t i = 0; i < trace.classes.size(); ++i) {
        // If two competing logits each drift by tolerance × largest, their gap closes by twice
        // that. With a tolerance of 0.01 and a largest magnitude of 10, a margin of 0.2 or less
        // could flip the class without a real error, so such a timestamp is not compared.
        if (ref[s + "margins"].values[i] > 2 * tolerance * largest) {
            EXPECT_EQ(trace.classes[i], static_cast<std::uint64_t>(ref[s + "classes"].values[i])) << "timestamp " << i;
        }
    }
    const std::vector<float>& ms = ref[s + "ms"].values;
    ASSERT_EQ(trace.repaired_ms.size(), ms.size());
    // No margin guard applies here: one flipped class that alters a repaired time fails the test.
    // The float reference is widened to double, and whole milliseconds such as 80 or 1200 survive
    // that exactly.
    for (std::size_t i = 0; i < ms.size(); ++i) EXPECT_DOUBLE_EQ(trace.repaired_ms[i], ms[i]) << "timestamp " << i;

    // Hello, world, qz: each word from its first <timestamp> to its second.
    ASSERT_EQ(words->size(), 3u);
    for (std::size_t w = 0; w < 3; ++w) {
        ASSERT_TRUE((*words)[w]) << w;
        EXPECT_FLOAT_EQ((*words)[w]->start, ms[2 * w] / 1000.0f) << w;
        EXPECT_FLOAT_EQ((*words)[w]->end, ms[2 * w + 1] / 1000.0f) << w;
    }
}

// The same pack is reached by its registry name instead of the direct builder, with no language
// given. Errors from opening are plain strings, while errors from aligning also say whether the
// request was at fault.
TEST_P(ForcedAlignerReference, TheTablesFactoryRunsThePackAndBlamesTheRequest) {
    auto aligner = registry::open_forced_aligner("qwen3-forced-aligner", *source_);
    ASSERT_TRUE(aligner) << aligner.error();
    auto words = (*aligner)->align(transcript_words(), std::nullopt, clip("1_0"));
    ASSERT_TRUE(words) << words.error().message;
    ASSERT_EQ(words->size(), 3u);
    ASSERT_TRUE((*words)[2]);
    // Index 4 is 2 × 2, the start of the third word, converted from milliseconds to seconds.
    EXPECT_FLOAT_EQ((*words)[2]->start, (*reference_)[std::string(GetParam().name) + ".ms"].values[4] / 1000.0f);

    // 2 s is past 16 classes of 80 ms: the request's fault, as are Japanese and an empty text.
    struct Refusal {
        std::vector<decoding::AlignmentWord> words;
        std::optional<std::string_view> language;
        const char* clip;
        std::string_view text;
    };
    // Each row breaks one rule and keeps the rest valid: 2.000 s of audio against 1.280 s, a
    // refused language over English words, and punctuation that leaves nothing to align.
    const Refusal refusals[] = {
        {transcript_words(), std::nullopt, "2_0",
         "qwen3-forced-aligner audio is 2.000s which exceeds the timestamp grid of 1.280s (16 bins x 80ms); split the audio rather than wrapping "
         "timestamps"},
        {transcript_words(), "ja", "1_0", "Japanese or Korean"},
        {decoding::alignment_words("-- !"), std::nullopt, "1_0", "transcript is empty after normalization"},
    };
    // One aligner serves the earlier success and all these refusals in turn. The expected text is
    // searched for as a substring, so a row may give only the telling part of the message.
    for (const Refusal& r : refusals) {
        auto refused = (*aligner)->align(r.words, r.language, clip(r.clip));
        ASSERT_FALSE(refused) << r.text;
        EXPECT_TRUE(refused.error().request_refused) << r.text;
        EXPECT_NE(refused.error().message.find(r.text), std::string::npos) << refused.error().message;
    }

    // The source is still the valid aligner pack, so the refusal comes from the name alone.
    auto unknown = registry::open_forced_aligner("wespeaker-resnet", *source_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no forced-aligner runtime for 'wespeaker-resnet'");
}

// Every test above runs once per storage. The suffix must be unique and use only letters, digits
// and underscores, so a third storage would need its own branch here.
INSTANTIATE_TEST_SUITE_P(Storages, ForcedAlignerReference, ::testing::Values(kAlignerF16, kAlignerQ8),
                         [](const ::testing::TestParamInfo<AlignerStorage>& info) { return info.param.name == std::string("f16") ? "f16" : "q8_0"; });

}  // namespace
}  // namespace vestral::models::qwen
