#pragma once
// The dictation state the commands share: the desktop's keyboard and clipboard, the hotkey
// hook on them and text insertion.
#include <atomic>
#include <memory>

#include "dictation/dictation_hook.h"
#include "dictation/text_insertion.h"
#include "platform/clipboard.h"
#include "platform/keyboard_input.h"

namespace vestral::dictation {

class DictationDesktop {
public:
    // A missing clipboard (no display) refuses every hold.
    DictationDesktop(std::unique_ptr<platform::KeyboardHook> keyboard, std::unique_ptr<platform::KeyInjector> keys,
                     std::unique_ptr<platform::Clipboard> clipboard, const std::atomic<bool>& push_to_talk,
                     const std::atomic<bool>& shutdown_latch)
        : keyboard_(std::move(keyboard)),
          keys_(std::move(keys)),
          clipboard_(clipboard ? std::move(clipboard) : std::make_unique<platform::NoClipboard>()),
          hook(*keyboard_, push_to_talk),
          insertion(*keys_, *clipboard_, shutdown_latch) {}

private:
    std::unique_ptr<platform::KeyboardHook> keyboard_;
    std::unique_ptr<platform::KeyInjector> keys_;
    std::unique_ptr<platform::Clipboard> clipboard_;

public:
    DictationHook hook;
    TextInsertion insertion;
};

}  // namespace vestral::dictation
