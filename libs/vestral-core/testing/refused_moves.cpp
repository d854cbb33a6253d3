/*
 * Puts its own link and renameat2 in front of the C library's: each looks at a stored error code
 * first and otherwise passes the call on. The guards set and clear these codes, which are shared
 * by all threads of the process.
 */
#include "refused_moves.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

namespace vestral::testing {
namespace {

std::atomic<int> link_error{0};
std::atomic<int> no_replace_error{0};

template <typename F>
F real_function(const char* name) {
    // RTLD_NEXT searches past the object holding this code; finding the replacement instead would
    // make it call itself.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

RefusedLinks::RefusedLinks(int error) { link_error = error; }
// Zero means no refusal, so the end of an inner guard also lifts an outer one's.
RefusedLinks::~RefusedLinks() { link_error = 0; }

RefusedNoReplaceMoves::RefusedNoReplaceMoves(int error) { no_replace_error = error; }
RefusedNoReplaceMoves::~RefusedNoReplaceMoves() { no_replace_error = 0; }

}  // namespace vestral::testing

extern "C" int link(const char* from, const char* to) noexcept {
    static const auto real = vestral::testing::real_function<int (*)(const char*, const char*)>("link");
    if (const int error = vestral::testing::link_error.load()) {
        errno = error;
        return -1;
    }
    return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
    static const auto real = vestral::testing::real_function<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    // With EINVAL stored, flags of 0 still reach the real call, while flags holding
    // RENAME_NOREPLACE give -1 and errno EINVAL.
    if (const int error = vestral::testing::no_replace_error.load(); error != 0 && (flags & RENAME_NOREPLACE) != 0) {
        errno = error;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}
