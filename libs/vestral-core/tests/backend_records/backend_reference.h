/*
 * Gives the backend tests digests to compare against that were computed outside the C++ code under
 * test. The folder is set up on first use, its reference.json is parsed into the records below,
 * and the other files are read from the same folder by name. A setup that fails shows as an empty
 * path or an empty optional, which the caller has to check.
 */
#pragma once
// The folder the independent reference script writes once per content: tiny DLLs built with
// MinGW (one signed), an ELF shared object, and reference.json with the digests it computed.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/catalog_backend.h"
#include "backend/catalog_files.h"
#include "json/record.h"
#include "script_folder.h"

namespace vestral::backend::testing_reference {

// The `image_` pair and `magic` are optional and defaulted, so an entry can describe a file by its
// digest and size alone.
struct ImageReference {
    std::string sha256;
    uint64_t size_bytes = 0;
    std::optional<std::string> image_sha256;
    std::optional<uint64_t> image_size_bytes;
    std::optional<uint32_t> magic;
    static constexpr auto json_record = json::record(
        "ImageReference", json::lenient, json::field("sha256", &ImageReference::sha256),
        json::field("size_bytes", &ImageReference::size_bytes),
        json::field("image_sha256", &ImageReference::image_sha256, json::defaulted()),
        json::field("image_size_bytes", &ImageReference::image_size_bytes, json::defaulted()),
        json::field("magic", &ImageReference::magic, json::defaulted()));
};

// Pairs one input with the result the script worked out for it; TreeCase and ContractCase follow
// the same pattern.
struct FingerprintCase {
    CatalogBackend entry;
    std::string expected;
    static constexpr auto json_record = json::record("FingerprintCase", json::lenient,
                                                     json::field("entry", &FingerprintCase::entry),
                                                     json::field("expected", &FingerprintCase::expected));
};

struct TreeCase {
    std::vector<catalog::InstalledBackendMaterializedFile> files;
    std::string expected;
    static constexpr auto json_record = json::record("TreeCase", json::lenient, json::field("files", &TreeCase::files),
                                                     json::field("expected", &TreeCase::expected));
};

struct ContractCase {
    std::string host_abi_fingerprint;
    std::vector<catalog::BundledBackendManifestFile> files;
    std::string expected;
    static constexpr auto json_record = json::record(
        "ContractCase", json::lenient, json::field("host_abi_fingerprint", &ContractCase::host_abi_fingerprint),
        json::field("files", &ContractCase::files), json::field("expected", &ContractCase::expected));
};

struct Reference {
    std::map<std::string, ImageReference> images;
    std::vector<FingerprintCase> fingerprints;
    std::vector<TreeCase> trees;
    std::vector<ContractCase> contracts;
    static constexpr auto json_record = json::record(
        "Reference", json::lenient, json::field("images", &Reference::images),
        json::field("fingerprints", &Reference::fingerprints), json::field("trees", &Reference::trees),
        json::field("contracts", &Reference::contracts));
};

inline const std::filesystem::path& reference_folder() {
    // A function-local static sets the folder up once per process, on the first call, and keeps
    // the returned reference valid for later tests.
    static const std::filesystem::path folder =
        vestral::testing::checked_script_folder("backend-reference", VESTRAL_TEST_SOURCE_DIR, "backend_reference.py", {},
                                                {"pefile"})
            .path;
    return folder;
}

// reference.json of the folder; fails the calling test when it cannot be read.
inline std::optional<Reference> reference() {
    // An empty folder path adds no failure at this point, so the caller learns of it from the
    // empty optional.
    if (reference_folder().empty()) return std::nullopt;
    auto read = json::from_text<Reference>(vestral::testing::read_bytes(reference_folder() / "reference.json"));
    if (!read) {
        // ADD_FAILURE marks the test as failed but lets the function go on and return; the fatal
        // ASSERT forms do not build in a function that returns a value.
        ADD_FAILURE() << read.error().to_string();
        return std::nullopt;
    }
    return *read;
}

inline std::string reference_file(std::string_view name) { return vestral::testing::read_bytes(reference_folder() / name); }

// The span borrows the string's bytes, so the string must outlive it; with a temporary it is good
// only until the end of the full expression.
inline std::span<const unsigned char> as_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace vestral::backend::testing_reference
