/*
 * Checks how core metadata is stamped for a pack about to be written: the entries it produces, the
 * staging path it picks, and the texts it gives when it refuses. Both tests call
 * stamp_pack_core_metadata with an output path, a model identity and a family metadata map, then
 * inspect the returned metadata and staging path or the error. VESTRAL_BUILD_COMMIT is scoped to
 * no value in both, so the result does not depend on the environment of the machine running them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "packs/pack_metadata.h"
#include "registry/pack_envelope.h"
#include "test_support.h"

namespace vestral::registry {
namespace {

// Throws if the key is absent or holds something other than a string, so a wrongly typed entry
// fails the test instead of comparing as empty.
std::string string_value(const ggml_runtime::PackMetadataMap& m, const std::string& key) {
    return std::get<std::string>(m.at(key).v);
}

TEST(PackEnvelope, StampsAnAsrEnvelopeWithAStagingNameBesideTheOutput) {
    testing::TempDir dir;
    testing::ScopedEnv no_commit("VESTRAL_BUILD_COMMIT", std::nullopt);
    ggml_runtime::PackMetadataMap family;
    ggml_runtime::put_pack_metadata_u32(family, "parakeet.vocab_size", 1024);
    const ModelIdentity identity{ModelIdentity::Asr{"parakeet", "parakeet-fastconformer-ctc"}};
    auto first = stamp_pack_core_metadata(dir / "p.vstr", identity, family);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(string_value(first->metadata, "general.architecture"), "parakeet-ctc");
    EXPECT_EQ(string_value(first->metadata, "vestral.package.version"), "1");
    EXPECT_EQ(string_value(first->metadata, "vestral.model.architecture"), "parakeet-fastconformer-ctc");
    EXPECT_TRUE(first->metadata.contains("parakeet.vocab_size"));
    EXPECT_FALSE(first->metadata.contains("vestral.build.commit"));

    // Stamping the same output again must succeed although an existing output is refused in
    // Refusals, so a stamp may not create the output file itself.
    auto second = stamp_pack_core_metadata(dir / "p.vstr", identity, family);
    ASSERT_TRUE(second);
    const std::string prefix = ".p.vstr.vestral-write-" + std::to_string(::getpid()) + "-";
    const std::string a = first->staging.filename().string();
    const std::string b = second->staging.filename().string();
    EXPECT_EQ(first->staging.parent_path(), dir.path());
    ASSERT_TRUE(a.starts_with(prefix) && a.ends_with(".tmp")) << a;
    // stoull stops at the first non-digit, so the trailing ".tmp" is ignored and just the counter
    // is compared: a suffix of "7.tmp" must be followed by "8.tmp".
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(PackEnvelope, Refusals) {
    testing::TempDir dir;
    testing::ScopedEnv no_commit("VESTRAL_BUILD_COMMIT", std::nullopt);
    testing::write_bytes(dir / "exists.vstr", "x");
    const ModelIdentity parakeet{ModelIdentity::Asr{"parakeet", "parakeet-fastconformer-ctc"}};
    ggml_runtime::PackMetadataMap tokenizer_override;
    ggml_runtime::put_pack_metadata_string(tokenizer_override, "vestral.tokenizer.id", "mine");
    // This key is reserved even when no build commit is stamped, as is the case here.
    ggml_runtime::PackMetadataMap commit_override;
    ggml_runtime::put_pack_metadata_string(commit_override, "vestral.build.commit", "0");

    struct Case {
        std::filesystem::path output;
        ModelIdentity identity;
        ggml_runtime::PackMetadataMap family;
        std::string expected;
    };
    // Each row has one reason to be refused. The bare "p.vstr" has no parent directory, and the
    // capital P shows that architecture names match case-sensitively.
    const std::vector<Case> cases = {
        {dir / "exists.vstr", parakeet, {}, "VSTR output path already exists: " + (dir / "exists.vstr").string()},
        {"p.vstr", parakeet, {}, "could not construct VSTR staging path for 'p.vstr'"},
        {dir / "a.vstr", parakeet, tokenizer_override, "family metadata must not override envelope-owned key 'vestral.tokenizer.id'"},
        {dir / "b.vstr", parakeet, commit_override, "family metadata must not override envelope-owned key 'vestral.build.commit'"},
        {dir / "c.vstr", {ModelIdentity::Asr{"x", "Parakeet-fastconformer-ctc"}}, {},
         "unknown ASR architecture 'Parakeet-fastconformer-ctc' cannot produce an VSTR envelope"},
    };
    for (const auto& c : cases) {
        auto result = stamp_pack_core_metadata(c.output, c.identity, c.family);
        ASSERT_FALSE(result) << c.expected;
        EXPECT_EQ(result.error().to_string(), c.expected);
    }
    // An auxiliary identity keeps its architecture string unchanged in general.architecture, while
    // the ASR one above turns parakeet-fastconformer-ctc into parakeet-ctc.
    auto aux = stamp_pack_core_metadata(dir / "punc.vstr", {ModelIdentity::Aux{AuxiliaryModelKind::Punctuation, "firered-punc"}}, {});
    ASSERT_TRUE(aux);
    EXPECT_EQ(aux->metadata.size(), 2u);
    EXPECT_EQ(string_value(aux->metadata, "general.architecture"), "firered-punc");
}

}  // namespace
}  // namespace vestral::registry
