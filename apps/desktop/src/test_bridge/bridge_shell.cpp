/*
 * Runs the application behind a loopback HTTP and WebSocket server so that tests can drive it from
 * a browser. Building the shell binds a port, makes one token per window and one for control, and
 * prints them as a line of JSON; running it accepts connections on a single io_context. A socket
 * opened with a window's token sends commands to the dispatcher, while the control socket plays
 * the user and the system. Sessions and their queues belong to the thread in run, so other threads
 * reach them by posting.
 */
#include "test_bridge/bridge_shell.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "catalog_sync/desktop_catalog.h"
#include "common/env.h"
#include "common/random_token.h"
#include "common/same_secret.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/embedded_assets.h"
#include "platform/fake/fake_tray_host.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/facilities/media_assets.h"
#include "shell/facilities/shell_facilities.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/sidecar_host.h"
#include "startup/deep_links.h"
#include "test_bridge/control_reports.h"
#include "text_providers/text_provider_broker.h"
#include "updater/build_settings.h"

namespace vestral::test_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// The bridge never offers permessage-deflate; without it, no compression code is compiled.
using PageSocket = websocket::stream<beast::tcp_stream, false>;

namespace {

// Update tests serve their release from a local HTTPS server: the updater takes that server's
// CA and the key its release is signed with. Only this test build reads these variables.
void trust_test_update_server(desktop::UpdaterSettings& settings) {
    // An unset or empty variable leaves its setting alone, so the two can be replaced separately.
    if (auto ca = env_var_non_empty("VESTRAL_TEST_UPDATE_CA")) settings.ca_file = *ca;
    if (auto key = env_var_non_empty("VESTRAL_TEST_UPDATE_PUBLIC_KEY")) settings.public_key = *key;
}

// Pull tests publish a catalog signed with a key of their own: the desktop's catalog and the
// catalog the kernels are started with trust it in place of the production key.
void trust_test_catalog_key(desktop::App& app) {
    auto key = env_var_non_empty("VESTRAL_TEST_CATALOG_PUBLIC_KEY");
    if (!key) return;
    // The desktop and the kernel host hold separate trust settings; changing one alone would leave
    // them accepting different catalogs.
    app.states().get<catalog_sync::DesktopCatalog>().trust.production_public_key_hex = *key;
    app.states().get<sidecar::SidecarHost>().catalog_trust.production_public_key_hex = *key;
}

// Translation tests answer from a local HTTPS stand-in: every fixed service's origin becomes the
// stand-in's, its CA is trusted beside the system store, and loopback endpoints (a chat server the
// test started) are accepted. HTTPS stays required; only this test build reads these variables.
void trust_test_text_provider(text_providers::TextProviderSettings& settings) {
    auto origin = env_var_non_empty("VESTRAL_TEST_TEXT_PROVIDER_ORIGIN");
    auto ca = env_var_non_empty("VESTRAL_TEST_TEXT_PROVIDER_CA");
    // Both variables are needed; with only one of them set, nothing changes.
    if (!origin || !ca) return;
    settings.origins = text_providers::ProviderOrigins{*origin, *origin, *origin, *origin};
    settings.ca_file = *ca;
    settings.policy.loopback_allowed = true;
}

// Tests of kernels that never become ready wait out the readiness limit; they may shorten it.
void shorten_kernel_readiness(sidecar::DaemonSupervisor& supervisor) {
    if (auto ms = env_var_non_empty("VESTRAL_TEST_KERNEL_READY_TIMEOUT_MS")) {
        // Whole milliseconds in decimal: "1500" makes the limit one and a half seconds.
        supervisor.limits.ready_timeout = std::chrono::milliseconds(std::stoul(*ms));
    }
}

// Session needs only a reference here; its methods that use the shell are defined after the class
// is complete.
class BridgeShell;

// One WebSocket connection: a window's page (label set) or the control client (label empty).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(BridgeShell& shell, PageSocket ws, std::string label)
        : shell_(shell), ws_(std::move(ws)), label_(std::move(label)) {}

