/*
 * Turns the tails of two desktop log files into one JSON report. collect_gpu_diagnostics finds the
 * home directory and hands it to collect_gpu_diagnostics_in, which reads the old log before the
 * current one. Each tail is made valid UTF-8, split into lines by collect_events and passed to
 * parse_gpu_provider_line, whose results go into one deque shared by both files and capped at
 * kGpuDiagnosticsMaxEvents. A missing log adds nothing, while a failed read of either one ends the
 * whole report with an error.
 */
#include "desktop_shell/gpu_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <utility>

#include "common/file_io.h"
#include "common/utf8_lossy.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "updater/build_settings.h"

namespace vestral::desktop_shell {

namespace {

constexpr std::string_view kMarker = " gpu-provider: ";
// The marker may start at offset 40 at the latest, which also limits the timestamp before it to 40
// bytes.
constexpr size_t kMaxMarkerOffset = 40;
constexpr std::string_view kReadError = "Could not read GPU diagnostics.";

// A key listed here is left out of the event when its value is absent or fails is_clean_text,
// unlike the count, exit code and flag keys, which stay as null.
constexpr std::array<std::string_view, 18> kTextKeys{
    "desktop_version", "action", "outcome", "requested_provider", "event", "vendor",
    "backend_id", "device_target", "driver_version", "host_mode", "host_abi_fingerprint", "code",
    "class", "reason", "active_vendor", "active_backend_id", "active_device_target", "active_driver_version"};
constexpr std::array<std::string_view, 3> kCountKeys{"schema_version", "target_pack_count",
                                                     "catalog_activated_pack_count"};

bool is_timestamp_byte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
}

bool is_value_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Accepts 1 to 160 bytes, each passing is_value_byte. Spaces, slashes, quotes and non-ASCII bytes
// fail, so a path or a free-form sentence is dropped whole rather than trimmed.
bool is_clean_text(const std::string& text) {
    if (text.empty() || text.size() > 160) return false;
    for (char c : text) {
        if (!is_value_byte(c)) return false;
    }
    return true;
}

// Passes a number on only when the reader stored it as U64; a missing key, another type or another
// kind of number gives null.
json::Value count_or_null(const json::Value* v) {
    const json::Number* n = v ? v->as_number() : nullptr;
    if (n && n->kind() == json::Number::Kind::U64) return *n;
    return nullptr;
}

json::Value exit_code_or_null(const json::Value* v) {
    const json::Number* n = v ? v->as_number() : nullptr;
    if (n == nullptr) return nullptr;
    if (n->kind() == json::Number::Kind::I64) return *n;
    // An unsigned value must also fit a signed 64-bit integer: 9223372036854775807 passes,
    // 9223372036854775808 becomes null.
    if (n->kind() == json::Number::Kind::U64 && n->u64() <= uint64_t(std::numeric_limits<int64_t>::max())) return *n;
    return nullptr;
}

json::Value bool_or_null(const json::Value* v) {
    const bool* b = v ? v->as_bool() : nullptr;
    if (b) return *b;
    return nullptr;
}

// Reads the last kGpuDiagnosticsTailBytes of a regular file; nothing when it is missing or not a
// regular file.
std::expected<std::optional<std::string>, std::string> read_log_tail(const std::filesystem::path& path,
                                                                     bool& truncated) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path counts as not regular and
    // yields nothing instead of its target's content.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(std::string(kReadError));
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    // Not blocking, and checked again once open: the entry may have been swapped for a FIFO.
    auto opened = open_regular_file(path, O_NOFOLLOW);
    if (!opened) return std::unexpected(std::string(kReadError));
    const UniqueFd fd = std::move(*opened);
    const auto length = static_cast<uint64_t>(info.st_size);
    // A file of exactly 524,288 bytes is read from offset 0 and is not truncated. One of 524,300
    // bytes is read from offset 12 and is, which tells the caller that the first line may be cut.
    truncated = length > kGpuDiagnosticsTailBytes;
    const uint64_t start = length >= kGpuDiagnosticsTailBytes ? length - kGpuDiagnosticsTailBytes : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(std::string(kReadError));
    std::string bytes(kGpuDiagnosticsTailBytes, '\0');
    size_t filled = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
    // the file ends. A log that grows meanwhile cannot exceed the buffer, and for a shorter one
    // the resize below drops the unused zeros.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(kReadError));
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

void collect_events(const std::string& text, bool drop_first_line, std::deque<json::Value>& events) {
    size_t pos = 0;
    bool first = true;
    // The inclusive bound means that text which is empty or ends in a line feed gives one last
    // empty line, which the parser rejects.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        const bool has_feed = end != std::string::npos;
        if (!has_feed) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        // A carriage return is removed only in front of a line feed; a last line without a line
        // feed keeps its own.
        if (has_feed && line.ends_with('\r')) line.remove_suffix(1);
        pos = end + 1;
        if (std::exchange(first, false) && drop_first_line) continue;
        if (auto event = parse_gpu_provider_line(line)) {
            // At the cap the oldest event makes room, so 300 matching lines leave events 45 to
            // 300.
            if (events.size() == kGpuDiagnosticsMaxEvents) events.pop_front();
            events.push_back(std::move(*event));
        }
        if (!has_feed) break;
    }
}

