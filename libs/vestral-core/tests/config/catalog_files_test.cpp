/*
 * Decodes catalog and backend manifest records from JSON text and pins both the values that result
 * and the exact refusal texts, columns included. It then checks how a backend file's leading bytes
 * are matched against the kind of file expected. The two parts meet in the role: the decoder turns
 * JSON text into a BackendFileRole, and backend_file_kind_from_role turns that into the kind the
 * byte check takes.
 */
#include "backend/catalog_files.h"

#include <gtest/gtest.h>

#include "backend/backend_file_kind.h"
#include "test_support.h"

namespace vestral::catalog {
namespace {

// Left without its closing brace so that a test can append more keys and then close the object. It
// is 117 characters long, and the expected columns build on that: appending `,"quant"` ends at
// column 125. Changing any value's length here shifts the columns in RefusalTexts.
constexpr const char* kQuantRequired =
    R"({"quant":"q8_0","suffix":"q8","pull":"m:q8","filename":"m.vstr","url":"https://x/m.vstr","sha256":"ab","size_bytes":5)";

// Each instantiation has the same signature, which lets a table row pick its record type through a
// plain function pointer. A text that decodes gives "<ok>", so an unexpected success shows up as a
// mismatch instead of reading an error that isn't there.
template <class T>
std::string error_of(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<ok>") : r.error().to_string();
}

// Keys beyond the required ones may be absent. An explicit null counts as absent for `perf`,
// though not for `mirrors` or `recommended`, which RefusalTexts shows being refused.
TEST(CatalogQuantRecord, RequiredKeysOnlyTakeDefaults) {
    auto q = json::from_text<CatalogQuant>(std::string(kQuantRequired) + "}");
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_TRUE(q->mirrors.empty());
    EXPECT_FALSE(q->recommended);
    EXPECT_FALSE(q->perf);
    EXPECT_EQ(q->size_bytes, 5u);
    // Key names are case-sensitive: "Quant" is skipped as an unknown key. Were it matched to
    // `quant`, the number or the repetition would fail the decode.
    auto with_null_perf = json::from_text<CatalogQuant>(std::string(kQuantRequired) + R"(,"perf":null,"Quant":1})");
    ASSERT_TRUE(with_null_perf);
    EXPECT_FALSE(with_null_perf->perf);
    // Unknown keys are skipped inside the nested `perf` object too, and the integer 1 is accepted
    // where a double is stored.
    auto with_perf = json::from_text<CatalogQuant>(std::string(kQuantRequired) + R"(,"perf":{"rtf_cpu":1,"x":[]}})");
    ASSERT_TRUE(with_perf);
    EXPECT_EQ(with_perf->perf->rtf_cpu, std::optional<double>(1.0));
}

// The column marks where reading stopped, so these rows also fix when each check happens. A
// repeated key is refused as soon as its name is read, even if the first value was null: the
// second `extract_subdir` ends at column 39. A missing key is reported at the closing brace.
// BundledBackendManifestFile refuses unknown keys, unlike the catalog records, which skip them.
TEST(CatalogRecords, RefusalTexts) {
    struct Row {
        // Points at the error_of instantiation for the record type under test.
        std::string (*decode)(const std::string&);
        std::string text;
        std::string error;
    } rows[] = {
        {error_of<CatalogQuant>, std::string(kQuantRequired) + R"(,"mirrors":null})",
         "invalid type: null, expected a sequence at line 1 column 132"},
        {error_of<CatalogQuant>, std::string(kQuantRequired) + R"(,"recommended":null})",
         "invalid type: null, expected a boolean at line 1 column 136"},
        {error_of<CatalogQuant>, std::string(kQuantRequired) + R"(,"quant":"q8_0"})",
         "duplicate field `quant` at line 1 column 125"},
        {error_of<CatalogQuant>, R"({"Quant":"q8_0"})", "missing field `quant` at line 1 column 16"},
        {error_of<CatalogQuant>, R"(["a","b","c","d","e"])",
         "invalid length 6, expected struct CatalogQuant with 10 elements at line 1 column 21"},
        {error_of<CatalogMirror>, R"(["hf"])", "invalid length 1, expected struct CatalogMirror with 2 elements at line 1 column 6"},
        {error_of<CatalogBackendFile>, R"({"extract_subdir":null,"extract_subdir":"x"})",
         "duplicate field `extract_subdir` at line 1 column 39"},
        {error_of<CatalogBackendFile>, R"("x")",
         "invalid type: string \"x\", expected struct CatalogBackendFile at line 1 column 3"},
        {error_of<CatalogBackendFile>,
         R"({"filename":"f","url":"u","sha256":"s","size_bytes":1,"role":7})", "expected value at line 1 column 62"},
        {error_of<CatalogBackendFile>, R"({"filename":"f","url":"u","sha256":"s","size_bytes":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 54"},
        {error_of<CatalogBackendFile>, R"({"filename":"f","url":"u","sha256":"s","size_bytes":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 55"},
        {error_of<CatalogBackendFile>, R"({"filename":"f","url":"u","sha256":"s","size_bytes":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 55"},
        {error_of<BundledBackendManifestFile>, R"({"extra":1})",
         "unknown field `extra`, expected one of `filename`, `provider`, `sha256`, `size_bytes`, `image_sha256`, "
         "`image_size_bytes` at line 1 column 8"},
        {error_of<InstalledBackendMaterializedFile>, R"({"relative_path":"a"})",
         "missing field `sha256` at line 1 column 21"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.decode(row.text), row.error) << row.text;
}

// An absent role means Runtime. A role text that isn't known, including one that differs just in
// case such as "Archive", decodes to Unrecognized and doesn't fail the record, so one new role
// can't make the record unreadable.
TEST(CatalogBackendFileRecord, RolesAndOptionalTexts) {
    struct Row {
        const char* extra;
        BackendFileRole role;
    } rows[] = {{"", BackendFileRole::Runtime},
                {R"(,"role":"plugin")", BackendFileRole::Plugin},
                {R"(,"role":{"archive":null})", BackendFileRole::Archive},
                {R"(,"role":"Archive")", BackendFileRole::Unrecognized},
                {R"(,"role":"shader-cache")", BackendFileRole::Unrecognized}};
    for (const auto& row : rows) {
        // 18446744073709551615 is 2^64 - 1, the largest u64; going through a double would not
        // preserve it. The nested `other` value checks that an unknown key is skipped whole,
        // whatever its depth.
        auto f = json::from_text<CatalogBackendFile>(
            std::string(R"({"filename":"f","url":"u","sha256":"s","size_bytes":18446744073709551615,"extract_subdir":null,)"
                        R"("other":{"deep":[[[{}]]]})") + row.extra + "}");
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ(f->role, row.role) << row.extra;
        EXPECT_EQ(f->size_bytes, UINT64_MAX);
        EXPECT_FALSE(f->extract_subdir);
        EXPECT_FALSE(f->extracted_tree_sha256);
    }
}

// Checks the byte matching on heads held in memory first, then the mapping from role to kind, and
// last the variant that reads the head from a file.
TEST(BackendFileMagic, HeadsAcceptedAndRefused) {
    using backend::BackendPackFileKind;
    // Builds the smallest head that passes as a PE image: "MZ" at the start, and at offset 60 the
    // little-endian position of the "PE" signature, here 64. The zero fill supplies the upper
    // bytes of that position and the two zero bytes that end the signature.
    auto pe = std::vector<unsigned char>(128, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[60] = 64;
    pe[64] = 'P';
    pe[65] = 'E';
    // Same head with the signature broken, which proves that "MZ" alone is not enough.
    auto pe_without_signature = pe;
    pe_without_signature[64] = 'X';
    struct Row {
        std::vector<unsigned char> head;
        const char* error;  // nullptr: accepted
    } rows[] = {
        {{0x7F, 'E', 'L', 'F', 2, 1}, nullptr},
        {{0xCF, 0xFA, 0xED, 0xFE}, nullptr},
        {{0xCA, 0xFE, 0xBA, 0xBE}, nullptr},
        {pe, nullptr},
        {{0x7F, 'E', 'L'}, "expected NativeLibrary magic bytes but the file head was [7f 45 4c] (3 bytes read)"},
        {pe_without_signature,
         "expected NativeLibrary magic bytes but the file head was [4d 5a 00 00 00 00 00 00] (128 bytes read)"},
        {{}, "expected NativeLibrary magic bytes but the file head was [] (0 bytes read)"},
    };
    // The refusal text prints at most the first eight bytes but gives the full count read, as the
    // 128-byte row shows. An empty head is refused with an empty list.
    for (const auto& row : rows) {
        auto got = backend::check_file_head_magic(row.head, BackendPackFileKind::NativeLibrary);
        if (row.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), row.error);
        } else {
            EXPECT_TRUE(got);
        }
    }
    // An unrecognized role maps to no kind, so a caller has to handle that case before it can
    // check any bytes.
    EXPECT_EQ(backend::backend_file_kind_from_role(BackendFileRole::Plugin), BackendPackFileKind::NativeLibrary);
    EXPECT_EQ(backend::backend_file_kind_from_role(BackendFileRole::Archive), BackendPackFileKind::ZipArchive);
    EXPECT_FALSE(backend::backend_file_kind_from_role(BackendFileRole::Unrecognized));

    testing::TempDir dir;
    // The literal is split because 'E' is a hex digit and would be taken into the \x7f escape.
    testing::write_bytes(dir / "lib.so", "\x7f" "ELF rest");
    testing::write_bytes(dir / "short", "ab");
    EXPECT_TRUE(backend::check_backend_file_magic(dir / "lib.so", BackendPackFileKind::NativeLibrary));
    EXPECT_EQ(backend::check_backend_file_magic(dir / "short", BackendPackFileKind::NativeLibrary).error().to_string(),
              "expected NativeLibrary magic bytes but the file head was [61 62] (2 bytes read)");
    // A file that can't be opened is told apart from one with the wrong bytes by the `io` member,
    // which is set here.
    auto missing = backend::check_backend_file_magic(dir / "none", BackendPackFileKind::NativeLibrary);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().io.has_value());
}

}  // namespace
}  // namespace vestral::catalog
