/*
 * Writes small packs to a temporary directory and checks which capabilities are read from them,
 * how the answers are cached, and what the pack tool prints. Some tests go through
 * native_pack_capabilities, which takes a path and caches its answers; others open and probe the
 * file themselves and build a VerifiedPack by hand, to reach the functions behind it with an
 * identity of their choice. The cache is not part of the fixture, so tests that count entries read
 * its size beforehand instead of assuming zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <sys/wait.h>

#include "pack_test_packs.h"
#include "pack_tool_run.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "registry/pack_capabilities.h"
#include "test_support.h"

namespace vestral::registry {
namespace {

using LK = LanguageCapability::Kind;

// GoogleTest builds a new fixture for each test, so file names may repeat between tests without
// clashing.
class PackCapabilitiesTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
};

// The header answer alone, without the family's contract check.
std::optional<PackCapabilities> header_capabilities(const std::filesystem::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    // Throws because an ASSERT cannot be used in a function that returns a value, and an empty
    // result would look like a pack without capabilities.
    if (!source) throw std::runtime_error(source.error().message);
    auto probe = ggml_runtime::probe_gguf_runtime_source(*source);
    if (!probe) throw std::runtime_error(probe.error().message);
    // The identity is filled in by hand, so the pack does not have to pass verification as a
    // Whisper model. Metadata and tensor index are moved from separate halves of the probe.
    VerifiedPack pack{{*source, std::move(probe->first), std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(probe->second))},
                      {ModelIdentity::Asr{"whisper", "whisper-encoder-decoder"}}};
    return pack_capabilities_from_header(pack);
}

TEST_F(PackCapabilitiesTest, WhisperVocabularySizeDecidesTheLanguageCapability) {
    struct Case {
        std::size_t tokens;
        LK expected;
    };
    // Two neighbouring sizes pin the boundary: 51864 tokens mean a fixed language, "en", and one
    // more means open selection with an empty text.
    for (const Case& c : {Case{51'864, LK::FixedLanguage}, Case{51'865, LK::OpenSelection}}) {
        const auto path = dir / ("whisper-" + std::to_string(c.tokens) + ".vstr");
        test_packs::write_pack(path, test_packs::whisper_metadata(c.tokens));
        auto caps = header_capabilities(path);
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->language_capability.kind, c.expected) << c.tokens;
        EXPECT_EQ(caps->language_capability.text, c.expected == LK::FixedLanguage ? "en" : "");
        EXPECT_TRUE(caps->supported);
        EXPECT_TRUE(caps->phrase_bias_available);
        EXPECT_FALSE(caps->capability_b4_absent);
        EXPECT_EQ(caps->route.model_architecture, "whisper-encoder-decoder");
    }
}

TEST_F(PackCapabilitiesTest, APackRewrittenAtTheSamePathIsAskedAnew) {
    const auto path = dir / "dolphin.vstr";
    test_packs::write_dolphin_pack(path, test_packs::dolphin_metadata());
    auto before = native_pack_capabilities(path);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->phrase_bias_available);

    std::filesystem::remove(path);
    // Same path and metadata, with the context tensor added. An answer remembered by path alone
    // would still say false here.
    test_packs::write_dolphin_pack(path, test_packs::dolphin_metadata(), {"context_module.context_extractor.word_embedding.weight"});
    auto after = native_pack_capabilities(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->phrase_bias_available);
}

// The bound pack's answer for the kernel: its family's, and for Dolphin whether the pack holds the
// context module.
TEST_F(PackCapabilitiesTest, ALoadedPackTakesHotwordsOnlyWhenItsFamilyDoes) {
    const std::string context = "context_module.context_extractor.word_embedding.weight";
    auto loaded = [&](bool with_context, ModelIdentity identity) {
        const auto path = dir / (with_context ? "with.vstr" : "without.vstr");
        // Written once per variant and then reused: the five rows without the context module share
        // one file.
        if (!std::filesystem::exists(path)) {
            test_packs::write_dolphin_pack(path, test_packs::dolphin_metadata(), with_context ? std::vector<std::string>{context} : std::vector<std::string>{});
        }
        auto source = ggml_runtime::open_runtime_source(path);
        if (!source) throw std::runtime_error(source.error().message);
        auto probe = ggml_runtime::probe_gguf_runtime_source(*source);
        if (!probe) throw std::runtime_error(probe.error().message);
        // The metadata is left empty, so the answer has to come from the identity and the tensor
        // index.
        return VerifiedPack{{*source, {}, std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(probe->second))}, std::move(identity)};
    };
    // The two parakeet rows have the same family and opposite answers, so the architecture matters
    // too. The two dolphin rows differ just in the tensor.
    const struct {
        const char* family;
        const char* architecture;
        bool with_context, takes;
    } cases[] = {
        {"whisper", "whisper-encoder-decoder", false, true},
        {"parakeet", "parakeet-fastconformer-ctc", false, true},
        {"parakeet", "parakeet-fastconformer-tdt", false, false},
        {"firered", "firered-conformer-aed", false, false},
        {"dolphin", "dolphin-ebranchformer-ctc-attention", false, false},
        {"dolphin", "dolphin-ebranchformer-ctc-attention", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.architecture) + (c.with_context ? " with its context module" : ""));
        EXPECT_EQ(loaded_pack_takes_phrase_bias(loaded(c.with_context, {ModelIdentity::Asr{c.family, c.architecture}})), c.takes);
    }
    // Uses the file that does hold the context module, so the refusal comes from the auxiliary
    // identity.
    EXPECT_FALSE(loaded_pack_takes_phrase_bias(loaded(true, {ModelIdentity::Aux{AuxiliaryModelKind::Punctuation, "punctuation"}})));
}

TEST_F(PackCapabilitiesTest, FailuresAnswerNoneAndAreNotRemembered) {
    ggml_runtime::PackMetadataMap aux;
    ggml_runtime::put_pack_metadata_string(aux, "vestral.package.version", "1");
    ggml_runtime::put_pack_metadata_string(aux, "general.architecture", "pyannote-segmentation");
    test_packs::write_pack(dir / "aux.vstr", aux);
    // A dolphin pack in all but its family name, for which no adapter exists.
    auto no_adapter = test_packs::dolphin_metadata();
    ggml_runtime::put_pack_metadata_string(no_adapter, "vestral.model.family", "unknown");
    test_packs::write_dolphin_pack(dir / "unknown.vstr", no_adapter);

    const std::size_t cached = pack_capability_cache_size();
    for (const char* name : {"aux.vstr", "unknown.vstr", "missing.vstr"}) EXPECT_FALSE(native_pack_capabilities(dir / name)) << name;
    // A remembered failure would show up as a larger cache.
    EXPECT_EQ(pack_capability_cache_size(), cached);
}

TEST_F(PackCapabilitiesTest, TheCacheHoldsAtMost64Answers) {
    // 70 distinct files are more than the bound, so the cache ends full whatever it held at the
    // start. The size is checked after every answer, so it may not pass the bound even for a
    // moment between calls.
    for (int i = 0; i < 70; ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".vstr");
        test_packs::write_dolphin_pack(path, test_packs::dolphin_metadata());
        ASSERT_TRUE(native_pack_capabilities(path));
        EXPECT_LE(pack_capability_cache_size(), kCapabilityCacheBound);
    }
    EXPECT_EQ(pack_capability_cache_size(), kCapabilityCacheBound);
}

TEST_F(PackCapabilitiesTest, ConcurrentProbesOfOnePackShareOneEntry) {
    const auto path = dir / "shared.vstr";
    test_packs::write_dolphin_pack(path, test_packs::dolphin_metadata(), {"context_module.context_extractor.word_embedding.weight"});
    const std::size_t before = pack_capability_cache_size();
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // never reallocates under them.
    std::vector<std::optional<PackCapabilities>> answers(8);
    std::vector<std::thread> threads;
    for (auto& answer : answers) threads.emplace_back([&answer, &path] { answer = native_pack_capabilities(path); });
    // All threads are joined before the first ASSERT, because leaving the test with a joinable
    // thread would terminate the process.
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->phrase_bias_available);
    }
    // One new entry at most, or none if the cache was already full: from 3 entries the limit is 4,
    // from 64 it stays 64.
    EXPECT_LE(pack_capability_cache_size(), std::min(before + 1, kCapabilityCacheBound));
}

using test::run_pack_tool;

TEST_F(PackCapabilitiesTest, PackToolVerifiesAndAnswersCapabilities) {
    // A family whose pack has no tensor contract yet, so a pack of metadata alone verifies.
    test_packs::write_dolphin_pack(dir / "dolphin.vstr", test_packs::dolphin_metadata());
    auto metadata = test_packs::dolphin_metadata();
    // Removes one required key from an otherwise equal pack, so the refusal can be traced to that
    // key.
    metadata.erase("vestral.package.version");
    test_packs::write_dolphin_pack(dir / "unversioned.vstr", metadata);
    const std::string dolphin = (dir / "dolphin.vstr").string();

    const auto verified = run_pack_tool("verify " + dolphin);
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_EQ(verified.output,
              "Asr { model_family: \"dolphin\", model_architecture: \"dolphin-ebranchformer-ctc-attention\" }\n");

    const auto refused = run_pack_tool("verify " + (dir / "unversioned.vstr").string());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "missing required metadata 'vestral.package.version'\n");

    const auto caps = run_pack_tool("caps " + dolphin);
    EXPECT_EQ(caps.exit_code, 0) << caps.output;
    // Looks for fragments, not the whole output, so new fields in the answer do not break the
    // test.
    EXPECT_NE(caps.output.find("\"adapter_id\": \"ggml-family-dolphin-runtime-v1\""), std::string::npos) << caps.output;
    EXPECT_NE(caps.output.find("\"kind\": \"PromptDefault\""), std::string::npos) << caps.output;
    // False because this pack was written without the context tensor.
    EXPECT_NE(caps.output.find("\"phrase_bias_available\": false"), std::string::npos) << caps.output;

    // The pack that fails verification also gets no capabilities, and the tool reports that
    // through its exit code.
    const auto not_native = run_pack_tool("caps " + (dir / "unversioned.vstr").string());
    EXPECT_EQ(not_native.exit_code, 1);
}

}  // namespace
}  // namespace vestral::registry
