#pragma once
// A server-mode kernel child as paired devices reach it: self-signed TLS on loopback, the pairing
// administrator's token in an environment variable, and devices paired through its routes.
#include <filesystem>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "kernel_process.h"
#include "test_support.h"

namespace vestral::kernel::testing {

class PairedServer {
public:
    // `model`: "--no-model" or "--model-pack <path>".
    PairedServer(const std::vector<std::string>& model, const std::filesystem::path& home);
    ~PairedServer() { stop(child_); }
    PairedServer(const PairedServer&) = delete;
    PairedServer& operator=(const PairedServer&) = delete;

    // Empty when the kernel reported no address it serves.
    const std::string& base() const { return base_; }
    Http https(std::vector<std::string> args, const std::string& path) const;
    // The "Authorization: Bearer …" header of the administrator, and of a device paired now
    // (empty when its pairing failed).
    static std::string admin_bearer();
    std::string pair_device(const std::string& name) const;

private:
    vestral::testing::ScopedEnv admin_;
    Child child_;
    std::string base_;
};

}  // namespace vestral::kernel::testing
