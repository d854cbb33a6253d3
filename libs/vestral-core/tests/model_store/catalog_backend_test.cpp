/*
 * Checks how one backend entry of a catalog, and the small capability record, are read from JSON,
 * down to the exact error texts. Entries are assembled as raw JSON around a valid default, so a
 * test states just the part it changes. Accepted texts go through read_both, which reads them from
 * text and from a parsed value; refused ones are compared with the bare message or with
 * to_string(), which adds line and column for text input. The checks stop at reading: rules on
 * digest length or on the need for a plugin file play no part here.
 */
#include "backend/catalog_backend.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/catalog_capability.h"

namespace vestral::backend {
namespace {

using catalog::BackendFileRole;

// The length of this text is part of two expected errors in RefusalTexts: it is 161 characters
// long, and the entries built around it end at columns 242 and 244. Adding or renaming a key here
// shifts both numbers.
const std::string kHostAbi =
    R"({"schema_version":3,"fingerprint":"f","target":"t","crt":"c","ggml_backend_api_version":2,)"
    R"("ggml_revision":"r","ggml_headers_sha256":"h","vestral_ffi_sha256":"v"})";
// Gives no role, so the file reads as Runtime. The two-character digest is accepted because
// reading a record does not check it.
const std::string kFile = R"({"filename":"ggml-cuda.dll","url":"https://x/p","sha256":"ab","size_bytes":5})";

// An entry with the seven keys it cannot do without; `lead` holds members placed before them,
// each followed by a comma.
struct Entry {
    std::string lead = "";
    // Raw JSON with its quotes included, so a test can put a number, null or an object where the
    // vendor word belongs.
    std::string vendor = R"("cuda")";
    std::string files = "[" + kFile + "]";

    // `lead` comes right after the opening brace, so columns in expected errors can be counted
    // from the start: with the lead `"id":7,` the text opens with `{"id":7`, and the 7 stands in
    // column 7.
    std::string text() const {
        return "{" + lead + R"("id":"cuda-12","vendor":)" + vendor +
               R"(,"version":"1.0","display_name":"CUDA 12","min_cli_version":"0.9","host_abi":)" + kHostAbi +
               R"(,"files":)" + files + "}";
    }
};

std::string entry(const std::string& lead = "") { return Entry{.lead = lead}.text(); }

// Reads straight from text, and through a parsed value: both must agree on success.
template <class T>
std::optional<T> read_both(const std::string& text) {
    auto from_text = json::from_text<T>(text);
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    // If the text is not JSON, the parse error stands in for the second result, so a missing value
    // is not dereferenced and the comparison below still runs.
    auto from_value = parsed ? json::from_value<T>(*parsed) : json::Result<T>(std::unexpected(parsed.error()));
    // The streamed part is evaluated on a mismatch, when exactly one side has failed. If the text
    // read worked, the error must be from_value's, so error() is not called on a success.
    EXPECT_EQ(from_text.has_value(), from_value.has_value())
        << text << ": " << (from_text ? from_value.error().to_string() : from_text.error().to_string());
    if (!from_text) return std::nullopt;
    return std::move(*from_text);
}

// An accepted text yields `<ok>`, so a refusal that does not happen shows up as an ordinary string
// mismatch.
template <class T>
std::string error_of(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<ok>") : r.error().to_string();
}

TEST(CatalogBackendRecord, SevenKeysSuffice) {
    auto b = read_both<CatalogBackend>(entry());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "cuda-12");
    EXPECT_EQ(b->vendor, BackendVendor::Cuda);
    EXPECT_FALSE(b->description);
    EXPECT_TRUE(b->targets.empty());
    EXPECT_FALSE(b->min_driver_api);
    EXPECT_EQ(b->min_cli_version, "0.9");
    // The entry has no activation key; the record then reads as PublishedInert, with both digests
    // unset.
    EXPECT_EQ(b->activation.state, BackendActivationState::PublishedInert);
    EXPECT_FALSE(b->activation.hardware_evidence_sha256);
    EXPECT_FALSE(b->activation.qualification_source_catalog_sha256);
    EXPECT_EQ(b->host_abi.fingerprint, "f");
    ASSERT_EQ(b->files.size(), 1u);
    EXPECT_EQ(b->files[0].role, BackendFileRole::Runtime);

