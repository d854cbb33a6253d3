// The CPU backend, its single device "CPU" and its registration.
#include "cpu_backend.h"

#include "../backend/ggml-backend-impl.h"
#include "compute.h"
#include "cpu-impl.h"
#include "cpu_memory_api.h"
#include "host_memory.h"
#include "usable_cpus.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <string>

namespace ggml_cpu {

namespace {

const char * backend_name(ggml_backend_t) {
    return "CPU";
}

int32_t backend_free(ggml_backend_t backend) {
    delete (cpu_backend_context *)backend->context;
    return 0;
}

// Runs the graph on the context's pool through the runner, which lives in the context so that its
// plans and thread states carry over to the next compute. Scratch comes from the process-wide
// WorkPool, the same one the memory API reserves into, so a reservation made beforehand can serve
// this run.
enum ggml_status backend_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph,
                                 const struct ggml_backend_compute_control * control) {
    auto * ctx = (cpu_backend_context *)backend->context;
    control->capability->mechanism = GGML_CANCEL_MECHANISM_COOPERATIVE;
    control->capability->observation_granularity = GGML_CANCEL_GRANULARITY_KERNEL;
    // Callback and data are picked by the same test, so the control's callback never gets the
    // context's data or the other way round. A control without a callback leaves the one stored by
    // ggml_backend_cpu_set_abort_callback in force.
    ggml_abort_callback cb = control->abort_callback ? control->abort_callback : ctx->abort_callback;
    void * data = control->abort_callback ? control->abort_callback_data : ctx->abort_callback_data;
    return ctx->runner.compute(*ctx->pool, cgraph, WorkPool::process(), cb, data);
}

int32_t backend_set_n_threads(ggml_backend_t backend, int n_threads) {
    return ggml_backend_cpu_set_n_threads(backend, n_threads) ? 0 : GGML_STATUS_FAILED;
}

const struct ggml_backend_memory_api_v1 * backend_memory_api(ggml_backend_t) {
    return cpu_memory_api();
}

// Filled by position, so the entries have to follow the order of the interface's fields.
const ggml_backend_i CPU_BACKEND_I = {
    backend_name, backend_free, nullptr, backend_compute, backend_set_n_threads, backend_memory_api, nullptr,
};

// ---- device ----

std::string cpu_model_name() {
    // If the file cannot be opened, the first getline fails and the fallback name below is
    // returned.
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            // The value starts past the colon and one space: "model name : X" has its colon at 11,
            // so substr(13) gives "X". The bound keeps substr from throwing when the line ends at
            // the colon; such a line is passed over and the search goes on.
            if (colon != std::string::npos && colon + 2 <= line.size()) {
                return line.substr(colon + 2);
            }
        }
    }
    return "CPU";
}

const char * dev_name(ggml_backend_dev_t) {
    return "CPU";
}

const char * dev_description(ggml_backend_dev_t) {
    // Looked up once, on the first call. The static string keeps the returned pointer valid
    // afterwards, which dev_props relies on when it stores it.
    static const std::string description = cpu_model_name();
    return description.c_str();
}

void dev_memory(ggml_backend_dev_t, size_t * free, size_t * total) {
    const host_memory m = read_host_memory();
    *free = (size_t)m.free;
    *total = (size_t)m.total;
}

enum ggml_backend_dev_type dev_type(ggml_backend_dev_t) {
    return GGML_BACKEND_DEVICE_TYPE_CPU;
}

void dev_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props) {
    props->name = dev_name(dev);
    props->description = dev_description(dev);
    dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = GGML_BACKEND_DEVICE_TYPE_CPU;
    props->device_id = nullptr;
    props->caps = {false, false, true, false};
}

ggml_backend_t dev_init(ggml_backend_dev_t, const char *) {
    return ggml_backend_cpu_init();
}

ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t) {
    return ggml_backend_cpu_buffer_type();
}

ggml_backend_buffer_t dev_buffer_from_host_ptr(ggml_backend_dev_t, void * ptr, size_t size, size_t) {
    return ggml_backend_host_buffer_from_ptr(ggml_backend_cpu_buffer_type(), ptr, size);
}

bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    return ggml_backend_buft_is_host(buft);
}

