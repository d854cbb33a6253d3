// The checkpoint folders make_checkpoint.py writes, imported and run: features and logits against
// the torch reference, the transcript of the random folder and the fitted "hello" folder, both
// decoding paths, the prompt languages and the batch executor the registry binds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "../nn/nn_fixture.h"
#include "arch/builtin_inventory.h"
#include "edge_audio.h"
#include "ggml.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/sensevoice/checkpoint_import.h"
#include "models/sensevoice/decode_path.h"
#include "models/sensevoice/encoder_graph.h"
#include "models/sensevoice/executor.h"
#include "models/sensevoice/frontend.h"
#include "models/sensevoice/prompt.h"
#include "models/sensevoice/request.h"
#include "models/sensevoice/runtime_quote.h"
#include "registry/pack_handle.h"
#include "test_support.h"

namespace vestral::models::sensevoice {
namespace {

namespace fs = std::filesystem;
using nn::test::Goldens;
using nn::test::relative_to_largest;

// Row indices into the prompt table that stand in front of the features. Tests that call the
// encoder directly pass them where a request is given "auto", so both feed the same rows. There
// are four, which is why frame counts below come out as feature rows + 4.
const std::vector<std::int32_t> kAutoPrompt{0, 1, 2, 14};

// One folder's expected results: arrays from reference.bin, and the ids and texts from
// reference.json.
struct Reference {
    Goldens goldens;
    std::vector<std::uint32_t> ids;
    std::string raw, text;
    // Stays empty when the JSON holds something other than a string for the language.
    std::optional<std::string> language;
};

// The JSON must hold ids, raw, text and language, since each lookup is used directly. JSON numbers
// arrive as doubles, so the ids are cast back to 32-bit integers.
Reference read_reference(const fs::path& folder) {
    std::ifstream in(folder / "reference.json");
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str());
    EXPECT_TRUE(v);
    Reference out{Goldens((folder / "reference.bin").string()), {}, {}, {}, {}};
    for (const auto& id : *v->find("ids")->as_array()) out.ids.push_back(static_cast<std::uint32_t>(id.as_number()->to_f64()));
    out.raw = *v->find("raw")->as_string();
    out.text = *v->find("text")->as_string();
    if (const auto* language = v->find("language")->as_string()) out.language = *language;
    return out;
}

// The script's folders, written once for each content of the scripts that make them and shared by
// the test processes, and their packs, written once per program.
class SenseVoiceCheckpoint : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. It leaves one of three states for SetUp to
    // tell apart: no dir_ (modules missing), dir_ with an empty folders_ (the script failed), or
    // both set.
    static void SetUpTestSuite() {
        if (!vestral::testing::python_modules_installed({"torch", "torchaudio"})) return;
        const std::string here = VESTRAL_TEST_SOURCE_DIR;
        // The list names the scripts whose content decides whether an existing folder can be
        // reused. A script that make_checkpoint.py comes to depend on has to be added here, or a
        // change to it would go on using the old folders.
        folders_ = testing::folder_made_once("vestral-sensevoice-checkpoints",
                                             "OMP_NUM_THREADS=1 /usr/bin/python3 " + here + "/make_checkpoint.py --large --out",
                                             {here + "/make_checkpoint.py", here + "/make_encoder_goldens.py", here + "/spm_writer.py",
                                              here + "/../../../../scripts/nn_goldens.py", here + "/../../../../scripts/vnng.py",
                                              here + "/../../../../scripts/checkpoint_files.py"});
        dir_ = new testing::TempDir;
    }
    // Deleting a null pointer does nothing, so this also holds when the set-up returned early. The
    // reset to null lets a repeated run of the suite start from the same state.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Missing modules skip the test, while a failed script fails it. Either way the test body does
    // not run, so bodies can use folders_ and dir_ without checking them.
    void SetUp() override {
        if (dir_ == nullptr) GTEST_SKIP() << "torch and torchaudio are needed to write the checkpoint folders";
        ASSERT_FALSE(folders_.empty()) << "make_checkpoint.py failed";
    }