    // `skip` is not a field of the record; its nested value is passed over without an error.
    auto full = read_both<CatalogBackend>(
        entry(R"("description":"Fast","targets":["sm_86","sm_89"],"activation":{"state":"qualified"},"skip":{"x":[{}]},)"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->description, "Fast");
    EXPECT_EQ(full->targets, (std::vector<std::string>{"sm_86", "sm_89"}));
    EXPECT_EQ(full->activation.state, BackendActivationState::Qualified);
}

TEST(CatalogBackendRecord, MinDriverIsASecondNameOfMinDriverApi) {
    for (const char* lead : {R"("min_driver":"12.4",)", R"("min_driver_api":"12.4",)"}) {
        auto b = read_both<CatalogBackend>(entry(lead));
        ASSERT_TRUE(b) << lead;
        EXPECT_EQ(b->min_driver_api, "12.4") << lead;
    }
    // For these optional strings null means the same as leaving the key out. targets and
    // activation differ: RefusalTexts expects null to be refused there.
    for (const char* lead : {R"("min_driver":null,)", R"("min_driver_api":null,)", R"("description":null,)"}) {
        auto b = read_both<CatalogBackend>(entry(lead));
        ASSERT_TRUE(b) << lead;
        EXPECT_FALSE(b->min_driver_api);
        EXPECT_FALSE(b->description);
    }
    // Both names in one object, in either order, name the first one.
    for (const char* lead : {R"("min_driver":"1","min_driver_api":"1",)", R"("min_driver_api":"1","min_driver":"1",)"}) {
        const std::string text = entry(lead);
        auto from_text = json::from_text<CatalogBackend>(text);
        ASSERT_FALSE(from_text);
        // Both spellings fill one field, so the error names min_driver_api even when min_driver is
        // the second key. For text input the bare message is compared, because to_string() would
        // add a position; an error from a parsed value has none.
        EXPECT_EQ(from_text.error().message, "duplicate field `min_driver_api`") << lead;
        auto from_value = json::from_value<CatalogBackend>(*json::parse(text));
        ASSERT_FALSE(from_value);
        EXPECT_EQ(from_value.error().to_string(), "duplicate field `min_driver_api`") << lead;
    }
}

// Columns count from 1 and mark the end of the token that settled the error: `{"targets":null` is
// 15 characters long, so the null is refused at column 15. A missing field is noticed at the
// closing brace of its object. In the repeated `id` row the lead's key is read first, and the
// entry's own key, ending at column 14, is the duplicate.
TEST(CatalogBackendRecord, RefusalTexts) {
    const std::string abi = R"("host_abi":)" + kHostAbi;
    struct Row {
        std::string text;
        std::string error;
    } rows[] = {
        {R"({"id":"a","vendor":"cpu","version":"1","display_name":"d",)" + abi + R"(,"files":[]})",
         "missing field `min_cli_version` at line 1 column 242"},
        {R"({"vendor":"cpu","version":"1","display_name":"d","min_cli_version":"1",)" + abi + "}",
         "missing field `id` at line 1 column 244"},
        {entry(R"("id":7,)"), "invalid type: integer `7`, expected a string at line 1 column 7"},
        {entry(R"("targets":null,)"), "invalid type: null, expected a sequence at line 1 column 15"},
        {entry(R"("activation":null,)"), "invalid type: null, expected struct CatalogBackendActivation at line 1 column 18"},
        {entry(R"("targets":["sm_86",8],)"), "invalid type: integer `8`, expected a string at line 1 column 21"},
        {entry(R"("id":"a",)"), "duplicate field `id` at line 1 column 14"},
        {R"("cuda")", "invalid type: string \"cuda\", expected struct CatalogBackend at line 1 column 6"},
        {entry(R"("min_driver":1,)"), "invalid type: integer `1`, expected a string at line 1 column 15"},
        // Errors inside nested records and lists are errors of the entry.
        {R"({"id":"a","vendor":"cpu","version":"1","display_name":"d","min_cli_version":"1","host_abi":{"crt":"c"},"files":[]})",
         "missing field `schema_version` at line 1 column 102"},
        {R"({"files":[{"filename":"f","url":"u","mirrors":null,"sha256":"s","size_bytes":1}]})",
         "invalid type: null, expected a sequence at line 1 column 50"},
        {R"({"files":[{"filename":"f","url":"u","sha256":"s","size_bytes":-1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 64"},
        {R"({"files":[{"filename":"f","url":"u","sha256":"s","size_bytes":2.5}]})",
         "invalid type: floating point `2.5`, expected u64 at line 1 column 65"},
        {R"({"files":[{"filename":"f","url":"u","mirrors":[{"source":"hf"}],"sha256":"s","size_bytes":1}]})",
         "missing field `url` at line 1 column 62"},
    };
    // When several fields are absent, the first one is named: the second row lacks both id and
    // files and reports id. Text is read front to back, so rows that open with a bad files list
    // fail there, before the absent id is noticed.
    for (const auto& row : rows) EXPECT_EQ(error_of<CatalogBackend>(row.text), row.error) << row.text;
}

// In array form the position decides the field, in the order of `all` below. Indexes 4, 5, 6 and 8
// (description, targets, min_driver_api and activation) have defaults; the others must be given.
TEST(CatalogBackendRecord, ArrayFormNeedsEveryElementWithoutADefault) {
    const std::string files = "[" + kFile + "]";
    // Element n of an eleven-element entry; the first `count` are given.
    auto array_of = [&](size_t count) {
        const std::string all[] = {R"("id")", R"("cpu")", R"("1")", R"("d")", "null", "[]", "null", R"("0.9")",
                                   R"({"state":"activated"})", kHostAbi, files};
        std::string out = "[";
        for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + all[i];
        return out + "]";
    };
    auto whole = read_both<CatalogBackend>(array_of(11));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->vendor, BackendVendor::Cpu);
    EXPECT_EQ(whole->min_cli_version, "0.9");
    EXPECT_EQ(whole->activation.state, BackendActivationState::Activated);
    ASSERT_EQ(whole->files.size(), 1u);

