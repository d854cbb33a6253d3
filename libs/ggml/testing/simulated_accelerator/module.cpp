// A loadable accelerator module for tests: one simulated device that computes with the CPU
// kernels and names itself as the accelerator it stands for, with the device target and driver a
// live probe reads. The variants are built from this file with a device name of their own, with no
// registration or no device at all, with computes that crash, never return (also after closing
// their output) or give NaN, or that leave a process behind holding standard error, or with a
// driver that prints on standard output when loaded and unloaded, or whose loading crashes or never
// returns, or that registers only when bound to the genuine copy of the library it needs.
#include "backend/build_host_abi_values.h"
#include "ggml-test-hooks.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "../../src/backend/ggml-backend-impl.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef SIM_DEPENDENCY
extern "C" int sim_dependency_mark(void);
#endif

namespace {

ggml_test_device * g_device = nullptr;

// What some drivers print on standard output, none of it a record of the process that loads them.
void chatter([[maybe_unused]] const char * line) {
#ifdef SIM_STDOUT_CHATTER
    std::fputs(line, stdout);
    std::fflush(stdout);
#endif
}

} // namespace

SIM_EXPORT const char * ggml_backend_module_host_abi_v3(void) {
    return vestral::backend::build_host_abi::kFingerprint.data();
}

SIM_EXPORT ggml_backend_reg_t ggml_backend_module_init_v3(const char *, const char *) {
#ifdef SIM_DEPENDENCY
    if (sim_dependency_mark() != 1) {
        return nullptr;
    }
#endif
#ifdef SIM_NO_REGISTRATION
    return nullptr;
#else
    chatter("simulated driver: loaded\n");
#ifdef SIM_INIT_FAILURE
    if (SIM_INIT_FAILURE == 1) std::abort();
    for (;;) ::pause();
#endif
    if (!g_device) {
        ggml_test_device_config config{};
        config.name = SIM_DEVICE_NAME;
        config.description = "Simulated " SIM_DEVICE_NAME;
        config.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        config.memory_total = 8ull << 30;
        config.pci_vendor_id = SIM_PCI_VENDOR_ID;
        config.device_id = "0000:01:00.0";
        // Device-local memory is admitted per physical device, which a real driver names by its UUID.
        for (uint8_t i = 0; i < 16; ++i) config.device_uuid[i] = static_cast<uint8_t>(0x51 + i);
        config.device_target = SIM_DEVICE_TARGET;
        config.driver_version = SIM_DRIVER_VERSION;
#ifdef SIM_NO_DEVICES
        config.no_devices = true;
#endif
        g_device = ggml_test_device_create(&config);
#ifdef SIM_COMPUTE_FAILURE
        ggml_test_faults faults{};
        faults.compute_failure = SIM_COMPUTE_FAILURE;
        ggml_test_device_set_faults(g_device, &faults);
#endif
    }
    return g_device ? ggml_backend_dev_backend_reg(ggml_test_device_get(g_device)) : nullptr;
#endif
}

SIM_EXPORT void ggml_backend_module_exit_v3(ggml_backend_reg_t) {
    chatter("simulated driver: unloaded\n");
    ggml_test_device_destroy(g_device);
    g_device = nullptr;
}
