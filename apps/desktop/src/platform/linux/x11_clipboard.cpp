#include "platform/linux/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/linux/x11_display_loss.h"
#include "platform/linux/x11_errors.h"

namespace vestral::platform {

namespace {

constexpr auto kReplyLimit = std::chrono::seconds(1);
// A slow owner cannot hold a paste up for long: forms not read by then are not kept.
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxForms = 32;
// How long an exit waits for a clipboard manager to have taken what we hold.
constexpr auto kHandOverLimit = std::chrono::seconds(3);
constexpr std::size_t kMaxContentBytes = 16u << 20;
// Larger forms go in parts (INCR), as toolkits send a copied image.
constexpr std::size_t kChunkBytes = 256u << 10;
// A requestor that stopped taking parts but kept its window open is forgotten after this.
constexpr auto kSendLimit = std::chrono::seconds(30);

// Forms that are requests about the selection rather than its content.
bool is_meta_target(std::string_view name) {
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" || name == "DELETE" ||
           name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

std::size_t item_bytes(int format) { return format == 8 ? 1 : (format == 16 ? sizeof(short) : sizeof(long)); }

}  // namespace

struct X11Clipboard::State {
    Display* display = nullptr;
    Window window = 0;  // owns what we hold
    Window reader = 0;  // other owners' forms are read into its transfer property
    Atom clipboard = 0, targets = 0, multiple = 0, incr = 0, transfer = 0;
    int wake[2] = {-1, -1};
    bool stopping = false;
    std::atomic<bool> lost{false};

    std::mutex mutex;  // the display and everything below
    std::condition_variable replied;
    std::optional<XSelectionEvent> reply;
    std::uint64_t new_parts = 0;  // new values of our transfer property, for reads in parts
    // Forms being sent in parts: the requestor deletes each part to ask for the next. Each keeps
    // the content it is part of, not a copy of its own.
    struct Sending {
        Window requestor = 0;
        Atom property = 0, type = 0;
        std::shared_ptr<const ClipboardContent> content;
        const ClipboardContent::Form* form = nullptr;
        std::size_t offset = 0;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Sending> sending;
    std::shared_ptr<const ClipboardContent> held;  // while we own the selection
    std::uint64_t hold = 0, next_hold = 0;
    std::uint64_t taken = 0;  // the last hold whose text an application was given
    std::condition_variable taken_cv;
    std::mutex read_mutex;  // one read at a time

    Atom atom(const std::string& name) { return XInternAtom(display, name.c_str(), False); }
    std::string name_of(Atom a) {
        char* n = XGetAtomName(display, a);
        std::string out = n != nullptr ? n : "";
        if (n != nullptr) XFree(n);
        return out;
    }

    // One conversion of the selection into our property; nothing on refusal or time-out.
    std::optional<ClipboardContent::Form> convert(std::unique_lock<std::mutex>& lock, Atom target) {
        reply.reset();
        XConvertSelection(display, clipboard, target, transfer, reader, CurrentTime);
        XFlush(display);
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
        // A late answer to a conversion given up on, read before its window went, is not this one's.
        const auto ours = [&] { return reply && reply->requestor == reader && reply->target == target; };
        if (!replied.wait_for(lock, kReplyLimit, ours)) return give_up();
        if (reply->property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, reader, transfer, 0, static_cast<long>(kMaxContentBytes / 4), True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            return std::nullopt;
        }
        std::optional<ClipboardContent::Form> form;
        if (type == incr) {
            if (data != nullptr) XFree(data);
            return read_parts(lock, target);
        }
        // Cut-off data is not kept.
        if (type != None && after == 0 && data != nullptr) {
            form = ClipboardContent::Form{name_of(target), name_of(type), format,
                                          std::string(reinterpret_cast<const char*>(data), count * item_bytes(format))};
        }
        if (data != nullptr) XFree(data);
        return form;
    }