    static fs::path folder(const char* name) { return folders_ / name; }

    // The folder imported into a pack beside it, once per program.
    static ggml_runtime::RuntimeSource import(const char* name, pack_import::ImportQuantization mode = pack_import::ImportQuantization::None) {
        pack_import::LocalSourceConverterRequest request;
        request.package_id = std::string("sensevoice-") + name;
        request.source_root = folder(name);
        request.quantization = mode;
        // The mode is part of the file name, so "random" imported under None, Q8_0 and Q4_K gives
        // three files and no test picks up a pack of another mode.
        request.output_path = dir_->path() / (std::string(name) + std::to_string(static_cast<int>(mode)) + ".vstr");
        // A pack depends on the folder and the mode alone, so the first test to ask for it writes
        // it and later ones open the same file. Tests must therefore not modify it.
        if (!fs::exists(request.output_path)) {
            auto written = convert_local_sensevoice_source_to_runtime_pack(request);
            // EXPECT is used because the ASSERT macros return without a value, which does not
            // compile in a function that returns one.
            EXPECT_TRUE(written) << written.error().message;
        }
        auto source = ggml_runtime::open_runtime_source(request.output_path);
        EXPECT_TRUE(source) << source.error().message;
        return std::move(*source);
    }

    // Several tests pass the temporary returned by import, which dies at the end of that
    // statement, so the runtime has to work without the caller's source object.
    static SenseVoiceRuntime runtime_of(const ggml_runtime::RuntimeSource& source) {
        auto runtime = bind_sensevoice_encoder_weights(source, false);
        EXPECT_TRUE(runtime) << runtime.error();
        return std::move(*runtime);
    }

