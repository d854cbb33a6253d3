/*
 * Runs the kernel executable in plugin mode as a child process and returns the JSON records it
 * prints, or an error text. Standard output is read line by line on the calling thread while a
 * second thread drains the error output; then the exit is awaited and cancel, exit code and
 * failure records decide the result. A cancellable run places its child in one process-wide slot,
 * where a cancel from another thread can kill it. A counter of cancels, compared with the mark a
 * run was given, covers cancels that come while the slot is empty.
 */
#include "backend_plugin_host/plugin_host.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include "backend_plugin_host/error_output_tail.h"
#include "common/io_error.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "desktop_log/desktop_log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "records/backend_plugin_records.h"
#include "sidecar/launch_plan.h"
#include "updater/build_settings.h"

namespace vestral::backend_plugin_host {

namespace {

using desktop_log::append_desktop_log_line;

constexpr std::size_t kLogValueMaxBytes = 160;
// These texts both build the errors and let error_code_of classify them, so one constant has to
// serve both places.
constexpr std::string_view kNoCatalogText = "no verified local backend catalog was available";
constexpr std::string_view kStartFailedPrefix = "could not start bundled backend plugin controller";
constexpr std::string_view kInvalidJsonPrefix = "backend plugin controller emitted invalid JSON";

// Runs of other verbs stay out of the shared slot, so a user's cancel neither kills them nor
// changes their result.
bool cancellable_verb(const std::vector<std::string>& arguments) {
    return !arguments.empty() &&
           (arguments[0] == "import" || arguments[0] == "install" || arguments[0] == "prepare-provider");
}

// An allow-list: a space, slash or quote is enough to fail, so a path or a free-form message is
// logged as "redacted".
bool log_safe(std::string_view text) {
    if (text.empty() || text.size() > kLogValueMaxBytes) return false;
    for (unsigned char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == ':' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::string sanitised(std::string_view text) { return log_safe(text) ? std::string(text) : std::string("redacted"); }

// The null keeps the key in the log line when the count is missing or not unsigned.
json::Value count_or_null(const json::Value* record, std::string_view key) {
    const json::Value* v = record ? record->find(key) : nullptr;
    const json::Number* n = v ? v->as_number() : nullptr;
    if (n != nullptr && n->kind() == json::Number::Kind::U64) return json::Value(n->u64());
    return json::Value();
}

// A missing or non-string source leaves the target as it was, so a later call can override an
// earlier value without erasing it.
void copy_strings(const json::Value& from, json::Value::Object& into, std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
    for (auto [source, target] : keys) {
        const json::Value* v = from.find(source);
        if (const std::string* s = v ? v->as_string() : nullptr) into[std::string(target)] = sanitised(*s);
    }
}

// The message itself is not logged; matching its text here lets the line carry a fixed reason
// instead.
bool mentions_binding_mismatch(const json::Value& record) {
    const json::Value* message = record.find("message");
    const std::string* text = message ? message->as_string() : nullptr;
    return text != nullptr && (text->find("driver does not match the signed qualification binding") != std::string::npos ||
                               text->find("live target/driver do not match the signed qualification bindings") !=
                                   std::string::npos);
}

void log_stage(const std::vector<std::string>& arguments, std::string_view outcome, const json::Value* record,
               std::optional<int> exit_code) {
    append_desktop_log_line(gpu_provider_log_line(arguments, outcome, record, exit_code), false);
}

std::string error_code_of(std::string_view error) {
    if (error == kNoCatalogText) return "catalog_unavailable";
    if (error.starts_with(kStartFailedPrefix)) return "controller_start_failed";
    if (error.starts_with(kInvalidJsonPrefix)) return "controller_protocol_invalid";
    return "controller_error";
}

// Gives the error back to the caller after logging only its code, so the full text, which may hold
// paths, stays out of this log line.
std::unexpected<std::string> fail(const std::vector<std::string>& arguments, std::string error) {
    json::Value::Object code;
    code["code"] = error_code_of(error);
    const json::Value record(std::move(code));
    log_stage(arguments, "error", &record, std::nullopt);
    return std::unexpected(std::move(error));
}

// The caller must have ruled out the empty alternative; std::get would throw on it.
std::vector<std::pair<std::string, std::string>> catalog_environment(const sidecar::CatalogSourceEnv& source) {
    if (const auto* url = std::get_if<sidecar::CatalogUrlSource>(&source)) return {{"VESTRAL_CATALOG_URL", url->url}};
    const auto& seeded = std::get<sidecar::SeededCatalogSource>(source);
    return {{"VESTRAL_CATALOG_FILE", seeded.file.string()}, {"VESTRAL_CATALOG_IDENTITY", seeded.identity}};
}

// The code a shell would report: the exit code, or 128 plus the signal.
int logged_exit_code(const platform::ExitStatus& status) { return status.signal ? 128 + *status.signal : status.code; }

// The error output, read to its end on a thread of its own so neither pipe can fill and stall
// the controller. Output that is not UTF-8 counts as none.
class ErrorOutputReader {
public:
    // The thread owns the descriptor and writes the shared text once, after its loop. The text may
    // be read only after the join, which orders the two accesses.
    explicit ErrorOutputReader(UniqueFd fd) : text_(std::make_shared<std::string>()) {
        thread_ = std::thread([fd = std::move(fd), text = text_]() mutable {
            std::array<char, 4096> buffer;
            ErrorOutputTail tail;
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                tail.append({buffer.data(), static_cast<std::size_t>(n)});
            }
            *text = std::move(tail).finish();
        });
    }
    // The join waits for the end of the error output, so the processes holding the pipe's write
    // end must be gone by then.
    ~ErrorOutputReader() {
        if (thread_.joinable()) thread_.join();
    }
    // For one call only: joining a thread twice throws.
    std::string finish() {
        thread_.join();
        return std::move(*text_);
    }

private:
    std::shared_ptr<std::string> text_;
    std::thread thread_;
};

// The last line of the error output, trimmed; "unknown error" when it has no line.
std::string last_error_line(std::string_view text) {
    if (text.empty()) return "unknown error";
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t start = text.rfind('\n');
    return trim_ascii(start == std::string_view::npos ? text : text.substr(start + 1));
}

// The controller of one run: registered for a cancellable verb (so a cancel reaches it), held
// here otherwise. However the run ends, the controller's group is ended and reaped, so no
// controller outlives its run.
class RunningController {
public:
    RunningController(platform::ChildProcess child, bool registered, PluginCancelMark mark) : registered_(registered) {
        pid_ = child.pid();
        if (!registered_) {
            local_.emplace(std::move(child));
            return;
        }
        // From here the child belongs to the shared slot. A child still in it is killed and reaped
        // under the lock before being replaced, so the slot holds one controller at a time.
        ActivePluginController& active = active_plugin_controller();
        active.pid.store(pid_);
        {
            std::lock_guard lock(active.slot_mutex);
            if (active.slot) {
                (void)active.slot->kill();
                (void)active.slot->wait();
            }
            active.slot.emplace(std::move(child));
        }
        // A cancel that came before the slot was filled found no child to kill, so the mark is
        // checked once the child can be reached. The lock is released first because the cancel
        // takes it again.
        if (plugin_cancel_requested(mark)) cancel_registered_controller();
    }
    ~RunningController() { stop(); }

    // Waits for the exit, reaping only under the slot lock so a cancel never signals a
    // reaped process id. A registered child that is gone was replaced by a newer run.
    std::expected<platform::ExitStatus, std::string> wait() {
        if (!registered_) return reaped(local_->wait());
        siginfo_t info{};
        // WNOWAIT leaves the exited child unreaped, so its process id cannot be reused yet. The
        // long wait happens without the slot lock; holding it would block a cancel until the
        // controller had ended by itself.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) break;
        }
        std::optional<platform::ChildProcess> taken = take();
        if (!taken) return std::unexpected(std::string("backend plugin controller was unavailable to wait"));
        auto status = reaped(taken->wait());
        clear_registration();
        return status;
    }

private:
    static std::expected<platform::ExitStatus, std::string> reaped(std::expected<platform::ExitStatus, IoError> status) {
        if (!status) return std::unexpected("could not wait for backend plugin controller: " + status.error().to_string());
        return *status;
    }
    std::optional<platform::ChildProcess> take() {
        ActivePluginController& active = active_plugin_controller();
        std::lock_guard lock(active.slot_mutex);
        // The process id tells this run's child from that of a newer run, which must be left in
        // the slot.
        if (!active.slot || active.slot->pid() != pid_) return std::nullopt;
        std::optional<platform::ChildProcess> taken = std::move(active.slot);
        // Moving from an optional leaves it engaged, so without the reset a cancel would still
        // find a moved-from child here.
        active.slot.reset();
        return taken;
    }
    // Clears the id only while it is still this run's; if a newer run has stored its own, the
    // exchange fails and that id stays.
    void clear_registration() {
        uint32_t expected = pid_;
        active_plugin_controller().pid.compare_exchange_strong(expected, 0);
    }
    // After a registered wait() the slot no longer holds this child, so nothing is killed. On an
    // early return it is still there, and is killed and reaped here.
    void stop() {
        std::optional<platform::ChildProcess> child = registered_ ? take() : std::move(local_);
        local_.reset();
        if (child) {
            (void)child->kill();
            (void)child->wait();
        }
        if (registered_) clear_registration();
    }

    bool registered_;
    uint32_t pid_ = 0;
    std::optional<platform::ChildProcess> local_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, IoError> open_pipe() {
    int fds[2];
    // Close-on-exec keeps the descriptors out of other programs started meanwhile; an inherited
    // write end would hold off the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads records line by line as they arrive; the error text when the run must stop. Each read
// is scanned once for line ends, and an unfinished line is held only up to the bound.
std::optional<std::string> read_records(int fd, const RecordCallback& on_record, PluginRecords& records,
                                        std::optional<PluginCancelMark> cancel_mark) {
    // A cancelled run's controller is ended, which may cut its output anywhere.
    auto read_failure = [&](std::string_view why) -> std::optional<std::string> {
        // No error here means that reading simply stops: the run goes on to reap the controller
        // and reports the cancel itself.
        if (cancel_mark && plugin_cancel_requested(*cancel_mark)) return std::nullopt;
        return "could not read backend plugin output: " + std::string(why);
    };
    auto take_line = [&](std::string line) -> std::optional<std::string> {
        if (line.ends_with('\r')) line.pop_back();
        if (!is_valid_utf8(line)) return read_failure("stream did not contain valid UTF-8");
        std::string trimmed = trim_ascii(line);
        if (trimmed.empty()) return std::nullopt;
        auto record = json::parse(trimmed, json::ValueLimit{kMaxRecordValues});
        if (!record) return std::string(kInvalidJsonPrefix) + ": " + record.error().to_string();
        // The callback sees the record before it is moved into the list, and so while the
        // controller is still running.
        if (on_record) on_record(*record);
        records.push_back(std::move(*record));
        records.last_line = std::move(trimmed);
        return std::nullopt;
    };
    const std::string long_line = "a line is longer than " + std::to_string(kMaxRecordLineBytes) + " bytes";
    std::array<char, 8192> buffer;
    std::string pending;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failure(IoError::last().to_string());
        if (n == 0) break;
        std::size_t start = 0;
        // The search starts at the new bytes, as what was pending has no newline. With "ab"
        // pending, reading "c\nd" finds the newline at 3, takes "abc" and leaves "d".
        std::size_t end = pending.size();
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        while ((end = pending.find('\n', end)) != std::string::npos) {
            if (end - start > kMaxRecordLineBytes) return read_failure(long_line);
            if (auto error = take_line(pending.substr(start, end - start))) return error;
            start = ++end;
        }
        pending.erase(0, start);
        // Checked after each read, so a line that never ends stops the run within one buffer of
        // the bound.
        if (pending.size() > kMaxRecordLineBytes) return read_failure(long_line);
    }
    // A last line without a newline still counts as a record.
    if (!pending.empty()) return take_line(std::move(pending));
    return std::nullopt;
}

}  // namespace

ActivePluginController& active_plugin_controller() {
    static ActivePluginController controller;
    return controller;
}

void cancel_registered_controller() {
    ActivePluginController& active = active_plugin_controller();
    std::lock_guard lock(active.slot_mutex);
    // The child is only signalled and stays in the slot; reaping is left to the run that owns it
    // or to the run that replaces it.
    if (active.slot) (void)active.slot->kill();
}

PluginCancelMark plugin_cancel_mark() { return {active_plugin_controller().cancels.load()}; }

// The counter moves before the kill. In the reverse order, a run that registered between the two
// steps would miss the kill and also find its mark unchanged.
void cancel_plugin_download() {
    active_plugin_controller().cancels.fetch_add(1);
    cancel_registered_controller();
}

// A mark is the cancel count at the time it was taken: after one cancel, mark 3 meets a count of 4
// and is cancelled, while a run marked 4 goes on. While `ended` is above zero, each mark counts as
// cancelled.
bool plugin_cancel_requested(PluginCancelMark mark) {
    const ActivePluginController& active = active_plugin_controller();
    return active.ended.load() > 0 || active.cancels.load() != mark.cancels;
}

// While such an object lives, cancellable runs end as cancelled, new ones included. It is a count,
// not a flag, so overlapping objects do not release each other early.
PluginRunsEnded::PluginRunsEnded() {
    active_plugin_controller().ended.fetch_add(1);
    cancel_registered_controller();
}

PluginRunsEnded::~PluginRunsEnded() { active_plugin_controller().ended.fetch_sub(1); }

std::string gpu_provider_log_line(const std::vector<std::string>& arguments, std::string_view outcome,
                                  const json::Value* record, std::optional<int> exit_code) {
    json::Value::Object line;
    line["desktop_version"] = std::string(desktop::kDesktopVersion);
    line["action"] = arguments.empty() ? std::string("unknown") : sanitised(arguments[0]);
    line["outcome"] = sanitised(outcome);
    line["exit_code"] = exit_code ? json::Value(*exit_code) : json::Value();
    if (arguments.size() > 1) {
        const std::string& provider = arguments[1];
        // Only these names are logged as the provider; another second argument is left out, and
        // later ones, such as an import's path, are not looked at.
        if (provider == "vulkan" || provider == "cuda" || provider == "cpu" || provider == "hip") {
            line["requested_provider"] = provider;
        }
    }
    if (record != nullptr) {
        copy_strings(*record, line,
                     {{"event", "event"}, {"vendor", "vendor"}, {"backend_id", "backend_id"}, {"device_target", "device_target"},
                      {"driver_version", "driver_version"}, {"host_mode", "host_mode"},
                      {"host_abi_fingerprint", "host_abi_fingerprint"}, {"code", "code"}, {"class", "class"}});
        for (std::string_view key : {"schema_version", "target_pack_count", "catalog_activated_pack_count"}) {
            line[std::string(key)] = count_or_null(record, key);
        }
        // Runs after the flat fields, so a fingerprint nested in host_abi wins over one at the top
        // level.
        if (const json::Value* abi = record->find("host_abi")) copy_strings(*abi, line, {{"fingerprint", "host_abi_fingerprint"}});
        if (const json::Value* activated = record->find("activated")) {
            // False when the record has the key without an object; with no such key the line says
            // nothing about an active provider.
            line["active_provider_present"] = activated->as_object() != nullptr;
            copy_strings(*activated, line,
                         {{"vendor", "active_vendor"}, {"backend_id", "active_backend_id"},
                          {"device_target", "active_device_target"}, {"driver_version", "active_driver_version"}});
        }
        if (mentions_binding_mismatch(*record)) line["reason"] = std::string("device_or_driver_binding_mismatch");
    }
    return "gpu-provider: " + json::write(json::Value(std::move(line)));
}

// Records come back after a clean exit, and also after a failed one when they include a failure
// record, so callers must inspect them. Other outcomes give an error text.
std::expected<PluginRecords, std::string> run_backend_plugin_host(const sidecar::SidecarHost& host,
                                                                  const std::vector<std::string>& arguments,
                                                                  const RecordCallback& on_record, PluginCancelMark mark) {
    log_stage(arguments, "begin", nullptr, std::nullopt);
    auto executable = sidecar::kernel_executable(host);
    if (!executable) return fail(arguments, executable.error());
    const sidecar::CatalogSourceEnv catalog = sidecar::catalog_source_env(host.catalog_trust, host);
    if (std::holds_alternative<std::monostate>(catalog)) return fail(arguments, std::string(kNoCatalogText));

    const bool cancellable = cancellable_verb(arguments);
    // Ends the previous cancellable run. The cancel counter is not touched, so that run does not
    // take this for a user's cancel.
    if (cancellable) cancel_registered_controller();
    auto out = open_pipe();
    auto err = open_pipe();
    if (!out || !err) {
        return fail(arguments, std::string(kStartFailedPrefix) + " '" + executable->string() +
                                   "': " + (out ? err.error() : out.error()).to_string());
    }
    platform::ProcessSpec process;
    process.executable = *executable;
    process.arguments.emplace_back(kPluginModeArgument);
    process.arguments.insert(process.arguments.end(), arguments.begin(), arguments.end());
    process.environment = platform::child_environment(catalog_environment(catalog));
    process.stdout_fd = out->write.get();
    process.stderr_fd = err->write.get();
    // This thread waits for the controller, so only the desktop's death ends it early.
    process.end_with_parent = true;
    auto child = platform::ChildProcess::spawn(process);
    // The parent's write ends must be closed before reading; while one stays open, the reads would
    // not reach the end of the output.
    out->write.reset();
    err->write.reset();
    if (!child) {
        return fail(arguments, std::string(kStartFailedPrefix) + " '" + executable->string() + "': " + child.error().to_string());
    }
    // Declared first so it is joined last, once the controller's group has ended.
    ErrorOutputReader error_output(std::move(err->read));
    RunningController controller(std::move(*child), cancellable, mark);

    PluginRecords records;
    const std::optional<PluginCancelMark> cancel_mark = cancellable ? std::optional(mark) : std::nullopt;
    // Leaving here with an error destroys the controller object first, which kills a child that
    // may still be writing, and then joins the error reader.
    if (auto error = read_records(out->read.get(), on_record, records, cancel_mark)) return fail(arguments, *error);
    auto status = controller.wait();
    if (!status) return fail(arguments, status.error());
    const std::string stderr_text = error_output.finish();
    const int exit_code = logged_exit_code(*status);
    const json::Value* last = records.empty() ? nullptr : &records.back();

    // Looked at before the exit code, so a controller that finished with 0 after a cancel is still
    // reported as cancelled. The exit code is logged here because the line from fail() has none; a
    // child ended by signal 9 shows as 137.
    if (cancellable && plugin_cancel_requested(mark)) {
        log_stage(arguments, "cancelled", nullptr, exit_code);
        return fail(arguments, std::string(kPluginCancelledText));
    }
    if (!status->signal && status->code == 0) {
        log_stage(arguments, "completed", last, exit_code);
        return records;
    }
    log_stage(arguments, "failed", last, exit_code);
    // The controller explained its failure in a record, which tells the caller more than the exit
    // code and the last error line would.
    if (desktop::plugin_failure_record(records)) return records;
    return fail(arguments, "backend plugin controller exited with " + status->to_string() + ": " + last_error_line(stderr_text));
}

}  // namespace vestral::backend_plugin_host
