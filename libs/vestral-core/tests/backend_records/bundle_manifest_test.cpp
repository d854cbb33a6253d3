/*
 * Tests the manifest that describes a folder of bundled backend libraries, from parsing its JSON
 * to verifying the files it names. Parsing, the checks of the record alone and the choice of
 * folder come first. The WindowsBundle fixture then describes a real folder, and its tests alter
 * the manifest or the files to see which step refuses. The remaining tests cover the host ABI
 * record that supplies the fingerprint and, when the build names its library folder, the bundle
 * made by that build.
 */
#include "backend/bundle_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "backend/build_host_abi.h"
#include "backend/compatibility_filter.h"
#include "backend/content_object.h"
#include "backend_reference.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::backend {
namespace {

using catalog::BundledBackendManifestFile;
namespace fs = std::filesystem;

const std::string kBundleDigest(64, 'a');

// One digest and one size serve for both the file and its image, enough for checks that look at
// form and not at real files.
BundledBackendManifestFile bundle_file(std::string name, std::string provider) {
    return {std::move(name), std::move(provider), kBundleDigest, 10, kBundleDigest, 10};
}

BundledBackendManifest windows_manifest() {
    // Tests change entries by position: 0 and 1 are the host pair, 2 is the CPU module.
    return {4, kBundleDigest, kBundleDigest, kBundleDigest,
            {bundle_file("ggml.dll", "host"), bundle_file("ggml-base.dll", "host"), bundle_file("ggml-cpu-x64.dll", "cpu")}};
}

TEST(BundleManifestReader, StrictRecordsInObjectOrArrayForm) {
    const std::string file = R"({"filename":"ggml.dll","provider":"host","sha256":"s","size_bytes":1,"image_sha256":"i","image_size_bytes":2})";
    // One file entry is an object and the other an array, so both forms mix in one list; the space
    // and newline at the end are accepted.
    auto read = read_bundle_manifest(R"({"schema_version":4,"host_abi_fingerprint":"f","bundle_contract_sha256":"b",)"
                                     R"("cpu_contract_sha256":"c","files":[)" + file + R"(,["a","cpu","s",3,"i",4]]} )" "\n");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1], (BundledBackendManifestFile{"a", "cpu", "s", 3, "i", 4}));
    EXPECT_EQ(read_bundle_manifest_file(file)->image_size_bytes, 2u);

    // Columns count from 1 and mark where reading stopped. In {"filename":"a","extra":1} the first
    // 16 characters end with the comma, and "extra" with its quotes fills 17 to 23, hence column
    // 23. The ` x` after a file entry faults at its second character, hence size + 2.
    struct Row {
        std::string text;
        std::string error;
    } rows[] = {
        {"\xEF\xBB\xBF" + file, "expected value at line 1 column 1"},
        {file + " x", "trailing characters at line 1 column " + std::to_string(file.size() + 2)},
        {R"({"filename":"a","extra":1})",
         "unknown field `extra`, expected one of `filename`, `provider`, `sha256`, `size_bytes`, `image_sha256`, "
         "`image_size_bytes` at line 1 column 23"},
        {R"({"filename":"a","filename":"b"})", "duplicate field `filename` at line 1 column 26"},
        {R"(["a","cpu","s",3,"i"])", "invalid length 5, expected struct BundledBackendManifestFile with 6 elements at line 1 column 21"},
        {R"(["a","cpu","s",-3,"i",4])", "invalid value: integer `-3`, expected u64 at line 1 column 17"},
        {"\xFF", "expected value at line 1 column 1"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_bundle_manifest_file(row.text).error().to_string(), row.error) << row.text;
    // 4294967296 is 2^32, one more than a u32 holds; its last digit is the 28th character.
    EXPECT_EQ(read_bundle_manifest(R"({"schema_version":4294967296})").error().to_string(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 28");
}

TEST(CheckBundleManifest, RefusesTheFirstFaultInOrder) {
    // With 65 files the 62 added copies also repeat a name, but the count is checked first, so its
    // text wins. Replacing the second host with a CPU module leaves three entries that are each
    // valid alone, so it takes the check of the whole set to refuse them. The name
    // `ggml-cpu/../x.dll` passes the role check here and is refused later, by
    // verify_bundle_directory, as an unsafe filename.
    struct Row {
        const char* what;
        std::function<void(BundledBackendManifest&)> change;
        std::string error;  // empty: passes
    } rows[] = {
        {"host pair and one CPU module", [](auto&) {}, ""},
        {"schema 3", [](auto& m) { m.schema_version = 3; }, "bundled backend manifest has an unsupported schema"},
        {"upper-case fingerprint", [](auto& m) { m.host_abi_fingerprint[5] = 'A'; },
         "bundled backend manifest has an invalid host ABI fingerprint"},
        {"upper-case bundle contract", [](auto& m) { m.bundle_contract_sha256[0] = 'F'; },
         "bundled backend manifest has an invalid bundle contract"},
        {"short CPU contract", [](auto& m) { m.cpu_contract_sha256.pop_back(); },
         "bundled backend manifest has an invalid CPU contract"},
        {"host pair alone", [](auto& m) { m.files.pop_back(); }, "bundled backend manifest has an invalid file count"},
        {"65 files", [](auto& m) { m.files.resize(65, m.files[2]); }, "bundled backend manifest has an invalid file count"},
        {"names differing in case", [](auto& m) { m.files.push_back(bundle_file("GGML-cpu-x64.dll", "cpu")); },
         "bundled backend manifest contains duplicate filenames"},
        {"zero size", [](auto& m) { m.files[1].size_bytes = 0; }, "bundled backend file 'ggml-base.dll' has an invalid byte identity"},
        {"upper-case image digest", [](auto& m) { m.files[2].image_sha256[63] = 'A'; },
         "bundled backend file 'ggml-cpu-x64.dll' has an invalid byte identity"},
        {"a directory before the CPU name", [](auto& m) { m.files[2].filename = "sub/ggml-cpu.dll"; },
         "bundled backend file 'sub/ggml-cpu.dll' has an invalid provider role"},
        {"a separator inside the CPU name passes here", [](auto& m) { m.files[2].filename = "ggml-cpu/../x.dll"; }, ""},
        {"host as CPU", [](auto& m) { m.files[0].provider = "cpu"; }, "bundled backend file 'ggml.dll' has an invalid provider role"},
        {"provider in upper case", [](auto& m) { m.files[2].provider = "CPU"; },
         "bundled backend file 'ggml-cpu-x64.dll' has an invalid provider role"},
        {"host names in any case", [](auto& m) { m.files[0].filename = "GGML.DLL"; }, ""},
        {"no second host", [](auto& m) { m.files[1] = bundle_file("ggml-cpu-a.dll", "cpu"); },
         "neutral bundle must contain exactly one host pair and CPU candidates"},
    };
    for (const auto& row : rows) {
        // A new manifest per row keeps one row's change out of the next.
        auto m = windows_manifest();
        row.change(m);
        auto checked = check_bundle_manifest(m, kWindowsBundleNaming);
        EXPECT_EQ(checked ? std::string() : checked.error(), row.error) << row.what;
    }
}

TEST(BundleDirectory, PrefersTheFolderNamedByTheFingerprintWhenItHoldsAManifest) {
    vestral::testing::TempDir dir;
    const auto nested = dir.path() / "vestral-backend-bundles" / kBundleDigest;
    // The nested folder exists but has no manifest yet, so the outer folder is still chosen.
    fs::create_directories(nested);
    EXPECT_EQ(bundle_directory_beside(dir.path(), kBundleDigest), dir.path());
    // Presence decides, not content: a bare `{}` is enough for the nested folder to win.
    vestral::testing::write_bytes(nested / std::string(kBundleManifestName), "{}");
    EXPECT_EQ(bundle_directory_beside(dir.path(), kBundleDigest), nested);
    EXPECT_EQ(bundle_directory_beside(dir.path(), std::string(64, 'b')), dir.path());
}

// A Windows bundle of the reference DLLs: the host pair and one CPU module, signed.
class WindowsBundle : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may rely on
    // `manifest_`. It is described from the copied files, which gives matching digests and a CPU
    // contract without fixed values in the test. The manifest file itself is not written yet.
    void SetUp() override {
        const auto& ref = testing_reference::reference_folder();
        ASSERT_FALSE(ref.empty());
        fs::copy_file(ref / "pe64.dll", dir_ / "ggml.dll");
        fs::copy_file(ref / "pe32.dll", dir_ / "ggml-base.dll");
        fs::copy_file(ref / "pe64.dll", dir_ / "ggml-cpu-x64.dll");
        const std::vector<std::string> names{"ggml.dll", "ggml-base.dll", "ggml-cpu-x64.dll"};
        auto described = describe_bundle(dir_.path(), names, kWindowsBundleNaming, kBundleDigest);
        ASSERT_TRUE(described) << described.error();
        manifest_ = *described;
    }
    // The given manifest is written to disk and checked against the contract taken in SetUp, so a
    // changed `m` is judged by the original contract and not by its own.
    std::expected<std::vector<fs::path>, BackendPluginError> verify(const BundledBackendManifest& m) {
        vestral::testing::write_bytes(dir_ / std::string(kBundleManifestName), json::to_text(m));
        return verify_bundle_directory(dir_.path(), {&kWindowsBundleNaming, kBundleDigest, manifest_.cpu_contract_sha256});
    }
    // Success becomes the word `verified`, so one string comparison covers both outcomes and shows
    // the refusal when it differs.
    std::string refusal(const BundledBackendManifest& m) {
        auto verified = verify(m);
        return verified ? std::string("verified") : verified.error().to_string();
    }
    static std::string unsafe(std::string_view detail) {
        return "the bundled backend directory could not be resolved safely: " + std::string(detail);
    }
    vestral::testing::TempDir dir_;
    BundledBackendManifest manifest_;
};

TEST_F(WindowsBundle, VerifiesAndHandsOverTheCpuModules) {
    auto verified = verify(manifest_);
    ASSERT_TRUE(verified) << verified.error().to_string();
    // The result holds the CPU module alone, as a canonical path; the host pair is part of the
    // bundle but is not returned.
    EXPECT_EQ(*verified, std::vector<fs::path>{fs::canonical(dir_ / "ggml-cpu-x64.dll")});
    // A signed copy in place of the module changes its digest but not its identity.
    fs::copy_file(testing_reference::reference_folder() / "pe64-signed.dll", dir_ / "ggml-cpu-x64.dll",
                  fs::copy_options::overwrite_existing);
    // Signing changes the file's digest and size, so those two are brought up to date, while the
    // image digest, image size and CPU contract stay as they were. That the bundle still verifies
    // shows that these do not depend on the signature.
    auto signed_copy = manifest_;
    signed_copy.files[2].sha256 = sha256_hex(vestral::testing::read_bytes(dir_ / "ggml-cpu-x64.dll"));
    signed_copy.files[2].size_bytes = fs::file_size(dir_ / "ggml-cpu-x64.dll");
    EXPECT_EQ(refusal(signed_copy), "verified");
}

TEST_F(WindowsBundle, RefusesEachFaultWithItsText) {
    const std::string contract = manifest_.cpu_contract_sha256;
    // A change receives both the manifest and the folder, so a row can alter either one, or both
    // in step.
    struct Row {
        const char* what;
        std::function<void(BundledBackendManifest&, const fs::path&)> change;
        std::string error;
    } rows[] = {
        {"another host ABI", [](auto& m, auto&) { m.host_abi_fingerprint = std::string(64, 'b'); },
         unsafe("bundled backend manifest does not match this neutral host ABI")},
        {"schema 3", [](auto& m, auto&) { m.schema_version = 3; }, unsafe("bundled backend manifest has an unsupported schema")},
        {"separator in a CPU name", [](auto& m, auto&) { m.files[2].filename = "ggml-cpu/../x.dll"; },
         unsafe("bundled backend manifest contains an unsafe filename")},
        {"one byte longer", [](auto&, const fs::path& d) { std::ofstream(d / "ggml-base.dll", std::ios::app) << 'x'; },
         unsafe("bundled backend file 'ggml-base.dll' failed integrity verification")},
        {"one flipped byte", [](auto&, const fs::path& d) {
             // Flipping a bit keeps the length, so the digest has to catch it; the row before
             // changes the size as well.
             std::string b = vestral::testing::read_bytes(d / "ggml.dll");
             b[b.size() / 2] ^= 1;
             vestral::testing::write_bytes(d / "ggml.dll", b);
         }, unsafe("bundled backend file 'ggml.dll' failed integrity verification")},
        {"another identity", [](auto& m, auto&) { m.files[1].image_sha256 = std::string(64, 'c'); },
         unsafe("bundled backend file 'ggml-base.dll' failed stable PE identity verification")},
        {"not a PE image", [](auto& m, const fs::path& d) {
             vestral::testing::write_bytes(d / "ggml-cpu-x64.dll", "MZ not really");
             // Digest and size are updated to the 13 bytes written, so the integrity check passes
             // and the PE check is reached.
             m.files[2].sha256 = sha256_hex(std::string_view("MZ not really"));
             m.files[2].size_bytes = 13;
         }, unsafe("bundled backend file 'ggml-cpu-x64.dll' is not a valid PE image: PE structure is truncated")},
        {"a link out of the folder", [](auto&, const fs::path& d) {
             // The module moves to a sibling folder and a link takes its place. Its bytes still
             // match the manifest, so the resolved location is the one thing wrong.
             fs::create_directories(d.parent_path() / "outside");
             fs::rename(d / "ggml-cpu-x64.dll", d.parent_path() / "outside" / "m.dll");
             fs::create_symlink(d.parent_path() / "outside" / "m.dll", d / "ggml-cpu-x64.dll");
         }, unsafe("bundled backend file escaped the application directory")},
        {"another contract", [](auto& m, auto&) { m.cpu_contract_sha256 = std::string(64, 'd'); },
         unsafe("bundled CPU modules do not match the provider contract embedded in this neutral host (actual=" + contract +
                ", manifest=" + std::string(64, 'd') + ", host=" + contract + ")")},
        {"missing file", [](auto&, const fs::path& d) { fs::remove(d / "ggml.dll"); },
         unsafe("No such file or directory (os error 2)")},
    };
    for (const auto& row : rows) {
        // The bundle sits one level below the temporary folder, so the sibling `outside` folder
        // lies inside it too and is not shared between rows.
        vestral::testing::TempDir root;
        const fs::path d = root.path() / "bundle";
        fs::copy(dir_.path(), d);
        auto m = manifest_;
        row.change(m, d);
        // Written after the change, so edits to the record reach the disk together with edits to
        // the files.
        vestral::testing::write_bytes(d / std::string(kBundleManifestName), json::to_text(m));
        auto verified = verify_bundle_directory(d, {&kWindowsBundleNaming, kBundleDigest, contract});
        EXPECT_EQ(verified ? std::string("verified") : verified.error().to_string(), row.error) << row.what;
    }
    // The bundle folder reached through a link that points elsewhere.
    vestral::testing::write_bytes(dir_ / std::string(kBundleManifestName), json::to_text(manifest_));
    // The contents are good here, but the files resolve to a folder other than the one asked for,
    // so a link to the whole bundle is refused like a link to one module.
    vestral::testing::TempDir elsewhere;
    fs::create_directory_symlink(dir_.path(), elsewhere / "bundle");
    EXPECT_EQ(verify_bundle_directory(elsewhere / "bundle", {&kWindowsBundleNaming, kBundleDigest, contract}).error().to_string(),
              unsafe("bundled backend file escaped the application directory"));
    EXPECT_EQ(verify_bundle_directory("bundle", {&kWindowsBundleNaming, kBundleDigest, contract}).error().to_string(),
              unsafe("resolved directory is not absolute"));
    fs::remove(dir_ / std::string(kBundleManifestName));
    EXPECT_EQ(verify_bundle_directory(dir_.path(), {&kWindowsBundleNaming, kBundleDigest, contract}).error().to_string(),
              unsafe("No such file or directory (os error 2)"));
}

TEST(BuildHostAbi, AFreshRecordOfTheBuildValuesOnEveryCall) {
    BackendHostAbi first = build_host_abi_identity();
    const BackendHostAbi second = build_host_abi_identity();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.schema_version, 3u);
    EXPECT_EQ(first.ggml_backend_api_version, 3u);
    for (const std::string* digest : {&first.fingerprint, &first.compile_flags_sha256, &first.ggml_headers_sha256,
                                      &first.vestral_ffi_sha256, &first.vestral_extension_sha256}) {
        EXPECT_TRUE(is_lower_hex_sha256(*digest)) << *digest;
    }
    EXPECT_EQ(first.ggml_revision.size(), 40u);
    // A revision has 40 characters; 24 zeros pad it to 64, so the digest check can also test it
    // for lower-case hex.
    EXPECT_TRUE(is_lower_hex_sha256(first.ggml_revision + std::string(24, '0'))) << first.ggml_revision;
    // The digit is swapped for a different one whatever it was, so `first` now differs from
    // `second`. If the function handed out shared state, the next call would show the change.
    first.fingerprint[0] = first.fingerprint[0] == '0' ? '1' : '0';
    first.target.clear();
    EXPECT_EQ(build_host_abi_identity(), second);
    EXPECT_NE(first.fingerprint, second.fingerprint);

    // A catalog entry naming this build's fingerprint under another schema does not fit it.
    CatalogBackend entry;
    entry.vendor = BackendVendor::Cpu;
    entry.host_abi = second;
    // The match has to hold first, so that the schema number, set from 3 to 2, is the sole reason
    // for the refusal after it.
    EXPECT_TRUE(catalog_backend_matches(entry, BackendVendor::Cpu, second, std::nullopt, std::nullopt));
    entry.host_abi.schema_version = 2;
    EXPECT_FALSE(catalog_backend_matches(entry, BackendVendor::Cpu, second, std::nullopt, std::nullopt));
}

