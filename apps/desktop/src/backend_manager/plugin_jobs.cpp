/*
 * Turns a plugin run into the installed pack or a typed failure record, and the records it streams
 * into progress events. Prepare and import share one path and differ in their arguments, one late
 * cancel check and the text for a missing pack; a guard around that path turns exceptions into
 * failure records. While the run reads the controller's output it calls back for each record,
 * which is mapped, throttled and emitted before the next one is read. The throttle lives for a
 * single run, so a run's first progress event is not held back.
 */
#include "backend_manager/plugin_jobs.h"

#include <exception>

#include "backend_manager/backend_manager_error.h"
#include "backend_plugin_host/plugin_host.h"
#include "desktop_log/stage_record.h"

namespace vestral::backend_manager {

namespace {

// Only a number held as unsigned counts. A missing key or another type gives none, so the event
// still goes out, without that byte count.
std::optional<std::uint64_t> count(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    const json::Number* n = v ? v->as_number() : nullptr;
    if (n == nullptr || n->kind() != json::Number::Kind::U64) return std::nullopt;
    return n->u64();
}

std::string worker_failed_text(const std::exception& e) { return std::string("backend plugin worker failed: ") + e.what(); }

PreparedPack run_pack_job(const sidecar::SidecarHost& host, const std::vector<std::string>& arguments, bool prepare,
                          backend_plugin_host::PluginCancelMark mark) {
    // Both jobs put the backend second, after the verb; at() throws on a shorter list, which
    // guarded_pack_job turns into a failure record.
    const std::string& backend = arguments.at(1);
    KernelProgressThrottle throttle;
    auto on_record = [&](const json::Value& record) {
        emit_kernel_progress(host, backend, record, throttle, std::chrono::steady_clock::now());
    };
    auto records = backend_plugin_host::run_backend_plugin_host(host, arguments, on_record, mark);
    if (!records) {
        // The run reports a cancel as plain error text, so this comparison is what separates a
        // cancel from an I/O failure.
        if (records.error() == backend_plugin_host::kPluginCancelledText) {
            return std::unexpected(desktop::failure_record("cancelled", "prepare_cancelled", records.error()));
        }
        return std::unexpected(desktop::failure_record("io", "controller_io_failed", records.error()));
    }
    // A controller that exits with an error still yields its records when they hold a failure, so
    // a failure is looked for before a pack.
    if (auto failure = desktop::plugin_failure_record(*records)) return std::unexpected(std::move(*failure));
    // A cancel can arrive after the run made its own last check. A prepare then still ends as
    // cancelled, while an import that finished keeps its result.
    if (prepare && backend_plugin_host::plugin_cancel_requested(mark)) {
        return std::unexpected(desktop::failure_record("cancelled", "prepare_cancelled",
                                                       std::string(backend_plugin_host::kPluginCancelledText)));
    }
    if (auto pack = desktop::installed_pack_from_records(*records)) return std::move(*pack);
    return std::unexpected(desktop::failure_record("verification", "terminal_record_missing",
                                                   prepare ? "backend plugin command returned no prepared pack record"
                                                           : "backend plugin command returned no import record"));
}

PreparedPack guarded_pack_job(const sidecar::SidecarHost& host, const std::vector<std::string>& arguments, bool prepare,
                              backend_plugin_host::PluginCancelMark mark) {
    try {
        return run_pack_job(host, arguments, prepare, mark);
    } catch (const std::exception& e) {
        return std::unexpected(worker_failure(e.what()));
    }
}

}  // namespace

// A resumed download starts at its offset: resume_from 1000 with bytes_total 5000 shows 1000 of
// 5000 done. Verifying carries no total and installing neither count.
std::optional<KernelProgressEvent> progress_event(const std::string& backend, const json::Value& record) {
    const json::Value* event = record.find("event");
    const std::string* name = event ? event->as_string() : nullptr;
    if (name == nullptr) return std::nullopt;
    KernelProgressEvent e{backend, "", std::nullopt, std::nullopt, std::nullopt};
    if (*name == "download_started") {
        e.phase = "downloading";
        e.bytes_done = count(record, "resume_from");
        e.bytes_total = count(record, "bytes_total");
    } else if (*name == "downloading") {
        e.phase = "downloading";
        e.bytes_done = count(record, "bytes_done");
        e.bytes_total = count(record, "bytes_total");
    } else if (*name == "verifying") {
        e.phase = "verifying";
        e.bytes_done = count(record, "bytes_done");
    } else if (*name == "installed" || *name == "installed_bytes" || *name == "using_installed") {
        e.phase = "installing";
    } else {
        return std::nullopt;
    }
    return e;
}

ProgressVerdict throttle_progress(KernelProgressThrottle& throttle, const std::string& phase,
                                  std::chrono::steady_clock::time_point now) {
    if (throttle.phase == phase) {
        // A dropped event leaves `last` alone, so the interval runs from the last event sent. With
        // one sent at 0 ms, 100 ms is dropped and 150 ms goes out; moving `last` on each drop
        // would silence a fast stream.
        if (throttle.last && now - *throttle.last < kProgressInterval) return ProgressVerdict::Drop;
        throttle.last = now;
        return ProgressVerdict::Emit;
    }
    throttle.phase = phase;
    throttle.last = now;
    return ProgressVerdict::NewPhase;
}

void emit_kernel_progress(const sidecar::SidecarHost& host, const std::string& backend, const json::Value& record,
                          KernelProgressThrottle& throttle, std::chrono::steady_clock::time_point now) {
    auto event = progress_event(backend, record);
    if (!event) return;
    const ProgressVerdict verdict = throttle_progress(throttle, event->phase, now);
    if (verdict == ProgressVerdict::Drop) return;
    // The stage is logged once per phase change, whether or not the host has an emit callback.
    if (verdict == ProgressVerdict::NewPhase) desktop_log::log_startup_stage("kernel_switch", event->phase + "-" + backend);
    if (host.emit) host.emit("kernel://progress", json::to_text(*event));
}

PreparedPack run_prepare_job(const sidecar::SidecarHost& host, const std::string& backend,
                             backend_plugin_host::PluginCancelMark mark) {
    return guarded_pack_job(host, {"prepare-provider", backend}, true, mark);
}

PreparedPack run_import_job(const sidecar::SidecarHost& host, const std::string& backend, const std::string& path,
                            backend_plugin_host::PluginCancelMark mark) {
    return guarded_pack_job(host, {"import", backend, path}, false, mark);
}

// Success means only that records came back; they may hold the controller's own failure record,
// which the caller has to look for.
std::expected<std::vector<json::Value>, std::string> run_plugin_job(const sidecar::SidecarHost& host,
                                                                    const std::vector<std::string>& arguments) {
    try {
        return backend_plugin_host::run_backend_plugin_host(host, arguments);
    } catch (const std::exception& e) {
        return std::unexpected(worker_failed_text(e));
    }
}

}  // namespace vestral::backend_manager