    // The rest of a transfer in parts: the owner writes each part once we deleted the last one,
    // and an empty part ends it. An owner trickling small parts cannot hold the paste up either.
    std::optional<ClipboardContent::Form> read_parts(std::unique_lock<std::mutex>& lock, Atom target) {
        ClipboardContent::Form form{name_of(target), "", 8, ""};
        std::uint64_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
        wake_events();
        while (true) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return give_up();
            const auto limit = std::min<std::chrono::steady_clock::duration>(kReplyLimit, left);
            if (!replied.wait_for(lock, limit, [&] { return new_parts != seen; })) return give_up();
            seen = new_parts;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const bool read = XGetWindowProperty(display, reader, transfer, 0, static_cast<long>(kMaxContentBytes / 4), True,
                                                 AnyPropertyType, &type, &format, &count, &after, &data) == Success;
            wake_events();
            if (!read) return give_up();
            std::string part = data != nullptr ? std::string(reinterpret_cast<const char*>(data), count * item_bytes(format)) : "";
            if (data != nullptr) XFree(data);
            if (type == None) continue;  // a notice of a value already read
            if (after != 0 || form.bytes.size() + part.size() > kMaxContentBytes) return give_up();
            if (part.empty()) return form.type.empty() ? std::nullopt : std::optional(std::move(form));
            form.type = name_of(type);
            form.format = format;
            form.bytes += part;
        }
    }

    // An owner may still answer a conversion given up on, and goes on writing a transfer in parts
    // given up on into the property each time it is deleted, for as long as it likes: later reads
    // go through a new window, and what it writes to the old one fails, as for a requestor that
    // closed. Only one such window is ever kept.
    std::nullopt_t give_up() {
        XDestroyWindow(display, reader);
        reader = new_reader();
        return std::nullopt;
    }

    Window new_reader() {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, w, PropertyChangeMask);
        return w;
    }

    // The next part of a form sent in parts, once its requestor deleted the last one.
    void send_part(const XPropertyEvent& event) {
        auto it = std::find_if(sending.begin(), sending.end(),
                               [&](const Sending& t) { return t.requestor == event.window && t.property == event.atom; });
        if (it == sending.end() || event.state != PropertyDelete) return;
        const ClipboardContent::Form& form = *it->form;
        const std::size_t n = std::min(kChunkBytes, form.bytes.size() - it->offset);
        XChangeProperty(display, it->requestor, it->property, it->type, form.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(form.bytes.data() + it->offset), static_cast<int>(n / item_bytes(form.format)));
        it->offset += n;
        if (n == 0) {
            const Window requestor = it->requestor;
            sending.erase(it);
            if (std::none_of(sending.begin(), sending.end(), [&](const Sending& t) { return t.requestor == requestor; })) {
                XSelectInput(display, requestor, NoEventMask);
            }
        }
        XFlush(display);
    }

    // `form` is one of what we hold.
    void start_sending(Window requestor, Atom property, const ClipboardContent::Form& form) {
        const auto now = std::chrono::steady_clock::now();
        // A new request into the same property ends the transfer there that its requestor gave up on.
        std::erase_if(sending, [&](const Sending& t) {
            return now - t.started > kSendLimit || (t.requestor == requestor && t.property == property);
        });
        // Its window closing ends the transfer; one closed before it was watched would never say so.
        const ErrorTrap watched(display);
        XSelectInput(display, requestor, PropertyChangeMask | StructureNotifyMask);
        if (watched.failed()) return;
        const long size = static_cast<long>(form.bytes.size());
        XChangeProperty(display, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        sending.push_back({requestor, property, atom(form.type), held, &form, 0, now});
    }

    void own(ClipboardContent content) {
        held = std::make_shared<const ClipboardContent>(std::move(content));
        hold = ++next_hold;
        taken_cv.notify_all();
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        XFlush(display);
    }

    // A round trip from another thread may have queued events: the event thread looks again.
    void wake_events() {
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
    }

    // Every form the owner offers, as far as the read limits allow.
    std::optional<ClipboardContent> read_forms(std::unique_lock<std::mutex>& lock) {
        auto listed = convert(lock, targets);
        if (!listed || listed->format != 32) return std::nullopt;
        ClipboardContent content;
        std::size_t total = 0;
        const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
        const std::size_t n = listed->bytes.size() / sizeof(long);
        const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
        for (std::size_t i = 0; i < n && content.forms.size() < kMaxForms && std::chrono::steady_clock::now() < deadline; ++i) {
            const auto target = static_cast<Atom>(atoms[i]);
            if (is_meta_target(name_of(target))) continue;
            auto form = convert(lock, target);
            if (!form) continue;
            total += form->bytes.size();
            if (total > kMaxContentBytes) break;
            content.forms.push_back(std::move(*form));
        }
        if (content.forms.empty()) return std::nullopt;
        return content;
    }

    // Writes the form `target` of what we hold into the requestor's `property`; false when we
    // hold no such form.
    bool write_form(Window requestor, Atom target, Atom property) {
        if (target == targets) {
            std::vector<Atom> offered{targets};
            for (const auto& f : held->forms) offered.push_back(atom(f.target));
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(offered.data()),
                            static_cast<int>(offered.size()));
            return true;
        }
        const std::string wanted = name_of(target);
        for (const auto& f : held->forms) {
            if (f.target != wanted) continue;
            if (f.bytes.size() > kChunkBytes) {
                start_sending(requestor, property, f);
            } else {
                XChangeProperty(display, requestor, property, atom(f.type), f.format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(f.bytes.data()), static_cast<int>(f.bytes.size() / item_bytes(f.format)));
            }
            return true;
        }
        return false;
    }

