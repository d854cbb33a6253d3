#pragma once
// An operating-system or I/O failure with the display form the program shows everywhere:
// the system's message followed by " (os error N)", or a fixed text for failures that have
// no system code ("failed to write whole buffer").
#include <string>

namespace vestral {

struct IoError {
    int code = 0;         // errno value; 0 when the failure has no system code
    std::string message;  // used when code is 0

    static IoError from_errno(int err) { return IoError{err, {}}; }
    static IoError last() ;  // from the current errno
    static IoError other(std::string text) { return IoError{0, std::move(text)}; }

    bool is_not_found() const { return code == 2; }  // ENOENT
    // The system code, or EIO for a failure that has none, for callers that report by code.
    int system_code() const { return code != 0 ? code : 5; }
    std::string to_string() const;
};

// Whether the system's reason `os_error` is a full disk (no blocks or no inodes left, or a quota).
bool is_disk_full(int os_error);

}  // namespace vestral
