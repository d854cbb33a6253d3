/*
 * Checks backend_artifact_fingerprint against a SHA-256 taken over a byte string that the test
 * assembles itself. sample() supplies a filled-in backend, and expected_sample() spells out which
 * of its fields are hashed and in what order. The remaining tests alter one thing at a time to
 * show which fields count, how unrecognized catalog words are hashed, and that an absent optional
 * text equals an empty one. A change to the field order or framing alters the fingerprint of
 * unchanged backends and fails here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "backend/backend_digests.h"
#include "backend/catalog_backend.h"
#include "common/sha256.h"

namespace vestral::backend {
namespace {

using catalog::BackendFileRole;

// Writes the lowest byte first by shifting, so the result doesn't depend on the byte order of the
// machine. For 7 it gives one byte 07 and then seven zero bytes.
std::string le64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
}

// The length in front keeps neighbouring texts apart: "ab","c" and "a","bc" would otherwise give
// the same bytes. An empty text still adds eight zero bytes.
std::string framed(std::string_view text) { return le64(text.size()) + std::string(text); }

// The two files are deliberately unlike: the first has no mirror, subfolder or tree digest and an
// upper-case digest, the second has all three extras. Other tests index into targets, files and
// mirrors by position, so keep at least these entries.
CatalogBackend sample() {
    CatalogBackend b;
    b.id = "cuda-12-sm86";
    b.vendor = BackendVendor::Cuda;
    b.version = "1.2.0";
    b.display_name = "CUDA 12";
    b.description = "For recent NVIDIA cards";
    b.targets = {"sm_86", "sm_89"};
    b.min_driver_api = "12.4";
    b.min_cli_version = "0.9.0";
    b.host_abi.schema_version = 3;
    b.host_abi.fingerprint = std::string(64, 'e');
    b.host_abi.target = "x86_64-pc-windows-msvc";
    // The first size needs more than 32 bits (0x11F71FB04CB), so a size cut to 32 bits would
    // change the digest.
    b.files = {{"ggml-cuda.dll", "https://cdn/ggml-cuda.dll", {}, std::string(64, 'A'), 1234567890123,
                BackendFileRole::Plugin, std::nullopt, std::nullopt},
               {"cudart.zip", "https://cdn/cudart.zip", {{"hf", "https://hf/cudart.zip"}}, std::string(64, 'b'), 42,
                BackendFileRole::Archive, "lib", std::string(64, 'c')}};
    return b;
}

// The fingerprint of sample(), with its vendor and first file role replaced, written out as one
// byte string.
std::string expected_sample(std::string_view vendor_name, char first_role_byte) {
    // After id, vendor and version comes the host ABI fingerprint, then the minimum driver API,
    // then each target in list order. Display name, description and minimum CLI version are left
    // out.
    std::string bytes = framed("cuda-12-sm86") + framed(vendor_name) + framed("1.2.0") + framed(std::string(64, 'e')) +
                        framed("12.4") + framed("sm_86") + framed("sm_89");
    // For each file: name, digest as text, subfolder, tree digest, size, and one unframed role
    // byte. The two empty frames stand for the optional texts this file lacks.
    bytes += framed("ggml-cuda.dll") + framed(std::string(64, 'A')) + framed("") + framed("") + le64(1234567890123) +
             first_role_byte;
    bytes += framed("cudart.zip") + framed(std::string(64, 'b')) + framed("lib") + framed(std::string(64, 'c')) +
             le64(42) + '\x02';
    return sha256_hex(bytes);
}

// Fixes the vendor words and role bytes: Runtime 0, Plugin 1, Archive 2, and FF for an
// unrecognized role. Renumbering a role would change existing fingerprints.
TEST(BackendArtifactFingerprint, MatchesTheByteStringWrittenOut) {
    struct Row {
        BackendVendor vendor;
        std::string_view vendor_name;
        BackendFileRole role;
        char role_byte;
    } rows[] = {
        {BackendVendor::Cuda, "cuda", BackendFileRole::Plugin, '\x01'},
        {BackendVendor::Hip, "hip", BackendFileRole::Runtime, '\x00'},
        {BackendVendor::Vulkan, "vulkan", BackendFileRole::Archive, '\x02'},
        {BackendVendor::Cpu, "cpu", BackendFileRole::Plugin, '\x01'},
        {BackendVendor::Unrecognized, "unknown", BackendFileRole::Unrecognized, '\xFF'},
    };
    for (const auto& row : rows) {
        auto b = sample();
        b.vendor = row.vendor;
        b.files[0].role = row.role;
        EXPECT_EQ(backend_artifact_fingerprint(b), expected_sample(row.vendor_name, row.role_byte)) << row.vendor_name;
    }
}

// "metal" and the capitalized "Plugin" are accepted when read, but hash as "unknown" and FF, so
// the original words leave no trace in the digest. With no targets given, the file name follows
// directly after the empty driver text.
TEST(BackendArtifactFingerprint, UnknownWordsFromTheCatalogHashAsUnrecognized) {
    auto b = json::from_text<CatalogBackend>(
        R"({"id":"v","vendor":"metal","version":"1","display_name":"d","min_cli_version":"1","min_driver":null,)"
        R"("host_abi":{"schema_version":3,"fingerprint":"f","target":"t","crt":"c","ggml_backend_api_version":1,)"
        R"("ggml_revision":"r","ggml_headers_sha256":"h","vestral_ffi_sha256":"v"},)"
        R"("files":[{"filename":"a.dll","url":"u","sha256":"s","size_bytes":7,"role":"Plugin"}]})");
    ASSERT_TRUE(b) << b.error().to_string();
    const std::string bytes = framed("v") + framed("unknown") + framed("1") + framed("f") + framed("") + framed("a.dll") +
                              framed("s") + framed("") + framed("") + le64(7) + '\xFF';
    EXPECT_EQ(backend_artifact_fingerprint(*b), sha256_hex(bytes));
}

// Order counts for files and targets, and so does the letter case of a digest. Of the host ABI,
// its fingerprint takes part but its toolchain text doesn't. Download addresses and descriptive
// texts may change freely.
TEST(BackendArtifactFingerprint, OnlyIdentityHostAbiTargetsAndFilesTakePart) {
    struct Row {
        const char* change;
        std::function<void(CatalogBackend&)> apply;
        bool changes_fingerprint;
    } rows[] = {
        {"swap files", [](auto& b) { std::swap(b.files[0], b.files[1]); }, true},
        {"swap targets", [](auto& b) { std::swap(b.targets[0], b.targets[1]); }, true},
        {"drop a target", [](auto& b) { b.targets.pop_back(); }, true},
        {"version", [](auto& b) { b.version = "1.2.1"; }, true},
        {"host ABI fingerprint", [](auto& b) { b.host_abi.fingerprint[0] = 'f'; }, true},
        {"file digest case", [](auto& b) { b.files[0].sha256 = std::string(64, 'a'); }, true},
        {"file size", [](auto& b) { b.files[1].size_bytes += 1; }, true},
        {"tree digest", [](auto& b) { b.files[1].extracted_tree_sha256.reset(); }, true},
        {"role", [](auto& b) { b.files[1].role = BackendFileRole::Runtime; }, true},
        {"description", [](auto& b) { b.description = "other"; }, false},
        {"no description", [](auto& b) { b.description.reset(); }, false},
        {"display name", [](auto& b) { b.display_name = "CUDA"; }, false},
        {"url", [](auto& b) { b.files[0].url = "https://elsewhere"; }, false},
        {"mirror", [](auto& b) { b.files[1].mirrors[0].url = "https://mirror"; }, false},
        {"extra mirror", [](auto& b) { b.files[0].mirrors.push_back({"gh", "https://gh"}); }, false},
        {"min cli version", [](auto& b) { b.min_cli_version = "2.0"; }, false},
        {"activation", [](auto& b) { b.activation.state = BackendActivationState::Activated; }, false},
        {"other host ABI field", [](auto& b) { b.host_abi.toolchain = "clang"; }, false},
    };
    const std::string base = backend_artifact_fingerprint(sample());
    for (const auto& row : rows) {
        // A new sample for each row keeps one change from carrying over into the next.
        auto b = sample();
        row.apply(b);
        EXPECT_EQ(backend_artifact_fingerprint(b) != base, row.changes_fingerprint) << row.change;
    }
}

TEST(BackendArtifactFingerprint, AbsentOptionalTextsHashAsEmpty) {
    auto absent = sample();
    absent.min_driver_api.reset();
    auto empty = sample();
    empty.min_driver_api = "";
    EXPECT_EQ(backend_artifact_fingerprint(absent), backend_artifact_fingerprint(empty));
    // Needed beside the equality above, which would also hold if the field were not hashed at all.
    EXPECT_NE(backend_artifact_fingerprint(absent), backend_artifact_fingerprint(sample()));

    // Both objects are rebuilt, so the driver change no longer plays a part and the subfolder is
    // tested alone.
    absent = sample();
    absent.files[1].extract_subdir.reset();
    empty = sample();
    empty.files[1].extract_subdir = "";
    EXPECT_EQ(backend_artifact_fingerprint(absent), backend_artifact_fingerprint(empty));
    EXPECT_NE(backend_artifact_fingerprint(absent), backend_artifact_fingerprint(sample()));
}

}  // namespace
}  // namespace vestral::backend
