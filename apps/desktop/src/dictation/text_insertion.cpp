#include "dictation/text_insertion.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/poisonable_mutex.h"
#include "common/unicode_trim.h"
#include "desktop_log/desktop_log.h"
#include "desktop_log/thread_entry.h"
#include "dictation/shortcut_vocabulary.h"

namespace vestral::dictation {

namespace {

using desktop::DictationAutoSendMode;
using desktop::DictationAutoSendResult;
using desktop::DictationClipboardMode;
using desktop::DictationInsertionMethod;
using desktop::DictationInsertResult;
using desktop::DictationInsertStatus;
using desktop::DictationPasteMode;
using platform::InjectedKey;

constexpr char kPoisoned[] = "poisoned lock: another task failed inside";
constexpr char kTooLarge[] = "Dictation text is too large to insert safely.";
constexpr char kHasNul[] = "Dictation text contains an unsupported NUL byte.";
constexpr char kSynthesized[] = "Auto-send keypress was synthesized.";
constexpr char kAutoSendShuttingDown[] = "Auto-send skipped because Vestral is shutting down.";

void log_line(std::string_view line, bool durable) { desktop_log::append_desktop_log_line(line, durable); }

std::string_view mode_name(DictationPasteMode mode) {
    switch (mode) {
        case DictationPasteMode::Direct: return "Direct";
        case DictationPasteMode::Clipboard: return "Clipboard";
        case DictationPasteMode::None: return "None";
    }
    return "";
}

std::string_view mode_name(DictationAutoSendMode mode) {
    switch (mode) {
        case DictationAutoSendMode::Off: return "Off";
        case DictationAutoSendMode::Enter: return "Enter";
        case DictationAutoSendMode::CmdEnter: return "CmdEnter";
        case DictationAutoSendMode::CtrlEnter: return "CtrlEnter";
    }
    return "";
}

InjectedKey key(std::uint16_t vk, bool down) { return {vk, 0, down}; }

DictationInsertResult result(DictationInsertStatus status, std::optional<DictationInsertionMethod> method, std::size_t bytes,
                             std::string message, std::optional<std::string> diagnostic = std::nullopt) {
    DictationInsertResult r;
    r.status = status;
    r.method = method;
    r.text_bytes = bytes;
    r.message = std::move(message);
    r.diagnostic = std::move(diagnostic);
    return r;
}

DictationInsertResult skipped_for_shutdown(std::size_t bytes) {
    return result(DictationInsertStatus::Skipped, std::nullopt, bytes, "Dictation insert skipped because Vestral is shutting down.");
}

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Escape, Backspace, Delete and the C1 set are keys rather than text: typed, they would edit
// or command the focused application (a terminal takes Escape as the start of a key sequence).
bool acts_as_key(std::uint32_t cp) { return cp != '\t' && cp != '\n' && cp != '\r' && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)); }