    void start(http::request<http::string_body> request);
    void send(std::string text, bool binary = false);
    const std::string& label() const { return label_; }

private:
    void read();
    void write_next();
    void on_message(const std::string& text);

    // A plain reference, so the shell must outlive its sessions.
    BridgeShell& shell_;
    PageSocket ws_;
    std::string label_;
    beast::flat_buffer buffer_;
    // The front entry is the one being written. A deque keeps it in place while others are
    // appended, which the running write relies on.
    std::deque<std::pair<std::string, bool>> outbox_;
    bool accepted_ = false;  // writes wait for the handshake; one sent before it would jam the outbox
};

// Carries what a command streams back to the page that called it. Commands may call it from other
// threads, because it only posts to the io thread. The session is held weakly, so a long command
// does not keep a closed page's session alive.
class SessionChannels : public dispatch::ChannelSink {
public:
    SessionChannels(asio::io_context& io, std::weak_ptr<Session> session) : io_(io), session_(std::move(session)) {}
    void send_bytes(std::uint32_t id, const dispatch::Bytes& bytes) override {
        std::string frame(4, '\0');
        // The frame starts with the channel id in four bytes, lowest first: id 258 gives 2, 1, 0,
        // 0, and the payload follows.
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((id >> (8 * i)) & 0xff);
        frame.append(bytes.begin(), bytes.end());
        post(std::move(frame), true);
    }
    void send_json(std::uint32_t id, const std::string& json_text) override {
        // The text is placed in the message as it is, so it must already be valid JSON.
        post(fmt::format(R"({{"channel":{},"json":{}}})", id, json_text), false);
    }
    // Counts messages posted but not yet handed to the session; those waiting in the session's
    // outbox are no longer included.
    std::size_t queued_messages() const override { return queued_->load(std::memory_order_relaxed); }
    std::optional<std::string> closed_reason() const override {
        // The session lives as long as a pending read or write holds it, so it expires once its
        // socket has failed and those handlers are gone.
        if (session_.expired()) return std::string("the page that created the channel has disconnected");
        return std::nullopt;
    }

private:
    void post(std::string text, bool binary) {
        queued_->fetch_add(1, std::memory_order_relaxed);
        // The handler shares the counter, so it may run after this object is gone. It counts down
        // even when the session has expired, or the number of queued messages would never return
        // to zero.
        asio::post(io_, [s = session_, queued = queued_, text = std::move(text), binary]() mutable {
            if (auto session = s.lock()) session->send(std::move(text), binary);
            queued->fetch_sub(1, std::memory_order_relaxed);
        });
    }
    asio::io_context& io_;
    std::weak_ptr<Session> session_;
    std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The shell as the application sees it, with windows, dialogs, tray and clipboard kept in memory.
// Commands from pages and orders from the control client meet here.
class BridgeShell final : public platform::AppShell {
public:
    std::expected<void, std::string> build(const manifest::ApplicationContext& context, desktop::App& app,
                                           platform::ShellHandlers handlers) override {
        // Both are kept as pointers, so the context and the application must outlive the shell.
        context_ = &context;
        app_ = &app;
        handlers_ = std::move(handlers);
        // The test settings are put in place here, before run calls the setup handler.
        trust_test_update_server(app.states().get<desktop::UpdaterSettings>());
        trust_test_catalog_key(app);
        trust_test_text_provider(app.states().get<text_providers::TextProviderBroker>().settings);
        shorten_kernel_readiness(app.states().get<sidecar::DaemonSupervisor>());
        std::vector<std::string> labels;
        for (const manifest::WindowConfig& win : context.windows) labels.push_back(win.label);
        auto dialogs = std::make_unique<platform::ScriptedDialogHost>();
        auto opener = std::make_unique<platform::RecordingUrlOpener>();
        auto windows = std::make_unique<platform::MemoryWindowControls>(labels);
        // Ownership moves into the facilities below; these pointers remain for the control reports
        // and for recording window steps.
        dialogs_ = dialogs.get();
        opener_ = opener.get();
        window_controls_ = windows.get();
        facilities_ = std::make_unique<platform::ShellFacilities>(
            app, platform::FacilityHosts{std::move(dialogs), std::move(opener), std::move(windows)});
        beast::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        // Port 0 lets the system pick a free port, so several test runs can go side by side. Each
        // step runs only if the one before it succeeded, and ec keeps the first error.
        if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(fmt::format("test bridge cannot listen on 127.0.0.1: {}", ec.message()));
        // Known only after the bind; origin(), host() and the page addresses are built from it.
        port_ = acceptor_.local_endpoint().port();
        // The pages have this bridge's origin, so the kernel it supervises admits that one
        // origin on its realtime socket too; release builds never set it.
        set_env_overlay("VESTRAL_TEST_BROWSER_ORIGIN", origin());
        auto control = random_token_hex();
        if (!control) return std::unexpected(control.error().to_string());
        control_token_ = *control;
        json::Writer w;
        w.begin_object();
        w.key("port");
        w.u64(port_);
        w.key("control");
        w.string(control_token_);
        w.key("windows");
        w.begin_object();
        for (const manifest::WindowConfig& win : context.windows) {
            auto token = random_token_hex();
            if (!token) return std::unexpected(token.error().to_string());
            // The token is what later tells which window a socket belongs to.
            tokens_[*token] = win.label;
            windows_.insert(win.label);
            w.key(win.label);
            w.begin_object();
            w.key("token");
            w.string(*token);
            w.key("url");
            // The token sits in the fragment, which browsers do not send with the request for the
            // page; the socket's address then has to carry it as its "token" query value.
            w.string(fmt::format("http://127.0.0.1:{}/{}#bridge={}", port_, win.url, *token));
            w.end_object();
        }
        w.end_object();
        w.end_object();
        // Printed after the socket listens, so a test can connect as soon as it has read the line.
        // The flush matters because output to a pipe is buffered.
        std::printf("%s\n", w.str().c_str());
        std::fflush(stdout);
        return {};
    }

