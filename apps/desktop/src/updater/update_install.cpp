#include "updater/update_install.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/env.h"
#include "desktop_log/desktop_log.h"
#include "pack_import/dead_writer_files.h"

namespace vestral::desktop {

std::filesystem::path staged_update_path(const std::filesystem::path& executable) {
    auto staged = executable;
    staged += ".update";
    return staged;
}

std::expected<void, std::string> stage_update(const std::filesystem::path& executable, std::string_view version,
                                              std::string_view bytes) {
    const auto staged = staged_update_path(executable);
    // Executable before it is there under its name: a relaunch moves whatever is there over the program.
    if (auto written = write_file_atomically(staged, bytes, 0755, StagedMode::Exact); !written) {
        return std::unexpected(written.error().to_string());
    }
    desktop_log::append_desktop_log_line(
        fmt::format("updater: staged version {} at {}; it replaces the application on relaunch", version, staged.string()),
        true);
    return {};
}

std::size_t remove_stale_staging_files_beside(const std::filesystem::path& executable) {
    // Other users may share the program's folder, and only their own runs know their files.
    return pack_import::remove_own_staging_files_of_dead_writers(staged_update_path(executable).parent_path());
}

std::expected<bool, IoError> apply_staged_update(const std::filesystem::path& executable) {
    const auto staged = staged_update_path(executable);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(staged, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    if (status.type() != std::filesystem::file_type::regular) {
        return std::unexpected(IoError::other(fmt::format("{} is not a regular file", staged.string())));
    }
    if (auto moved = replace_path(staged, executable); !moved) return std::unexpected(moved.error());
    (void)sync_parent_directory(executable);
    desktop_log::append_desktop_log_line(fmt::format("updater: installed the staged update over {}", executable.string()),
                                         true);
    return true;
}

std::string exec_application(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    std::vector<std::string> owned_args = args;
    for (auto& a : owned_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment_for_child();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return IoError::last().to_string();
}

}  // namespace vestral::desktop
