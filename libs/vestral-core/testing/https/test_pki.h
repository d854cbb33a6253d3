#pragma once
// A test CA and a server certificate for 127.0.0.1, made with the openssl tool.
#include <filesystem>
#include <string>
#include <vector>

namespace vestral::testing {

// Runs a shell command quietly; throws when it fails.
void run_or_throw(const std::string& command);

struct TestPki {
    std::filesystem::path ca_pem;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// The server certificate names 127.0.0.1 and the further DNS names given.
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = {});

}  // namespace vestral::testing
