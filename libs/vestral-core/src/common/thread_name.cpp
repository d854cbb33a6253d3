/*
 * Names the calling thread with at most 15 bytes of the given name, cut so that no UTF-8 character
 * is split.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <string>

#include "common/text.h"

namespace vestral {

namespace {
constexpr std::size_t kOsNameBytes = 15;
}

std::string_view os_thread_name_prefix(std::string_view name) { return utf8_head(name, kOsNameBytes); }

void set_current_thread_name(std::string_view name) {
    // The copy supplies the terminating null that a view lacks.
    std::string os_name(os_thread_name_prefix(name));
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace vestral
