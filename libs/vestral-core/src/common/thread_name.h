#pragma once
#include <string_view>

namespace vestral {

// Names the calling thread for the OS. Linux keeps 15 bytes, so a longer name is cut at a
// character boundary; a refused rename is ignored.
void set_current_thread_name(std::string_view name);

// The name as the OS would hold it.
std::string_view os_thread_name_prefix(std::string_view name);

}  // namespace vestral