    // Being a member, it is set before SetUp and the test body and restored after them, so it
    // covers the imports and pack reads a test makes.
    testing::ScopedEnv in_process_{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    // Static, so the path found by the suite's set-up is seen by each test object. It stays empty
    // until the folders exist.
    static inline fs::path folders_;
    static inline testing::TempDir* dir_ = nullptr;  // none when the modules that write the folders are missing
};

// A request whose language or audio cannot be used is refused before the encoder runs.
TEST_F(SenseVoiceCheckpoint, ARequestRefusesAnUnsupportedLanguageAndUnusableAudio) {
    const Reference ref = read_reference(folder("random"));
    SenseVoiceRuntime runtime = runtime_of(import("random"));
    // A reference to the golden array, so ref must stay alive as long as samples is used.
    const auto& samples = ref.goldens["samples"].values;
    // The samples are good here, so the refusal can come from nothing but the language.
    auto language = run_sensevoice_request(runtime, samples, "english", std::nullopt, {});
    ASSERT_FALSE(language);
    EXPECT_EQ(language.error().message, sensevoice_language_refusal("english"));
    // The flag sets a request the caller got wrong apart from a failure of the runtime itself.
    EXPECT_TRUE(language.error().request_refused);
    // As long as the good clip, so the length cannot be the reason for the refusal, and the
    // language below is a valid one.
    const std::vector<float> unusable(samples.size(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(run_sensevoice_request(runtime, unusable, "auto", std::nullopt, {}));
}

// Checks each stage by itself before the whole chain: pack contract, geometry, features, logits,
// decoded ids, then the final transcript. The first failing line thus points at the stage that
// drifted.
TEST_F(SenseVoiceCheckpoint, RandomFolderFollowsTheReferenceFromSamplesToText) {
    const Reference ref = read_reference(folder("random"));
    const auto source = import("random");
    // The check returns a refusal text, so an empty optional means the contract holds.
    EXPECT_EQ(check_sensevoice_pack_contract(source), std::nullopt);
    SenseVoiceRuntime runtime = runtime_of(source);
    // The widths hang together: 64 split over 4 heads gives 16 a head, 560 is the feature width
    // and 40 the vocabulary.
    EXPECT_EQ(runtime.geometry, (SenseVoiceGeometry{2, 1, 64, 4, 16, 128, 11, 560, 40, 0}));
    const auto& samples = ref.goldens["samples"].values;

    auto features = sensevoice_request_features(samples, runtime.cmvn_neg_mean, runtime.cmvn_inv_stddev);
    ASSERT_TRUE(features);
    EXPECT_LE(relative_to_largest(features->values, ref.goldens["lfr"].values), 1e-4);
    const auto& lfr = ref.goldens["lfr"].values;
    // The encoder gets the reference features, not the ones computed above, so a small feature
    // error does not add to the logit error. The flat array holds 560 values a row, hence the
    // division.
    auto logits = compute_sensevoice_encoder(*runtime.encoder, {lfr, lfr.size() / 560, kAutoPrompt});
    ASSERT_TRUE(logits) << logits.error().to_string();
    // Looser than the feature bound, since even an import without quantization stores the
    // projections and the head as F16.
    EXPECT_LE(relative_to_largest(logits->values, ref.goldens["logits"].values), 2e-3);

    auto decoded = run_sensevoice_request(runtime, samples, "auto", std::nullopt, {});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->token_ids, ref.ids);
    // The decoded text still carries the model's tags and is compared with raw. The validated
    // transcript further down has them removed and is compared with text.
    EXPECT_EQ(decoded->text, ref.raw);
    // The four prompt rows go through the encoder in front of the feature rows and are counted as
    // frames.
    EXPECT_EQ(decoded->frame_count, lfr.size() / 560 + 4);
    // No language is given here, while the call above says "auto"; both have to lead to the same
    // result.
    auto transcript = validate_sensevoice_request(runtime, samples, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_EQ(transcript->text, ref.text);
    EXPECT_EQ(transcript->language, ref.language);
}

// The streamed greedy path gives what the shared decoder gives over the whole matrix, whatever the
// chunking: the progress counts every row, prompt rows included.
TEST_F(SenseVoiceCheckpoint, StreamedGreedyDecodeEqualsTheFullLogitsDecode) {
    const Reference ref = read_reference(folder("random"));
    SenseVoiceRuntime runtime = runtime_of(import("random"));
    auto features = sensevoice_request_features(ref.goldens["samples"].values, runtime.cmvn_neg_mean, runtime.cmvn_inv_stddev);
    ASSERT_TRUE(features);
    // With 40 pieces this short clip lies far below the CPU limit of 8,388,608 logits, so the
    // request takes the full-matrix path and can serve as the yardstick for the streamed call.
    auto full = run_sensevoice_request(runtime, ref.goldens["samples"].values, "auto", std::nullopt, {});
    ASSERT_TRUE(full) << full.error().message;
    // Collects each (rows done, rows in total) pair the decoder reports.
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    auto streamed = run_sensevoice_streamed_greedy(runtime, features->values, kAutoPrompt,
                                                   [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->token_ids, full->token_ids);
    EXPECT_EQ(streamed->token_spans, full->token_spans);
    EXPECT_EQ(streamed->text, full->text);
    EXPECT_EQ(streamed->frame_count, full->frame_count);
    // One report for each row, whatever number of rows a read brings back. This is an ASSERT
    // because back() below needs at least one entry.
    ASSERT_EQ(progress.size(), full->frame_count);
    EXPECT_EQ(progress.back(), std::pair(full->frame_count, full->frame_count));
}

// 70,000 pieces: the clip's 116 feature rows are one beyond what the CPU path holds whole, so the
// request decodes while the rows are read back (14 rows a chunk), and gives what the shared
// decoder gives over the whole matrix.
TEST_F(SenseVoiceCheckpoint, LargeVocabularyDecodesStreamedAsTheWholeMatrixWould) {
    SenseVoiceRuntime runtime = runtime_of(import("large"));
    const std::string wav = vestral::testing::read_bytes(folder("large") / "clip.wav");
    // Skips the 44-byte header of a plain PCM WAV file; each 16-bit mono sample takes two bytes.
    std::vector<float> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v;
        // Copied bytewise because the string's buffer at this offset is not an int16 object. The
        // result is right on a little-endian host, which is the byte order of WAV samples.
        std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
        // Maps the 16-bit range to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    auto features = sensevoice_request_features(samples, runtime.cmvn_neg_mean, runtime.cmvn_inv_stddev);
    ASSERT_TRUE(features);
    // 8388608 / 70000 is 119 whole rows; less 4 prompt rows leaves 115 feature rows, and one more
    // makes 116. The clip's length is tied to this limit, so changing either one breaks the test
    // here, before the decoding is compared.
    ASSERT_EQ(features->frames, 8388608 / 70000 - 4 + 1);
    // 116 + 4 rows of 70,000 make 8,400,000 logits, just over the limit.
    EXPECT_EQ(choose_sensevoice_decode_path(features->values.size(), 560, 70000, true, false), SenseVoiceDecodePath::StreamedGreedy);
    // One row of 560 values fewer gives 119 rows and 8,330,000 logits, which fits again. The two
    // lines together pin the exact switch point.
    EXPECT_EQ(choose_sensevoice_decode_path(features->values.size() - 560, 560, 70000, true, false), SenseVoiceDecodePath::FullLogits);

    auto streamed = run_sensevoice_request(runtime, samples, "auto", std::nullopt, {});
    ASSERT_TRUE(streamed) << streamed.error().message;
    // Computes the whole matrix by calling the encoder directly, which goes round the path choice
    // the request makes.
    auto logits = compute_sensevoice_encoder(*runtime.encoder, {features->values, features->frames, kAutoPrompt});
    ASSERT_TRUE(logits) << logits.error().to_string();
    std::vector<std::span<const float>> rows;
    // The spans look into logits->values without copying, so logits must outlive rows.
    for (std::uint64_t r = 0; r < logits->rows; ++r) rows.emplace_back(logits->values.data() + r * 70000, 70000);
    const SenseVoiceTokenizer& tokenizer = runtime.tokenizer;
    auto whole = decoding::ctc_greedy_decode({{}, 70000, 0}, rows,
                                             [&](std::span<const std::uint32_t> ids) { return decode_sensevoice_tokens(tokenizer, ids); }, {});
    ASSERT_TRUE(whole);
    // Without this, two empty decodes would count as equal and the comparisons below would prove
    // nothing.
    EXPECT_FALSE(whole->token_ids.empty());
    EXPECT_EQ(streamed->token_ids, whole->token_ids);
    EXPECT_EQ(streamed->token_spans, whole->token_spans);
    EXPECT_EQ(streamed->text, whole->text);
    // 116 feature rows + 4 prompt rows.
    EXPECT_EQ(streamed->frame_count, 120u);
}

TEST_F(SenseVoiceCheckpoint, FittedHelloFolderReportsItsWordAndLanguage) {
    const Reference ref = read_reference(folder("hello"));
    // Stops at once if the fitted model did not learn its word, since the rest of the test expects
    // "hello" literally.
    ASSERT_EQ(ref.text, "hello");
    SenseVoiceRuntime runtime = runtime_of(import("hello"));
    const auto& samples = ref.goldens["samples"].values;
    // No language, "auto" and a blank string all leave the choice to the model, which reports
    // "en". A named language is reported as given, so "ja" comes back as "ja" although the clip is
    // the English one.
    const struct {
        std::optional<std::string_view> language;
        std::optional<std::string> reported;
    } cases[] = {{std::nullopt, "en"}, {"auto", "en"}, {"  ", "en"}, {"ja", "ja"}};
    for (const auto& c : cases) {
        auto transcript = validate_sensevoice_request(runtime, samples, c.language, std::nullopt, {});
        ASSERT_TRUE(transcript) << transcript.error().message;
        EXPECT_EQ(transcript->language, c.reported) << c.language.value_or("none");
        // The text is pinned where the model picks the language itself. Under the forced "ja"
        // prompt just the reported language is checked.
        if (c.reported == "en") {
            EXPECT_EQ(transcript->text, "hello");
        }
    }
    auto refused = validate_sensevoice_request(runtime, samples, "English", std::nullopt, {});
    ASSERT_FALSE(refused);
    // The request says "English" and the message "english": the word is lower-cased before it is
    // looked up, and it must be one of the model's codes, not a language's name.
    EXPECT_EQ(refused.error().message, "language english is not a language this SenseVoice model supports");
    EXPECT_TRUE(refused.error().request_refused);  // the request's fault, as in a partial decode
    // A phrase-bias list takes the shared decoder's beam over the full logits.
    auto biased = validate_sensevoice_request(runtime, samples, "auto", std::vector<decoding::BiasPhrase>{{"hello", 2.0f}}, {});
    ASSERT_TRUE(biased) << biased.error().message;
    // The bias favours a word the model already finds, so the beam has to agree with the greedy
    // result.
    EXPECT_EQ(biased->text, "hello");
    // A hot word the vocabulary cannot spell is the request's fault.
    auto unspelt = validate_sensevoice_request(runtime, samples, "auto", std::vector<decoding::BiasPhrase>{{"\xE2\x82\xAC", 2.0f}}, {});
    ASSERT_FALSE(unspelt);
    EXPECT_EQ(unspelt.error().message, "builtin decode policy 'sensevoice.greedy.ctc.v0' phrase-bias tokenization failed: sensevoice tokenizer cannot "
                                       "encode phrase-bias word");
    EXPECT_TRUE(unspelt.error().request_refused);
}

// Thirty seconds of the clip, each time after a pause: the fitted model tags each utterance it hears
// again, and no tag reaches the text.
TEST_F(SenseVoiceCheckpoint, AWindowOfManyUtterancesKeepsNoTagInItsText) {
    const Reference ref = read_reference(folder("hello"));
    SenseVoiceRuntime runtime = runtime_of(import("hello"));
    const auto& clip = ref.goldens["samples"].values;
    std::vector<float> window;
    // Whole clips are added until at least 480,000 samples are reached, so the window may run a
    // little past thirty seconds but never ends in a cut utterance.
    while (window.size() < 30 * 16000) {
        window.insert(window.end(), clip.begin(), clip.end());
        // resize fills the new samples with zeros, which makes the pause.
        window.resize(window.size() + 4800);  // 0.3 s of silence
    }
    auto decoded = run_sensevoice_request(runtime, window, "auto", std::nullopt, {});
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Dropping the first character keeps a tag that opens the text from satisfying the search
    // below. substr(1) needs a text of at least one character.
    const std::string_view inner = std::string_view(decoded->text).substr(1);
    // A precondition for the rest: if the raw text held no later tags, a transcript without tags
    // would say nothing about their removal.
    ASSERT_NE(inner.find("<|"), std::string_view::npos) << "the model tags only the window's start: " << decoded->text;
    auto transcript = validate_sensevoice_request(runtime, window, "auto", std::nullopt, {});
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_EQ(transcript->language, "en");
    std::istringstream words(transcript->text);
    std::size_t count = 0;
    // Splits at white space, so a tag left standing alone or stuck to a word gives a word other
    // than "hello" and fails.
    for (std::string word; words >> word; ++count) EXPECT_EQ(word, "hello") << transcript->text;
    // An empty transcript would pass the loop above without a single comparison; the count rules
    // that out.
    EXPECT_GT(count, 20u) << transcript->text;
}

TEST_F(SenseVoiceCheckpoint, BatchExecutorRunsTheRequestOnAPooledOwner) {
    const auto source = import("hello");
    const Reference ref = read_reference(folder("hello"));
    const registry::BuiltinExecutorPair executors = new_sensevoice_executors();
    EXPECT_EQ(executors.batch->executor_id(), "sensevoice.ggml-executor.v0");
    // Two rounds through the same executor: the second meets whatever the first left behind and
    // must give the same answer.
    for (int round = 0; round < 2; ++round) {
        // A fresh plan for each round, with a clone of the source, so the original stays usable
        // for the next one.
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("sensevoice-sanm-ctc")),
                                            .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = {}};
        // The samples are declared as 16 kHz with one channel, the form the frontend requires.
        plan.audio = {audio::AudioSamples::shared(ref.goldens["samples"].values), 16000, 1};
        plan.options.language = "auto";
        auto result = executors.batch->execute(plan);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hello");
        EXPECT_EQ(result->language, "en");
        // One short clip gives a single segment.
        ASSERT_EQ(result->segments.size(), 1u);
    }
}

// Edge audio through the executor: samples past the f32 energies' range are refused as the
// non-finite ones are, before the encoder.
TEST_F(SenseVoiceCheckpoint, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    const auto source = import("hello");
    const registry::BuiltinExecutorPair executors = new_sensevoice_executors();
    // Runs one clip through the batch executor with default options. The samples come by value so
    // that they can be moved into the shared buffer, and the captured source and executors serve
    // every clip.
    const auto transcribe = [&](std::vector<float> samples) {
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("sensevoice-sanm-ctc")),
                                            .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = {audio::AudioSamples::shared(std::move(samples)), 16000, 1}};
        return executors.batch->execute(plan);
    };
    // The expected refusal has two parts: the executor's prefix, which names itself and the
    // adapter, and then the frontend's own sentence.
    vestral::testing::expect_edge_content(transcribe,
                                          "ggml executor 'sensevoice.ggml-executor.v0' failed for adapter 'ggml-family-sensevoice-runtime-v1': "
                                          "sensevoice frontend requires finite 16 kHz mono f32 audio",
                                          true);
}