    // Several forms at once, as a clipboard manager takes them: the requestor's property lists
    // (target, property) pairs, and a pair we cannot answer gets None for its property.
    bool write_forms(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool read = XGetWindowProperty(display, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                                             &data) == Success && data != nullptr && format == 32;
        if (read) {
            auto* pairs = reinterpret_cast<long*>(data);  // Xlib hands 32-bit items over as longs
            for (unsigned long i = 0; i + 1 < count; i += 2) {
                if (!write_form(requestor, static_cast<Atom>(pairs[i]), static_cast<Atom>(pairs[i + 1]))) pairs[i + 1] = None;
            }
            XChangeProperty(display, requestor, property, type, 32, PropModeReplace, data, static_cast<int>(count));
        }
        if (data != nullptr) XFree(data);
        return read;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = request.display;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.time = request.time;
        answer.property = None;
        const Atom property = request.property != None ? request.property : request.target;
        // The requestor's window may have closed since it asked.
        const ErrorTrap trap(display);
        if (held) {
            const bool written = request.target == multiple ? request.property != None && write_forms(request.requestor, property)
                                                            : write_form(request.requestor, request.target, property);
            if (written) answer.property = property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        if (held && request.target != targets && answer.property != None) {
            // Once the server has the answer, keys sent after it reach the requestor after the
            // text; an answer to a window that has closed reached nobody.
            if (trap.failed()) return;
            taken = hold;
            taken_cv.notify_all();
        } else {
            XFlush(display);
        }
    }
};

std::unique_ptr<X11Clipboard> X11Clipboard::open() {
    auto s = std::make_unique<State>();
    s->display = open_display(&s->lost);
    if (s->display == nullptr) return nullptr;
    if (::pipe2(s->wake, O_CLOEXEC) != 0) {
        close_display(s->display);
        return nullptr;
    }
    s->window = XCreateSimpleWindow(s->display, DefaultRootWindow(s->display), 0, 0, 1, 1, 0, 0, 0);
    s->reader = s->new_reader();
    s->clipboard = s->atom("CLIPBOARD");
    s->targets = s->atom("TARGETS");
    s->multiple = s->atom("MULTIPLE");
    s->incr = s->atom("INCR");
    s->transfer = s->atom("VESTRAL_CLIPBOARD");
    XFlush(s->display);
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(s)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::thread([this] { run(); });
}

X11Clipboard::~X11Clipboard() {
    hand_over();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    const char byte = 1;
    (void)!::write(state_->wake[1], &byte, 1);
    thread_.join();
    close_display(state_->display);
    for (int fd : state_->wake) ::close(fd);
}

// What we hold would go with our connection: a clipboard manager, where one runs, keeps it.
void X11Clipboard::hand_over() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.lost.load() || !s.held || XGetSelectionOwner(s.display, s.clipboard) != s.window) return;
    const Atom manager = s.atom("CLIPBOARD_MANAGER"), save = s.atom("SAVE_TARGETS");
    if (XGetSelectionOwner(s.display, manager) == None) return;
    s.reply.reset();
    XConvertSelection(s.display, manager, save, None, s.window, CurrentTime);
    XFlush(s.display);
    s.wake_events();
    (void)s.replied.wait_for(lock, kHandOverLimit, [&] { return s.reply && s.reply->target == save; });
}

