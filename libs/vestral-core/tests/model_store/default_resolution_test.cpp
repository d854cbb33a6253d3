/*
 * Builds small model stores on disk and checks which pack resolve_default_model picks from them.
 * The inputs are a committed selection in default-selection.json, the engine configuration, the
 * pointer in default.json and the packs in the store. The parameterised cases cover the successful
 * outcomes Installed, NotInstalled and Unset. The separate tests cover damaged documents, special
 * files in place of documents and the memory budget. Each case starts from a fresh StoreTree, so
 * what its build step leaves out is simply absent.
 */
#include "model_store/default_resolution.h"

#include <gtest/gtest.h>

#include <functional>

#include "model_store/store_listing.h"
#include "selection_fixture.h"

namespace vestral::model_store {
namespace {

using testing::digest_of;
using testing::installed_selection;
using testing::SelectionDoc;
using testing::StoreTree;
using R = DefaultModelResolution;

// At most one member is set. The test looks at installed_pull first, so a value in not_installed
// would be ignored if both were given.
struct Expected {
    std::optional<std::string> installed_pull;  // Installed with this pull
    std::optional<std::string> not_installed;   // NotInstalled with this model text
};

struct ResolutionCase {
    std::string name;
    std::function<void(StoreTree&)> build;
    Expected expected;  // both empty: Unset
};

std::ostream& operator<<(std::ostream& os, const ResolutionCase& c) { return os << c.name; }

// Without a call to this helper, resolution goes by the configuration and the pointer instead.
void commit(StoreTree& t, const SelectionDoc& doc) { testing::write_bytes(t.home() / "default-selection.json", doc.text()); }

void configure(StoreTree& t, std::optional<std::string> model, pull::QuantPreference preference) {
    config::VestralConfigDocument doc;
    doc.engine.default_model = std::move(model);
    doc.preferences.quant_preference = std::move(preference);
    // A failed ASSERT in a helper returns from the helper only; the test is marked as failed, but
    // the calling build step goes on.
    ASSERT_TRUE(config::save_engine_config(t.home(), doc));
}

// Only model and quant matter to the cases; the other fields are filler that the reader requires.
// Both arguments are pasted in without escaping, so they must not contain quotes or backslashes.
void point_default(StoreTree& t, const std::string& model, const std::string& quant) {
    testing::write_bytes(t.home() / "default.json",
                         R"({"model_id":")" + model + R"(","quant":")" + quant + R"(","suffix":"s","pull":"p",)"
                         R"("path":"/x","sha256":"ab","size_bytes":1,"updated_at_unix_seconds":2})");
}

class DefaultResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(DefaultResolution, Resolves) {
    const auto& c = GetParam();
    StoreTree tree;
    c.build(tree);
    auto result = resolve_default_model(tree.home());
    // NotInstalled and Unset are successful results too; an error here means that a document or
    // the store could not be read.
    ASSERT_TRUE(result) << result.error().to_string();
    if (c.expected.installed_pull) {
        ASSERT_TRUE(std::holds_alternative<R::Installed>(result->kind));
        const auto& pack = std::get<R::Installed>(result->kind).pack;
        EXPECT_EQ(pack.pull, *c.expected.installed_pull);
        // Whatever the ref file says, the kernel gets the checked content object.
        EXPECT_EQ(pack.path, (tree.models() / "objects" / "sha256" / pack.sha256 / "content").string());
    } else if (c.expected.not_installed) {
        ASSERT_TRUE(std::holds_alternative<R::NotInstalled>(result->kind));
        EXPECT_EQ(std::get<R::NotInstalled>(result->kind).model, *c.expected.not_installed);
    } else {
        EXPECT_TRUE(std::holds_alternative<R::Unset>(result->kind));
    }
}

// Builds a selection whose recorded status is "not_installed". That status does not settle the
// outcome: the store is still searched, and a suitable pack resolves as Installed.
SelectionDoc not_installed(const std::string& model, std::optional<std::string> pull) {
    SelectionDoc doc;
    doc.status = "not_installed";
    doc.model_id = model;
    doc.pull = std::move(pull);
    return doc;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultResolution,
    ::testing::Values(
        ResolutionCase{"unset_selection_ignores_config_and_store",
                       [](StoreTree& t) {
                           // Configuration and pointer both name model "m", yet the expected
                           // result is Unset: a committed "unset" selection ends the search before
                           // either of them counts.
                           SelectionDoc doc;
                           doc.status = "unset";
                           commit(t, doc);
                           configure(t, "m", pull::QuantPreference::automatic());
                           point_default(t, "m", "q8_0");
                           // A store that cannot even be listed is not consulted.
                           std::filesystem::remove(t.models() / "refs");
                           // The folder is replaced by a plain file. std::filesystem::remove
                           // throws for a folder that still has entries, so nothing may be put
                           // into refs before this point.
                           testing::write_bytes(t.models() / "refs", "not a folder");
                       },
                       {}},
        ResolutionCase{"exact_pack_with_upper_case_digest",
                       [](StoreTree& t) {
                           // The pack is stored under the lower case digest and selected by the
                           // upper case one; the two have to match.
                           t.pack("m", "q8_0", 'a', 5);
                           commit(t, installed_selection("m", "q8_0", digest_of('A'), 5));
                       },
                       {"m:q8_0", std::nullopt}},
        ResolutionCase{"exact_pack_size_differs",
                       [](StoreTree& t) {
                           t.pack("m", "q8_0", 'a', 5);
                           // Digest, model and quant agree, but the selection says 6 bytes and the
                           // pack has 5, so it does not count as installed.
                           commit(t, installed_selection("m", "q8_0", digest_of('a'), 6));
                       },
                       {std::nullopt, "m"}},
        ResolutionCase{"exact_pack_by_canonical_quant",
                       [](StoreTree& t) {
                           t.pack("m", "q4_k", 'a', 5);
                           // The selection says q4_k_m and the store q4_k. They match as the same
                           // quant, and the resulting pull keeps the store's spelling, "m:q4_k".
                           commit(t, installed_selection("m", "q4_k_m", digest_of('a'), 5));
                       },
                       {"m:q4_k", std::nullopt}},
        ResolutionCase{"tampered_ref_path_still_gives_the_object",
                       [](StoreTree& t) {
                           t.object(digest_of('a'), 5);
                           // Object and ref are written separately so that the ref can carry a
                           // foreign path. The test body then expects a path built from the
                           // digest, not the one recorded here.
                           t.ref("m", "q8_0.json",
                                 testing::ref_record("m", "q8_0", digest_of('a'), 5).set("path", testing::q("/etc/shadow")).json());
                           commit(t, installed_selection("m", "q8_0", digest_of('a'), 5));
                       },
                       {"m:q8_0", std::nullopt}},
        ResolutionCase{"not_installed_chosen_by_pull_rules",
                       [](StoreTree& t) {
                           t.pack("m", "q4_k", 'a', 5);
                           t.pack("m", "fp16", 'b', 9);
                           // With no pull and no pack identity in the selection, both packs of "m"
                           // are candidates and fp16 is chosen over q4_k.
                           commit(t, not_installed("m", std::nullopt));
                       },
                       {"m:fp16", std::nullopt}},
        ResolutionCase{"not_installed_reports_the_model_not_the_pull",
                       [](StoreTree& t) {
                           t.pack("other", "q8_0", 'a', 5);
                           // The only installed pack has the wanted quant but belongs to "other",
                           // so it must not be used. The result names "m", not the pull "m:q8_0".
                           commit(t, not_installed("m", "m:q8_0"));
                       },
                       {std::nullopt, "m"}},
        ResolutionCase{"not_installed_with_pack_only_by_identity",
                       [](StoreTree& t) {
                           t.pack("m", "q8_0", 'a', 5);
                           auto doc = not_installed("m", std::nullopt);
                           doc.quant = "q8_0";
                           // Model, quant and size fit the installed pack, but the expected digest
                           // is made from 'b' and the stored one from 'a'. A recorded identity
                           // must match in full, so no other pack of "m" is substituted.
                           doc.expected_pack = {{digest_of('b'), 5}};
                           commit(t, doc);
                       },
                       {std::nullopt, "m"}},
        ResolutionCase{"nothing_configured", [](StoreTree& t) { t.pack("m", "q8_0", 'a', 5); }, {}},
        ResolutionCase{"pointer_quant_pins_configured_model",
                       [](StoreTree& t) {
                           t.pack("m", "q8_0", 'a', 5);
                           t.pack("m", "q4_k", 'b', 3);
                           t.pack("p", "q4_k", 'c', 3);
                           // Three sources disagree here. The model comes from the configuration
                           // ("m", not the pointer's "p"), and the quant comes from the pointer:
                           // q4_k_m selects q4_k, ahead of the pinned q8, although q8_0 is
                           // installed.
                           configure(t, "m", pull::QuantPreference::pinned("q8"));
                           point_default(t, "p", "q4_k_m");
                       },
                       {"m:q4_k", std::nullopt}},
        ResolutionCase{"pointer_model_under_auto",
                       [](StoreTree& t) {
                           t.pack("p", "q8_0", 'a', 5);
                           // No model is configured, so the pointer supplies "p". Its q4_k is not
                           // installed, and the q8_0 pack is accepted instead of reporting
                           // NotInstalled.
                           point_default(t, "p", "q4_k");
                       },
                       {"p:q8_0", std::nullopt}},
        ResolutionCase{"configured_model_not_installed",
                       [](StoreTree& t) { configure(t, "ghost-model", pull::QuantPreference::automatic()); },
                       {std::nullopt, "ghost-model"}}));

TEST(DefaultResolutionErrors, CorruptSelectionStopsResolution) {
    StoreTree tree;
    tree.pack("m", "q8_0", 'a', 5);
    configure(tree, "m", pull::QuantPreference::automatic());
    auto doc = installed_selection("m", "q8_0", digest_of('a'), 5);
    // The stored checksum no longer fits the document. Model "m" is configured and installed, so a
    // silent fallback would succeed; the error shows that none takes place.
    doc.checksum = std::string(64, '0');
    commit(tree, doc);
    auto result = resolve_default_model(tree.home());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "corrupt active model selection at " +
                                              (tree.home() / "default-selection.json").string() + ": checksum mismatch");
}

TEST(DefaultResolutionErrors, DamagedPointerAndUnlistableStore) {
    StoreTree tree;
    // An empty pointer file is a parse error, unlike a missing one, which counts as no pointer.
    testing::write_bytes(tree.home() / "default.json", "");
    auto pointer = resolve_default_model(tree.home());
    ASSERT_FALSE(pointer);
    EXPECT_EQ(pointer.error().to_string(), "Could not parse pull metadata '" + (tree.home() / "default.json").string() +
                                               "': EOF while parsing a value at line 1 column 0");
    std::filesystem::remove(tree.models() / "refs");
    testing::write_bytes(tree.models() / "refs", "x");
    auto store = resolve_default_model(tree.home());
    ASSERT_FALSE(store);
    EXPECT_TRUE(std::holds_alternative<DefaultSelectionError::Pull>(store.error().kind));
}

TEST(DefaultResolutionErrors, AFifoOrDevZeroInPlaceOfADocumentIsAnErrorNotAHang) {
    for (const char* document : {"default-selection.json", "default.json"}) {
        // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
        // reaches its end. A plain read of either would not return, hence the time limit.
        for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
            StoreTree tree;
            const auto path = tree.home() / document;
            testing::replace_with(kind, path);
            // The outer optional stays empty until the call has returned, which keeps "did not
            // finish" apart from "finished with an error".
            std::optional<std::expected<DefaultModelResolution, DefaultSelectionError>> result;
            EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), path,
                                                 [&] { result = resolve_default_model(tree.home()); }));
            // Requires both that the call returned and that it returned an error.
            ASSERT_TRUE(result && !*result) << document;
            EXPECT_EQ(result->error().to_string(),
                      "Could not read or write model pack file '" + path.string() + "': not a regular file");
        }
    }
    // An unreadable configuration leaves the store at its default place.
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        StoreTree tree;
        tree.pack("m", "q8_0", 'a', 5);
        const auto path = tree.home() / "config.json";
        testing::replace_with(kind, path);
        std::optional<std::expected<InstalledPackListing, backend::PullError>> listing;
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), path, [&] { listing = list_installed_packs(tree.home()); }));
        ASSERT_TRUE(listing && *listing);
        // The one pack put into the default place is still found, so the unreadable config.json
        // did not make the listing fail.
        EXPECT_EQ((*listing)->packs.size(), 1u);
    }
}

TEST(DefaultPackMemoryBudget, ThreeQuartersOfAKnownTotal) {
    EXPECT_EQ(default_pack_memory_budget(std::nullopt), std::nullopt);
    // A total of zero is treated as unknown, not as a budget of zero bytes.
    EXPECT_EQ(default_pack_memory_budget(0u), std::nullopt);
    // The division comes first in whole numbers: 7 / 4 = 1, times 3 = 3. Multiplying first would
    // give 21 / 4 = 5.
    EXPECT_EQ(default_pack_memory_budget(7u), 3u);
    // 16 GiB gives exactly 12 GiB, since the total is divisible by four.
    EXPECT_EQ(default_pack_memory_budget(uint64_t{16} << 30), uint64_t{12} << 30);
}

}  // namespace
}  // namespace vestral::model_store
