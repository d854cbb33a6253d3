#include "pack_import/dead_writer_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "packs/gguf_metadata.h"

namespace vestral::pack_import {

namespace {

bool process_runs(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<long long> parse_writer_pid_and_counter(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
    if (text.front() == '+' || text[dash + 1] == '+') return std::nullopt;
    auto pid = ggml_runtime::parse_decimal_u64(text.substr(0, dash));
    auto counter = ggml_runtime::parse_decimal_u64(text.substr(dash + 1));
    if (!pid || !counter || *pid == 0 || *pid > 0x7FFF'FFFF) return std::nullopt;
    return static_cast<long long>(*pid);
}

std::string temporary_file_name(std::string_view base, std::uint64_t counter, std::string_view extension) {
    return fmt::format(".{}.vestral-write-{}-{}{}", base, ::getpid(), counter, extension);
}

// Nested writers (a pack written under a staged name) give several markers: the last one names
// the file's own writer.
std::optional<long long> temporary_file_writer_pid(std::string_view name) {
    constexpr std::string_view kMarker = ".vestral-write-";
    if (!name.starts_with('.')) return std::nullopt;
    const auto marker = name.rfind(kMarker);
    if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    const std::string_view rest = name.substr(marker + kMarker.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view extension = rest.substr(dot);
    if (extension != ".tmp" && extension != ".vstr") return std::nullopt;
    return parse_writer_pid_and_counter(rest.substr(0, dot));
}

std::size_t remove_files_of_dead_writers(const std::filesystem::path& folder,
                                         const std::function<std::optional<long long>(std::string_view name)>& writer_pid) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const auto pid = writer_pid(name);
        if (!pid || *pid == ::getpid() || process_runs(*pid)) continue;
        if (it->is_regular_file(ec) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace vestral::pack_import