bool dev_supports_op(ggml_backend_dev_t dev, const struct ggml_tensor * op) {
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        const struct ggml_tensor * src = op->src[i];
        // A source that has no buffer yet does not count against the op; one already placed in
        // memory that is not host memory does.
        if (src && src->buffer && !dev_supports_buft(dev, src->buffer->buft)) {
            return false;
        }
    }
    const op_entry * entry = op_table_entry(op->op);
    // The kernel's own check has the last word. Every table entry needs a supports function, also
    // the view ops whose forward is NULL, since it is called here without a test.
    return entry && entry->supports(op);
}

ggml_backend_device CPU_DEVICE = {
    {dev_name, dev_description, dev_memory, dev_type, dev_props, dev_init, dev_buffer_type, nullptr,
     dev_buffer_from_host_ptr, dev_supports_op, dev_supports_buft, nullptr},
    nullptr,
    nullptr,
};

// ---- registration ----

const char * reg_name(ggml_backend_reg_t) {
    return "CPU";
}

size_t reg_device_count(ggml_backend_reg_t) {
    return 1;
}

ggml_backend_dev_t reg_device(ggml_backend_reg_t, size_t) {
    return &CPU_DEVICE;
}

} // namespace

} // namespace ggml_cpu

int ggml_cpu::default_threads() {
    const uint64_t n = usable_cpus();
    // Clamped before the cast, so a huge count cannot turn negative. A count of zero falls back to
    // the library's default.
    return n > 0 ? static_cast<int>(std::min<uint64_t>(n, INT32_MAX)) : GGML_DEFAULT_N_THREADS;
}

using namespace ggml_cpu;

extern "C" {

uint64_t ggml_cpu_usable_count(void) {
    return usable_cpus();
}

ggml_backend_t ggml_backend_cpu_init(void) {
    auto * ctx = new (std::nothrow) cpu_backend_context();
    if (!ctx) {
        return nullptr;
    }
    // Starting threads can throw, and an exception must not cross the C interface: it becomes a
    // null return, with the context freed first.
    try {
        ctx->pool = std::make_unique<ThreadPool>(ctx->n_threads);
    } catch (...) {
        delete ctx;
        return nullptr;
    }
    // The device is fetched through the registration rather than as &CPU_DEVICE, so the links that
    // ggml_backend_cpu_reg sets up exist before a backend does.
    auto * backend = new (std::nothrow) ggml_backend{CPU_BACKEND_I, ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0),
                                                     ctx};
    if (!backend) {
        delete ctx;
    }
    return backend;
}

// Tells the backend by the address of its name function, not by the text it returns. The other
// entry points here call this before they cast the context, and null gives false.
bool ggml_backend_is_cpu(ggml_backend_t backend) {
    return backend && backend->iface.get_name == backend_name;
}

bool ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    if (!ggml_backend_is_cpu(backend_cpu) || n_threads < 1) {
        return false;
    }
    auto * ctx = (cpu_backend_context *)backend_cpu->context;
    if (ctx->n_threads == n_threads) {
        return true;
    }
    try {
        // The new pool is complete before the assignment destroys the old one, so a throw leaves
        // the old pool and its count in use. A compute holds a reference to the pool, so this must
        // not overlap one on the same backend.
        ctx->pool = std::make_unique<ThreadPool>(n_threads);
    } catch (...) {
        return false;
    }
    // Set only once the pool exists: graph scratch is priced with this count, and it has to match
    // the threads that will run.
    ctx->n_threads = n_threads;
    return true;
}

void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback,
                                         void * abort_callback_data) {
    if (ggml_backend_is_cpu(backend_cpu)) {
        auto * ctx = (cpu_backend_context *)backend_cpu->context;
        ctx->abort_callback = abort_callback;
        ctx->abort_callback_data = abort_callback_data;
    }
}

ggml_backend_reg_t ggml_backend_cpu_reg(void) {
    static ggml_backend_reg reg = [] {
        ggml_backend_reg r{GGML_BACKEND_API_VERSION, {reg_name, reg_device_count, reg_device, nullptr}, nullptr};
        return r;
    }();
    // A second static, because the device needs the address of the finished registration. Both
    // initialisers run once, on the first call, even with several threads calling; until then the
    // device's reg is null.
    static const bool linked = [] {
        CPU_DEVICE.reg = &reg;
        ggml_backend_cpu_buffer_type()->device = &CPU_DEVICE;
        return true;
    }();
    (void)linked;
    return &reg;
}

} // extern "C"
