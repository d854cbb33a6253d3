// Verified loading: the CPU backend is built in; an accelerator module is loaded from the path the
// caller verified, kept only when it was built for the caller's host ABI and registered a backend.
#include "../backend/ggml-backend-impl.h"
#include "ggml-cpu.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Admits a native module into the process in stages: argument checks, dlopen, a comparison of host
// ABI fingerprints, then the module's own init. A registration that comes back is published
// through ggml_backend_register and remembered with its library handle, so that
// ggml_backend_unload can take it out of the registry, run the module's exit and close the
// library. The module list has its own mutex, apart from the registry's. Fingerprints are exactly
// 64 lowercase hex characters and are compared as strings.
bool is_fingerprint(const char * s) {
    if (!s || std::strlen(s) != 64) {
        return false;
    }
    for (const char * p = s; *p; ++p) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_known_provider(const char * provider) {
    if (!provider) {
        return false;
    }
    for (const char * known : {"cpu", "vulkan", "hip", "cuda"}) {
        // The match is exact and case-sensitive, so "CUDA" is refused.
        if (std::strcmp(provider, known) == 0) {
            return true;
        }
    }
    return false;
}

bool is_absolute(const char * path) {
    // A path containing a slash also keeps dlopen from searching the library directories for it.
    return path && path[0] == '/';
}

// One entry per successful load. reg came from the library's init, so the library has to stay open
// while reg is in use; exit is null when the module does not export it.
struct loaded_module {
    ggml_backend_reg_t reg;
    void * library;
    ggml_backend_module_exit_t exit;
};

std::mutex & modules_mutex() {
    static std::mutex m;
    return m;
}

std::vector<loaded_module> & loaded_modules() {
    static std::vector<loaded_module> modules;
    return modules;
}

} // namespace

extern "C" {

ggml_backend_reg_t ggml_backend_load_best_verified_utf8(const char * const * candidate_paths, size_t n_candidates,
                                                        const char * host_abi_fingerprint, const char * provider) {
    // A null candidate array is accepted only with a count of zero.
    if ((!candidate_paths && n_candidates > 0) || !is_fingerprint(host_abi_fingerprint) || !provider ||
        std::strcmp(provider, "cpu") != 0) {
        return nullptr;
    }
    return ggml_backend_cpu_reg();
}

ggml_backend_reg_t ggml_backend_load_verified_v3_utf8(const char * path, const char * const * dependency_dirs,
                                                      size_t n_dependency_dirs, const char * host_abi_fingerprint,
                                                      const char * provider, const char * device_target,
                                                      const char * minimum_driver) {
    // These checks come before dlopen because opening a library already runs its static
    // constructors.
    if (!is_absolute(path) || (!dependency_dirs && n_dependency_dirs > 0) || !is_fingerprint(host_abi_fingerprint) ||
        !is_known_provider(provider) || !device_target || !minimum_driver) {
        return nullptr;
    }
    for (size_t i = 0; i < n_dependency_dirs; ++i) {
        if (!is_absolute(dependency_dirs[i])) {
            return nullptr;
        }
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps
    // the module's symbols out of the lookups of libraries loaded afterwards.
    void * library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        return nullptr;
    }
    auto host_abi = (ggml_backend_module_host_abi_t)dlsym(library, GGML_BACKEND_MODULE_HOST_ABI);
    auto init = (ggml_backend_module_init_t)dlsym(library, GGML_BACKEND_MODULE_INIT);
    auto exit = (ggml_backend_module_exit_t)dlsym(library, GGML_BACKEND_MODULE_EXIT);
    const char * built_for = host_abi ? host_abi() : nullptr;
    ggml_backend_reg_t reg = nullptr;
    // init is called only once the fingerprints match; a module that does not export the ABI
    // function leaves built_for null and is refused like a mismatch.
    if (init && built_for && std::strcmp(built_for, host_abi_fingerprint) == 0) {
        reg = init(device_target, minimum_driver);
    }
    if (!reg) {
        dlclose(library);
        return nullptr;
    }
    ggml_backend_register(reg);
    // Taken after ggml_backend_register has returned, so the registry mutex and this one are not
    // held together.
    std::lock_guard<std::mutex> lock(modules_mutex());
    loaded_modules().push_back({reg, library, exit});
    return reg;
}

int32_t ggml_backend_probe_verified_v3_utf8(const char *, const char * const *, size_t, const char *, const char *,
                                            const char *, const char *, char * out, size_t out_capacity) {
    if (out && out_capacity > 0) {
        out[0] = '\0';
    }
    return GGML_STATUS_FAILED;
}

void ggml_backend_unload(ggml_backend_reg_t reg) {
    // The CPU registration has no library to close and stays in the list.
    if (!reg || reg == ggml_backend_cpu_reg()) {
        return;
    }
    // Goes first so that new lookups stop finding the backend before its library is closed. A
    // registration that was not loaded here is only taken off the list.
    ggml_backend_unregister(reg);
    loaded_module module{};
    {
        std::lock_guard<std::mutex> lock(modules_mutex());
        auto & modules = loaded_modules();
        auto it = std::find_if(modules.begin(), modules.end(), [&](const loaded_module & m) { return m.reg == reg; });
        if (it == modules.end()) {
            return;
        }
        // Copied out so that the mutex is free while exit runs module code.
        module = *it;
        modules.erase(it);
    }
    // exit has to run before dlclose, which may unmap its code.
    if (module.exit) {
        module.exit(reg);
    }
    dlclose(module.library);
}

} // extern "C"
