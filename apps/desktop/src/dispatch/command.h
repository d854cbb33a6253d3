#pragma once
// One wrapper per command, generated from the command's parameter list. A row of the command
// table names the operation and its parameters in declaration order:
//
//   {"desktop_log", run<&commands::desktop_log, Arg<std::string, "message">>},
//   {"daemon_start", spawn<&sidecar::daemon_start, AppParam, StateParam<DaemonSupervisor, "supervisor">>},
//
// `run` answers on the calling (event-loop) thread; `spawn` moves the invoke into a task of the
// run time, which takes the parameters when it first runs. `spawn_noting<Note, …>` is `spawn`
// with the value of Note() taken as the invoke is queued and passed first, so the operation
// knows what held when it was called, not when its task began. `spawn_in_line<Line, …>` is `spawn`
// for commands whose order matters: the invokes of one line run one at a time, in the order they
// came. Parameters are taken in order and the first that cannot be taken answers the invoke with
// its error; the operation is not called.
//
// Parameter kinds: Arg<T, "key"> (a JSON argument; std::optional<T> makes it optional, absent
// or null giving none), AppParam (the application), WindowParam (the calling window),
// StateParam<T, "name"> (a managed state object), ChannelParam<"key"> (a front-end channel).
//
// Results: an operation returns void (null), a value, or std::expected<value-or-void, E>; values
// are written by their JSON codec, and E is a message text (a JSON string) or a record written
// by its codec (the service error objects).
#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dispatch/app.h"
#include "dispatch/channel.h"
#include "dispatch/invoke.h"
#include "json/record.h"

namespace vestral::dispatch {

template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The window whose own web view issued the invoke.
struct CallingWindow {
    std::string label;
};

inline constexpr std::string_view kNotAWindowText = "the calling webview is not the only webview of an application window";

// The shell's state error, naming the parameter and the command.
std::string state_not_managed_text(std::string_view param, std::string_view command);
// The answer of a command that failed inside the application: it threw, or its task could not start.
std::string command_failed_text(std::string_view command);

// A failed parameter: the JSON text of the error value.
using TakeError = std::string;
std::string json_string_text(std::string_view message);

// The parts of a parameter or an answer that depend on a type only are compiled once per type
// and called from every row that uses it, not inlined into each row's wrapper.
namespace detail {

template <class T>
[[gnu::noinline]] std::expected<T, TakeError> take_arg(Invoke& inv, std::string_view key) {
    const json::Value* args = std::get_if<json::Value>(&inv.payload);
    auto r = json::command_arg<T>(args, inv.command, key);
    if (!r) return std::unexpected(json_string_text(r.error()));
    return std::move(*r);
}

template <class T>
[[gnu::noinline]] std::expected<T*, TakeError> take_state(Invoke& inv, std::string_view param) {
    T* state = inv.app->states().template try_get<T>();
    if (state == nullptr) return std::unexpected(json_string_text(state_not_managed_text(param, inv.command)));
    return state;
}

}  // namespace detail

template <class T, Name Key>
struct Arg {
    using held = T;
    static std::expected<T, TakeError> take(Invoke& inv) { return detail::take_arg<T>(inv, Key.view()); }
    static T&& pass(T& v) { return std::move(v); }
};

struct AppParam {
    using held = desktop::App*;
    static std::expected<held, TakeError> take(Invoke& inv) { return inv.app; }
    static desktop::App& pass(held p) { return *p; }
};

struct WindowParam {
    using held = CallingWindow;
    static std::expected<held, TakeError> take(Invoke& inv) {
        if (!inv.window_label) return std::unexpected(json_string_text(kNotAWindowText));
        return CallingWindow{*inv.window_label};
    }
    static CallingWindow&& pass(held& w) { return std::move(w); }
};

template <class T, Name Param>
struct StateParam {
    using held = T*;
    static std::expected<held, TakeError> take(Invoke& inv) { return detail::take_state<T>(inv, Param.view()); }
    static T& pass(held p) { return *p; }
};

std::expected<Channel, TakeError> take_channel(Invoke& inv, std::string_view key);

template <Name Key>
struct ChannelParam {
    using held = Channel;
    static std::expected<held, TakeError> take(Invoke& inv) { return take_channel(inv, Key.view()); }
    static Channel&& pass(held& c) { return std::move(c); }
};

// ---- answers --------------------------------------------------------------------------------

template <class E>
[[gnu::noinline]] std::string error_text(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return json_string_text(error);
    } else {
        return json::to_text(error);
    }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
[[gnu::noinline]] void resolve_value(Responder& r, const T& value) {
    r.resolve_json(json::to_text(value));
}

template <class R>
void respond(Responder& r, R&& outcome) {
    using O = std::remove_cvref_t<R>;
    if constexpr (is_expected<O>::value) {
        if (!outcome) {
            r.reject_json(error_text(outcome.error()));
        } else if constexpr (std::is_void_v<typename O::value_type>) {
            r.resolve_json("null");
        } else {
            resolve_value(r, *outcome);
        }
    } else {
        resolve_value(r, outcome);
    }
}

namespace detail {

template <auto Fn, class... Ps>
struct Caller;

template <auto Fn>
struct Caller<Fn> {
    template <class... A>
    static void go(Invoke& inv, A&&... args) {
        using R = decltype(std::invoke(Fn, std::forward<A>(args)...));
        if constexpr (std::is_void_v<R>) {
            std::invoke(Fn, std::forward<A>(args)...);
            inv.responder.resolve_json("null");
        } else {
            respond(inv.responder, std::invoke(Fn, std::forward<A>(args)...));
        }
    }
};

template <auto Fn, class P, class... Rest>
struct Caller<Fn, P, Rest...> {
    template <class... A>
    static void go(Invoke& inv, A&&... args) {
        auto taken = P::take(inv);
        if (!taken) {
            inv.responder.reject_json(std::move(taken.error()));
            return;
        }
        Caller<Fn, Rest...>::go(inv, std::forward<A>(args)..., P::pass(*taken));
    }
};

template <auto Fn, class... Ps>
void run_now(Invoke& inv) {
    Caller<Fn, Ps...>::go(inv);
}

// Calls `go` with the invoke. One that throws is a defect: it is logged, and an invoke it leaves
// unanswered is refused, so that the page is not left waiting for ever.
void call_guarded(Invoke& inv, const std::function<void(Invoke&)>& go);

// Moves the invoke into a task of the run time that calls `go` with it; one body for every row.
void spawn_invoke(Invoke& inv, std::function<void(Invoke&)> go);

// Invokes that run one after another in the order they came, on one task of the run time while
// any are queued.
class InvokeLine {
public:
    void queue(Invoke& inv, void (*go)(Invoke&));

private:
    void drain();