#ifdef VESTRAL_BUILD_LIBRARY_DIR
// The build step's manifest of this build's own libraries.
TEST(BuildBundle, VerifiesAgainstItsOwnLibrariesAndCatchesAFlippedByte) {
    const fs::path libs = VESTRAL_BUILD_LIBRARY_DIR;
    auto manifest = read_bundle_manifest(vestral::testing::read_bytes(libs / std::string(kBundleManifestName)));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    const std::string fingerprint = build_host_abi_identity().fingerprint;
    EXPECT_EQ(manifest->host_abi_fingerprint, fingerprint);
    // The contract comes from the manifest itself, so the value checked here from outside it is
    // the fingerprint of this build.
    const BundleExpectations expected{&kLinuxBundleNaming, fingerprint, manifest->cpu_contract_sha256};
    auto verified = verify_bundle_directory(libs, expected);
    ASSERT_TRUE(verified) << verified.error().to_string();

    // The flip is made in a copy, so the build's own libraries stay intact.
    vestral::testing::TempDir copy;
    for (const auto& file : manifest->files) fs::copy_file(libs / file.filename, copy / file.filename);
    fs::copy_file(libs / std::string(kBundleManifestName), copy / std::string(kBundleManifestName));
    // The copy must verify before a byte is changed, or the refusal below would prove nothing
    // about the flip.
    ASSERT_TRUE(verify_bundle_directory(copy.path(), expected));
    std::string bytes = vestral::testing::read_bytes(copy / "libggml-base.so");
    // XOR with 0x40 changes the byte whatever its value and leaves the size alone, so the digest
    // must notice it.
    bytes[bytes.size() / 3] ^= 0x40;
    vestral::testing::write_bytes(copy / "libggml-base.so", bytes);
    EXPECT_EQ(verify_bundle_directory(copy.path(), expected).error().to_string(),
              "the bundled backend directory could not be resolved safely: bundled backend file 'libggml-base.so' failed "
              "integrity verification");
}
#endif

}  // namespace
}  // namespace vestral::backend
