#pragma once
// Dictated text into the focused application: typed as key events, pasted through the
// clipboard, live corrections (deletions, then the new tail) and the auto-send keypress. The
// commands run one at a time under one insertion lock and refuse once the run is ending; after a
// paste, the next one waits until the focused application has taken the text (at most
// `paste_limit`, for one that takes none).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/keyboard_input.h"
#include "records/desktop_enums.h"
#include "records/dictation_records.h"

namespace vestral::dictation {

inline constexpr std::size_t kMaxInsertBytes = 100000;
inline constexpr std::uint32_t kMaxLiveDeletes = 10000;

class TextInsertion {
public:
    TextInsertion(platform::KeyInjector& keys, platform::Clipboard& clipboard, const std::atomic<bool>& shutdown_latch,
                  std::chrono::milliseconds restore_delay = std::chrono::milliseconds(150),
                  std::chrono::milliseconds paste_limit = std::chrono::seconds(1));
    ~TextInsertion();
    TextInsertion(const TextInsertion&) = delete;
    TextInsertion& operator=(const TextInsertion&) = delete;

    std::expected<desktop::DictationInsertResult, std::string> insert_text(
        const std::string& text, std::optional<desktop::DictationPasteMode> paste,
        std::optional<desktop::DictationClipboardMode> clipboard);
    std::expected<desktop::DictationLiveInsertResult, std::string> live_insert(std::uint32_t delete_count, const std::string& text);
    std::expected<desktop::DictationAutoSendResult, std::string> auto_send(desktop::DictationAutoSendMode mode);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vestral::dictation