    // Tray icons and menus stay in memory, where tests can read them.
    std::unique_ptr<platform::TrayHost> make_tray_host() override {
        auto tray = std::make_unique<platform::FakeTrayHost>();
        // The caller owns the tray host; the pointer kept here serves the "tray" report, so the
        // host must stay alive while that can be asked for.
        tray_ = tray.get();
        return tray;
    }

    int run() override {
        accept();
        // Posted so that setup runs inside the loop, on the same thread as the sessions and the
        // tasks of run_on_main.
        asio::post(io_, [this] {
            if (handlers_.setup) handlers_.setup();
        });
        io_.run();
        // Comes after the loop has ended, so no handler of this io_context runs during or after
        // the Exit event.
        if (handlers_.run_event) handlers_.run_event(platform::RunEvent::Exit);
        return exit_status_;
    }

    bool has_window(std::string_view label) override { return windows_.contains(std::string(label)); }
    std::vector<std::string> clipboard_files() override {
        // The control client replaces the list on the io thread while a command may read it on
        // another.
        std::lock_guard lock(clipboard_mutex_);
        return clipboard_;
    }

    // Shown and hidden windows join the window steps the "windows" report lists.
    bool show_window(std::string_view label) override { return record("show", label); }
    bool hide_window(std::string_view label) override { return record("hide", label); }
    // These two only say whether the window exists; unlike show and hide they leave no step in the
    // report.
    bool unminimize_window(std::string_view label) override { return has_window(label); }
    bool focus_window(std::string_view label) override { return has_window(label); }
    bool recreate_window(std::string_view label) override {
        // Makes the label known again. No token is issued here, so a page can connect only under a
        // label that had one from the start.
        windows_.insert(std::string(label));
        return true;
    }

