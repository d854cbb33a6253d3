#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/catalog_backend_activation.h"
#include "catalog/catalog_model.h"

namespace vestral {
namespace {

using backend::BackendActivationState;
using backend::CatalogBackendActivation;
using catalog::CatalogModelKind;

template <class T>
std::string error_of(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<ok>") : r.error().to_string();
}

TEST(CatalogBackendActivationRecord, StatesAndEvidenceAsWritten) {
    const std::string digest(64, 'a');
    struct Row {
        std::string text;
        BackendActivationState state;
        std::string word;
    } rows[] = {
        {"{}", BackendActivationState::PublishedInert, "published-inert"},
        {R"({"state":"qualified"})", BackendActivationState::Qualified, "qualified"},
        {R"({"state":{"revoked":null}})", BackendActivationState::Revoked, "revoked"},
        {R"(["activated"])", BackendActivationState::Activated, "activated"},
        {"[]", BackendActivationState::PublishedInert, "published-inert"},
        {R"({"state":"Activated"})", BackendActivationState::Unrecognized, "unknown"},
        {R"({"state":""})", BackendActivationState::Unrecognized, "unknown"},
        {R"({"state":"published_inert","other":{"state":[1]}})", BackendActivationState::Unrecognized, "unknown"},
    };
    for (const auto& row : rows) {
        auto a = json::from_text<CatalogBackendActivation>(row.text);
        ASSERT_TRUE(a) << row.text << ": " << a.error().to_string();
        EXPECT_EQ(a->state, row.state) << row.text;
        EXPECT_EQ(backend::activation_state_word(a->state), row.word) << row.text;
        EXPECT_FALSE(a->qualification_source_catalog_sha256) << row.text;
    }

    // Null is absence; an empty or upper-case text is kept exactly, for the catalog's checks to refuse.
    auto evidence = json::from_text<CatalogBackendActivation>(
        R"({"hardware_evidence_sha256":null,"qualified_device_target":"","correctness_matrix_sha256":")" +
        std::string(64, 'A') + R"(","qualification_source_catalog_sha256":")" + digest + "\"}");
    ASSERT_TRUE(evidence) << evidence.error().to_string();
    EXPECT_FALSE(evidence->hardware_evidence_sha256);
    EXPECT_EQ(evidence->qualified_device_target, "");
    EXPECT_EQ(evidence->correctness_matrix_sha256, std::string(64, 'A'));
    EXPECT_EQ(evidence->qualification_source_catalog_sha256, digest);
    EXPECT_FALSE(evidence->correctness_receipts_sha256);
}

TEST(CatalogBackendActivationRecord, RefusalTexts) {
    struct Row {
        std::string text;
        std::string error;
    } rows[] = {
        {R"({"state":"revoked","state":"revoked"})", "duplicate field `state` at line 1 column 26"},
        {R"({"state":null})", "expected value at line 1 column 10"},
        {R"({"state":{"activated":true}})", "invalid type: boolean `true`, expected unit at line 1 column 26"},
        {R"({"qualified_driver_version":560})",
         "invalid type: integer `560`, expected a string at line 1 column 31"},
        {R"("activated")",
         "invalid type: string \"activated\", expected struct CatalogBackendActivation at line 1 column 11"},
        {R"(["qualified",null,null,null,null,null,null,null])", "trailing characters at line 1 column 44"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of<CatalogBackendActivation>(row.text), row.error) << row.text;
}

TEST(CatalogModelKindValue, SpellingsObjectFormAndRefusals) {
    struct Row {
        std::string text;
        std::optional<CatalogModelKind> kind;  // nullopt: refused with `error`
        std::string error;
    } rows[] = {
        {R"("asr-model")", CatalogModelKind::AsrModel, ""},
        {R"( "capability-pack")", CatalogModelKind::CapabilityPack, ""},
        {R"("translation-model")", CatalogModelKind::TranslationModel, ""},
        {R"({"translation-model":null})", CatalogModelKind::TranslationModel, ""},
        {R"("ASR-MODEL")", CatalogModelKind::Unrecognized, ""},
        {R"("translation_model")", CatalogModelKind::Unrecognized, ""},
        {R"("capability-pack ")", CatalogModelKind::Unrecognized, ""},
        {R"("")", CatalogModelKind::Unrecognized, ""},
        {R"({"diarizer":null})", CatalogModelKind::Unrecognized, ""},
        {R"({"translation-model":true})", std::nullopt,
         "invalid type: boolean `true`, expected unit at line 1 column 25"},
        {R"({"asr-model":null,"x":null})", std::nullopt, "expected value at line 1 column 17"},
        {"null", std::nullopt, "expected value at line 1 column 1"},
        {"1", std::nullopt, "expected value at line 1 column 1"},
        {"false", std::nullopt, "expected value at line 1 column 1"},
        {R"(["asr-model"])", std::nullopt, "expected value at line 1 column 1"},
    };
    for (const auto& row : rows) {
        auto got = json::from_text<CatalogModelKind>(row.text);
        if (row.kind) {
            ASSERT_TRUE(got) << row.text << ": " << got.error().to_string();
            EXPECT_EQ(*got, *row.kind) << row.text;
        } else {
            EXPECT_EQ(error_of<CatalogModelKind>(row.text), row.error) << row.text;
        }
    }
}

}  // namespace
}  // namespace vestral
