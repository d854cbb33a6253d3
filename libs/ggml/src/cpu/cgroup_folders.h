// Where this process's cgroups sit under /sys/fs/cgroup, as /proc/self/cgroup lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ggml_cpu {

struct cgroup_folder {
    std::string mount; // the hierarchy's mount: /sys/fs/cgroup for v2, /sys/fs/cgroup/CONTROLLER for v1
    std::string path;  // the cgroup under the mount, starting with '/'
    bool v2;
};

// The v2 cgroup and the v1 ones whose controllers include `controller`, read from
// `root`/proc/self/cgroup (`root` is "" for the real files). A container may list the host's path of
// its cgroup, which is missing inside it as the cgroup is mounted as the root: then the path is "/".
// Paths that climb out of the mount are left out; none at all when the file cannot be read.
std::vector<cgroup_folder> self_cgroup_folders(const std::string & root, std::string_view controller);

// The cgroup's folder, then each ancestor's up to the mount's: a limit set on any of them bounds the
// cgroup.
std::vector<std::string> folders_up_to_mount(const cgroup_folder & cgroup);

} // namespace ggml_cpu
