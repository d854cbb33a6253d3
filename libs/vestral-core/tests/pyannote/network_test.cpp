// The pyannote segmentation network against its float64 torch reference, block by block, at the
// published geometry; its import and the checks of a pack's tensors; and the trained tiny segmenter
// through the registry as torch runs it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "f32_safetensors.h"
#include "models/pyannote_segmentation/encoder/segmentation_graph.h"
#include "models/pyannote_segmentation/import/tensor_table.h"
#include "packs/pack_metadata.h"
#include "reference_fixture.h"
#include "registry/speaker_segmenter.h"
#include "speaker_packs/speaker_pack_import.h"
#include "stored_weights.h"

namespace vestral::models::pyannote_segmentation::test {
namespace {

// Limit for comparisons with f32 weights. The runs with narrower storage pass their own wider
// limits, 2e-3 for f16 and 3e-2 for q8_0.
constexpr double kF32Tolerance = 1e-4;

// The fatal ASSERT macros need a function returning void, so a failed read is recorded with EXPECT
// and default-constructed weights are returned. The caller then carries on to its own checks.
PyannoteWeights weights_of(const std::string& variant) {
    auto source = ggml_runtime::open_runtime_source(imported_pack(variant));
    EXPECT_TRUE(source);
    auto weights = read_pyannote_weights(*source);
    EXPECT_TRUE(weights) << (weights ? "" : weights.error());
    return weights ? std::move(*weights) : PyannoteWeights{};
}

// Goes through the registry, as opposed to weights_of, which reads the tensors directly. A refusal
// is recorded and becomes a null pointer, so callers assert on the result before using it.
std::shared_ptr<registry::SpeakerSegmenter> opened(const std::filesystem::path& pack) {
    auto source = ggml_runtime::open_runtime_source(pack);
    EXPECT_TRUE(source);
    auto segmenter = registry::open_speaker_segmenter(std::string(kArchitecture), *source);
    EXPECT_TRUE(segmenter) << (segmenter ? "" : segmenter.error().text);
    return segmenter ? *segmenter : nullptr;
}

TEST_F(PyannoteReference, SincKernelsMatchTheNumpyFilterbank) {
    const PyannoteWeights w = weights_of("published");
    // There are 80 kernels of 251 taps for the 40 bands that the geometry test expects, so each
    // band accounts for two kernels.
    EXPECT_EQ(reference()["sinc_kernels"].dims, (std::vector<std::int64_t>{251, 80}));
    EXPECT_LE(testing::relative_to_peak(w.sinc_kernels, reference()["sinc_kernels"].values), kF32Tolerance);
}

// Every block of the network on `w` against the float64 torch model of the published weights.
void expect_blocks_follow_torch(const PyannoteWeights& w, double tolerance) {
    auto runtime = build_pyannote_runtime(w);
    ASSERT_TRUE(runtime) << runtime.error();
    PyannoteTaps taps;
    // Passing the taps makes the run hand back its intermediate results too. They are compared in
    // network order and with EXPECT, so the first name reported shows the stage at which the
    // values begin to drift.
    auto logprobs = compute_pyannote_log_probabilities(**runtime, reference()["windows"].values, &taps);
    ASSERT_TRUE(logprobs) << logprobs.error();
    EXPECT_LE(testing::relative_to_peak(taps.waveform, reference()["waveform"].values), tolerance);
    // Fatal because the loop indexes the taps: with fewer than three blocks it would read past the
    // end. The same holds for the two linears below.
    ASSERT_EQ(taps.blocks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = fmt::format("block.{}", i);
        EXPECT_LE(testing::relative_to_peak(taps.blocks[i], reference()[name].values), tolerance) << name;
    }
    EXPECT_LE(testing::relative_to_peak(taps.recurrent, reference()["lstm"].values), tolerance);
    ASSERT_EQ(taps.linears.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string name = fmt::format("linear.{}", i);
        EXPECT_LE(testing::relative_to_peak(taps.linears[i], reference()[name].values), tolerance) << name;
    }
    // Dimensions are listed innermost first: 7 classes, 589 frames, 2 windows. The values of one
    // window are therefore contiguous, 589 * 7 of them.
    EXPECT_EQ(reference()["logprobs"].dims, (std::vector<std::int64_t>{7, 589, 2}));
    EXPECT_LE(testing::relative_to_peak(*logprobs, reference()["logprobs"].values), tolerance);
}

TEST_F(PyannoteReference, EveryBlockMatchesTorchAtThePublishedGeometry) {
    const PyannoteWeights w = weights_of("published");
    EXPECT_EQ(w.geometry.sinc_bands, 40u);
    ASSERT_EQ(w.geometry.convs.size(), 2u);
    EXPECT_EQ(w.geometry.convs[1].width, 60u);
    EXPECT_EQ(w.geometry.convs[1].kernel, 5u);
    EXPECT_EQ(w.geometry.lstm_layers, 4u);
    EXPECT_EQ(w.geometry.lstm_hidden, 128u);
    EXPECT_EQ(w.geometry.lstm_directions, 2u);
    EXPECT_EQ(w.geometry.linear_widths, (std::vector<std::uint64_t>{128, 128}));
    // Seven classes are the sets of at most 2 out of 3 speakers: 1 empty set, 3 single speakers
    // and 3 pairs.
    EXPECT_EQ(w.geometry.classes, 7u);
    EXPECT_EQ(w.frames(), 589u);
    expect_blocks_follow_torch(w, kF32Tolerance);
}

// A pack of the published weights whose matrices are stored as `type` (q8_0 only where a row is
// whole blocks of 32); the filterbank's bands and every vector stay f32.
std::filesystem::path stored_as(testing::WeightType type, const std::filesystem::path& dir, std::size_t& narrowed) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("published"));
    auto weights = speaker_packs::read_pack_weights(*source);
    EXPECT_TRUE(weights);
    // Keeps the payloads alive until the pack has been written, whether or not a tensor entry
    // holds its own copy.
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    bytes.reserve(weights->size());
    narrowed = 0;
    for (const auto& [name, t] : *weights) {
        // The weights give their shape outermost first while the pack wants the innermost
        // dimension first, so the order is reversed. A classifier of shape [7, 128] becomes {128,
        // 7}, which makes dims[0] the row length tested on the next line.
        ggml_runtime::GgufPackTensor pt{name, std::vector<std::uint64_t>(t.shape.rbegin(), t.shape.rend()), {}, {}};
        const bool matrix = pt.dims.size() >= 2 && !name.starts_with("sincnet.conv1d.0.") && (type != testing::WeightType::Q8_0 || pt.dims[0] % 32 == 0);
        auto stored = testing::stored_tensor(t.values, pt.dims, matrix, type);
        pt.type = stored.type;
        pt.data = bytes.emplace_back(std::move(stored.bytes));
        // Counts the type that was really stored, not the one asked for, so that the caller can
        // tell a narrowed pack from one that stayed f32.
        narrowed += pt.type != ggml_runtime::GgufPackTensorType::F32;
        tensors.push_back(std::move(pt));
    }
    // This pack is written without the importer, so the metadata has to be supplied by hand. The
    // speaker counts 3 and 2 must agree with the seven classes of the classifier.
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "general.architecture", std::string(kArchitecture));
    ggml_runtime::put_pack_metadata_u32(m, kWindowSamplesKey, kWindowSamples);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersKey, 3);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersPerFrameKey, 2);
    const std::filesystem::path path = dir / "narrow.vstr";
    auto written = ggml_runtime::write_gguf_pack(path, m, tensors);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return path;
}

