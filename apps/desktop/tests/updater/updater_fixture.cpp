#include "updater_fixture.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace vestral::desktop::testing {

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".key"), {}};
    const auto pub = dir / (name + ".pub");
    run_or_throw(fmt::format("minisign -G -f -W -p '{}' -s '{}'", pub.string(), key.secret_file.string()));
    const std::string text = vestral::testing::read_bytes(pub);
    const auto line_start = text.find('\n') + 1;
    key.public_line = text.substr(line_start, text.find('\n', line_start) - line_start);
    return key;
}

std::string sign_with_minisign(const MinisignKey& key, const std::string& data, bool legacy) {
    const auto dir = key.secret_file.parent_path();
    const auto file = dir / "artifact.bin";
    const auto sig = dir / "artifact.bin.minisig";
    vestral::testing::write_bytes(file, data);
    run_or_throw(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t 'vestral test release'", legacy ? "-l" : "",
                             key.secret_file.string(), file.string(), sig.string()));
    return base64_encode(vestral::testing::read_bytes(sig));
}

TestPki make_test_pki(const std::filesystem::path& dir) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto d = dir.string();
    run_or_throw(fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Vestral updater test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        d));
    vestral::testing::write_bytes(dir / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    run_or_throw(fmt::format(
        "cd '{}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=127.0.0.1' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out server.pem -days 2 -extfile san.cnf",
        d));
    return pki;
}

std::string manifest_json(const ManifestText& m) {
    std::string notes = m.notes ? fmt::format(R"("notes": "{}", )", *m.notes) : "";
    return fmt::format(
        R"({{{}"version": "{}", {}"pub_date": "2025-03-07T09:05:03Z", "platforms": {{"{}": {{"signature": "{}", "url": "{}"}}}}}})",
        m.extra_keys, m.version, notes, m.platform, m.signature, m.url);
}

}  // namespace vestral::desktop::testing
