#pragma once
// The media picker over the shell's open-file dialog. A pick runs on a task thread; the dialog
// is shown on the event-loop thread and the pick waits for its answer. Once the event loop has
// ended (`end`), a pick still waiting and every later one end without an answer, so no task
// waits for a dialog that can no longer answer; `reopen` undoes that when the run goes on after
// all. At most kMaxWaitingPicks wait at once, each holding a task thread; one more ends at once
// without an answer.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "media_grants/media_grant_commands.h"

namespace vestral::platform {
class WindowShell;
}

namespace vestral::desktop {

inline constexpr std::size_t kMaxWaitingPicks = 4;

class ShellMediaPicker {
public:
    explicit ShellMediaPicker(platform::WindowShell& shell) : shell_(shell) {}

    media_grants::PickerAnswer pick(const media_grants::PickerText& text, const std::vector<std::string>& extensions);
    void end();
    void reopen();

private:
    struct Wait;

    platform::WindowShell& shell_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Wait>> waiting_;
    bool ended_ = false;
};

}  // namespace vestral::desktop