    // Any thread may emit (captures do, from theirs); the sessions are touched on the io thread only.
    void emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
        // The text and the label are built into the handler now, because the views passed in may
        // be gone when it runs.
        asio::post(io_, [this, label = std::string(label), text = event_text(event, payload)] {
            for (auto& weak : sessions_) {
                // Each connected page with this label gets the event. One that connects later does
                // not, as events are not kept.
                if (auto s = weak.lock(); s && s->label() == label) s->send(text);
            }
        });
    }
    void emit_all(std::string_view event, const std::string& payload) override {
        asio::post(io_, [this, text = event_text(event, payload)] {
            for (auto& weak : sessions_) {
                // The control client has an empty label and is passed over.
                if (auto s = weak.lock(); s && !s->label().empty()) s->send(text);
            }
        });
    }
    platform::ShellFacilities* facilities() override { return facilities_.get(); }
    bool run_on_main(std::function<void()> task) override {
        // Queued even when called on the io thread, so the task runs after the current handler and
        // not inside it.
        asio::post(io_, std::move(task));
        return true;
    }
    void request_exit(int status) override {
        // The status is stored and the handlers are told before the loop stops, since run returns
        // the status right after. Handlers still queued at the stop are not run.
        exit_status_ = status;
        if (handlers_.run_event) handlers_.run_event(platform::RunEvent::ExitRequested);
        io_.stop();
    }

    // ---- used by sessions ----
    asio::io_context& io() { return io_; }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
    void add_session(const std::shared_ptr<Session>& s) { sessions_.push_back(s); }

    void invoke(const std::shared_ptr<Session>& session, const json::Value& message) {
        const json::Value* id = message.find("id");
        const json::Value* cmd = message.find("cmd");
        const json::Value* payload = message.find("payload");
        // The id is echoed as the JSON it came as, so a page may use numbers or texts; a missing
        // one becomes null.
        std::string id_text = id ? json::write(*id) : "null";
        std::string name = cmd && cmd->as_string() ? *cmd->as_string() : std::string();
        // Held weakly because an answer can come long after the page has closed; it is then
        // dropped.
        std::weak_ptr<Session> weak = session;
        auto answer = [this, weak, id_text](dispatch::Answer a) {
            // The body is JSON text inside a JSON string, so the page parses twice: an answer of
            // {"a":1} is sent as "{\"a\":1}".
            std::string text = fmt::format(R"({{"id":{},"ok":{},"body":{}}})", id_text, a.ok ? "true" : "false",
                                           json::write(json::Value(a.json)));
            asio::post(io_, [weak, text = std::move(text)]() mutable {
                if (auto s = weak.lock()) s->send(std::move(text));
            });
        };
        dispatch::Invoke inv;
        inv.command = name;
        inv.payload = payload ? *payload : json::Value();
        inv.window_label = session->label();
        inv.app = app_;
        inv.channels = std::make_shared<SessionChannels>(io_, weak);
        inv.responder = dispatch::Responder(answer);
        // The page's Origin was checked when its socket opened.
        if (facilities_->route(inv, true)) return;
        // Reached when the facilities did not take the command. A false result means that no
        // handler took it either, and the page is told so. The name and the answer function are
        // kept apart from the invocation because that has been moved away.
        if (!handlers_.invoke(std::move(inv))) answer({false, json::write(json::Value(dispatch::command_not_found_text(name)))});
    }

