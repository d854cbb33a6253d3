/*
 * Edits fixture catalogs as structs, sends them through JSON text into load_model_catalog, and
 * compares the outcome, the exact stderr text and the surviving entries. Together the tests pin
 * the order of loading: parse, hide entries with unrecognized values while warning about each,
 * check the schema version, require at least one model, then check models, backends and approvals.
 * Hiding does not fail the load by itself, but later steps see only what is left.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/catalog_document.h"
#include "catalog_fixture.h"

namespace vestral::catalog {
namespace {

using backend::BackendVendor;
using backend::CatalogBackend;

// The catalog is set only when loading succeeds, so tests assert it before dereferencing.
struct Loaded {
    std::string outcome;  // "<ok>" or the error's display text
    std::string stderr_text;
    std::optional<ModelCatalog> catalog;
};

// Loads the catalog as if it came from label, which also decides whether file URLs are accepted
// for backend files. Tests can pass Unrecognized values because these are still unrecognized after
// the trip through text.
Loaded load(const ModelCatalog& catalog, std::string_view label = "https://catalog.example/v1/catalog.json") {
    // Serialized before the capture starts, so the captured text covers the load alone.
    const std::string text = json::to_text(catalog);
    ::testing::internal::CaptureStderr();
    auto r = load_model_catalog(text, label);
    // Fetching the captured text also ends the capture, so it has to happen on success and failure
    // alike before the next call starts another.
    Loaded out{.outcome = r ? "<ok>" : fmt_catalog_error(r.error()),
               .stderr_text = ::testing::internal::GetCapturedStderr()};
    // Moves the catalog out last, once r is no longer needed for the outcome text.
    if (r) out.catalog = std::move(*r);
    return out;
}

// Includes the final newline, so several expected warnings can be joined and compared with stderr
// as a whole. The host ABI row spells out its own line because that warning has a different
// ending.
std::string hiding(std::string_view what, std::string_view id, std::string_view reason) {
    return "vestral: catalog: hiding " + std::string(what) + " '" + std::string(id) + "': " + std::string(reason) +
           " (needs a newer Vestral build)\n";
}

TEST(CatalogLoading, ValidCatalogLoadsSilently) {
    ModelCatalog c = fixture::valid_catalog();
    c.execution_approvals = fixture::valid_approvals();
    const Loaded loaded = load(c);
    // Serves as the baseline for the other tests: the unedited fixtures give no warnings, so any
    // stderr text elsewhere comes from the edit.
    EXPECT_EQ(loaded.outcome, "<ok>");
    EXPECT_EQ(loaded.stderr_text, "");
    ASSERT_TRUE(loaded.catalog);
    EXPECT_EQ(loaded.catalog->models, c.models);
    EXPECT_EQ(loaded.catalog->execution_approvals, c.execution_approvals);
}

TEST(CatalogLoading, ParseFailureNamesTheLabel) {
    ::testing::internal::CaptureStderr();
    // The object is cut off before its closing brace, so this fails as syntax before any catalog
    // check. Only the prefix with the label is compared, leaving the parser's own wording open.
    auto r = load_model_catalog("{\"schema_version\":1", "file:///tmp/c.json");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<CatalogError::Parse>(r.error().kind));
    EXPECT_TRUE(fmt_catalog_error(r.error()).starts_with("Could not parse model catalog 'file:///tmp/c.json': "))
        << fmt_catalog_error(r.error());
}

TEST(CatalogLoading, HidingReasons) {
    // Appends an edited copy of the valid model instead of changing the original, so a usable
    // model remains after hiding. The edit runs after the id is set, which lets the blank-id row
    // replace "future".
    const auto model_edit = [](std::function<void(CatalogModel&)> edit) {
        return [edit](ModelCatalog& c) {
            CatalogModel m = fixture::valid_model();
            m.id = "future";
            edit(m);
            c.models.push_back(m);
        };
    };
    const auto backend_edit = [](std::function<void(CatalogBackend&)> edit) {
        return [edit](ModelCatalog& c) {
            CatalogBackend b = fixture::valid_backend();
            b.id = "future";
            edit(b);
            c.backends.push_back(b);
        };
    };
    // When several things are unrecognized, the row expects one warning, for the first in a fixed
    // order. For models, kind comes before license class; for backends, the order is vendor,
    // activation state, host ABI schema, file role.
    struct Row {
        const char* name;
        std::function<void(ModelCatalog&)> add;
        std::string warning;
    } rows[] = {
        {"kind and license unknown, blank id", model_edit([](CatalogModel& m) {
             m.kind = CatalogModelKind::Unrecognized;
             m.license_class = CatalogLicenseClass::Unrecognized;
             m.id = " ";
         }),
         hiding("model", " ", "unrecognized kind")},
        {"license class", model_edit([](CatalogModel& m) { m.license_class = CatalogLicenseClass::Unrecognized; }),
         hiding("model", "future", "unrecognized license_class")},
        {"capability role", model_edit([](CatalogModel& m) {
             // Uses a known kind, leaving the role as the sole reason to hide the entry.
             m.kind = CatalogModelKind::CapabilityPack;
             m.capability = backend::CatalogCapability{"f", backend::CapabilityRole::Unrecognized};
         }),
         hiding("model", "future", "unrecognized capability role")},
        {"vendor before everything else", backend_edit([](CatalogBackend& b) {
             b.vendor = BackendVendor::Unrecognized;
             b.activation.state = backend::BackendActivationState::Unrecognized;
             b.host_abi.schema_version = 2;
             b.files[0].role = BackendFileRole::Unrecognized;
         }),
         hiding("backend", "future", "unrecognized vendor")},
        {"activation state before schema", backend_edit([](CatalogBackend& b) {
             b.activation.state = backend::BackendActivationState::Unrecognized;
             b.host_abi.schema_version = 2;
         }),
         hiding("backend", "future", "unrecognized activation state")},
        {"schema before file role", backend_edit([](CatalogBackend& b) {
             b.host_abi.schema_version = 2;
             b.files[0].role = BackendFileRole::Unrecognized;
         }),
         "vestral: catalog: hiding backend 'future': unsupported host ABI schema 2 (this build supports 3)\n"},
        {"file role of a pack that would fail its checks", backend_edit([](CatalogBackend& b) {
             // The initializer list copies both elements before the vector is replaced, so reading
             // b.files here works. Only the second file has the unknown role, so looking at
             // files[0] alone would miss it.
             b.files = {b.files[0], b.files[0]};
             b.files[1].role = BackendFileRole::Unrecognized;
         }),
         hiding("backend", "future", "unrecognized file role")},
    };
    for (const auto& row : rows) {
        ModelCatalog c = fixture::valid_catalog();
        row.add(c);
        const Loaded loaded = load(c);
        EXPECT_EQ(loaded.outcome, "<ok>") << row.name;
        EXPECT_EQ(loaded.stderr_text, row.warning) << row.name;
        ASSERT_TRUE(loaded.catalog) << row.name;
        // Compares with a fresh fixture: the appended entry is gone and the original is unchanged.
        EXPECT_EQ(loaded.catalog->models, fixture::valid_catalog().models) << row.name;
        ASSERT_EQ(loaded.catalog->backends.size(), 1u) << row.name;
        EXPECT_EQ(loaded.catalog->backends[0].id, "cuda-12") << row.name;
    }
}

TEST(CatalogLoading, WarningsPrecedeTheSchemaAndModelChecks) {
    ModelCatalog c = fixture::valid_catalog();
    c.models[0].kind = CatalogModelKind::Unrecognized;
    // Copied after the kind was changed, so both models are hidden and none remain.
    c.models.push_back(c.models[0]);
    c.models[1].id = "second";
    c.backends[0].vendor = BackendVendor::Unrecognized;
    // Models are reported first, in catalog order, then backends.
    const std::string warnings = hiding("model", "moonshine-tiny", "unrecognized kind") +
                                 hiding("model", "second", "unrecognized kind") +
                                 hiding("backend", "cuda-12", "unrecognized vendor");

    const Loaded empty = load(c);
    EXPECT_EQ(empty.outcome, "Invalid model catalog: catalog must contain at least one model");
    EXPECT_EQ(empty.stderr_text, warnings);

    // The catalog still has no usable model, yet the version error now wins, so the version is
    // checked before the count. The warnings stay the same, so hiding comes before both.
    c.schema_version = 2;
    const Loaded newer = load(c);
    EXPECT_EQ(newer.outcome, "Unsupported model catalog schema_version 2; update Vestral to read this catalog.");
    EXPECT_EQ(newer.stderr_text, warnings);
}

TEST(CatalogLoading, StepsInOrder) {
    // The first two rows plant faults in two steps, and the message tells which step ran first. In
    // the hiding row, the only backend disappears, so the cuda approval no longer has a matching
    // plugin. The last row shows that approvals are optional.
    struct Row {
        const char* name;
        std::function<void(ModelCatalog&)> edit;
        std::string outcome;
    } rows[] = {
        {"models before backends",
         [](ModelCatalog& c) {
             c.models[0].recommended_quant = "q4";
             c.backends[0].id = "";
         },
         "Catalog model 'moonshine-tiny' has recommended_quant 'q4', but no matching quant entry."},
        {"backends before approvals",
         [](ModelCatalog& c) {
             c.backends[0].version = "";
             c.execution_approvals->schema_version = 9;
         },
         "Invalid model catalog: backend 'cuda-12' version must not be empty"},
        {"qualification-only decision",
         [](ModelCatalog& c) { c.execution_approvals->cells[0].decision = ApprovalDecision::QualificationOnly; },
         "Invalid model catalog: qualification-only or unknown decisions cannot enter ordinary execution approvals"},
        {"approvals see the catalog after hiding",
         [](ModelCatalog& c) { c.backends[0].activation.state = backend::BackendActivationState::Unrecognized; },
         "Invalid model catalog: execution approval plugin does not match provider 'cuda'"},
        {"no matrix", [](ModelCatalog& c) { c.execution_approvals.reset(); }, "<ok>"},
    };
    for (const auto& row : rows) {
        ModelCatalog c = fixture::valid_catalog();
        // Must come before the edit, since several rows dereference execution_approvals.
        c.execution_approvals = fixture::valid_approvals();
        row.edit(c);
        EXPECT_EQ(load(c).outcome, row.outcome) << row.name;
    }
}

TEST(CatalogLoading, SourceLabelDecidesLocalBackendFiles) {
    // The same catalog is loaded twice and only the label differs: a file URL is accepted when the
    // catalog itself came from a file URL and refused when it came over https.
    ModelCatalog c = fixture::valid_catalog();
    c.backends[0].files[0].url = "file:///opt/vestral/ggml-cuda.so";
    EXPECT_EQ(load(c, "file:///opt/vestral/catalog.json").outcome, "<ok>");
    EXPECT_EQ(load(c, "https://catalog.example/v1/catalog.json").outcome,
              "Invalid model catalog: backend 'cuda-12' file 'ggml-cuda.so' URL must use https://");
}

TEST(CatalogLoading, ApprovalWordsReadWithoutError) {
    // Unknown words and the refused decision read; only the check refuses them.
    const std::string cell =
        R"({"pack_content_sha256":"a","family":"f","model_id":"m","quant":"q","topology":"t","provider":"rocm",)"
        R"("device_target":"d","placement":{"hybrid":null},"output_plan":"x","reuse_mode":"y","capture_mode":"z",)"
        R"("scheduler_mode":"w","evidence_revision":1,"activation_modes":["auto","later"],"plugin_sha256":"p",)"
        R"("decision":"qualification_only","tombstone_sha256":null})";
    auto read = json::from_text<CatalogExecutionApprovalCell>(cell);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->provider, ApprovalProvider::Unrecognized);
    // The placement is written as an object with one key and a null value, and that key selects
    // Hybrid.
    EXPECT_EQ(read->placement, ApprovalPlacement::Hybrid);
    // The unknown word "later" keeps its place in the list as Unrecognized instead of being
    // dropped.
    EXPECT_EQ(read->activation_modes,
              (std::vector{ApprovalActivationMode::Auto, ApprovalActivationMode::Unrecognized}));
    EXPECT_EQ(read->decision, ApprovalDecision::QualificationOnly);
    EXPECT_FALSE(read->approved_target_set_sha256);
    // Cuts the text before decision and closes the object again, giving valid JSON without
    // decision and tombstone_sha256; the read must fail.
    EXPECT_FALSE(json::from_text<CatalogExecutionApprovalCell>(cell.substr(0, cell.find(R"(,"decision")")) + "}"));
}

}  // namespace
}  // namespace vestral::catalog