// The packs as a reader of the bare file format lists them: every tensor's name, dims and type,
// for each import mode.
TEST_F(SenseVoiceCheckpoint, AnIndependentReaderSeesTheNamesDimsAndTypes) {
    using Q = pack_import::ImportQuantization;
    // Q4_K expects the same types as Q8_0 for the tensors of this small model, so the last two
    // rows are alike on purpose.
    const struct {
        Q mode;
        const char* projection;  // a layer projection whose rows split into 32-value blocks
        const char* head;
    } modes[] = {{Q::None, "F16", "F16"}, {Q::Q8_0, "Q8_0", "Q8_0"}, {Q::Q4_K, "Q8_0", "Q8_0"}};
    for (const auto& m : modes) {
        const auto source = import("random", m.mode);
        // The same file serves each mode; the shell's redirection empties it before every listing.
        const fs::path listing = dir_->path() / "listing.txt";
        const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../testing/read_gguf.py";
        // The listing comes from a separate Python script, so a mistake shared by the project's
        // own writer and reader would still show here.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + source.path_text() + " > " + listing.string()).c_str()), 0);
        std::map<std::string, std::pair<std::string, std::string>> seen;
        std::ifstream in(listing);
        // Each line holds three fields split by white space, so the dims are written with commas
        // and no blanks.
        for (std::string name, dims, type; in >> name >> dims >> type;) seen[name] = {dims, type};
        // Two encoder layers and one tp layer with 13 tensors each, plus 9 outside the layers,
        // make 48. It is checked before the lookups below, because they can add entries to the
        // map.
        EXPECT_EQ(seen.size(), 3u * 13 + 9);
        // Dims start with the row width. The first qkv maps 560 inputs to 3 x 64 = 192 outputs;
        // 560 / 32 is 17.5 blocks, so its type is fixed as F16 instead of following the mode.
        const std::map<std::string, std::pair<std::string, std::string>> expected = {
            {"enc.blk.0.attn.qkv.weight", {"560,192", "F16"}},      {"enc.blk.0.attn.out.weight", {"64,64", m.projection}},
            {"enc.blk.1.ffn.up.weight", {"64,128", m.projection}},  {"tp.blk.0.ffn.down.weight", {"128,64", m.projection}},
            {"enc.blk.0.attn.fsmn.weight", {"11,1,64", "F32"}},     {"enc.blk.0.attn.norm.weight", {"560", "F32"}},
            {"ctc.head.weight", {"64,40", m.head}},                {"ctc.head.bias", {"40", "F32"}},
            {"embed.prompt.weight", {"560,16", "F32"}},             {"frontend.cmvn.inv_stddev", {"560", "F32"}},
            {"enc.after_norm.bias", {"64", "F32"}},                 {"tp.norm.weight", {"64", "F32"}},
        };
        // A name missing from the listing yields an empty pair here, so it fails with its name in
        // the message.
        for (const auto& [name, want] : expected) EXPECT_EQ(seen[name], want) << name << " " << static_cast<int>(m.mode);
    }
}

