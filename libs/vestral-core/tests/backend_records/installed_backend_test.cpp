/*
 * Feeds hand-written JSON to the parser of installed backend records and compares the resulting
 * fields or the exact error text. Small builders assemble a valid record around one replaceable
 * piece, so each row shows only what it changes. The parser is lenient about layout, taking any
 * key order, unknown keys and positional arrays, but strict about types, missing fields and
 * duplicates. It does not judge meaning: an older schema number, an unknown role or an empty file
 * list is read without complaint.
 */
#include "backend/installed_backend.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog_fixture.h"

namespace vestral::backend {
namespace {

using catalog::BackendFileRole;

// The expected value and the JSON text come from the same fixture object, so the comparison after
// parsing is a round trip and holds whatever values the fixture has.
const BackendHostAbi kAbi = catalog::fixture::valid_backend().host_abi;
const std::string kHostAbi = json::to_text(kAbi);
// The file digest is upper-case and the one of the placed file lower-case, so a reader that
// normalised either would be noticed. Both optional members are left out on purpose.
const std::string kPluginFile =
    R"({"filename":"ggml-cuda.so","sha256":"AB","size_bytes":5,"role":"plugin",)"
    R"("materialized_files":[{"relative_path":"ggml-cuda.so","sha256":"ab","size_bytes":5}]})";

// A record whose `files` array holds `files`; `lead` holds members placed first, each followed
// by a comma.
std::string record(const std::string& files = "[" + kPluginFile + "]", const std::string& lead = "",
                   const std::string& installed_at = "1700000000") {
    // Installed_at is raw JSON text, not a number, so that rows can pass values outside the range
    // of the field. The host ABI comes last because its length depends on the fixture; errors
    // before it keep columns that can be counted from the visible text.
    return "{" + lead +
           R"("schema_version":3,"backend_id":"cuda-12","vendor":"cuda","version":"1.0","artifact_fingerprint":"a",)"
           R"("plugin_filename":"ggml-cuda.so","files":)" + files + R"(,"installed_at_unix_seconds":)" + installed_at +
           R"(,"host_abi":)" + kHostAbi + "}";
}

// The file text starts right after the opening bracket, and any JSON value may be given, even one
// that is not an object.
std::string one_file(const std::string& file) { return record("[" + file + "]"); }

// Success becomes a marker text, which lets accepted input such as the largest u64 stand in the
// same table as the refusals.
std::string error_of(const std::string& content) {
    auto r = parse_installed_backend(content);
    return r ? std::string("<ok>") : r.error().to_string();
}

// Reads one record in two layouts and expects equal results. Whitespace after the closing brace,
// line breaks included, is not trailing content.
TEST(InstalledBackendRecord, PluginPackReadsAsWritten) {
    auto b = parse_installed_backend(record() + "\n\r\n\t ");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->schema_version, 3u);
    EXPECT_EQ(b->backend_id, "cuda-12");
    EXPECT_EQ(b->vendor, "cuda");
    EXPECT_EQ(b->host_abi, kAbi);
    EXPECT_EQ(b->plugin_filename, "ggml-cuda.so");
    EXPECT_EQ(b->installed_at_unix_seconds, 1700000000u);
    // The JSON has no such member; parsing text alone can't know the folder, so it stays empty
    // here.
    EXPECT_TRUE(b->pack_dir.empty());
    ASSERT_EQ(b->files.size(), 1u);
    const InstalledBackendFile& f = b->files[0];
    EXPECT_EQ(f.sha256, "AB");
    EXPECT_EQ(f.role, BackendFileRole::Plugin);
    // An absent optional member reads as no value, not as an empty string.
    EXPECT_FALSE(f.extract_subdir);
    EXPECT_FALSE(f.extracted_tree_sha256);
    ASSERT_EQ(f.materialized_files.size(), 1u);
    EXPECT_EQ(f.materialized_files[0].relative_path, "ggml-cuda.so");