    struct Queued {
        Invoke invoke;
        void (*go)(Invoke&);
    };
    std::mutex mutex_;
    std::deque<Queued> queued_;
    bool draining_ = false;
};

template <auto Fn, class... Ps>
void run_task(Invoke& inv) {
    spawn_invoke(inv, &run_now<Fn, Ps...>);
}

template <auto Note, auto Fn, class... Ps>
void run_task_noting(Invoke& inv) {
    spawn_invoke(inv, [noted = Note()](Invoke& moved) { Caller<Fn, Ps...>::go(moved, noted); });
}

template <InvokeLine& Line, auto Fn, class... Ps>
void run_in_line(Invoke& inv) {
    Line.queue(inv, &run_now<Fn, Ps...>);
}

}  // namespace detail

enum class Kind : unsigned char { Sync, Async };

struct Handler {
    void (*call)(Invoke&);
    Kind kind;
};

template <auto Fn, class... Ps>
inline constexpr Handler run = {&detail::run_now<Fn, Ps...>, Kind::Sync};

template <auto Fn, class... Ps>
inline constexpr Handler spawn = {&detail::run_task<Fn, Ps...>, Kind::Async};

template <auto Note, auto Fn, class... Ps>
inline constexpr Handler spawn_noting = {&detail::run_task_noting<Note, Fn, Ps...>, Kind::Async};

template <detail::InvokeLine& Line, auto Fn, class... Ps>
inline constexpr Handler spawn_in_line = {&detail::run_in_line<Line, Fn, Ps...>, Kind::Async};

// The windows whose pages may call a command: the main window only, or every window (the
// overlays call their window commands, the log lines every page writes, the locale mirror and
// the tray refresh).
// MainByHandler: main window only, refused by the row's own handler with the error its
// service defines.
enum class Windows : unsigned char { Main, Any, MainByHandler };

struct CommandRow {
    std::string_view name;
    Handler handler;
    Windows windows = Windows::Main;
};

// Whether a call from the window `window_label` (none: not a window's own page) may run the row.
bool window_may_call(const CommandRow& row, const std::optional<std::string>& window_label);

}  // namespace vestral::dispatch