    struct Row {
        size_t count;
        // The first missing index that has no default. With 4 elements, indexes 4 to 6 can be
        // defaulted, so 7 (min_cli_version) is named; with 8 elements, index 8 is activation, so 9
        // (host_abi) is named.
        size_t index;
    } rows[] = {{0, 0}, {3, 3}, {4, 7}, {7, 7}, {8, 9}, {9, 9}, {10, 10}};
    for (const auto& row : rows) {
        auto r = json::from_text<CatalogBackend>(array_of(row.count));
        ASSERT_FALSE(r) << row.count;
        EXPECT_EQ(r.error().message,
                  "invalid length " + std::to_string(row.index) + ", expected struct CatalogBackend with 11 elements")
            << row.count;
    }
    // Cuts off the closing bracket and appends a twelfth element. Surplus input is refused as
    // trailing characters, not as a wrong length.
    auto longer = json::from_text<CatalogBackend>(array_of(11).substr(0, array_of(11).size() - 1) + ",1]");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message, "trailing characters");
}

TEST(CatalogBackendRecord, FilesInArrayForm) {
    // Five elements reach size_bytes, the last field without a default; role and the two
    // extraction fields after it take theirs.
    auto five = read_both<CatalogBackend>(Entry{.files = R"([["f","u",[],"s",9]])"}.text());
    ASSERT_TRUE(five);
    ASSERT_EQ(five->files.size(), 1u);
    EXPECT_EQ(five->files[0].size_bytes, 9u);
    EXPECT_EQ(five->files[0].role, BackendFileRole::Runtime);
    EXPECT_FALSE(five->files[0].extract_subdir);
    EXPECT_FALSE(five->files[0].extracted_tree_sha256);

    // The number in the error is the index that is missing, not the count of elements given:
    // `["f","u"]` has two, but index 2, mirrors, has a default, so 3 (sha256) is named.
    struct Row {
        const char* file;
        const char* error;
    } rows[] = {{R"(["f"])", "invalid length 1, expected struct CatalogBackendFile with 8 elements"},
                {R"(["f","u"])", "invalid length 3, expected struct CatalogBackendFile with 8 elements"},
                {R"(["f","u",[],"s"])", "invalid length 4, expected struct CatalogBackendFile with 8 elements"},
                {R"(["f","u",[],"s",1,"plugin",null,null,0])", "trailing characters"}};
    for (const auto& row : rows) {
        auto r = json::from_text<catalog::CatalogBackendFile>(row.file);
        ASSERT_FALSE(r) << row.file;
        EXPECT_EQ(r.error().message, row.error) << row.file;
    }
}

