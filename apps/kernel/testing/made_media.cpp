/*
 * Wraps shell commands in one sh call that makes a folder and fills it, and leaves the sharing to
 * folder_made_once.
 */
#include "made_media.h"

#include <string>

#include "test_support.h"

namespace vestral::kernel::testing {

// `commands` lands inside single quotes, so it must hold none; -e stops at the first command that
// fails.
std::filesystem::path media_made_once(std::string_view prefix, std::string_view commands) {
    // The folder comes last, as sh's $1.
    const std::string command = "sh -ec 'mkdir \"$1\"; cd \"$1\"; " + std::string(commands) + "' sh";
    return vestral::testing::folder_made_once(prefix, command, {});
}

std::filesystem::path four_hours_of_silence() {
    const std::filesystem::path folder = media_made_once(
        "vestral-silent-4h", "ffmpeg -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 14400 -c:a flac silent4h.flac");
    return folder.empty() ? folder : folder / "silent4h.flac";
}

}  // namespace vestral::kernel::testing