// Quantized imports: layer projections whose rows split into 32-value blocks become Q8_0, the
// 560-wide first qkv stays F16, the 64-wide head is Q8_0 under Q4_K too, and the rest stays F32.
TEST_F(SenseVoiceCheckpoint, QuantizedImportsStoreEachTensorByItsClass) {
    const Reference ref = read_reference(folder("random"));
    for (auto mode : {pack_import::ImportQuantization::Q8_0, pack_import::ImportQuantization::Q4_K}) {
        const auto source = import("random", mode);
        auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(index);
        // The two qkv rows show the rule: the first layer reads 560-wide features and cannot be
        // split into blocks, the second reads 64 values, two blocks of 32, and is quantized.
        const std::pair<const char*, std::uint32_t> types[] = {
            {"enc.blk.0.attn.qkv.weight", GGML_TYPE_F16}, {"enc.blk.0.attn.out.weight", GGML_TYPE_Q8_0},
            {"enc.blk.1.attn.qkv.weight", GGML_TYPE_Q8_0}, {"tp.blk.0.ffn.down.weight", GGML_TYPE_Q8_0},
            {"ctc.head.weight", GGML_TYPE_Q8_0},          {"enc.blk.0.attn.fsmn.weight", GGML_TYPE_F32},
            {"embed.prompt.weight", GGML_TYPE_F32},       {"frontend.cmvn.neg_mean", GGML_TYPE_F32},
        };
        for (auto [name, type] : types) {
            // A null pointer means the pack has no tensor of that name, so the test stops before
            // reading its type.
            const auto* entry = ggml_runtime::find_gguf_tensor_entry(*index, name);
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_EQ(entry->ggml_type, type) << name;
        }
        SenseVoiceRuntime runtime = runtime_of(source);
        const auto& lfr = ref.goldens["lfr"].values;
        auto logits = compute_sensevoice_encoder(*runtime.encoder, {lfr, lfr.size() / 560, kAutoPrompt});
        ASSERT_TRUE(logits) << logits.error().to_string();
        // The bound is fifteen times that of the F16 pack, as 8-bit blocks lose more precision
        // than half floats.
        EXPECT_LE(relative_to_largest(logits->values, ref.goldens["logits"].values), 3e-2);
    }
}

