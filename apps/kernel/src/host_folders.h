#pragma once
// A paired device is told what went wrong on this computer, but not where: an error reply it gets
// names the home folder (its user's name is in it) and the models folder by what they are.
#include <filesystem>
#include <optional>
#include <string>

#include "http_exchange.h"

namespace vestral::kernel {

// The message without the folders of `home`.
std::string without_host_folders(std::string message, const std::optional<std::filesystem::path>& home);
// The reply, its error message without the folders of `home`; any other reply as it is.
KernelResponse without_host_folders(KernelResponse reply, const std::optional<std::filesystem::path>& home);

}  // namespace vestral::kernel
