#pragma once
// SIGTERM (sent at session logout) and SIGINT end the application the way Quit does: the shell
// is asked to exit on its own thread, so shutdown is latched, the kernel is stopped and the
// process exits with status 0.
#include <thread>

#include "platform/window_shell.h"

namespace vestral::desktop {

// Once per process, before the event loop runs. Destroying the watch stops and joins its
// thread, so no signal reaches `shell` afterwards: declare it after the shell it is given.
// Signals that arrive later are ignored, as the process is ending by then.
class TerminationSignalWatch {
public:
    explicit TerminationSignalWatch(platform::WindowShell& shell);
    ~TerminationSignalWatch();
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

private:
    std::thread thread_;
};

}  // namespace vestral::desktop
