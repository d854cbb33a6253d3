/*
 * Checks the sentences made from catalog, model reference and backend selection errors. An error
 * wraps one struct that holds the values, and the matching fmt function puts them into a fixed
 * sentence, joining lists with a comma and a space. The errors are built by hand, so no catalog is
 * loaded.
 */
#include "catalog/catalog_error.h"

#include <gtest/gtest.h>

namespace vestral::catalog {
namespace {

TEST(CatalogErrorText, FillsPlaceholdersInOrder) {
    EXPECT_EQ(fmt_catalog_error({CatalogError::UnsupportedSchema{2}}),
              "Unsupported model catalog schema_version 2; update Vestral to read this catalog.");
    EXPECT_EQ(fmt_catalog_error({CatalogError::ConflictingQuantSelection{"q8", "fp16"}}),
              "Conflicting quant selection: reference requested 'q8' but --quant requested 'fp16'.");
    EXPECT_EQ(fmt_catalog_error({CatalogError::QuantNotProvided{"whisper-tiny", "q2", {"whisper-tiny:q8", "whisper-tiny:fp16"}}}),
              "Model 'whisper-tiny' does not provide quant 'q2'. Available pulls: whisper-tiny:q8, whisper-tiny:fp16.");
    EXPECT_EQ(fmt_catalog_error({CatalogError::ModelNeedsNewerBuild{"qwen3-asr-1.7b", "0.2.0", "0.1.0"}}),
              "Model 'qwen3-asr-1.7b' requires Vestral >= 0.2.0 (this build is 0.1.0). Update Vestral to use it.");
    // The JSON error's own text follows the colon. Built by hand, it has no position, so no line
    // and column come after the field name.
    EXPECT_EQ(fmt_catalog_error({CatalogError::Parse{"catalog.json", json::missing_field("models")}}),
              "Could not parse model catalog 'catalog.json': missing field `models`");
    EXPECT_EQ(fmt_catalog_error({CatalogError::Invalid{"model 'x' contains an empty quant selector"}}),
              "Invalid model catalog: model 'x' contains an empty quant selector");
}

// The error must own its strings: `reference` is overwritten once the error is built and destroyed
// when the lambda returns, so a view into it would show other text or dangle.
TEST(CatalogErrorText, OutlivesTheTextsItWasBuiltFrom) {
    const CatalogError error = [] {
        std::string reference = "qwen";
        CatalogError built{CatalogError::AmbiguousModelReference{reference, {"qwen3-asr-1.7b", "qwen3-asr-0.6b"}}};
        reference.assign("overwritten");
        return built;
    }();
    EXPECT_EQ(fmt_catalog_error(error),
              "Model reference 'qwen' is ambiguous. Use one of: qwen3-asr-1.7b, qwen3-asr-0.6b.");
}

// The line break is part of the text, and none follows the last line.
TEST(ModelReferenceErrorText, UnknownModelSpansTwoLines) {
    EXPECT_EQ(fmt_model_reference_error({ModelReferenceError::UnknownModel{"whisper:huge"}}),
              "Unknown model: whisper:huge\nRun `vestral list` to see available models.");
    EXPECT_EQ(fmt_model_reference_error({ModelReferenceError::FamilyLacksTag{"whisper", "huge", {"tiny", "base"}}}),
              "Model family 'whisper' does not have variant tag 'huge'. Available tags: tiny, base.");
}

TEST(BackendSelectionErrorText, NamesKindAbiAndTarget) {
    EXPECT_EQ(fmt_backend_selection_error({BackendSelectionError::NoBackends{}}),
              "The catalog declares no downloadable backends.");
    // Kind, host ABI and device target are given as string literals, so swapping two of them would
    // still compile; the expected sentence pins their order.
    EXPECT_EQ(fmt_backend_selection_error({BackendSelectionError::SeveralMatch{"cuda", "abi-1", "sm_89", {"a", "b"}}}),
              "More than one cuda backend pack matches host ABI 'abi-1' and device target 'sm_89': a, b.");
}

}  // namespace
}  // namespace vestral::catalog
