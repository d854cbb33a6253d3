/*
 * Starts the kernel's serve mode with self-signed TLS on loopback and pairs devices with it
 * through curl. The constructor starts the child and takes the base address from its output, and
 * https() puts that base before the path it is given. pair_device() sends its three requests in a
 * fixed order, because the later two need the id that the first one returns.
 */
#include "paired_server.h"

#include <gtest/gtest.h>

namespace vestral::kernel::testing {
namespace {

constexpr const char* kAdminVariable = "VESTRAL_TEST_PAIRED_ADMIN";
constexpr const char* kAdminToken = "vstr_adm_paired";

}  // namespace

PairedServer::PairedServer(const std::vector<std::string>& model, const std::filesystem::path& home) : admin_(kAdminVariable, kAdminToken) {
    std::vector<std::string> args{"serve", "--addr", "127.0.0.1:0", "--backend", "native"};
    args.insert(args.end(), model.begin(), model.end());
    args.insert(args.end(), {"--tls-self-signed", "--tls-san", "127.0.0.1", "--pairing-admin-token-env", kAdminVariable});
    // admin_ is initialised before this body runs, so its variable is set up by the time the child
    // starts.
    child_ = start_kernel(args, home.string());
    std::string line = read_line(child_.out);  // after the certificate's note
    // Reads at most five lines in all: the one above and up to four here.
    for (int i = 0; i < 4 && line.find("serving") == std::string::npos; ++i) line = read_line(child_.out);
    constexpr std::string_view kAt = "https://127.0.0.1:";
    const auto at = line.find(kAt);
    EXPECT_NE(at, std::string::npos) << line;
    // stoul stops at the first character that is no digit, so whatever follows the port on the
    // line is left out of base_.
    if (at != std::string::npos) base_ = std::string(kAt) + std::to_string(std::stoul(line.substr(at + kAt.size())));
}

Http PairedServer::https(std::vector<std::string> args, const std::string& path) const {
    // Without -k curl would refuse the self-signed certificate.
    args.insert(args.begin(), "-k");
    return curl_url(std::move(args), base_ + path);
}

std::string PairedServer::admin_bearer() { return std::string("Authorization: Bearer ") + kAdminToken; }

std::string PairedServer::pair_device(const std::string& name) const {
    const Http asked = https({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"device_name":")" + name + "\"}"}, "/v1/pairing/requests");
    const std::string id = text_at(asked.json(), "request_id");
    const Http approved = https({"-X", "POST", "-H", admin_bearer()}, "/v1/pairing/requests/" + id + "/approve");
    EXPECT_EQ(approved.status, 200u) << approved.body;
    // This request carries no administrator header; the request id in the path is all that names
    // the device.
    const std::string token = text_at(https({}, "/v1/pairing/requests/" + id + "/credential").json(), "bearer_token");
    EXPECT_FALSE(token.empty());
    return token.empty() ? "" : "Authorization: Bearer " + token;
}

}  // namespace vestral::kernel::testing
