#pragma once
// A small disk of its own (tmpfs) mounted at a folder for as long as it lives, which a test can
// fill. A test mounts one inside `with_own_mounts`, which gives it the right to whoever runs it.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <string>

namespace vestral::testing {

struct SmallDisk {
    std::filesystem::path at;
    bool mounted;
    SmallDisk(const std::filesystem::path& where, const char* options) : at(where) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallDisk() {
        // Detached at once even while a file on it is still open or mapped; gone once none is.
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;

    // From now on only `spare` more files or folders fit: the next one after them fails with ENOSPC.
    bool leave_inodes(unsigned spare) const {
        struct statvfs sv {};
        if (::statvfs(at.c_str(), &sv) != 0) return false;
        const std::string inodes = "nr_inodes=" + std::to_string(sv.f_files - sv.f_ffree + spare);
        return ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, inodes.c_str()) == 0;
    }

    // Fills it to its last byte with the file "filler", which a test removes to make room again.
    bool fill() const;

    // From now on nothing on it can be written.
    bool make_read_only() const { return ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
};

// Runs `body`, the whole of the calling test, in a fresh run of the test program limited to that
// test, with mounts of its own that end with it: where the user running the tests may not mount,
// as root of a user namespace of its own. The test fails with the body's failures, and is skipped
// where no such namespace can be made, except under CI=true, where that fails it.
void with_own_mounts(const std::function<void()>& body);

}  // namespace vestral::testing
