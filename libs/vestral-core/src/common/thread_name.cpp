#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace vestral {

namespace {
constexpr std::size_t kOsNameBytes = 15;
}

std::string_view os_thread_name_prefix(std::string_view name) {
    if (name.size() <= kOsNameBytes) return name;
    std::size_t end = kOsNameBytes;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

void set_current_thread_name(std::string_view name) {
    std::string os_name(os_thread_name_prefix(name));
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace vestral
