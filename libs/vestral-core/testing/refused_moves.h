#pragma once
// Disks that lack a way of putting a file in place, stood in for by the link() and renameat2()
// that linking vestral-test-refused-moves puts in place of the C library's.
namespace vestral::testing {

// While one lives, every link() fails with `error`: EPERM as on a disk without hard links (FAT,
// exFAT), or any other reason a link can fail for (ENOSPC, EIO).
struct RefusedLinks {
    explicit RefusedLinks(int error);
    ~RefusedLinks();
    RefusedLinks(const RefusedLinks&) = delete;
    RefusedLinks& operator=(const RefusedLinks&) = delete;
};

// While one lives, every renameat2() asked not to replace fails with `error`: EINVAL as on a
// file system that does not take the flag (FUSE ones, older network mounts), ENOSYS as on a
// kernel without the call. Other renames go through.
struct RefusedNoReplaceMoves {
    explicit RefusedNoReplaceMoves(int error);
    ~RefusedNoReplaceMoves();
    RefusedNoReplaceMoves(const RefusedNoReplaceMoves&) = delete;
    RefusedNoReplaceMoves& operator=(const RefusedNoReplaceMoves&) = delete;
};

}  // namespace vestral::testing