    // {"op":"deep_link","urls":[…]} | {"op":"second_launch","args":[…]} | {"op":"emit","label","event","payload"}
    // | {"op":"drop","label","paths":[…]} | {"op":"close_main"} (the main window's close request)
    // | {"op":"clipboard_files","paths":[…]} (the files the clipboard holds from now on)
    // | {"op":"paste_press","label"} (the user's paste key, as the native shell sees it)
    // | {"op":"dialog_answer","answer":[…]} (the next dialog's
    // answer, see ScriptedDialogHost) | {"op":"exit"}; reports: {"op":"dialogs"}, {"op":"opened"},
    // {"op":"tray"}, {"op":"windows"}
    std::string control(const json::Value& message) {
        // The four reports return their own text. The other orders either stop with "ok" false,
        // when a field is missing or has the wrong type, or fall through to "ok" true at the end.
        const json::Value* op = message.find("op");
        std::string name = op && op->as_string() ? *op->as_string() : "";
        if (name == "dialogs") return dialogs_report(*dialogs_);
        if (name == "opened") return opened_report(*opener_);
        if (name == "tray") return tray_report(*tray_);
        if (name == "windows") return windows_report(*window_controls_);
        if (name == "deep_link" && message.find("urls")) {
            auto urls = texts(message.find("urls"));
            if (!urls) return R"({"ok":false})";
            app_->states().get<desktop::DeepLinkFacility>().open_urls(*urls);
        } else if (name == "dialog_answer") {
            auto answer = texts(message.find("answer"));
            if (!answer) return R"({"ok":false})";
            dialogs_->answer(std::move(*answer));
        } else if (name == "drop") {
            const json::Value* label = message.find("label");
            auto paths = texts(message.find("paths"));
            if (!label || !label->as_string() || !paths || !handlers_.window_event) return R"({"ok":false})";
            platform::WindowEvent event{platform::WindowEvent::Kind::FileDrop, *label->as_string(), std::move(*paths), false};
            // The handler runs within this call, so the reply follows it.
            handlers_.window_event(event);
        } else if (name == "clipboard_files") {
            auto paths = texts(message.find("paths"));
            if (!paths) return R"({"ok":false})";
            std::lock_guard lock(clipboard_mutex_);
            clipboard_ = std::move(*paths);
        } else if (name == "paste_press") {
            const json::Value* label = message.find("label");
            if (!label || !label->as_string() || !handlers_.window_event) return R"({"ok":false})";
            platform::WindowEvent event{platform::WindowEvent::Kind::PastePressed, *label->as_string(), {}, false};
            handlers_.window_event(event);
        } else if (name == "close_main") {
            if (!handlers_.window_event) return R"({"ok":false})";
            platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested, "main", {}, false};
            handlers_.window_event(event);
        } else if (name == "second_launch" && message.find("args") && message.find("args")->as_array()) {
            std::vector<std::string> args;
            for (const json::Value& a : *message.find("args")->as_array()) {
                // Entries that are not texts are skipped here, whereas texts() refuses the whole
                // list.
                if (a.as_string()) args.push_back(*a.as_string());
            }
            desktop::on_second_instance(*app_, args);
        } else if (name == "emit") {
            const json::Value* label = message.find("label");
            const json::Value* event = message.find("event");
            const json::Value* payload = message.find("payload");
            if (!label || !label->as_string() || !event || !event->as_string()) return R"({"ok":false})";
            // A missing payload is sent as null. Emitting only queues the event, so "ok" does not
            // say that a page received it.
            emit_to(*label->as_string(), *event->as_string(), payload ? json::write(*payload) : "null");
        } else if (name == "exit") {
            // Posted rather than called, so that this reply can be handed to the session before
            // the loop is stopped.
            asio::post(io_, [this] { request_exit(0); });
        } else {
            return R"({"ok":false})";
        }
        return R"({"ok":true})";
    }

    // The window a token stands for, "" for the control token, nothing for any other.
    std::optional<std::string> label_for(std::string_view token) const {
        // Every token is compared in constant time: a map's lookup would tell by its timing how
        // much of a guess matched.
        if (token.empty()) return std::nullopt;
        // The empty label stands for the control client from here on: handle and Session tell it
        // from a page by that alone.
        if (same_secret(token, control_token_)) return std::string();
        for (const auto& [known, label] : tokens_) {
            if (same_secret(token, known)) return label;
        }
        return std::nullopt;
    }

    const manifest::ApplicationContext& context() const { return *context_; }

