#pragma once
// Folders that hold files only this user may plant (lock files, sockets, pictures another
// program loads): in a folder others may write to, such as a predictable name under /tmp that
// another user created first, those files could be replaced or taken over.
#include <filesystem>
#include <optional>
#include <string>

namespace vestral {

// Nothing when `dir` is a folder owned by this user that neither group nor others may write to;
// otherwise the reason.
std::optional<std::string> unsafe_private_folder(const std::filesystem::path& dir);

}  // namespace vestral
