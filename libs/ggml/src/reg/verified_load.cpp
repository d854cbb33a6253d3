// Verified loading: this build has the CPU backend built in and loads no accelerator modules.
#include "ggml-cpu.h"
#include "ggml-ext.h"

#include <cstring>

namespace {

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

} // namespace

extern "C" {

ggml_backend_reg_t ggml_backend_load_best_verified_utf8(const char * const * candidate_paths, size_t n_candidates,
                                                        const char * host_abi_fingerprint, const char * provider) {
    if ((!candidate_paths && n_candidates > 0) || !is_fingerprint(host_abi_fingerprint) || !provider ||
        std::strcmp(provider, "cpu") != 0) {
        return nullptr;
    }
    return ggml_backend_cpu_reg();
}

ggml_backend_reg_t ggml_backend_load_verified_v3_utf8(const char *, const char * const *, size_t, const char *,
                                                      const char *, const char *, const char *) {
    return nullptr;
}

int32_t ggml_backend_probe_verified_v3_utf8(const char *, const char * const *, size_t, const char *, const char *,
                                            const char *, const char *, char * out, size_t out_capacity) {
    if (out && out_capacity > 0) {
        out[0] = '\0';
    }
    return GGML_STATUS_FAILED;
}

} // extern "C"