private:
    bool record(std::string_view what, std::string_view label) {
        // An unknown window leaves no step behind.
        if (!has_window(label)) return false;
        if (window_controls_ != nullptr) window_controls_->steps.push_back(fmt::format("{} {}", what, label));
        return true;
    }
    // A JSON array of strings.
    static std::optional<std::vector<std::string>> texts(const json::Value* value) {
        // A missing value or one bad item refuses the list as a whole, while an empty array is a
        // valid empty list.
        if (value == nullptr || value->as_array() == nullptr) return std::nullopt;
        std::vector<std::string> out;
        for (const json::Value& item : *value->as_array()) {
            if (item.as_string() == nullptr) return std::nullopt;
            out.push_back(*item.as_string());
        }
        return out;
    }
    static std::string event_text(std::string_view event, const std::string& payload) {
        // The payload is JSON text wrapped in a string, like the body of an answer: event "ready"
        // with {"n":1} gives {"event":"ready","payload":"{\"n\":1}"}.
        return fmt::format(R"({{"event":{},"payload":{}}})", json::write(json::Value(event)), json::write(json::Value(payload)));
    }
    void accept();
    void serve(tcp::socket socket);

    // Must stay ahead of the acceptor, which is built from it and has to be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    const manifest::ApplicationContext* context_ = nullptr;
    desktop::App* app_ = nullptr;
    platform::ShellHandlers handlers_;
    std::unique_ptr<platform::ShellFacilities> facilities_;
    platform::ScriptedDialogHost* dialogs_ = nullptr;
    platform::RecordingUrlOpener* opener_ = nullptr;
    platform::MemoryWindowControls* window_controls_ = nullptr;
    platform::FakeTrayHost* tray_ = nullptr;
    std::string control_token_;
    std::mutex clipboard_mutex_;
    std::vector<std::string> clipboard_;
    // From token to window label; the control token is kept apart.
    std::map<std::string, std::string> tokens_;
    std::set<std::string> windows_;
    // Weak, so that this list does not keep closed pages alive; expired entries are skipped when
    // events go out.
    std::vector<std::weak_ptr<Session>> sessions_;
    int exit_status_ = 0;
};

// Returns the first value with this name as it stands, without percent-decoding, which hexadecimal
// tokens do not need. From "/ipc?x=1&token=ab" the name "token" gives "ab"; an absent value and an
// empty one both give "".
std::string query_value(std::string_view target, std::string_view name) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The '=' must follow the name directly, so "tokens=1" and a bare "token" do not match
        // "token".
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// One HTTP connection: assets, or the upgrade to a page or control socket.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
    HttpConnection(BridgeShell& shell, tcp::socket socket) : shell(shell), stream(std::move(socket)) {}
    BridgeShell& shell;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;

    void read() {
        // A kept-alive connection comes back here, and each request must be parsed into an empty
        // message. The buffer is not cleared, as it may already hold the start of the next
        // request.
        request = {};
        // The pending handler is what keeps the connection alive; once none is left, the object
        // goes and its socket closes.
        http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->handle();
        });
    }

    void refuse(http::status status, std::string text) {
        // The write only refers to the response, so the handler shares it until the write has
        // finished.
        auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
        res->set(http::field::content_type, "text/plain");
        res->body() = std::move(text);
        res->prepare_payload();
        // A refusal ends the connection, and no further request is read from it.
        res->keep_alive(false);
        http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
            self->stream.socket().shutdown(tcp::socket::shutdown_both);
        });
    }

    // The page origin's stand-in for the shell's asset: scheme.
    static constexpr std::string_view kMediaPrefix = "/asset/";

    void serve_media(std::string_view encoded) {
        // The Range header is passed on as it came, empty when absent, and the slice decides the
        // status.
        const platform::AssetSlice slice = shell.facilities()->media_assets().slice(encoded, request[http::field::range]);
        if (slice.status == 404) return refuse(http::status::not_found, "not found");
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(slice.status), request.version());
        if (!slice.content_range.empty()) res->set(http::field::content_range, slice.content_range);
        // Status 416 goes out without a body, with just the Content-Range when the slice has one.
        if (slice.status != 416) {
            auto bytes = platform::read_slice(slice);
            // Reading can still fail after the slice was worked out, for instance when the file
            // has been removed.
            if (!bytes) return refuse(http::status::not_found, "not found");
            res->set(http::field::content_type, slice.content_type);
            res->set(http::field::accept_ranges, "bytes");
            res->body() = std::move(*bytes);
        }
        res->prepare_payload();
        res->keep_alive(request.keep_alive());
        http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            // The next request is read only after this response is written, which keeps responses
            // in the order of the requests.
            if (!ec && res->keep_alive()) self->read();
        });
    }

    void handle() {
        if (request[http::field::host] != shell.host()) return refuse(http::status::forbidden, "forbidden host");
        std::string_view target = request.target();
        std::string path(target.substr(0, target.find('?')));
        if (websocket::is_upgrade(request)) {
            // Browsers do not hold WebSocket connections to the same-origin rule, so the origin is
            // compared here. The control client has to send it too.
            if (request[http::field::origin] != shell.origin()) return refuse(http::status::forbidden, "forbidden origin");
            std::string token = query_value(target, "token");
            std::optional<std::string> label = shell.label_for(token);
            bool control_path = path == "/control";
            // Token and path must agree: the control token opens only /control and a window's
            // token only /ipc. A mismatch gets the same answer as an unknown token.
            if (!label || (path != "/ipc" && !control_path) || (control_path != label->empty())) {
                return refuse(http::status::forbidden, "missing or unknown bridge token");
            }
            // The socket moves into the session, so this connection must not use its stream again
            // and ends after the return. The session is listed before its handshake is done;
            // events sent meanwhile wait in its outbox.
            auto session = std::make_shared<Session>(shell, PageSocket(std::move(stream)), *label);
            shell.add_session(session);
            session->start(std::move(request));
            return;
        }
        if (request.method() != http::verb::get) return refuse(http::status::method_not_allowed, "method not allowed");
        if (path.starts_with(kMediaPrefix)) return serve_media(std::string_view(path).substr(kMediaPrefix.size()));
        auto served = manifest::serve_asset(*shell.context().assets, path, shell.context().content_security_policy);
        if (!served) return refuse(http::status::not_found, "not found");
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
        res->set(http::field::content_type, served->content_type);
        if (served->content_security_policy) res->set("Content-Security-Policy", *served->content_security_policy);
        res->body() = std::move(served->bytes);
        res->prepare_payload();
        res->keep_alive(request.keep_alive());
        http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (!ec && res->keep_alive()) self->read();
        });
    }
};