    // Key order, unknown keys at every level and a layout version this build does not run
    // change nothing for the reader.
    auto old = parse_installed_backend(
        R"({"files":[{"materialized_files":[{"size_bytes":5,"x":[{"y":{}}],"sha256":"ab",)"
        R"("relative_path":"ggml-cuda.so"}],)"
        R"("role":"plugin","size_bytes":5,"note":{"a":[1,2]},"sha256":"AB","filename":"ggml-cuda.so"}],)"
        R"("installed_at_unix_seconds":1700000000,"plugin_filename":"ggml-cuda.so","artifact_fingerprint":"a",)"
        R"("host_abi":)" + kHostAbi + R"(,"version":"1.0","vendor":"cuda","backend_id":"cuda-12","schema_version":2,)"
        R"("future":[[[[[[{}]]]]]]})");
    ASSERT_TRUE(old) << old.error().to_string();
    EXPECT_EQ(old->schema_version, 2u);
    // The schema number is the one intended difference, so it is levelled before the whole records
    // are compared.
    old->schema_version = 3;
    EXPECT_EQ(*old, *b);
}

TEST(InstalledBackendRecord, FileFieldsRolesAndOptionalTexts) {
    // A role may be a plain string or an object with one key and a null value. Names are matched
    // by exact case, and "Plugin", "" and "shaders" become Unrecognized instead of failing the
    // parse. For extract_subdir, null means no value while "" is kept as an empty text. Files and
    // their placed files may also be arrays with the values in field order.
    struct Row {
        std::string file;
        BackendFileRole role;
        std::optional<std::string> extract_subdir;
        size_t materialized;
    } rows[] = {
        {R"({"filename":"a.zip","sha256":"s","size_bytes":1,"role":{"archive":null},"extract_subdir":null,)"
         R"("extracted_tree_sha256":"t","materialized_files":[]})",
         BackendFileRole::Archive, std::nullopt, 0},
        {R"({"filename":"a.zip","sha256":"s","size_bytes":1,"role":"archive","extract_subdir":"",)"
         R"("materialized_files":[["lib/a.so","s",1],["lib/b.so","s",2]]})",
         BackendFileRole::Archive, "", 2},
        {R"({"filename":"a","sha256":"s","size_bytes":1,"role":"Plugin","materialized_files":[]})",
         BackendFileRole::Unrecognized, std::nullopt, 0},
        {R"({"filename":"a","sha256":"s","size_bytes":1,"role":"","materialized_files":[]})",
         BackendFileRole::Unrecognized, std::nullopt, 0},
        {R"({"filename":"a","sha256":"s","size_bytes":1,"role":{"shaders":null},"materialized_files":[]})",
         BackendFileRole::Unrecognized, std::nullopt, 0},
        {R"(["a","s",18446744073709551615,"runtime",null,null,[["a","s",1]]])", BackendFileRole::Runtime,
         std::nullopt, 1},
    };
    for (const auto& row : rows) {
        // Each row is wrapped in a full valid record, so a failure can only come from the file
        // text.
        auto b = parse_installed_backend(one_file(row.file));
        ASSERT_TRUE(b) << row.file << ": " << b.error().to_string();
        const InstalledBackendFile& f = b->files.at(0);
        EXPECT_EQ(f.role, row.role) << row.file;
        EXPECT_EQ(f.extract_subdir, row.extract_subdir) << row.file;
        EXPECT_EQ(f.materialized_files.size(), row.materialized) << row.file;
    }
    // Rows 0 and 5 are picked by position here, so new rows belong at the end of the table.
    auto extracted = parse_installed_backend(one_file(rows[0].file));
    EXPECT_EQ(extracted->files[0].extracted_tree_sha256, "t");
    // 18446744073709551615 is 2^64 - 1, and it has to arrive exactly, without a detour through a
    // floating point number.
    EXPECT_EQ(parse_installed_backend(one_file(rows[5].file))->files[0].size_bytes, UINT64_MAX);
}

// Whole messages are compared, position included, so a changed wording or a column off by one
// fails.
TEST(InstalledBackendRecord, RefusalTexts) {
    // A byte order mark is not skipped: the parser already fails at column 1, although a valid
    // record follows.
    const std::string bom = "\xEF\xBB\xBF";
    // Columns count bytes up to the point of failure. For the repeated vendor the brace and the
    // leading member take 16 bytes, the schema member 19 and the id member 23, which makes 58; the
    // second "vendor" key is 8 more and ends at column 66. For installed_at 174 bytes precede the
    // number, so "-1" fails at 176 and "1.5" at 177. One above the u64 maximum turns into a
    // floating point value and is refused as such.
    struct Row {
        std::string content;
        std::string error;
    } rows[] = {
        {bom + record(), "expected value at line 1 column 1"},
        {"\xFF", "expected value at line 1 column 1"},
        {record() + "\xFF", "trailing characters at line 1 column 942"},
        {record() + " {}", "trailing characters at line 1 column 943"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("backend")", "invalid type: string \"backend\", expected struct InstalledBackend at line 1 column 9"},
        {"[3,\"cuda-12\"]", "invalid length 2, expected struct InstalledBackend with 9 elements at line 1 column 13"},
        {record("[" + kPluginFile + "]", R"("vendor":"hip",)"), "duplicate field `vendor` at line 1 column 66"},
        {record("[]", "", "18446744073709551615"), "<ok>"},
        {record("[]", "", "18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 194"},
        {record("[]", "", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 176"},
        {record("[]", "", "1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 177"},
        {record("null"), "invalid type: null, expected a sequence at line 1 column 147"},
        {R"({"schema_version":3})", "missing field `backend_id` at line 1 column 20"},
        // Nested records: a file without its placed files, whatever its role.
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":"archive","extract_subdir":"x"})"),
         "missing field `materialized_files` at line 1 column 226"},
        {one_file(R"(["a","s",1,"runtime",null,null])"),
         "invalid length 6, expected struct InstalledBackendFile with 7 elements at line 1 column 175"},
        {one_file(R"(["a","s",1,"runtime",null,null,[],0])"), "trailing characters at line 1 column 179"},
        {one_file(R"(7)"), "invalid type: integer `7`, expected struct InstalledBackendFile at line 1 column 145"},
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":null,"materialized_files":[]})"),
         "expected value at line 1 column 196"},
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":{"archive":0},"materialized_files":[]})"),
         "invalid type: integer `0`, expected unit at line 1 column 207"},
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":"plugin","role":"plugin",)"
                  R"("materialized_files":[]})"),
         "duplicate field `role` at line 1 column 210"},
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":"plugin","materialized_files":[["a","s"]]})"),
         "invalid length 2, expected struct InstalledBackendMaterializedFile with 3 elements at line 1 column 235"},
        {one_file(R"({"filename":"a","sha256":"s","size_bytes":1,"role":"plugin","materialized_files":[3]})"),
         "invalid type: integer `3`, expected struct InstalledBackendMaterializedFile at line 1 column 227"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(row.content), row.error) << row.content;
}

// With 100000 nested arrays a recursive walk could exhaust the stack, and the test would crash
// instead of failing.
TEST(InstalledBackendRecord, DeepValuesUnderUnknownKeysAreSkippedNotRecursed) {
    // A skipped value has no nesting limit of its own and is walked without recursion.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value stands before the required members, so the parser must also find its way back
    // to them after skipping it.
    auto b = parse_installed_backend(record("[]", R"("future":)" + deep + ","));
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_TRUE(b->files.empty());
    // Dropping the first bracket leaves 99999 opening and 100000 closing ones. The surplus one
    // appears where the object expects a comma or its end, which shows that skipped values are
    // still checked for balance. The 22 characters compared end before the position.
    EXPECT_EQ(error_of(record("[]", R"("future":)" + deep.substr(1) + ",")).substr(0, 22), "expected `,` or `}` at");
}

}  // namespace
}  // namespace vestral::backend
