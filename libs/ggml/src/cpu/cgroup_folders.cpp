/*
 * Finds the cgroup folders that apply to the current process and lists their ancestors.
 * self_cgroup_folders parses /proc/self/cgroup below a given root, which lets a different
 * directory tree stand in for the real one, and picks the v2 entry and the v1 entries that carry
 * the wanted controller. Its results feed folders_up_to_mount, which walks from the process's
 * folder up to the mount. That walk needs a path starting with a slash, which the parser ensures.
 */
#include "cgroup_folders.h"
#include "text_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace ggml_cpu {

namespace {

// Compares whole names between commas, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
// Without a further comma the end of the text closes the last name, and at then moves past the
// size and ends the loop.
bool lists(std::string_view controllers, std::string_view controller) {
    for (size_t at = 0; at <= controllers.size();) {
        const size_t comma = std::min(controllers.find(',', at), controllers.size());
        if (controllers.substr(at, comma - at) == controller) {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

bool is_folder(const std::string & path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<cgroup_folder> self_cgroup_folders(const std::string & root, std::string_view controller) {
    std::vector<cgroup_folder> folders;
    const auto text = read_text(root + "/proc/self/cgroup");
    if (!text) {
        return folders;
    }
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        // "ID:CONTROLLERS:PATH"; the v2 line is "0::PATH".
        const size_t first = line.find(':');
        // A missing first colon is passed on as npos, so one test below rejects both kinds of
        // malformed line.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view id = std::string_view(line).substr(0, first);
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        // Only the first two colons split the line, so a path may contain colons itself.
        cgroup_folder folder{root + "/sys/fs/cgroup", line.substr(second + 1), id == "0" && controllers.empty()};
        if (!folder.v2) {
            if (!lists(controllers, controller)) {
                continue;
            }
            // In v1 a controller has its own hierarchy, mounted in a folder of that name; v2 uses
            // the common mount directly.
            folder.mount += "/" + std::string(controller);
        }
        // Relative paths would break the upward walk, and a "/.." could lead out of the mount.
        if (!folder.path.starts_with('/') || folder.path.find("/..") != std::string::npos) {
            continue;
        }
        // The listed path may not exist under this mount, as can happen inside a container; the
        // mount's own folder is used then.
        if (!is_folder(folder.mount + folder.path)) {
            folder.path = "/";
        }
        folders.push_back(std::move(folder));
    }
    return folders;
}

// Ordered from the innermost folder outwards: path "/a/b" gives mount/a/b, mount/a and the mount
// itself.
std::vector<std::string> folders_up_to_mount(const cgroup_folder & cgroup) {
    std::vector<std::string> folders;
    std::string path = cgroup.path;
    for (;;) {
        folders.push_back(cgroup.mount + (path == "/" ? "" : path));
        if (path == "/") {
            return folders;
        }
        const size_t slash = path.find_last_of('/');
        // At the top level the slash is kept, so "/a" shrinks to "/" and meets the exit test
        // instead of becoming empty.
        path.erase(slash == 0 ? 1 : slash);
    }
}

} // namespace ggml_cpu