// The quote before a build keeps the graph handles, the token table and the CMVN copies; its
// peak covers the heaviest layer read on top of what was kept before it.
TEST_F(SenseVoiceCheckpoint, PreparedRuntimeQuoteKeepsTheTablesAndPeaksAtTheReadBatches) {
    const auto source = import("random");
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    // The geometry is read from the pack's metadata, and the quotes below size everything from it
    // and the tensor index, with no weights loaded.
    auto geometry = check_sensevoice_runtime_contract(*metadata);
    ASSERT_TRUE(geometry);
    auto weights = quote_sensevoice_weights(*index, *geometry);
    ASSERT_TRUE(weights) << weights.error().message;
    // One CMVN vector: 560 floats of 4 bytes, 2,240 bytes.
    EXPECT_EQ(weights->cmvn_mean_bytes, 560u * 4);
    // The prompt table: 16 rows of 560 floats, 35,840 bytes.
    EXPECT_EQ(weights->prompt_embedding_bytes, 16u * 560 * 4);
    // The first layer is the heaviest one, because its qkv reads 560-wide features where the other
    // layers read 64.
    auto first = quote_sensevoice_layers(*index, SenseVoiceStack::Encoder, 0);
    ASSERT_TRUE(first);
    EXPECT_GE(weights->peak_bytes, first->materialized + 2 * sizeof(SenseVoiceLayerTensors));
    auto quote = quote_sensevoice_prepared_runtime(*metadata, *index, *geometry, "random");
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(quote->resource_id, "sensevoice-prepared-runtime:random");
    auto tokens = decoding::quote_tokenizer_metadata(*metadata, "sensevoice");
    ASSERT_TRUE(tokens);
    // Exact, so anything newly kept has to be added to the quote and here. The graph handles are
    // counted for 2 encoder layers and 1 tp layer, and the two CMVN vectors take 2 x 2,240 = 4,480
    // bytes.
    EXPECT_EQ(quote->retained_bytes, quote_sensevoice_graph(2, 1) + *tokens + 2 * 560 * 4);
    // Lower bounds, not exact values: the token table counts on top of the weights' peak, and what
    // the runtime keeps counts together with what the weights keep.
    EXPECT_GE(quote->peak_bytes, weights->peak_bytes + *tokens);
    EXPECT_GE(quote->peak_bytes, quote->retained_bytes + weights->retained_bytes);
}