TEST_F(PyannoteReference, MatricesStoredInF16OrQ8_0StayNearTorch) {
    const struct {
        testing::WeightType type;
        double tolerance;
        std::size_t narrowed;  // matrices the type can hold: f16 all 21, q8_0 the 17 of whole blocks
    } cases[] = {{testing::WeightType::F16, 2e-3, 21}, {testing::WeightType::Q8_0, 3e-2, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Declared before the source so that it is destroyed after it; the pack file's folder has
        // to last as long as the source opened from it.
        testing::TempDir dir;
        std::size_t narrowed = 0;
        auto source = ggml_runtime::open_runtime_source(stored_as(c.type, dir.path(), narrowed));
        ASSERT_TRUE(source);
        // Without this count a pack whose matrices had stayed f32 would also pass, since it meets
        // the wider tolerance easily.
        EXPECT_EQ(narrowed, c.narrowed);
        auto weights = read_pyannote_weights(*source);
        ASSERT_TRUE(weights) << weights.error();
        expect_blocks_follow_torch(*weights, c.tolerance);
    }
}

TEST_F(PyannoteReference, ImportLeavesOutTheBuffersAndKeepsTheWindowAndPowerset) {
    testing::OpenedPack pack(imported_pack("published"));
    ASSERT_TRUE(pack.parsed);
    // A missing or unreadable key turns into 0, which differs from each expected value, so it
    // fails here like a wrong number.
    EXPECT_EQ(ggml_runtime::require_metadata_u64(pack.metadata, kWindowSamplesKey).value_or(0), 160000u);
    EXPECT_EQ(ggml_runtime::require_metadata_u64(pack.metadata, kSpeakersKey).value_or(0), 3u);
    EXPECT_EQ(ggml_runtime::require_metadata_u64(pack.metadata, kSpeakersPerFrameKey).value_or(0), 2u);
    for (const auto& t : pack.index.tensors()) EXPECT_FALSE(is_filterbank_buffer(t.name)) << t.name;
    auto segmenter = opened(imported_pack("published"));
    ASSERT_TRUE(segmenter);
    const registry::SegmenterGeometry& g = segmenter->geometry();
    EXPECT_EQ(g.window_samples, 160000u);
    // The step is a tenth of the window, so neighbouring windows share 144000 samples.
    EXPECT_EQ(g.step_samples, 16000u);
    // Follows from the values below: (160000 - 991) / 270 is 588 when rounded down, plus the first
    // frame makes 589. A change to the step or the receptive field moves this count too.
    EXPECT_EQ(g.frames, 589u);
    EXPECT_EQ(g.frame_step, 270u);
    EXPECT_EQ(g.receptive_field, 991u);
    EXPECT_EQ(g.speakers, 3u);
    EXPECT_EQ(g.speakers_per_frame, 2u);
}

// The published weights with the classifier's rows cut to `rows`.
speaker_packs::EmbedderWeights with_classifier_rows(std::uint64_t rows) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("published"));
    auto weights = speaker_packs::read_pack_weights(*source);
    EXPECT_TRUE(weights);
    for (const char* name : {"classifier.weight", "classifier.bias"}) {
        auto& t = weights->at(name);
        t.shape[0] = rows;
        // Rows are the outermost dimension, so shortening the list drops whole rows from the end.
        // The weight goes from 7 * 128 = 896 values to 896 / 7 * 5 = 640, and the bias from 7 to
        // 5. Shape and values must change together to stay consistent.
        t.values.resize(t.values.size() / 7 * rows);
    }
    return std::move(*weights);
}

