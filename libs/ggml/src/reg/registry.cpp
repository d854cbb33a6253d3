// Process-wide list of backend registrations; the built-in CPU registration is always first unless
// a registration was put in front of it.
#include "../backend/ggml-backend-impl.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// Answers every lookup, count and initialisation request from one ordered list of registrations
// behind a mutex. The device functions keep no list of their own: each takes a fresh snapshot by
// walking the registrations in order, then searches or indexes that copy without the lock. List
// order is therefore priority, since searches return the first match, and a device index holds
// only until the list changes.
struct registry {
    std::mutex mutex;
    std::vector<ggml_backend_reg_t> regs;

    // Runs inside the first get_registry call, so the CPU entry is in place before a caller can
    // add another.
    registry() { regs.push_back(ggml_backend_cpu_reg()); }
};

registry & get_registry() {
    // A function-local static is built on first use with thread-safe initialisation, so
    // registering from another file's static constructor also works.
    static registry r;
    return r;
}

std::vector<ggml_backend_dev_t> devices() {
    registry & r = get_registry();
    // The calls into each registration below run with this non-recursive mutex held, so they must
    // not call back into the registry.
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<ggml_backend_dev_t> out;
    for (ggml_backend_reg_t reg : r.regs) {
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
            // Null devices are skipped, so the result can be shorter than the sum of the reported
            // counts.
            if (ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, i)) {
                out.push_back(dev);
            }
        }
    }
    return out;
}

} // namespace

extern "C" {

void ggml_backend_register(ggml_backend_reg_t reg) {
    if (!reg) {
        return;
    }
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Registering the same pointer again changes nothing, not even its position.
    if (std::find(r.regs.begin(), r.regs.end(), reg) == r.regs.end()) {
        r.regs.push_back(reg);
    }
}

void ggml_backend_register_front(ggml_backend_reg_t reg) {
    if (!reg) {
        return;
    }
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Removing the old entry first makes this a move: [CPU, A] becomes [A, CPU] for A, with no
    // duplicate.
    r.regs.erase(std::remove(r.regs.begin(), r.regs.end(), reg), r.regs.end());
    r.regs.insert(r.regs.begin(), reg);
}

void ggml_backend_unregister(ggml_backend_reg_t reg) {
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.regs.erase(std::remove(r.regs.begin(), r.regs.end(), reg), r.regs.end());
}

size_t ggml_backend_reg_count(void) {
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.regs.size();
}

ggml_backend_reg_t ggml_backend_reg_get(size_t index) {
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The bounds check and the read share one lock, so the list cannot shrink between them.
    return index < r.regs.size() ? r.regs[index] : nullptr;
}

ggml_backend_reg_t ggml_backend_reg_by_name(const char * name) {
    if (!name) {
        return nullptr;
    }
    registry & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (ggml_backend_reg_t reg : r.regs) {
        // Case is ignored, and the earliest registration with the name wins.
        if (strcasecmp(ggml_backend_reg_name(reg), name) == 0) {
            return reg;
        }
    }
    return nullptr;
}

size_t ggml_backend_dev_count(void) {
    return devices().size();
}

ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
    const std::vector<ggml_backend_dev_t> devs = devices();
    // Indexes a new snapshot, so an index below an earlier count can still give null after a
    // registration was removed.
    return index < devs.size() ? devs[index] : nullptr;
}

ggml_backend_dev_t ggml_backend_dev_by_name(const char * name) {
    if (!name) {
        return nullptr;
    }
    for (ggml_backend_dev_t dev : devices()) {
        if (strcasecmp(ggml_backend_dev_name(dev), name) == 0) {
            return dev;
        }
    }
    return nullptr;
}

ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type) {
    for (ggml_backend_dev_t dev : devices()) {
        if (ggml_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return nullptr;
}

ggml_backend_t ggml_backend_init_by_name(const char * name, const char * params) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_name(name);
    return dev ? ggml_backend_dev_init(dev, params) : nullptr;
}

ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char * params) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
    return dev ? ggml_backend_dev_init(dev, params) : nullptr;
}

ggml_backend_t ggml_backend_init_best(void) {
    // The CPU type is tried only when no GPU device is listed; the result of initialising the
    // chosen device is returned as it is, even if null.
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) {
        dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    }
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

ggml_backend_reg_t ggml_backend_load(const char *) {
    return nullptr;
}

} // extern "C"
