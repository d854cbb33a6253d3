/*
 * Makes, by running the openssl tool through the shell, a self-signed CA and then a server
 * certificate signed with it, all in one folder. A failed command throws, so the paths are
 * returned only once both steps have succeeded.
 */
#include "test_pki.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "test_support.h"

namespace vestral::testing {

void run_or_throw(const std::string& command) {
    // Braced: every command of a chain is quiet, not only the last.
    if (std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto d = dir.string();
    // The path stands between single quotes for the shell, so it must hold none itself; a folder
    // that cannot be entered fails the chain at cd.
    run_or_throw(fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Vestral test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        d));
    std::string names = "IP:127.0.0.1";
    for (const auto& name : dns_names) names += ",DNS:" + name;
    vestral::testing::write_bytes(dir / "san.cnf", "subjectAltName=" + names + "\n");
    run_or_throw(fmt::format(
        "cd '{}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=127.0.0.1' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out server.pem -days 2 -extfile san.cnf",
        d));
    return pki;
}

}  // namespace vestral::testing
