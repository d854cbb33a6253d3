// Reading the execution approval set and its cells: object and array forms, optional keys and
// the words of the enumerations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_execution_approval.h"
#include "catalog/execution_candidate.h"

namespace vestral::catalog {
namespace {

// Sixty-four lowercase hex characters, the form the digest checks accept. The same text fills both
// digest slots of a cell, index 0 and index 15.
const std::string kCellDigest(64, 'a');

// The eighteen values of a cell in key order, as JSON texts.
std::vector<std::string> approval_cell_values() {
    const std::string d = "\"" + kCellDigest + "\"";
    return {d,         "\"whisper\"", "\"tiny\"",     "\"q8_0\"",  "\"single\"",     "\"cuda\"",
            "\"sm_86\"", "null",      "\"hybrid\"",   "\"full_logits\"", "\"fresh_graph\"", "\"disabled\"",
            "\"enabled\"", "3",       "[\"auto\"]",   d,           "\"activatable\"", "null"};
}

// Joins the first count texts with commas into a JSON array, so a count below the size gives a
// short but well-formed array and 0 gives an empty one. The index is unchecked: count must not
// exceed values.size().
std::string approval_array(const std::vector<std::string>& values, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + values[i];
    return out + "]";
}

std::string approval_cell_error(const json::Result<CatalogExecutionApprovalCell>& r) { return r ? "<ok>" : r.error().message; }

TEST(ApprovalRecords, CellArrayFormNeedsAllEighteen) {
    const auto values = approval_cell_values();
    auto whole = json::from_text<CatalogExecutionApprovalCell>(approval_array(values, 18));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->provider, ApprovalProvider::Cuda);
    EXPECT_EQ(whole->placement, ApprovalPlacement::Hybrid);
    EXPECT_EQ(whole->scheduler_mode, ApprovalSchedulerMode::Enabled);
    EXPECT_EQ(whole->evidence_revision, 3u);
    // The JSON nulls at index 7 and index 17 read as empty optionals, yet they still count towards
    // the eighteen elements.
    EXPECT_FALSE(whole->approved_target_set_sha256);
    EXPECT_FALSE(whole->tombstone_sha256);
    // The optional keys are elements too: a short array fails even when only they are missing.
    for (std::size_t count : {0u, 7u, 17u}) {
        // The length in the message is the number of elements found, so 7 gives "invalid length
        // 7". With 17 only the closing null of the tombstone is gone, and the read still fails.
        EXPECT_EQ(approval_cell_error(json::from_text<CatalogExecutionApprovalCell>(approval_array(values, count))),
                  "invalid length " + std::to_string(count) + ", expected struct CatalogExecutionApprovalCell with 18 elements")
            << count;
    }
    EXPECT_EQ(approval_cell_error(json::from_text<CatalogExecutionApprovalCell>("\"cell\"")),
              "invalid type: string \"cell\", expected struct CatalogExecutionApprovalCell");
}

// Each row replaces only the provider of an otherwise valid cell, so the outcome hangs on that
// text. A word is accepted bare or as the key of an object holding null. Unknown words still read,
// as Unrecognized, and matching is exact: capitals or a leading space are enough to miss. A
// number, a null or an array is an error, as is a known key with a non-null value.
TEST(ApprovalRecords, EnumerationWords) {
    const struct {
        const char* provider;
        std::string expected;  // the provider read, or the error
    } rows[] = {
        {"\"vulkan\"", "vulkan"},
        {"\"CUDA\"", "unrecognized"},
        {"\" cuda\"", "unrecognized"},
        {"{\"hip\":null}", "hip"},
        {"{\"rocm\":null}", "unrecognized"},
        {"{\"hip\":1}", "invalid type: integer `1`, expected unit"},
        {"5", "expected value"},
        {"null", "expected value"},
        {"[\"cpu\"]", "expected value"},
    };
    for (const auto& row : rows) {
        auto values = approval_cell_values();
        values[5] = row.provider;
        auto r = json::from_text<CatalogExecutionApprovalCell>(approval_array(values, 18));
        EXPECT_EQ(r ? std::string(ApprovalProviderCodec::name_of(r->provider)) : r.error().message, row.expected) << row.provider;
    }
    auto values = approval_cell_values();
    // Reading keeps the order and the repeats; the capital in "Auto" makes the third mode
    // Unrecognized. Refusing repeats is left to validate_execution_approvals.
    values[14] = "[\"explicit\",\"explicit\",\"Auto\"]";
    // Index 17 is the tombstone. Index 16 still says activatable, a pair the reader lets through
    // and validate_execution_approvals refuses.
    values[17] = "\"" + kCellDigest + "\"";
    auto modes = json::from_text<CatalogExecutionApprovalCell>(approval_array(values, 18));
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->activation_modes, (std::vector{ApprovalActivationMode::Explicit, ApprovalActivationMode::Explicit,
                                                    ApprovalActivationMode::Unrecognized}));
    EXPECT_EQ(modes->tombstone_sha256, kCellDigest);
}