// The characters typing `text` sends: an invalid byte as U+FFFD, those that act as keys left out.
std::u32string typed_characters(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t n = decode_utf8_at(text, i, cp);
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        if (!acts_as_key(cp)) out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

struct TextInsertion::Shared {
    Shared(platform::KeyInjector& keys, platform::Clipboard& clipboard, const std::atomic<bool>& latch,
           std::chrono::milliseconds restore_delay, std::chrono::milliseconds paste_limit)
        : keys(keys), clipboard(clipboard), latch(latch), restore_delay(restore_delay), paste_limit(paste_limit) {}

    platform::KeyInjector& keys;
    platform::Clipboard& clipboard;
    const std::atomic<bool>& latch;
    const std::chrono::milliseconds restore_delay;
    const std::chrono::milliseconds paste_limit;
    PoisonableMutex insertion;

    // Under the insertion lock: what a paste took off the clipboard, to give back once its own
    // text is still all the clipboard holds.
    struct PendingRestore {
        std::uint64_t hold = 0;
        platform::ClipboardContent content;
    };
    std::optional<PendingRestore> pending;
    // Under the insertion lock: the hold of a paste the focused application may not have taken yet.
    std::optional<std::uint64_t> untaken;
    // Under the insertion lock: where live typing last went, and how many characters it typed
    // there since the focus moved there (unknown where it began). A correction erases only
    // those: after the user moved to another window, Backspaces for text typed in the first
    // one would erase their own.
    struct LiveFocus {
        platform::FocusSnapshot focus;
        std::optional<std::uint64_t> typed;
    };
    std::optional<LiveFocus> live_focus;

    // False, with nothing sent, when the correction would erase more than live typing put where
    // the focus is now.
    std::expected<bool, std::string> live_insert_here(std::uint32_t count, std::string_view text) {
        const platform::FocusSnapshot focus = keys.focus();
        if (!live_focus) {
            live_focus = LiveFocus{focus, std::nullopt};
        } else if (live_focus->focus != focus) {
            live_focus = LiveFocus{focus, 0};
        }
        if (live_focus->typed && count > *live_focus->typed) {
            log_line("dictation: live_insert refused — the focus moved, and it would erase text it did not type there", true);
            return false;
        }
        auto applied = live_insert_text(count, text, keys.key_down(vk::Menu));
        if (!applied) {
            live_focus.reset();
        } else if (!*applied) {
            live_focus = LiveFocus{keys.focus(), 0};
        } else if (live_focus->typed) {
            *live_focus->typed = *live_focus->typed - count + typed_characters(text).size();
        }
        return applied;
    }
    // A finished thread stays joinable (and keeps its stack) until joined: each says when it is done.
    struct RestoreThread {
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    std::mutex threads_mutex;
    std::list<RestoreThread> restore_threads;

    // The target reads a paste when it gets to the paste keys: keys sent before it has taken the
    // text would reach it first, and a new clipboard text would be pasted in its place.
    void settle_paste() {
        if (!untaken) return;
        (void)clipboard.wait_taken(*untaken, paste_limit);
        untaken.reset();
    }

    std::expected<void, std::string> send(const std::vector<InjectedKey>& events, std::string_view what) {
        const std::size_t sent = keys.send(events);
        if (sent < events.size()) return std::unexpected(fmt::format("SendInput dispatched {}/{}{}", sent, events.size(), what));
        return {};
    }

    std::expected<void, std::string> send_backspaces(std::uint32_t count) {
        if (count == 0) return {};
        std::vector<InjectedKey> events;
        events.reserve(2 * std::size_t{count});
        for (std::uint32_t i = 0; i < count; ++i) {
            events.push_back(key(vk::Back, true));
            events.push_back(key(vk::Back, false));
        }
        return send(events, " backspace events");
    }

    // One down and one up event per character; line breaks and tabs are characters like the rest,
    // other control characters are not typed.
    std::expected<void, std::string> send_text(std::string_view text) {
        std::vector<InjectedKey> events;
        for (char32_t c : typed_characters(text)) {
            events.push_back({0, c, true});
            events.push_back({0, c, false});
        }
        if (events.empty()) return {};
        return send(events, " typing events");
    }

    std::expected<void, std::string> deletes_then_text(std::uint32_t count, std::string_view text) {
        auto deleted = send_backspaces(count);
        if (!deleted) return deleted;
        return send_text(text);
    }

    // False when the focus moved while `body` sent its keys, even if it came back: some of them
    // may have gone to another window.
    template <class Body>
    std::expected<bool, std::string> focus_kept(Body body) {
        const platform::FocusSnapshot before = keys.focus();
        if (auto sent = body(); !sent) return std::unexpected(sent.error());
        return keys.focus() == before;
    }

    // The dictation shortcut may still hold Alt, which would turn typed keys into menu
    // accelerators: Control is pressed before Alt is let go, so the Alt release alone opens no
    // menu, and both are put back afterwards. False when the focus moved meanwhile.
    template <class Body>
    std::expected<bool, std::string> with_alt_released(Body body) {
        return focus_kept([&]() -> std::expected<void, std::string> {
            if (auto r = send({key(vk::Control, true), key(vk::Menu, false)}, " events"); !r) return r;
            auto sent = body();
            auto restored = send({key(vk::Menu, true), key(vk::Control, false)}, " events");
            if (!sent) return sent;
            return restored;
        });
    }

    std::expected<bool, std::string> live_insert_text(std::uint32_t count, std::string_view text, bool alt) {
        auto typed = [&] { return deletes_then_text(count, text); };
        auto applied = alt ? with_alt_released(typed) : focus_kept(typed);
        if (applied && !*applied) {
            log_line(alt ? "dictation: live_insert (Alt held) focus moved during the guarded release — treating as not applied"
                         : "dictation: live_insert focus moved while typing — treating as not applied",
                     true);
        }
        return applied;
    }

    DictationInsertResult insert_direct(const std::string& text, bool copy) {
        const std::size_t bytes = text.size();
        const bool alt = keys.key_down(vk::Menu);
        auto applied = live_insert_text(0, text, alt);
        if (!applied) {
            return result(DictationInsertStatus::Failed, std::nullopt, bytes,
                          "Vestral could not type the dictated text into the focused app.", applied.error());
        }
        if (!*applied) {
            return result(DictationInsertStatus::Failed, DictationInsertionMethod::SyntheticTyping, bytes,
                          "Vestral could not confirm the dictated text was typed into the focused app.",
                          alt ? "Keyboard focus changed while releasing the physically-held Alt modifier to type; the keystrokes "
                                "may not have landed in the target control."
                              : "Keyboard focus changed while the text was typed; the keystrokes may not have landed in the "
                                "target control.");
        }
        if (copy) (void)clipboard.set_text(text);
        DictationInsertResult r = result(DictationInsertStatus::Inserted, DictationInsertionMethod::SyntheticTyping, bytes,
                                         "Text was typed in place via synthetic keystrokes.");
        r.inserted = true;
        return r;
    }

    // The user's content to give back: a restore still waiting already holds it, since the
    // clipboard then holds only our earlier text.
    std::optional<platform::ClipboardContent> content_to_restore() {
        if (pending && clipboard.holds(pending->hold)) return pending->content;
        return clipboard.read();
    }

    DictationInsertResult insert_by_paste(std::shared_ptr<Shared> self, const std::string& text, bool copy) {
        const std::size_t bytes = text.size();
        std::optional<platform::ClipboardContent> saved = copy ? std::nullopt : content_to_restore();
        auto hold = clipboard.set_text(text);
        if (!hold) {
            // A restore still waiting keeps its content: it gives the user's clipboard back.
            return result(DictationInsertStatus::Failed, std::nullopt, bytes, "Vestral could not place the dictated text on the clipboard.",
                          hold.error());
        }
        pending.reset();
        std::size_t sent = 0;
        const bool kept = *focus_kept([&]() -> std::expected<void, std::string> {
            sent = keys.send(std::vector<InjectedKey>{key(vk::Control, true), key(vk::V, true), key(vk::V, false), key(vk::Control, false)});
            return {};
        });
        if (sent == 4) untaken = *hold;
        if (saved) {
            pending = PendingRestore{*hold, std::move(*saved)};
            // Without a thread of its own the restore runs here, once the target took the paste.
            if (!restore_later(std::move(self), *hold)) restore_pending(true);
        }
        if (sent < 4) {
            return result(DictationInsertStatus::Failed, DictationInsertionMethod::ClipboardPaste, bytes,
                          "Vestral could not synthesize the paste keystroke.", fmt::format("SendInput dispatched {}/4 events", sent));
        }
        if (!kept) {
            log_line("dictation: paste focus moved while the paste keystroke was sent — treating as not applied", true);
            return result(DictationInsertStatus::Failed, DictationInsertionMethod::ClipboardPaste, bytes,
                          "Vestral could not confirm the dictated text was typed into the focused app.",
                          "Keyboard focus changed while the paste keystroke was sent; the text may have been pasted into "
                          "another window.");
        }
        DictationInsertResult r = result(DictationInsertStatus::PasteDispatched, DictationInsertionMethod::ClipboardPaste, bytes,
                                         "Dictated text was pasted into the focused window.");
        r.paste_dispatched = true;
        return r;
    }

    // Under the insertion lock, once the target has taken the paste (unless `settle` is false),
    // and only while the clipboard still holds the pasted text: whatever the user copied
    // meanwhile stays.
    void restore_pending(bool settle) {
        if (settle) settle_paste();
        if (clipboard.holds(pending->hold)) (void)clipboard.set_content(pending->content);
        pending.reset();
    }

    // The restore of `hold` after the delay, on a thread of its own; false when none could start.
    bool restore_later(std::shared_ptr<Shared> self, std::uint64_t hold) {
        std::lock_guard lock(threads_mutex);
        std::erase_if(restore_threads, [](const RestoreThread& t) { return t.done->load(); });  // joined as they go
        RestoreThread& restore = restore_threads.emplace_back();
        try {
            restore.thread = std::jthread([self = std::move(self), hold, done = restore.done](std::stop_token stop) {
                desktop::run_thread_body("vestral-clip-restore", [&] {
                    desktop::wait_unless_stopped(stop, self->restore_delay);
                    auto guard = self->insertion.lock();
                    if (self->pending && self->pending->hold == hold) self->restore_pending(!stop.stop_requested());
                });
                done->store(true);
            });
        } catch (const std::system_error&) {
            restore_threads.pop_back();
            return false;
        }
        return true;
    }

    DictationInsertResult insert_none(const std::string& text, bool copy) {
        std::string message = "Insert is off; the dictated text was not inserted.";
        if (copy && clipboard.set_text(text)) message = "Insert is off; the dictated text was copied to the clipboard.";
        return result(DictationInsertStatus::Skipped, std::nullopt, text.size(), std::move(message));
    }

    std::expected<DictationAutoSendResult, std::string> synthesize_auto_send(DictationAutoSendMode mode) {
        const bool alt = keys.key_down(vk::Menu);
        switch (mode) {
            case DictationAutoSendMode::Off: return DictationAutoSendResult{false, "Auto-send is off."};
            case DictationAutoSendMode::CmdEnter:
                log_line("dictation: auto_send CmdEnter has no Windows equivalent — skipped", false);
                return DictationAutoSendResult{false, "Cmd+Enter is not available on Windows."};
            case DictationAutoSendMode::Enter:
                if (alt) {
                    log_line("dictation: auto_send (plain Enter) skipped — Alt is still physically held", true);
                    return DictationAutoSendResult{false, "Auto-send was skipped because the dictation shortcut modifier is still held."};
                }
                return pressed(focus_kept([&] { return send({key(vk::Return, true), key(vk::Return, false)}, " events"); }),
                               "dictation: auto_send (Enter) focus moved while it was sent — treating as not applied");
            case DictationAutoSendMode::CtrlEnter: break;
        }
        // The Enter names its Control even inside the Alt release, which holds one down already:
        // an injector may let go of every held modifier a send does not name.
        auto ctrl_enter = [&] {
            return send({key(vk::Control, true), key(vk::Return, true), key(vk::Return, false), key(vk::Control, false)}, " events");
        };
        if (!alt) {
            return pressed(focus_kept(ctrl_enter), "dictation: auto_send (Ctrl+Enter) focus moved while it was sent — treating as not applied");
        }
        return pressed(with_alt_released(ctrl_enter),
                       "dictation: auto_send (Ctrl+Enter, Alt held) focus moved during the guarded release — treating as not applied");
    }

    // The auto-send result of keys sent, logging `moved` when the focus moved as they went.
    std::expected<DictationAutoSendResult, std::string> pressed(std::expected<bool, std::string> applied, std::string_view moved) {
        if (!applied) return std::unexpected(applied.error());
        if (!*applied) {
            log_line(moved, true);
            return DictationAutoSendResult{false, "Vestral could not confirm the auto-send keypress landed in the focused app."};
        }
        return DictationAutoSendResult{true, kSynthesized};
    }
};

TextInsertion::TextInsertion(platform::KeyInjector& keys, platform::Clipboard& clipboard, const std::atomic<bool>& shutdown_latch,
                             std::chrono::milliseconds restore_delay, std::chrono::milliseconds paste_limit)
    : shared_(std::make_shared<Shared>(keys, clipboard, shutdown_latch, restore_delay, paste_limit)) {}

// A restore still waiting runs at once: the user's clipboard is not left holding dictation.
TextInsertion::~TextInsertion() {
    std::list<Shared::RestoreThread> threads;
    {
        std::lock_guard lock(shared_->threads_mutex);
        threads.swap(shared_->restore_threads);
    }
    for (Shared::RestoreThread& t : threads) t.thread.request_stop();
}

std::expected<DictationInsertResult, std::string> TextInsertion::insert_text(const std::string& text,
                                                                              std::optional<DictationPasteMode> paste,
                                                                              std::optional<DictationClipboardMode> clipboard) {
    Shared& s = *shared_;
    if (s.latch.load()) {
        log_line("dictation: external insert skipped — app is shutting down", true);
        return skipped_for_shutdown(text.size());
    }
    if (blank(text)) return std::unexpected(std::string("Dictation text is empty; nothing was inserted."));
    if (text.size() > kMaxInsertBytes) return std::unexpected(std::string(kTooLarge));
    if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kHasNul));
    auto guard = s.insertion.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
    if (s.latch.load()) {
        log_line("dictation: external insert skipped after lock — app is shutting down", true);
        return skipped_for_shutdown(text.size());
    }
    s.settle_paste();
    const DictationPasteMode mode = paste.value_or(DictationPasteMode::Direct);
    const bool copy = clipboard.value_or(DictationClipboardMode::Ignore) == DictationClipboardMode::Copy;
    log_line(fmt::format("dictation: external insert invoked (mode={}, {} bytes)", mode_name(mode), text.size()), true);
    switch (mode) {
        case DictationPasteMode::Direct: return s.insert_direct(text, copy);
        case DictationPasteMode::Clipboard: return s.insert_by_paste(shared_, text, copy);
        case DictationPasteMode::None: return s.insert_none(text, copy);
    }
    return s.insert_none(text, copy);
}