// Vendor words match exactly: `CUDA` and ` cuda` are not cuda. Another string still reads, as
// Unrecognized, so the entry survives. An object with the word as its key and null as its value
// means the same as the plain word, while a value of 1 there is refused.
TEST(BackendVendorVocabulary, UnknownWordsReadAsUnrecognizedOtherValuesFail) {
    struct Row {
        const char* vendor;
        std::optional<BackendVendor> read;  // nullopt: refused
        const char* error;
    } rows[] = {
        {R"("cpu")", BackendVendor::Cpu, nullptr},
        {R"("vulkan")", BackendVendor::Vulkan, nullptr},
        {R"("hip")", BackendVendor::Hip, nullptr},
        {R"("cuda")", BackendVendor::Cuda, nullptr},
        {R"("CUDA")", BackendVendor::Unrecognized, nullptr},
        {R"("metal")", BackendVendor::Unrecognized, nullptr},
        {R"("")", BackendVendor::Unrecognized, nullptr},
        {R"(" cuda")", BackendVendor::Unrecognized, nullptr},
        {R"({"hip":null})", BackendVendor::Hip, nullptr},
        {R"({"metal":null})", BackendVendor::Unrecognized, nullptr},
        {R"({"hip":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {"7", std::nullopt, "expected value"},
        {"null", std::nullopt, "expected value"},
        {"true", std::nullopt, "expected value"},
        {R"(["cuda"])", std::nullopt, "expected value"},
    };
    for (const auto& row : rows) {
        const std::string text = Entry{.vendor = row.vendor}.text();
        if (row.read) {
            auto b = read_both<CatalogBackend>(text);
            ASSERT_TRUE(b) << row.vendor;
            EXPECT_EQ(b->vendor, *row.read) << row.vendor;
        } else {
            auto r = json::from_text<CatalogBackend>(text);
            ASSERT_FALSE(r) << row.vendor;
            EXPECT_EQ(r.error().message, row.error) << row.vendor;
            // Reads the vendor on its own, without an entry around it, and expects the same
            // message. The row's text must itself be valid JSON, because the parse result is
            // dereferenced directly.
            auto v = json::from_value<BackendVendor>(*json::parse(row.vendor));
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message, row.error) << row.vendor;
        }
    }
    EXPECT_EQ(backend_vendor_name(BackendVendor::Vulkan), "vulkan");
    // Unrecognized prints as `unknown`, so the word that stood in the catalog cannot be recovered
    // from the enum value.
    EXPECT_EQ(backend_vendor_name(BackendVendor::Unrecognized), "unknown");
}

// An unknown role word is accepted as Unrecognized, while a role that is absent or is a number
// refuses the record.
TEST(CatalogCapabilityRecord, RolesAndRefusals) {
    struct Row {
        const char* text;
        std::optional<CapabilityRole> role;  // nullopt: refused with `error`
        const char* error;
    } rows[] = {
        {R"({"feature":"diarization","role":"speaker-segmenter"})", CapabilityRole::SpeakerSegmenter, nullptr},
        {R"({"feature":"f","role":"speaker-embedder","x":{"y":[1]}})", CapabilityRole::SpeakerEmbedder, nullptr},
        {R"({"feature":"f","role":{"forced-aligner":null}})", CapabilityRole::ForcedAligner, nullptr},
        {R"(["f","punctuation-restorer"])", CapabilityRole::PunctuationRestorer, nullptr},
        {R"({"feature":"f","role":"aligner"})", CapabilityRole::Unrecognized, nullptr},
        {R"({"feature":"f"})", std::nullopt, "missing field `role` at line 1 column 15"},
        {R"(["f"])", std::nullopt, "invalid length 1, expected struct CatalogCapability with 2 elements at line 1 column 5"},
        {R"({"feature":"f","role":2})", std::nullopt, "expected value at line 1 column 23"},
    };
    for (const auto& row : rows) {
        if (row.role) {
            auto c = read_both<CatalogCapability>(row.text);
            ASSERT_TRUE(c) << row.text;
            EXPECT_EQ(c->role, *row.role) << row.text;
        } else {
            EXPECT_EQ(error_of<CatalogCapability>(row.text), row.error) << row.text;
        }
    }
    // Reading null succeeds and yields an empty optional: the first check is on the read, the
    // second on the optional inside it.
    auto none = json::from_text<std::optional<CatalogCapability>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vestral::backend
