// Timed run: a pack download by the kernel's pull path (HTTPS, hashed while written) against a
// plain `curl` download of the same file from the same loopback server, in the same run. Prints
// both rates and their ratio (the pull should keep at least half).
//   vestral-bench-pull [MiB]   (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/sha256.h"
#include "common/text.h"
#include "local_https_server.h"
#include "pack_download.h"
#include "shared/scratch_path.h"
#include "test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const fs::path dir = bench::scratch_path("vestral-bench-pull");
    fs::create_directories(dir);
    const auto pki = vestral::testing::make_test_pki(dir);

    // Shifting by 20 turns MiB into bytes, so the default 1024 gives 1,073,741,824. That is a
    // multiple of 8, so the fill loop leaves no unwritten tail.
    std::string pack(mib << 20, '\0');
    // The xorshift state must start non-zero, since zero would stay zero at each step. A fixed
    // start gives the same pack for the same size in each run.
    uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= pack.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(pack.data() + i, &x, 8);
    }
    // Hashed before either clock starts, so this pass costs neither side; download_pack is handed
    // the result as the digest of the file.
    const std::string digest = vestral::hex_lower(
        vestral::sha256(std::span(reinterpret_cast<const unsigned char*>(pack.data()), pack.size())));

    vestral::testing::LocalHttpsServer server(pki.server_cert, pki.server_key);
    server.route("/pack.vstr", {{.status = 200, .body = pack}});
    const std::string url = server.origin() + "/pack.vstr";

    const fs::path plain = dir / "curl.bin";
    // This time includes starting a shell and the curl process. --fail turns an HTTP error status
    // into a non-zero exit, so an error page is not timed as a download.
    auto start = Clock::now();
    const std::string command =
        "curl -s --fail --cacert '" + pki.ca_pem.string() + "' -o '" + plain.string() + "' '" + url + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    const double curl_seconds = seconds_since(start);

    const fs::path staging = dir / "pull.partial";
    vestral::kernel::PartialDownload partial;
    vestral::kernel::PackDownloadOptions options;
    options.ca_file = pki.ca_pem;
    start = Clock::now();
    auto pulled = vestral::kernel::download_pack({url, pack.size(), digest}, staging, partial, options);
    const double pull_seconds = seconds_since(start);
    if (!pulled) {
        std::fprintf(stderr, "pull failed: %s\n", pulled.error().to_string().c_str());
        return 1;
    }
    // Decimal megabytes, unlike the MiB argument: 1024 MiB prints as rates over 1073.7 MB.
    const double mb = static_cast<double>(pack.size()) / 1e6;
    // Both sides move the same bytes, so the ratio of rates is the inverse ratio of times: curl in
    // 2 s and pull in 4 s prints 0.50.
    std::printf("curl: %.0f MB/s\npull (verified): %.0f MB/s\npull / curl: %.2f\n", mb / curl_seconds, mb / pull_seconds,
                curl_seconds / pull_seconds);
    fs::remove_all(dir);
    return 0;
}