const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

std::optional<json::Value> parse_gpu_provider_line(std::string_view line) {
    const size_t marker = line.find(kMarker);
    if (marker == std::string_view::npos || marker > kMaxMarkerOffset) return std::nullopt;
    const std::string_view timestamp = line.substr(0, marker);
    // This checks the characters, not that they form a real date. An empty timestamp passes too,
    // so a line that begins with the marker is still accepted.
    for (char c : timestamp) {
        if (!is_timestamp_byte(c)) return std::nullopt;
    }
    auto parsed = json::parse(line.substr(marker + kMarker.size()));
    if (!parsed) return std::nullopt;

    json::Value::Object event;
    event.emplace("timestamp", std::string(timestamp));
    const json::Value& source = *parsed;
    for (std::string_view key : kTextKeys) {
        const json::Value* v = source.find(key);
        const std::string* text = v ? v->as_string() : nullptr;
        if (text && is_clean_text(*text)) event.emplace(std::string(key), *text);
    }
    // These keys, like the two after them, are in each event, with null standing for a missing or
    // unusable value.
    for (std::string_view key : kCountKeys) event.emplace(std::string(key), count_or_null(source.find(key)));
    event.emplace("exit_code", exit_code_or_null(source.find("exit_code")));
    event.emplace("active_provider_present", bool_or_null(source.find("active_provider_present")));
    // Built in place: a moved temporary trips a false -Wmaybe-uninitialized in g++ 12.
    return std::optional<json::Value>(std::in_place, std::move(event));
}

std::expected<std::string, std::string> collect_gpu_diagnostics_in(const std::filesystem::path& home) {
    std::deque<json::Value> events;
    // The cap drops events from the front, so with the old log first its events are the ones to go
    // when there are too many.
    for (std::string_view name : {desktop_log::kOldLogFileName, desktop_log::kLogFileName}) {
        bool truncated = false;
        auto bytes = read_log_tail(home / name, truncated);
        if (!bytes) return std::unexpected(bytes.error());
        // The outer level of bytes is the error, the inner one tells a missing or non-regular
        // file. The cut may fall inside a multi-byte character, so the text is converted before it
        // is split.
        if (*bytes) collect_events(utf8_lossy(**bytes), truncated, events);
    }
    json::Value::Object report;
    report.emplace("arch", build_arch());
    report.emplace("desktop_version", std::string(desktop::kDesktopVersion));
    report.emplace("platform", "linux");
    report.emplace("recent_gpu_events", json::Value::Array(events.begin(), events.end()));
    report.emplace("schema_version", 1);
    return json::write(json::Value(std::move(report)), json::Style::Pretty);
}

}  // namespace vestral::desktop_shell

namespace vestral::commands {

std::expected<std::string, std::string> collect_gpu_diagnostics() {
    const auto home = config::resolve_home_dir();
    // An unresolved home has its own error text and is reported before either log is touched.
    if (!home) return std::unexpected(std::string("Could not locate GPU diagnostics."));
    return desktop_shell::collect_gpu_diagnostics_in(*home);
}

}  // namespace vestral::commands
