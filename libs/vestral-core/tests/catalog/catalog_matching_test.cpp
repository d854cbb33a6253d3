/*
 * Runs tables of inputs through three matching functions, for quant labels, minimum backend
 * versions and model names. They differ in how much they normalize: quant candidates are trimmed
 * and mapped to a canonical label, versions are compared as numbers, and names must match byte for
 * byte.
 */
#include "catalog/catalog_matching.h"

#include <gtest/gtest.h>

#include <vector>

namespace vestral::catalog {
namespace {

using backend::BackendVendor;

// Only the candidate is canonicalized. Candidate "q8" becomes "q8_0", so it matches a request for
// "q8_0" but not one for "q8". The mapping is case-sensitive: "q4" gives "q4_k", "Q4" does not.
// Either candidate label may match, and having no request matches anything.
TEST(QuantLabelMatch, CanonicalCandidateAgainstTheRequestAsWritten) {
    struct Row {
        std::optional<std::string_view> requested;
        std::string_view first, second;
        bool matches;
    } rows[] = {
        {std::nullopt, "anything", "", true},
        {"q8_0", "q8", "", true},
        {"q8_0", "q8_0", "", true},
        {"q8_0", "int8", "q8", true},
        {"q8_0", " q8\t", "", true},
        {"q8_0", "q4_k", "fp16", false},
        {"fp16", "f16", "", false},
        {"q4_k", "q4km", "", true},
        {"q4_k", "q4_k_s", "", false},
        {"q4_k_m", "q4_k_m", "q4_k_m", false},
        {"q4_k", "Q4_K_M", "q4", true},
        {"q4_k", "Q4_K_M", "Q4", false},
        {"q8", "q8", "", false},
        {"int8", "int8", "", true},
        {"", "", "", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(quant_label_matches(r.requested, {r.first, r.second}), r.matches)
            << r.requested.value_or("none") << " vs " << r.first << "/" << r.second;
    }
}

// Missing trailing parts count as zero, so "535" meets "535.0", and "1.2" fails "1.10" because 2
// is less than 10. Signs, suffixes, empty parts and values above the unsigned 64-bit maximum make
// a version unusable, and the minimum is then not met. Without a reference, a Cuda minimum fails
// while the Hip one passes.
TEST(MinimumVersion, NumericDottedComparisonOfDigitsAlone) {
    struct Row {
        BackendVendor kind;
        std::optional<std::string_view> minimum, reference;
        bool met;
    } rows[] = {
        {BackendVendor::Cuda, "535.0", "535", true},
        {BackendVendor::Cuda, "535.0", "535.a", false},
        {BackendVendor::Cuda, "535.0", "", false},
        {BackendVendor::Cuda, "535.0", std::nullopt, false},
        {BackendVendor::Cuda, std::nullopt, std::nullopt, true},
        {BackendVendor::Hip, "99", std::nullopt, true},
        {BackendVendor::Vulkan, "1.3", "1.2.999", false},
        {BackendVendor::Cuda, "1.2.0", " 1.2 ", true},
        {BackendVendor::Cuda, "9.9", "10.0", true},
        {BackendVendor::Cuda, "1.10", "1.2", false},
        {BackendVendor::Cuda, "12.4", "+12.4", false},
        {BackendVendor::Cuda, "+1", "2", false},
        {BackendVendor::Cuda, "1", "2-beta", false},
        {BackendVendor::Cuda, "1", "2.", false},
        {BackendVendor::Cuda, " ", "2", false},
        {BackendVendor::Cuda, "18446744073709551615", "18446744073709551615.0", true},
        {BackendVendor::Cuda, "1", "18446744073709551616", false},
    };
    for (const Row& r : rows) {
        // The reference goes first here, although the rows list the minimum first.
        EXPECT_EQ(meets_minimum_version(r.reference, {r.kind, r.minimum}), r.met)
            << r.minimum.value_or("none") << " vs " << r.reference.value_or("none");
    }
}

// A series query needs both the series name and a size among its members, so "small" fails. A text
// query is compared with the identifiers and aliases, not the size: "base" alone does not match,
// and empty text does not match an absent identifier.
TEST(ModelNameMatch, SeriesMembershipOrIdentifierAndAliasesByteExact) {
    const std::vector<std::string> members{"tiny", "base"};
    const std::vector<std::string> aliases{"whisper-small", "ws"};
    const ModelNameCandidate candidate{"whisper", "base", "whisper-base", "openai/whisper-base", aliases};
    const ModelNameCandidate no_alternate{"whisper", "small", "whisper-small-v2", std::nullopt, {}};
    struct Row {
        ModelNameQuery query;
        const ModelNameCandidate& candidate;
        bool matches;
    } rows[] = {
        {ResolvedSeries{"whisper", members}, candidate, true},
        {ResolvedSeries{"Whisper", members}, candidate, false},
        {ResolvedSeries{"whisper", members}, no_alternate, false},
        {ResolvedSeries{"whisper-base", members}, candidate, false},
        {std::string_view("whisper-base"), candidate, true},
        {std::string_view("openai/whisper-base"), candidate, true},
        {std::string_view("ws"), candidate, true},
        {std::string_view("WS"), candidate, false},
        {std::string_view(" ws"), candidate, false},
        {std::string_view("base"), candidate, false},
        {std::string_view(""), no_alternate, false},
    };
    for (const Row& r : rows) EXPECT_EQ(model_name_matches(r.query, r.candidate), r.matches);
}

}  // namespace
}  // namespace vestral::catalog