TEST_F(PyannoteReference, ImportRefusesAClassifierThatIsNoPowerset) {
    testing::TempDir dir;
    std::vector<testing::CheckpointTensor> tensors;
    for (auto& [name, t] : with_classifier_rows(5)) tensors.push_back({name, t.shape, t.values});
    testing::write_safetensors(dir / "model.safetensors", tensors);
    auto imported = convert_local_pyannote_source_to_pack(testing::local_import_request("five", dir.path(), dir / "five.vstr"));
    ASSERT_FALSE(imported);
    // With at most 2 speakers at a time, n speakers give 1 + n + n(n - 1)/2 classes: 4 for two
    // speakers and 7 for three. No n gives 5, so the importer has no speaker count to record.
    EXPECT_NE(imported.error().message.find("a classifier of 5 classes is not the powerset of local speakers taken at most 2 at a time"),
              std::string::npos)
        << imported.error().message;
}

TEST_F(PyannoteReference, AClassifierThatDisagreesWithThePacksPowersetIsNamedWithItsShapes) {
    testing::TempDir dir;
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_u32(m, kWindowSamplesKey, kWindowSamples);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersKey, 3);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersPerFrameKey, 2);
    // Written below the importer, which refuses a five-class classifier as the previous test
    // shows. Only in this way can a pack exist whose tensors contradict its metadata.
    auto written = speaker_packs::write_speaker_pack(testing::local_import_request("bad", dir.path(), dir / "bad.vstr"), {kFamily, kArchitecture},
                                                     with_classifier_rows(5), m);
    ASSERT_TRUE(written) << written.error().message;
    auto source = ggml_runtime::open_runtime_source(*written);
    ASSERT_TRUE(source);
    auto segmenter = registry::open_speaker_segmenter(std::string(kArchitecture), *source);
    ASSERT_FALSE(segmenter);
    EXPECT_EQ(segmenter.error().kind, registry::SpeakerSegmenterError::Kind::ModelUnavailable);
    // The expected 7 is derived from the metadata's 3 speakers with at most 2 per frame, while the
    // 5 is the shape found in the pack.
    EXPECT_EQ(segmenter.error().text, "tensor 'classifier.weight' has shape [5, 128], expected [7, 128]");
}