void BridgeShell::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // An error ends the accepting for good, as only the path below asks for another
        // connection.
        if (ec) return;
        std::make_shared<HttpConnection>(*this, std::move(socket))->read();
        accept();
    });
}

void Session::start(http::request<http::string_body> request) {
    // The upgrade request was already read from the socket by the HTTP side, so the handshake
    // works from that copy.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->accepted_ = true;
        // Sends made during the handshake were only queued, so the first write has to be started
        // here.
        if (!self->outbox_.empty()) self->write_next();
        self->read();
    });
}

void Session::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // Without a new read the session is let go, unless a write still holds it, and its
        // channels then report the page as disconnected.
        if (ec) return;
        std::string text = beast::buffers_to_string(self->buffer_.data());
        // Emptied before the next read, which would otherwise append its message to this one.
        self->buffer_.consume(self->buffer_.size());
        self->on_message(text);
        self->read();
    });
}

void Session::on_message(const std::string& text) {
    auto message = json::parse(text);
    if (!message || !message->as_object()) {
        // The id is null because none can be taken from a message that is not a JSON object.
        send(R"({"id":null,"ok":false,"body":"\"malformed bridge message\""})");
        return;
    }
    if (label_.empty()) {
        send(shell_.control(*message));
    } else {
        shell_.invoke(shared_from_this(), *message);
    }
}

void Session::send(std::string text, bool binary) {
    outbox_.emplace_back(std::move(text), binary);
    // Call on the io thread only. A size of 1 means that no write is under way; otherwise the
    // running write's handler takes this message in its turn. A WebSocket stream allows one write
    // at a time.
    if (accepted_ && outbox_.size() == 1) write_next();
}

void Session::write_next() {
    // Set anew for each message, since channel bytes go out as binary and JSON as text.
    ws_.binary(outbox_.front().second);
    ws_.async_write(asio::buffer(outbox_.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // The failed entry stays at the front, so later sends only queue and start no write on the
        // broken socket.
        if (ec) return;
        // Removed only now, because the write was reading from this entry until it finished.
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->write_next();
    });
}

}  // namespace

std::unique_ptr<platform::AppShell> make_bridge_shell() { return std::make_unique<BridgeShell>(); }

}  // namespace vestral::test_bridge
