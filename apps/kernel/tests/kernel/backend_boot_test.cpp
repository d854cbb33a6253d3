// The kernel executable in a home whose activation state names the simulated Vulkan pack.
#include <gtest/gtest.h>

#include <unistd.h>

#include "backend_pack_home.h"
#include "curl_exchange.h"
#include "kernel_process.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(KernelBackendBoot, DevicesListTheActivatedAcceleratorFirst) {
    vestral::testing::TempDir dir;
    vestral::testing::BackendPackHome pack(dir / "home");
    pack.write_all();
    vestral::testing::ScopedEnv key("VESTRAL_TEST_CATALOG_PUBLIC_KEY", pack.key.public_key_hex());
    const std::string log = (dir / "kernel.log").string();
    ServingKernel kernel = serve_test_kernel({"--no-model"}, pack.home.string(), log);
    ASSERT_NE(kernel.port, 0);
    Http reply = curl(kernel.port, {}, "/v1/devices");
    stop(kernel.child);
    std::vector<std::string> providers;
    ASSERT_EQ(reply.status, 200u) << reply.body;
    json::Value devices = reply.json();
    for (const auto& d : *devices.find("devices")->as_array()) providers.push_back(text_at(d, "provider"));
    EXPECT_EQ(providers, (std::vector<std::string>{"vulkan", "cpu", "cpu"}));
    const std::string err = vestral::testing::read_bytes(log);
    for (const char* stage : {"ggml_backend_verify1", "ggml_backend_lock", "ggml_backend_verify2", "ggml_backend_probe",
                              "ggml_backend_load"}) {
        EXPECT_NE(err.find(std::string("server_boot: stage=") + stage + " duration_ms="), std::string::npos) << stage;
    }
}

}  // namespace
}  // namespace vestral::kernel