std::expected<desktop::DictationLiveInsertResult, std::string> TextInsertion::live_insert(std::uint32_t delete_count,
                                                                                          const std::string& text) {
    Shared& s = *shared_;
    if (s.latch.load()) {
        log_line("dictation: live_insert skipped — app is shutting down", true);
        return desktop::DictationLiveInsertResult{false};
    }
    if (text.size() > kMaxInsertBytes) return std::unexpected(std::string(kTooLarge));
    if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kHasNul));
    if (delete_count > kMaxLiveDeletes) return std::unexpected(std::string("Live dictation delete count is too large to apply safely."));
    auto guard = s.insertion.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
    if (s.latch.load()) {
        log_line("dictation: live_insert skipped after lock — app is shutting down", true);
        return desktop::DictationLiveInsertResult{false};
    }
    log_line(fmt::format("dictation: live_insert invoked (delete={}, {} bytes)", delete_count, text.size()), false);
    s.settle_paste();
    auto applied = s.live_insert_here(delete_count, text);
    if (!applied) return std::unexpected(applied.error());
    return desktop::DictationLiveInsertResult{*applied};
}

std::expected<DictationAutoSendResult, std::string> TextInsertion::auto_send(DictationAutoSendMode mode) {
    Shared& s = *shared_;
    if (mode == DictationAutoSendMode::Off) return DictationAutoSendResult{false, "Auto-send is off."};
    if (s.latch.load()) {
        log_line("dictation: auto_send skipped — app is shutting down", true);
        return DictationAutoSendResult{false, kAutoSendShuttingDown};
    }
    auto guard = s.insertion.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
    if (s.latch.load()) {
        log_line("dictation: auto_send skipped after lock — app is shutting down", true);
        return DictationAutoSendResult{false, kAutoSendShuttingDown};
    }
    log_line(fmt::format("dictation: auto_send invoked (mode={})", mode_name(mode)), false);
    s.settle_paste();
    return s.synthesize_auto_send(mode);
}

}  // namespace vestral::dictation
