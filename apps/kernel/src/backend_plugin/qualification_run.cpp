/*
 * Runs inside the qualification child and decides whether the booted pack computes correctly. It
 * takes the pack from the activation cell, runs one small graph on the pack's device and again on
 * the CPU, and compares the results value by value. The outcome is a single record, qualified or
 * failed, with exit code 0 or 1. The pack must already have been booted, since nothing here boots
 * it.
 */
#include "backend_plugin/qualification_run.h"

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <expected>
#include <iostream>
#include <limits>
#include <vector>

#include "backend_plugin/plugin_records.h"
#include "common/log_redaction.h"
#include "ggml_runtime/backend_boot.h"

namespace vestral::kernel::backend_plugin {

namespace {

constexpr int kSide = 48;
// The product of two 48x48 matrices through a softmax, in f32: device and CPU agree far closer.
constexpr double kTolerance = 1e-4;

// Builds the same graph with the same inputs for whichever backend is passed, so two results can
// differ only through the backend. Once the context exists there is a single exit, which frees it
// on failure too.
std::expected<std::vector<float>, std::string> compute_on(ggml_backend_t backend) {
    // The final true tells ggml not to allocate tensor data in this context, which therefore holds
    // only descriptions. There is room for eight tensors; the graph uses four: two inputs, the
    // product and the softmax.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return std::unexpected("could not make a graph context");
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kSide, kSide);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kSide, kSide);
    ggml_tensor* out = ggml_soft_max(ctx, ggml_mul_mat(ctx, a, b));
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    // Must follow the creation of all the tensors, because it allocates those the context holds at
    // this moment, the result included.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // Starts as the allocation error, which stands unless a buffer was obtained and a later step
    // replaces it.
    std::expected<std::vector<float>, std::string> result = std::unexpected("could not allocate the graph's tensors");
    if (buffer != nullptr) {
        std::vector<float> x(kSide * kSide), y(kSide * kSide);
        // Fills 48 * 48 = 2304 values per matrix from the index alone, so the inputs are
        // repeatable and stay between -1 and 1.
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
            y[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
        }
        std::vector<float> z(kSide * kSide);
        if (ggml_backend_tensor_set(a, x.data(), 0, ggml_nbytes(a)) != GGML_STATUS_SUCCESS ||
            ggml_backend_tensor_set(b, y.data(), 0, ggml_nbytes(b)) != GGML_STATUS_SUCCESS) {
            result = std::unexpected("could not write the inputs");
        } else if (auto status = ggml_backend_graph_compute(backend, graph); status != GGML_STATUS_SUCCESS) {
            result = std::unexpected(fmt::format("the graph failed with status {}", static_cast<int>(status)));
        } else if (ggml_backend_tensor_get(out, z.data(), 0, ggml_nbytes(out)) != GGML_STATUS_SUCCESS) {
            result = std::unexpected("could not read the result");
        } else {
            result = std::move(z);
        }
        ggml_backend_buffer_free(buffer);
    }
    ggml_free(ctx);
    return result;
}

// The booted pack's first device: the first one that is not the CPU and names the pack's provider.
ggml_backend_dev_t pack_device(ggml_runtime::BackendProvider provider) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // A CPU device is passed over, because comparing the CPU with itself would prove nothing
        // about the pack.
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        if (ggml_runtime::classify_backend_provider(ggml_backend_dev_name(dev)) == provider) return dev;
    }
    return nullptr;
}

std::expected<std::string, std::string> qualify(const ggml_runtime::BootedBackendPack& booted) {
    ggml_backend_dev_t dev = pack_device(booted.provider);
    if (dev == nullptr) return std::unexpected("the booted pack offers no device");
    ggml_backend_t device = ggml_backend_dev_init(dev, nullptr);
    if (device == nullptr) return std::unexpected("the pack's device did not start");
    auto on_device = compute_on(device);
    // The result is already a plain vector in host memory, so the device can be released before
    // the CPU run.
    ggml_backend_free(device);
    if (!on_device) return std::unexpected("on the device: " + on_device.error());
    ggml_backend_t cpu = ggml_backend_cpu_init();
    auto on_cpu = compute_on(cpu);
    ggml_backend_free(cpu);
    if (!on_cpu) return std::unexpected("on the CPU: " + on_cpu.error());
    double largest = 0, worst = 0;
    for (size_t i = 0; i < on_cpu->size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<double>((*on_cpu)[i])));
        // Not std::max alone, which passes over a NaN: a NaN anywhere must fail the comparison below.
        const double difference = std::abs(static_cast<double>((*on_device)[i]) - (*on_cpu)[i]);
        if (std::isnan(difference) || std::isnan(worst)) {
            worst = std::numeric_limits<double>::quiet_NaN();
        } else {
            worst = std::max(worst, difference);
        }
    }
    // Written as a negated <= because a comparison with NaN is false, so NaN lands in the failure
    // branch; a plain > would let it pass. With a largest value of 0.5 the limit is 0.00005: a
    // worst difference of 0.00002 passes and 0.0001 fails.
    if (!(worst <= kTolerance * std::max(largest, 1e-30))) {
        return std::unexpected(fmt::format("the device's result differs from the CPU's by {:.3g} (largest value {:.3g})",
                                           worst, largest));
    }
    return std::string(ggml_backend_dev_name(dev));
}

}  // namespace

// Each failure goes through `fail`, which writes the record, logs the message and gives exit code
// 1.
int run_qualification_child(std::ostream& out) {
    RecordOut records(out);
    auto fail = [&](const std::string& message) {
        records.failure({"qualification", "qualification_failed", message, std::nullopt});
        log_redaction::write_log_line("vestral: " + message);
        return 1;
    };
    const ggml_runtime::BackendActivation& cell = ggml_runtime::backend_activation_cell();
    // Checked before the booted pack, so a boot that failed reports its own error and not the
    // message that no pack was selected.
    if (const auto* error = std::get_if<backend::BackendPluginError>(&cell)) return fail(error->to_string());
    const auto* booted = std::get_if<ggml_runtime::BootedBackendPack>(&cell);
    if (booted == nullptr) return fail("no backend pack was selected for qualification");
    auto device = qualify(*booted);
    if (!device) return fail(fmt::format("backend pack '{}' failed qualification: {}", booted->backend_id, device.error()));
    json::Writer w = RecordOut::begin("qualified");
    w.key("backend_id");
    w.string(booted->backend_id);
    w.key("device");
    w.string(*device);
    out.flush();
    records.end(w);
    return 0;
}

}  // namespace vestral::kernel::backend_plugin
