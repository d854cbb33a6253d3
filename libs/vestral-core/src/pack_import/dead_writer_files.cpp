#include "pack_import/dead_writer_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "model_store/store_files.h"
#include "packs/gguf_metadata.h"

namespace vestral::pack_import {

namespace {

struct ProcessStart {
    char state = 0;             // 'Z' once it has ended and waits to be reaped
    double seconds_since_epoch = 0;
};

// What /proc tells of the process: its state and when it started; none without /proc.
std::optional<ProcessStart> process_start(long long pid) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string stat_line;
    if (!std::getline(stat_file, stat_line)) return std::nullopt;
    // The fields after the command name (the 2nd, which may hold blanks and parentheses): the
    // state is the 3rd, the start time in clock ticks since boot the 22nd.
    const auto name_end = stat_line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat_line.substr(name_end + 1));
    ProcessStart out;
    fields >> out.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    std::ifstream system_stat("/proc/stat");
    for (std::string line; std::getline(system_stat, line);) {
        if (!line.starts_with("btime ")) continue;
        const double boot = std::stod(line.substr(6));
        out.seconds_since_epoch = boot + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return out;
    }
    return std::nullopt;
}

// The writer of a file last written at `written` still runs unless no process has its pid, the
// one that has it has ended and waits for its parent (a killed kernel not yet reaped), or that
// one started after the file was last written (the pid went to another program since).
bool writer_runs(long long pid, const struct timespec& written) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const auto start = process_start(pid);
    if (!start) return true;
    if (start->state == 'Z' || start->state == 'X') return false;
    constexpr double kClockSlack = 2;  // boot time is given in whole seconds, start times in ticks
    return start->seconds_since_epoch <= static_cast<double>(written.tv_sec) + written.tv_nsec * 1e-9 + kClockSlack;
}

// Removes the folder `name` of the open folder `parent` with all it holds, through descriptors so
// that a link put in place of a folder is removed, never followed; keeps going past what cannot
// go and keeps the first failure (an entry gone already is none).
void remove_tree_at(int parent, const char* name, std::error_code& first) {
    const auto failed = [&](int error) {
        if (error != ENOENT && !first) first = std::error_code(error, std::generic_category());
    };
    const UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return failed(errno);
    auto names = list_directory_names(dir.get());
    if (!names) failed(names.error().code != 0 ? names.error().code : EIO);
    for (const std::string& entry : names.value_or(std::vector<std::string>{})) {
        struct stat st {};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(errno);
        } else if (S_ISDIR(st.st_mode)) {
            remove_tree_at(dir.get(), entry.c_str(), first);
        } else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) {
            failed(errno);
        }
    }
    // Whatever could not go keeps the folder.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) failed(errno);
}

}  // namespace

std::error_code remove_folder_tree(const std::filesystem::path& folder) {
    std::error_code first;
    remove_tree_at(AT_FDCWD, folder.c_str(), first);
    return first;
}

std::error_code remove_file_or_folder_tree(const std::filesystem::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    if (S_ISDIR(st.st_mode)) return remove_folder_tree(entry);
    if (::unlinkat(AT_FDCWD, entry.c_str(), 0) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
    return {};
}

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

std::optional<long long> temporary_name_writer_pid(std::string_view name, std::string_view base, std::string_view extension) {
    const std::string prefix = fmt::format(".{}.vestral-write-", base);
    if (name.size() < prefix.size() + extension.size() || !name.starts_with(prefix) || !name.ends_with(extension)) return std::nullopt;
    return parse_writer_pid_and_counter(name.substr(prefix.size(), name.size() - prefix.size() - extension.size()));
}

namespace {

using WriterPid = std::function<std::optional<long long>(std::string_view name, bool is_folder)>;

std::size_t remove_dead_writers_entries(const std::filesystem::path& folder, const WriterPid& writer_pid, bool own_only) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // A name none of our writers makes costs no look-up (the program's folder may be /usr/bin).
        if (!writer_pid(name, false) && !writer_pid(name, true)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) continue;
        if (own_only && st.st_uid != ::geteuid()) continue;
        // This process's own pid too: it may have been an earlier writer's, and the start time tells.
        const auto pid = writer_pid(name, S_ISDIR(st.st_mode));
        if (!pid) continue;
        if (writer_runs(*pid, st.st_mtim)) continue;
        if (!remove_file_or_folder_tree(it->path())) ++removed;
    }
    return removed;
}

std::optional<long long> staging_file_pid(std::string_view name, bool is_folder) {
    if (auto pid = staging_file_writer_pid(name); pid && !is_folder) return *pid;
    return std::nullopt;
}

}  // namespace

std::size_t remove_files_of_dead_writers(const std::filesystem::path& folder, const WriterPid& writer_pid) {
    return remove_dead_writers_entries(folder, writer_pid, false);
}

std::size_t remove_staging_files_of_dead_writers(const std::filesystem::path& folder) {
    return remove_dead_writers_entries(folder, staging_file_pid, false);
}

std::size_t remove_own_staging_files_of_dead_writers(const std::filesystem::path& folder) {
    return remove_dead_writers_entries(folder, staging_file_pid, true);
}

std::size_t remove_store_temporaries_of_dead_writers(const std::filesystem::path& models_dir) {
    return remove_files_of_dead_writers(models_dir, [](std::string_view name, bool is_folder) -> std::optional<long long> {
        // What a removal set aside: a reference file or a content folder.
        if (auto pid = temporary_name_writer_pid(name, kRemovalBase, ".tmp")) return pid;
        if (is_folder) return std::nullopt;
        if (auto pid = temporary_name_writer_pid(name, kLocalImportBase, ".vstr")) return pid;
        // The pack writer's temporary beside a staged pack is named after the staged pack.
        const auto marker = name.rfind(".vestral-write-");
        if (marker == std::string_view::npos || marker < 2) return std::nullopt;
        const std::string_view staged = name.substr(1, marker - 1);
        if (!temporary_name_writer_pid(staged, kLocalImportBase, ".vstr")) return std::nullopt;
        return temporary_name_writer_pid(name, staged, ".tmp");
    });
}

std::size_t remove_store_staging_files_of_dead_writers(const std::filesystem::path& models_dir) {
    std::size_t removed = 0;
    for (const auto& folder : model_store::store_folders(models_dir)) removed += remove_staging_files_of_dead_writers(folder);
    return removed;
}

}  // namespace vestral::pack_import