TEST_F(SenseVoiceCheckpoint, ImportRefusalsNameTheirCause) {
    // Each row overwrites one file of an otherwise good folder, so the message can be traced to
    // that file. The vectors of the second row have one value where 560 are needed; the fourth row
    // fails because 64 / 3 leaves 1; the lone byte of the last one announces a following byte that
    // never comes.
    const struct {
        const char* file;
        std::string contents;
        std::string message;
    } cases[] = {
        {"am.mvn", "<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ 1 ]\n",
         "sensevoice am.mvn must contain exactly 2 CMVN vectors (AddShift + Rescale), found 3"},
        {"am.mvn", "<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ 2 ]\n", "sensevoice am.mvn dim 1 does not match the model feature dim 560"},
        {"config.yaml", "encoder_conf:\n    output_size: 64\n", "sensevoice config.yaml is missing encoder_conf.attention_heads"},
        {"config.yaml", "decoder_conf:\n    attention_heads: 3\nencoder_conf:\n    attention_heads: 3\n",
         "sensevoice attention_heads 3 does not divide d_model 64"},
        {"chn_jpn_yue_eng_ko_spectok.bpe.model", std::string(1, '\x80'), "sensevoice spm model is malformed: truncated tag"},
    };
    for (const auto& c : cases) {
        testing::TempDir copy;
        // The folders are shared by the test processes, so a private copy is damaged and the
        // original is left alone.
        for (const auto& entry : fs::directory_iterator(folder("random"))) fs::copy(entry.path(), copy / entry.path().filename());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the import reads the file.
        std::ofstream(copy / c.file, std::ios::binary | std::ios::trunc) << c.contents;
        pack_import::LocalSourceConverterRequest request;
        request.package_id = "broken";
        request.source_root = copy.path();
        request.output_path = copy / "out.vstr";
        auto written = convert_local_sensevoice_source_to_runtime_pack(request);
        ASSERT_FALSE(written) << c.message;
        EXPECT_EQ(written.error().message, c.message);
        // A refused import must not leave a pack behind that a later step could take for a
        // finished one.
        EXPECT_FALSE(fs::exists(copy / "out.vstr"));
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice
