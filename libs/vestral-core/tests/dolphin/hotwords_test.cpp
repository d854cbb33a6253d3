// The hotword module against its torch reference (torch.nn.LSTM and the biasing attention) on
// Weyl-sequence weights both sides build, its tokenization and refusals, and a hotword request on
// the 768-wide variant of the seeded dialect model.
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "checkpoint_fixture.h"
#include "decoding_fixture.h"
#include "models/dolphin/decoder/hotwords.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "script_folder.h"

namespace vestral::models::dolphin {
namespace {

// W is the width of a row, V the number of word-embedding rows and kFrames the number of encoder
// rows. Token ids run from 0 to 15, which makes 16 the first one refused.
constexpr std::uint64_t W = 768, V = 16, kFrames = 6;

// The script's folder is made on the first call and kept for the whole process. An empty path
// tells the caller to skip.
const testing::ScriptFolder& reference_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-dolphin-hotwords", VESTRAL_TEST_SOURCE_DIR, "make_hotwords.py");
    return made;
}

// The script's weights: scale · (frac(i·φ + start(seed)) − 0.5) + offset, in 32-bit fixed point.
std::vector<float> weyl(std::uint64_t seed, std::uint64_t count, double scale, double offset) {
    std::vector<float> out(count);
    // Unsigned 32-bit arithmetic wraps modulo 2^32 as the script's does explicitly.
    const auto start = static_cast<std::uint32_t>((seed + 1) * 40503ull * 65537ull);
    std::uint32_t bits = start;
    // The step is added after a value is written, so the first value comes from the start itself.
    // With seed 0, scale 1 and offset 0 the first two are about 0.1180 and -0.2639. Values stay
    // within half the scale of the offset.
    for (std::uint64_t i = 0; i < count; ++i, bits += 2654435761u) out[i] = static_cast<float>(scale * (bits / 4294967296.0 - 0.5) + offset);
    return out;
}

// Builds the module's tensors as a list first, because a tensor's place in the list is its seed.
// Inserting or moving an entry changes the values of those after it, and they would no longer
// match the script's.
DolphinRuntimeWeights context_module() {
    struct Tensor {
        std::string name;
        std::uint64_t count;
        double scale, offset;
    };
    const std::string r = "context_module.context_extractor.sen_rnn.";
    std::vector<Tensor> tensors{{"context_module.context_extractor.word_embedding.weight", V * W, 1.0, 0.0}};
    for (int layer : {0, 1}) {
        for (const char* suffix : {"", "_reverse"}) {
            // An LSTM stores its four gates in one matrix, hence the 4. Layer 1 reads both
            // directions of layer 0, so its input is 2W wide and the matrix holds 4718592 values,
            // against 2359296 for layer 0.
            tensors.push_back({fmt::format("{}weight_ih_l{}{}", r, layer, suffix), 4 * W * W * (layer ? 2 : 1), 0.2, 0.0});
            tensors.push_back({fmt::format("{}weight_hh_l{}{}", r, layer, suffix), 4 * W * W, 0.2, 0.0});
            tensors.push_back({fmt::format("{}bias_ih_l{}{}", r, layer, suffix), 4 * W, 0.2, 0.0});
            tensors.push_back({fmt::format("{}bias_hh_l{}{}", r, layer, suffix), 4 * W, 0.2, 0.0});
        }
    }
    // The first weight takes 4W inputs down to W. The second one has offset 1.0 and scale 0.1, so
    // its values lie between about 0.95 and 1.05 instead of around zero.
    tensors.insert(tensors.end(), {{"context_module.context_encoder.0.weight", 4 * W * W, 0.1, 0.0},
                                   {"context_module.context_encoder.0.bias", W, 0.1, 0.0},
                                   {"context_module.context_encoder.1.weight", W, 0.1, 1.0},
                                   {"context_module.context_encoder.1.bias", W, 0.1, 0.0}});
    for (const char* n : {"biasing_layer.linear_q", "biasing_layer.linear_k", "biasing_layer.linear_v", "biasing_layer.linear_out", "combiner"}) {
        tensors.push_back({fmt::format("context_module.{}.weight", n), W * W, 0.1, 0.0});
        // The script's strong query and key biases: at 0.1 the near one-hot attention hides which side each is added to.
        const bool query_or_key = std::string_view(n).ends_with("_q") || std::string_view(n).ends_with("_k");
        tensors.push_back({fmt::format("context_module.{}.bias", n), W, query_or_key ? 10.0 : 0.1, 0.0});
    }
    tensors.push_back({"context_module.norm_aft_combiner.weight", W, 0.1, 1.0});
    tensors.push_back({"context_module.norm_aft_combiner.bias", W, 0.1, 0.0});
    DolphinRuntimeWeights w;
    // The 33 tensors take seeds 0 to 32 in list order.
    for (std::size_t k = 0; k < tensors.size(); ++k) w.f32.emplace(tensors[k].name, weyl(k, tensors[k].count, tensors[k].scale, tensors[k].offset));
    // These are the test's input frames and not a weight of the module; they travel in the same
    // map under their own name. They take the next seed, 33, and hold 6 x 768 values between about
    // -1 and 1.
    w.f32.emplace("encoder_rows", weyl(tensors.size(), kFrames * W, 2.0, 0.0));
    return w;
}

TEST(DolphinHotwords, ContextRowsAndBiasedFramesMatchTheReference) {
    if (reference_folder().path.empty()) GTEST_SKIP() << "the reference needs torch";
    const nn::test::Goldens reference((reference_folder().path / "hotwords.bin").string());
    DolphinRuntimeWeights w = context_module();
    // Lengths of 2, 1 and 5 tokens make the module handle phrases of unequal length in one call.
    const std::vector<std::vector<std::uint32_t>> phrases = {{3, 5}, {7}, {1, 2, 4, 8, 9}};
    auto rows = embed_dolphin_hotwords(w, phrases, V, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(rows) << rows.error().to_string();
    // Three phrases give four rows, one more than the phrases passed in.
    EXPECT_EQ(rows->size(), 4 * W);
    EXPECT_LE(test::relative_error(*rows, reference["rows"].values), 1e-4);
    const auto& encoder = w.f32.at("encoder_rows");
    auto biased = bias_dolphin_encoder_output(w, encoder, kFrames, *rows, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(biased) << biased.error().to_string();
    EXPECT_LE(test::relative_error(*biased, reference["biased"].values), 1e-4);

    // One phrase without tokens refuses the whole list, even though the other is valid.
    EXPECT_EQ(embed_dolphin_hotwords(w, {{3}, {}}, V, ggml_runtime::GraphBackendKind::Cpu).error().to_string(),
              "dolphin hotword context shape error: hotword phrase produced zero tokens");
    EXPECT_EQ(embed_dolphin_hotwords(w, {{16}}, V, ggml_runtime::GraphBackendKind::Cpu).error().to_string(),
              "dolphin hotword context shape error: hotword token id exceeds vocabulary");
    // 1000 values are one row of 768 and 232 left over.
    EXPECT_EQ(bias_dolphin_encoder_output(w, encoder, kFrames, std::vector<float>(1000), ggml_runtime::GraphBackendKind::Cpu).error().to_string(),
              "dolphin hotword context shape error: context_emb has 1000 values, not a positive multiple of 768");
    // Five rows are passed while the frame count says six, so 3840 values meet an expected 4608.
    EXPECT_EQ(bias_dolphin_encoder_output(w, std::span(encoder).first(W * 5), kFrames, *rows, ggml_runtime::GraphBackendKind::Cpu).error().to_string(),
              "dolphin hotword context shape error: encoder_out has 3840 values, expected 6x768");
    // This changes the shared weight set, so it has to follow the checks that need the complete
    // module.
    w.f32.erase("context_module.combiner.bias");
    EXPECT_EQ(bias_dolphin_encoder_output(w, encoder, kFrames, *rows, ggml_runtime::GraphBackendKind::Cpu).error().to_string(),
              "dolphin hotword context missing weight tensor 'context_module.combiner.bias'");
}

TEST(DolphinHotwords, CharactersBecomeTheirTokensOrUnknown) {
    const std::vector<std::string> vocab = {"<blank>", "a", "<unk>", "僤", " ", "a", "<unk>"};  // the first of a repeat counts
    const std::vector<std::string> phrases = {"a 僤", "xy", ""};
    // In the first phrase "a" takes id 1 and not 5, the space is a token of its own with id 4, and
    // the last character is 3. Both letters of "xy" become 2. The empty phrase keeps an empty
    // entry, so results stay in step with the phrases.
    EXPECT_EQ(tokenize_dolphin_hotwords(phrases, vocab), (std::vector<std::vector<std::uint32_t>>{{1, 4, 3}, {2, 2}, {}}));
    const std::vector<std::string> no_unk = {"<blank>", "a"};
    // Without an unknown token, characters outside the vocabulary are dropped: the first phrase
    // keeps only its "a", and "xy" ends up empty like the third.
    EXPECT_EQ(tokenize_dolphin_hotwords(phrases, no_unk), (std::vector<std::vector<std::uint32_t>>{{1}, {}, {}}));
}

// A phrase left without a token (every character outside a vocabulary without <unk>) is the
// request's fault; a vocabulary that is empty or lacks an id is the pack's.
TEST(DolphinHotwords, APhraseWithoutTokensIsTheRequestsFault) {
    // The last case has both an empty vocabulary and a phrase without tokens. It expects the
    // vocabulary's message, which fixes the order of the two checks.
    const struct {
        std::vector<std::vector<std::uint32_t>> phrases;
        std::uint64_t vocab_size;
        std::string text;
        bool refused;
    } cases[] = {
        {{{3}, {}}, 16, "dolphin hotword context shape error: hotword phrase produced zero tokens", true},
        {{{16}}, 16, "dolphin hotword context shape error: hotword token id exceeds vocabulary", false},
        {{{}}, 0, "dolphin hotword context shape error: hotword vocabulary must be non-empty", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The weight set is empty, so these refusals must come before any tensor is looked up;
        // otherwise the error would name a missing weight.
        auto embedded = embed_dolphin_hotwords(DolphinRuntimeWeights{}, c.phrases, c.vocab_size, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_FALSE(embedded);
        EXPECT_EQ(embedded.error().to_string(), c.text);
        EXPECT_EQ(embedded.error().request_refused, c.refused);
    }
}

// The dialect model at width 768 with a context module, written once per content of its scripts.
const testing::ScriptFolder& wide_folder() {
    const std::filesystem::path dir = VESTRAL_TEST_SOURCE_DIR;
    static const testing::ScriptFolder made =
        testing::checked_script_folder("vestral-dolphin-context", dir, "make_context_checkpoint.py", {dir / "make_checkpoint.py", dir / "make_hotwords.py"});
    return made;
}

// Hotwords bias only what the rescoring reads: the beam's CTC scores stay the unbiased rows', the
// attention scores and the request's text are those of the biased rows.
TEST(DolphinHotwords, OnTheWideVariantOnlyTheRescoringReadsTheBiasedRows) {
    const auto& folder = wide_folder().path;
    if (folder.empty()) GTEST_SKIP() << "the wide checkpoint needs torch";
    // Declared ahead of the pack and the services, so the folder holding the pack file is removed
    // only after they are destroyed.
    testing::TempDir dir;
    const auto pack_path = dir / "wide.vstr";
    auto written = convert_local_dolphin_wenet_source_to_runtime_pack(
        {folder / "model.safetensors", folder / "units.txt", pack_path, "tiny-dolphin", DolphinLanguageScheme::CnDialect, pack_import::ImportQuantization::None});
    ASSERT_TRUE(written) << written.error().message;
    const nn::test::Goldens reference((folder / "reference.bin").string());
    test::DecodingPack pack(DolphinLanguageScheme::CnDialect, pack_path);

    std::vector<std::string> phrases;
    const json::Value transcripts = test::transcripts(folder);
    for (const auto& p : *transcripts.find("phrases")->as_array()) phrases.push_back(*p.as_string());
    const auto tokens = tokenize_dolphin_hotwords(phrases, pack.vocabulary);
    ASSERT_EQ(tokens.size(), phrases.size());
    // The ids must be exactly the reference's, since the rows compared below depend on them.
    for (std::size_t k = 0; k < tokens.size(); ++k) EXPECT_EQ(tokens[k], test::reference_ids(fmt::format("tokens.{}", k), reference)) << k;
    auto rows = embed_dolphin_hotwords(pack.weights, tokens, pack.config.vocab_size, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_LE(test::relative_error(*rows, reference["rows"].values), 1e-4);
    const auto& enc = reference["enc"];
    const auto frames = static_cast<std::uint64_t>(enc.dims[1]);
    // The input is the reference's encoder rows, so the encoder's own error does not enter this
    // comparison.
    auto biased = bias_dolphin_encoder_output(pack.weights, enc.values, frames, *rows, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(biased) << biased.error().to_string();
    EXPECT_LE(test::relative_error(*biased, reference["biased"].values), 1e-4);

    // The first rows feed the CTC beam and the second the rescoring. The biased rows are the
    // reference's and not those computed above, which keeps the biasing error out of the score
    // checks.
    auto result = run_dolphin_joint_decode(pack.runner, *pack.head, *pack.decoder, enc.values, reference["biased"].values, frames, pack.options("zh"), {}, nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto& ctc = reference["ctc_score"].values;
    const auto& plain = reference["att_score"].values;
    const auto& hot = reference["att_score.hot"].values;
    ASSERT_EQ(result->rescored.size(), ctc.size());
    double moved = 0;
    for (std::size_t k = 0; k < ctc.size(); ++k) {
        // Hypotheses are paired by their token ids, so the order in which the decode returns them
        // does not matter.
        auto it = std::ranges::find(result->rescored, test::reference_ids(fmt::format("nbest.{}", k), reference), &RescoredHypothesis::ids);
        ASSERT_NE(it, result->rescored.end()) << k;
        EXPECT_NEAR(it->ctc_score, ctc[k], 2e-3 * std::abs(ctc[k])) << k;
        // The added 1e-3 keeps the tolerance above zero when a score is close to zero. A score of
        // -20 may be off by 0.041.
        EXPECT_NEAR(it->attention_score, hot[k], 2e-3 * std::abs(hot[k]) + 1e-3) << k;
        // Measures the shift between the plain and the biased reference scores in units of the
        // tolerance above. Scores of -20.2 and -20 differ by 0.2, which is about 4.9 tolerances.
        moved = std::max(moved, std::abs(double(hot[k]) - plain[k]) / (2e-3 * std::abs(hot[k]) + 1e-3));
    }
    // Above 2, at least one hypothesis tells the two inputs apart: a rescoring that read the plain
    // rows, even if one tolerance off, would still miss the expected score.
    EXPECT_GT(moved, 2.0);  // the biased rows move the attention scores beyond the tolerance

    // The same pack file now goes through the registry from audio to text, using none of the rows
    // or scores from above.
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto opened = ggml_runtime::open_runtime_source(pack_path);
    ASSERT_TRUE(opened);
    auto verified = registry::verify_pack_header(*opened);
    ASSERT_TRUE(verified) << verified.error().to_string();
    const std::vector<float> samples = test::clip_samples(folder);
    // Both requests use the same services, pack and samples, so the hotword list is the only thing
    // that differs between them.
    for (const bool with_hotwords : {false, true}) {
        registry::TranscriptionOptions options;
        if (with_hotwords) options.hotwords = phrases;
        auto text = registry::transcribe_verified_pack(*services, *verified, options, {audio::AudioSamples::shared(samples), 16000, 1});
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(text->text, test::reference_text(with_hotwords ? "hotwords" : "plain", folder));
    }
    registry::release_verified_pack(*services, *verified);
}

}  // namespace
}  // namespace vestral::models::dolphin