TEST(ApprovalRecords, SetForms) {
    const std::string cell = approval_array(approval_cell_values(), 18);
    // The set is an object while its cell is an array, so the two forms can be mixed in one text.
    // The unknown key "extra" is skipped together with its nested value.
    const std::string object = R"({"schema_version":1,"release_subject":"r","core_commit":"c","binary_sha256":"b",)"
                               R"("matrix_sha256":"m","capability_epoch":18446744073709551615,"extra":{"x":[1]},"cells":[)" +
                               cell + "]}";
    auto set = json::from_text<CatalogExecutionApprovalSet>(object);
    ASSERT_TRUE(set) << set.error().to_string();
    // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed integer or a
    // double would not keep it.
    EXPECT_EQ(set->capability_epoch, 18446744073709551615u);
    ASSERT_EQ(set->cells.size(), 1u);
    auto array = json::from_text<CatalogExecutionApprovalSet>(R"([1,"r","c","b","m",2,[]])");
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->cells.empty());
    const struct {
        std::string text;
        std::string error;
    } rows[] = {
        {R"([1,"r","c","b","m",2])", "invalid length 6, expected struct CatalogExecutionApprovalSet with 7 elements"},
        {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
        {R"({"schema_version":1})", "missing field `release_subject`"},
        {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"7", "invalid type: integer `7`, expected struct CatalogExecutionApprovalSet"},
    };
    // The rows with a repeated key or a bad value also lack fields, so they show that those faults
    // are reported before a missing field. 4294967296 is 2^32, one past the u32 maximum.
    for (const auto& row : rows) {
        auto r = json::from_text<CatalogExecutionApprovalSet>(row.text);
        EXPECT_EQ(r ? "<ok>" : r.error().message, row.error) << row.text;
    }
}

// A returned fault means refusal, and an empty optional means the candidate passes. The candidate
// starts with two faults, a digest of 65 characters and Cpu with Hybrid, which are repaired one at
// a time to show the order of the checks.
TEST(ApprovalRecords, CandidateCheckReportsTheFirstFault) {
    ExactExecutionCandidate candidate{.pack_content_sha256 = std::string(65, 'a'),
                                      .family = "whisper",
                                      .model_id = "tiny",
                                      .quant = "q8_0",
                                      .topology = "single",
                                      .provider = ApprovalProvider::Cpu,
                                      .device_target = "x86_64",
                                      .placement = ApprovalPlacement::Hybrid,
                                      .evidence_revision = 1};
    auto fault = check_exact_candidate(candidate);
    ASSERT_TRUE(fault);
    EXPECT_EQ(capability_approval_error_text(*fault), "capability approval field 'pack_content_sha256' is invalid");
    candidate.pack_content_sha256.pop_back();
    fault = check_exact_candidate(candidate);
    ASSERT_TRUE(fault);
    EXPECT_EQ(capability_approval_error_text(*fault), "execution candidate provider and placement are incompatible");
    candidate.placement = ApprovalPlacement::CpuOnly;
    EXPECT_FALSE(check_exact_candidate(candidate));
    // CpuOnly has just been accepted with Cpu, so the fault now comes from the provider alone.
    candidate.provider = ApprovalProvider::Unrecognized;
    EXPECT_TRUE(check_exact_candidate(candidate));
}

}  // namespace
}  // namespace vestral::catalog