TEST_F(PyannoteReference, TheTinySegmenterSaysWhatTorchSaysThroughTheRegistry) {
    auto segmenter = opened(imported_pack("tiny"));
    ASSERT_TRUE(segmenter);
    EXPECT_EQ(segmenter->geometry().frames, 589u);
    // A freshly opened segmenter already keeps one runtime, before the first call to segment.
    EXPECT_EQ(segmenter->kept_runtimes(), 1u);
    const std::vector<float> dialogue = testing::pcm16_wav_samples(made_folder().path / "speaker" / "dialogue.wav");
    // Fatal because the next lines take iterators 160000 samples into the recording.
    ASSERT_GE(dialogue.size(), 160000u);
    std::vector<float> two(dialogue.begin(), dialogue.begin() + 160000);
    // The same window twice, so the second half of the result has a known answer: it must equal
    // the first.
    two.insert(two.end(), dialogue.begin(), dialogue.begin() + 160000);
    auto logprobs = segmenter->segment(two);
    ASSERT_TRUE(logprobs) << logprobs.error().text;
    ASSERT_EQ(logprobs->size(), 2u * 589 * 7);
    const std::span<const float> first(logprobs->data(), 589 * 7), second(logprobs->data() + 589 * 7, 589 * 7);
    EXPECT_LE(testing::relative_to_peak(first, reference()["tiny.logprobs"].values), kF32Tolerance);
    // Compared exactly, without a tolerance: the position of a window in the input must not affect
    // its values, for instance through recurrent state carried over from the window before.
    EXPECT_EQ(std::vector<float>(first.begin(), first.end()), std::vector<float>(second.begin(), second.end()));
    segmenter->release();
    EXPECT_EQ(segmenter->kept_runtimes(), 0u);
    // release() drops the kept runtime but leaves the segmenter usable; this call has to build a
    // new one and keep it.
    auto again = segmenter->segment(std::span<const float>(two).first(160000));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(segmenter->kept_runtimes(), 1u);
    // 1000 samples do not fill one window of 160000, and the call must fail instead of padding
    // them.
    EXPECT_FALSE(segmenter->segment(std::span<const float>(two).first(1000)));
}

}  // namespace
}  // namespace vestral::models::pyannote_segmentation::test
