#pragma once
// Shared material of the updater tests: minisign keys made with the minisign tool and release
// manifest texts; the test CA comes from the shared HTTPS fixture.
#include <filesystem>
#include <optional>
#include <string>

#include "test_pki.h"
#include "test_support.h"

namespace vestral::desktop::testing {

using vestral::testing::run_or_throw;
using vestral::testing::TestPki;
using vestral::testing::make_test_pki;

std::string base64_encode(const std::string& bytes);

struct MinisignKey {
    std::filesystem::path secret_file;
    std::string public_line;
};

// Keys and signatures live in `dir`.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// The base64 of the minisign signature file for `data`, as a manifest carries it; its trusted
// comment names `trusted_comment`, the release version 0.3.0 the tests offer by default.
std::string sign_with_minisign(const MinisignKey& key, const std::string& data, bool legacy = false,
                               const std::string& trusted_comment = "timestamp:1767225600\tversion:0.3.0");

struct ManifestText {
    std::string version;
    std::string url;
    std::string signature;
    std::string platform = "linux-x86_64";
    std::optional<std::string> notes{};
    std::string extra_keys{};  // raw `"key": value,` text placed first
};

std::string manifest_json(const ManifestText& m);

}  // namespace vestral::desktop::testing