void X11Clipboard::run() {
    State& s = *state_;
    pollfd fds[2] = {{ConnectionNumber(s.display), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    while (true) {
        {
            std::lock_guard lock(s.mutex);
            if (s.stopping || s.lost.load()) {
                s.taken_cv.notify_all();
                return;
            }
            while (XPending(s.display) > 0) {
                XEvent ev;
                XNextEvent(s.display, &ev);
                if (ev.type == SelectionRequest) {
                    s.serve(ev.xselectionrequest);
                } else if (ev.type == SelectionClear) {
                    // A notice read only after we took the clipboard back is about an earlier hold.
                    if (XGetSelectionOwner(s.display, s.clipboard) != s.window) {
                        s.held.reset();
                        s.taken_cv.notify_all();
                    }
                } else if (ev.type == SelectionNotify) {
                    s.reply = ev.xselection;
                    s.replied.notify_all();
                } else if (ev.type == DestroyNotify) {
                    std::erase_if(s.sending, [&](const State::Sending& t) { return t.requestor == ev.xdestroywindow.window; });
                } else if (ev.type == PropertyNotify) {
                    if (ev.xproperty.window == s.reader && ev.xproperty.atom == s.transfer && ev.xproperty.state == PropertyNewValue) {
                        ++s.new_parts;
                        s.replied.notify_all();
                    } else if (ev.xproperty.window != s.reader) {
                        s.send_part(ev.xproperty);
                    }
                }
            }
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) {
            char buf[64];
            (void)!::read(s.wake[0], buf, sizeof buf);
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    }
}

std::optional<ClipboardContent> X11Clipboard::read() {
    State& s = *state_;
    std::lock_guard one(s.read_mutex);
    std::unique_lock lock(s.mutex);
    if (s.lost.load()) return std::nullopt;
    // What we hold counts only while the server names us the owner: another owner's notice may
    // not have been read yet.
    Window owner = XGetSelectionOwner(s.display, s.clipboard);
    if (s.held && owner == s.window) {
        s.wake_events();
        return *s.held;
    }
    // Forms come from one owner: a copy made while they were read is read afresh, once.
    std::optional<ClipboardContent> content;
    for (int attempt = 0; attempt < 2; ++attempt) {
        content = s.read_forms(lock);
        const Window now = XGetSelectionOwner(s.display, s.clipboard);
        if (now == owner) break;
        owner = now;
    }
    s.wake_events();
    return content;
}

std::expected<std::uint64_t, std::string> X11Clipboard::set_text(const std::string& text) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.lost.load()) return std::unexpected(std::string("the X display is gone"));
    ClipboardContent content;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING"}) {
        content.forms.push_back({target, "UTF8_STRING", 8, text});
    }
    s.own(std::move(content));
    const bool owner = XGetSelectionOwner(s.display, s.clipboard) == s.window;
    s.wake_events();
    if (!owner) {
        s.held.reset();
        return std::unexpected(std::string("XSetSelectionOwner failed"));
    }
    return s.hold;
}

bool X11Clipboard::holds(std::uint64_t id) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    // A SelectionClear not yet read still counts: the owner is asked.
    if (s.lost.load() || !s.held || s.hold != id) return false;
    const bool owner = XGetSelectionOwner(s.display, s.clipboard) == s.window;
    s.wake_events();
    return owner;
}

bool X11Clipboard::wait_taken(std::uint64_t id, std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.taken_cv.wait_for(lock, limit, [&] { return s.taken == id || s.hold != id || !s.held || s.stopping || s.lost.load(); });
    return id != 0 && s.taken == id;
}

bool X11Clipboard::set_content(const ClipboardContent& content) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.lost.load()) return false;
    s.own(content);
    const bool owner = XGetSelectionOwner(s.display, s.clipboard) == s.window;
    s.wake_events();
    return owner;
}

}  // namespace vestral::platform
