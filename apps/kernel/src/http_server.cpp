#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iostream>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "body_spool.h"
#include "byte_stream.h"
#include "common/log_redaction.h"
#include "common/tcp_keep_alive.h"
#include "common/unique_fd.h"
#include "deferred_reply.h"
#include "host_folders.h"
#include "job_workers.h"
#include "live_engine.h"
#include "realtime_resume.h"
#include "realtime_socket.h"
#include "router.h"
#include "transcription_routes.h"

namespace vestral::kernel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr uint64_t kBodyLimit = 8ull * 1024 * 1024;
// A server-mode caller without a token reaches only the health probe and the pairing request,
// whose body names a device: strangers get no room for large, slow bodies that hold connections.
constexpr uint64_t kTokenlessBodyLimit = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Short lines fit the byte limit by the thousand; no client of the kernel sends near this many.
constexpr std::ptrdiff_t kHeaderLineLimit = 100;
// The read buffer holds only bytes not yet parsed (the head, chunk lines): a chunk line or
// trailer that never ends stops here instead of growing it without bound.
constexpr size_t kReadBufferLimit = 1024 * 1024;
// Body bytes taken per read.
constexpr size_t kBodyChunk = 1024 * 1024;
// Bytes dropped per read while a refused connection lingers: each lingering one holds this much.
constexpr size_t kLingerChunk = 64 * 1024;

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::buffer_body>;

constexpr std::string_view kTooManyConnections = "the kernel has too many connections open";
constexpr std::string_view kBodyEndedEarly = "the request body ended before its declared length or its last chunk";

std::optional<std::string> header(const http::request_header<>& req, http::field field) {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// Everything but the body, which is read only once the guard admits the head.
KernelRequest request_head(const http::request_header<>& req) {
    KernelRequest out;
    out.method = std::string(req.method_string());
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) {
        out.query = target.substr(q + 1);
        target.resize(q);
    }
    out.path = std::move(target);
    out.host = header(req, http::field::host);
    out.origin = header(req, http::field::origin);
    out.authorization = header(req, http::field::authorization);
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// How a reply is framed for the request it answers.
struct Framing {
    unsigned version = 11;
    // A reply to HEAD has its headers only, whatever its status: a client takes body bytes after
    // them for the start of the next reply.
    bool headers_only = false;
    // A request whose method has not all come may be a HEAD: its reply has an empty body, which
    // a reply to any method may have.
    bool empty_body = false;
};

// Before its head is read whole, a request is framed as HTTP/1.1, as HEAD once its method is known.
// The parser knows it once it took the whole request line; before that, its first bytes are
// still in `unparsed`, and its method is known once a space ends it.
Framing framing_of(const HeadParser& parser, const beast::flat_buffer& unparsed) {
    const std::string_view start(static_cast<const char*>(unparsed.data().data()), unparsed.size());
    const bool line_taken = !parser.get().method_string().empty();
    const bool head = line_taken ? parser.get().method() == http::verb::head : start.starts_with("HEAD ");
    return {parser.is_header_done() ? parser.get().version() : 11u, head};
}

http::response<http::string_body> to_http_response(KernelResponse&& response, Framing framing) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), framing.version};
    res.set(http::field::server, "vestral");
    res.set(http::field::content_type, response.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    for (auto& [name, value] : response.headers) res.set(name, value);
    if (!framing.empty_body) res.body() = std::move(response.body);
    res.prepare_payload();
    // The headers, its length among them, stay those of the reply with its body.
    if (framing.headers_only) res.body().clear();
    return res;
}

template <class Stream>
void set_deadline(Stream& stream, std::chrono::milliseconds after) {
    beast::get_lowest_layer(stream).expires_after(after);
}

// The requests that keep working however many uploads are held: the liveness probe and the
// progress and control of transcriptions, none of which carries a body.
bool kept_in_reserve(const KernelRequest& request, bool has_body) {
    if (has_body) return false;
    return (request.method == "GET" && request.path == "/health") || is_transcription_control(request.method, request.path);
}

// The pace a body must keep: each window, counted from the start of the body or from the
// moment the last window's bytes were in, must bring the minimum, so that one byte now and
// then cannot hold a connection.
class BodyPace {
public:
    explicit BodyPace(const ServerLimits& limits) : limits_(limits), window_end_(Clock::now() + limits.body_window) {}
    Clock::time_point next_read_deadline() const { return std::min(window_end_, Clock::now() + limits_.idle_timeout); }
    void received(std::size_t bytes) {
        window_bytes_ += bytes;
        if (window_bytes_ < limits_.min_body_bytes_per_window) return;
        window_bytes_ = 0;
        window_end_ = Clock::now() + limits_.body_window;
    }

private:
    const ServerLimits& limits_;
    Clock::time_point window_end_;
    std::size_t window_bytes_ = 0;
};

enum class Stage {
    head,      // no complete head yet: the one to close first when connections run out
    answering, // a request kept in reserve, or a refusal
    general,   // any other request: holds one of the connections not kept in reserve
    socket,    // a realtime WebSocket: still holds its general connection
    lingering, // answered: drops what the client still sends until it closes
};

// One accepted connection as the connection cap sees it. Touched only on its own strand,
// except `stage`, which the cap reads under the server's lock.
struct Connection {
    asio::any_io_executor executor;
    tcp::socket* socket = nullptr;
    Stage stage = Stage::head;
    // Its reply is written: no longer in flight, though its stage still holds its connection.
    bool answered = false;
};

// A head the parser refused, or one the client ended before its end (the parser may need more
// bytes to refuse it): not a connection that closed before any byte, went quiet or failed.
bool malformed_head(const beast::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream;
}

// A chunk size, extension or trailer the parser refused: not a connection that ended or went
// quiet midway, nor a chunk line too long to hold, which is not read on.
bool malformed_chunks(const beast::error_code& ec) {
    return malformed_head(ec) && ec != http::error::partial_message && ec != http::error::need_buffer &&
           ec != http::error::buffer_overflow;
}

// Runs `step` on `pool`; the coroutine that awaits it resumes on its own executor. `step` is the
// caller's named local: no temporary lives across a co_await, which this compiler would destroy twice.
template <class Result>
asio::awaitable<Result> on_pool(asio::thread_pool& pool, const std::function<Result()>& step) {
    return asio::co_spawn(pool, [&step]() -> asio::awaitable<Result> { co_return step(); }, asio::use_awaitable);
}

using Spooled = std::expected<void, KernelResponse>;
// A body read whole, or the reply to give instead, or nothing when the connection failed or went quiet.
using BodyRead = std::expected<void, std::optional<KernelResponse>>;

// A failed write to the spool ends the read beside it, so that a client that stopped sending
// hears the refusal now. The write is never canceled: it runs on the body pool over the spool.
struct SpoolFailureEndsTheRead {
    asio::cancellation_type_t operator()(const std::exception_ptr&, const BodyRead&) const { return asio::cancellation_type::none; }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const Spooled& added) const {
        return added ? asio::cancellation_type::none : asio::cancellation_type::terminal;
    }
};

std::atomic<BetweenBodyReads> between_body_reads{nullptr};

std::string peer_address(const Connection& connection) {
    boost::system::error_code ec;
    const auto peer = connection.socket != nullptr ? connection.socket->remote_endpoint(ec) : tcp::endpoint();
    return ec ? std::string() : peer.address().to_string();
}

}  // namespace

// Joins a pool when destroyed, ahead of the pool itself.
struct PoolJoin {
    asio::thread_pool& pool;
    ~PoolJoin() { pool.join(); }
};

struct HttpServer::Impl {
    const KernelState& state;
    std::optional<RequestGuard> guard;
    ServerLimits limits;
    // The steps of a request with a body that block (the spool's writes and mapping, the walk of a
    // form, the freeing of a spool file) run here: however slowly the spool's disk takes uploads,
    // the threads that serve connections stay free for /health, whose answer the desktop gives
    // two seconds. Declared before the io context: the requests its coroutines still hold when
    // it is destroyed hand their spool files here, which frees them as the pool itself goes.
    asio::thread_pool body_work{4};
    asio::io_context io;
    // The acceptor is closed from a shutdown: both on one strand.
    asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
    tcp::acceptor acceptor{accept_strand};
    asio::signal_set signals{io};
    asio::steady_timer shutdown_deadline{io};
    std::optional<ssl::context> tls;
    std::unique_ptr<LiveEngine> live_engine;
    RealtimeResumeTable realtime_resume;
    // Declared after the io context so that it is joined first: its steps use the connections'
    // state, which the io context's coroutines own.
    asio::thread_pool realtime_work{4};
    // The body pool is joined here, after the jobs and before the io context: its steps use the
    // connections' state too.
    PoolJoin body_work_join{body_work};

    std::mutex connections_mutex;
    std::list<std::shared_ptr<Connection>> connections;  // in the order they were accepted
    std::size_t general_connections = 0;                 // in the general or socket stage
    std::size_t busy_lingering = 0;                      // refused past the cap, lingering
    bool shutting_down = false;
    // Kept open so that a connection can still be taken when the process runs out of
    // descriptors; given up for one accept, taken back when a connection ends.
    UniqueFd reserve;

    // Last: its threads are joined, its running jobs canceled, before the connections whose
    // requests they read are destroyed with the io context.
    JobWorkers jobs;

    Impl(const KernelState& s, ServerLimits l)
        : state(s),
          limits(l),
          live_engine(bound_model_live_engine(s)),
          reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
          jobs(l.job_workers, l.max_waiting_jobs) {}

    RealtimeSocketContext realtime_context(const UpgradeRequest& upgrade) {
        RealtimeSocketContext context{*live_engine, realtime_resume, *state.runs, limits.realtime, realtime_work};
        KernelRequest head = request_head(upgrade);
        if (!guard->authenticated(head)) context.device = guard->paired_device(head);
        context.pairing = state.pairing;
        context.still_admitted = [this, head = std::move(head)] { return guard->authenticated(head) || guard->paired_device(head).has_value(); };
        return context;
    }

    KernelResponse answer(const KernelRequest& request) {
        try {
            return route_request(state, request);
        } catch (const std::exception& e) {
            log_redaction::write_log_line(request_failure_log_line(request, e.what()));
            return error_response(500, "internal error");
        }
    }

    // The reply for a head the transport itself refuses, or nothing.
    static std::optional<KernelResponse> head_refusal(const http::request_header<>& head) {
        if (std::distance(head.begin(), head.end()) > kHeaderLineLimit) {
            return error_response(431, "the request header fields are too large");
        }
        if (head.count(http::field::host) > 1) return error_response(400, "the request has more than one Host header");
        // The guard weighs one Origin: a second could name a page it never saw.
        if (head.count(http::field::origin) > 1) return error_response(400, "the request has more than one Origin header");
        if (auto refusal = transfer_coding_refusal(head)) return refusal;
        return std::nullopt;
    }

    // Only chunked is decoded: a body in another coding would be read as the form itself, and
    // one without chunked last has no length the parser can read (it takes it as no body).
    static std::optional<KernelResponse> transfer_coding_refusal(const http::request_header<>& head) {
        std::vector<std::string_view> codings;
        for (auto [it, end] = head.equal_range(http::field::transfer_encoding); it != end; ++it) {
            for (const auto& coding : http::token_list(it->value())) codings.push_back(coding);
        }
        if (codings.empty() || (codings.size() == 1 && beast::iequals(codings.front(), "chunked"))) return std::nullopt;
        const bool chunked_last = beast::iequals(codings.back(), "chunked");
        return error_response(chunked_last ? 501 : 400,
                              "the request body's transfer coding is not supported: send it chunked or with a Content-Length");
    }

    // An admitted WebSocket upgrade, with what its client sent after the request head in the
    // same read: the first frames of a client that did not wait for the answer.
    struct AdmittedUpgrade {
        UpgradeRequest request;
        std::string read_ahead;
    };

    // Answers one request; an admitted WebSocket upgrade of the realtime route is handed back instead.
    asio::awaitable<std::optional<AdmittedUpgrade>> exchange(ByteStream& stream, Connection& connection) {
        beast::flat_buffer buffer(kReadBufferLimit);
        HeadParser parser;
        parser.header_limit(kHeaderLimit);
        // A declared length is weighed once the target is known: an unserved one is answered 404
        // whatever it declares.
        parser.body_limit(boost::none);
        auto [header_error, header_bytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)header_bytes;
        set_stage(connection, Stage::answering);
        if (header_error == http::error::header_limit || header_error == http::error::buffer_overflow) {
            co_await reply_and_linger(stream, connection, error_response(431, "the request header fields are too large"), framing_of(parser, buffer));
            co_return std::nullopt;
        }
        if (malformed_head(header_error)) {
            co_await reply_and_linger(stream, connection, error_response(400, "the request head is malformed"), framing_of(parser, buffer));
            co_return std::nullopt;
        }
        if (header_error) co_return std::nullopt;
        const Framing framing = framing_of(parser, buffer);
        if (auto refused = head_refusal(parser.get())) {
            co_await reply_and_linger(stream, connection, std::move(*refused), framing);
            co_return std::nullopt;
        }
        // Refused requests are answered from their head: a foreign page or an unauthorised
        // client never gets its body held anywhere.
        KernelRequest request = request_head(parser.get());
        request.authenticated = guard->authenticated(request);
        if (!request.authenticated) request.paired_device = guard->paired_device(request);
        request.peer_address = peer_address(connection);
        const uint64_t limit = !request.authenticated && !request.paired_device ? kTokenlessBodyLimit
                               : is_media_upload_target(parser.get().target()) ? kMediaUploadBodyLimit
                                                                               : kBodyLimit;
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        bool read_whole = !has_body;
        KernelResponse reply;
        if (auto refusal = guard->check(request)) {
            reply = std::move(*refusal);
        } else if (!kept_in_reserve(request, has_body) && !take_general_connection(connection)) {
            reply = error_response(503, kTooManyConnections);
        } else if (request.path == kRealtimePath && beast::websocket::is_upgrade(parser.get())) {
            auto refusal = upgrade_refusal(parser.get());
            if (!refusal) {
                set_stage(connection, Stage::socket);
                co_return AdmittedUpgrade{parser.release(), beast::buffers_to_string(buffer.data())};
            }
            reply = std::move(*refusal);
        } else if (!route_may_serve(request.path)) {
            reply = no_route(request);
        } else if (parser.content_length().value_or(0) > limit) {
            reply = error_response(413, kBodyTooLarge);
        } else if (auto no_room = no_room_for(parser)) {
            reply = std::move(*no_room);
        } else {
            if (framing.version == 11 && has_body && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                // A client that waits for this before its body would otherwise stall until its own timeout.
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [error, written] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
                (void)written;
                if (error) co_return std::nullopt;
            }
            BodyRead body;
            if (auto length = parser.content_length(); length && !parser.chunked()) {
                body = co_await read_sized_body(stream, buffer, *length, request);
            } else {
                BodyParser body_parser(std::move(parser));
                body_parser.body_limit(limit);
                body = co_await read_body(stream, buffer, body_parser, request);
            }
            if (!body && !body.error()) co_return std::nullopt;
            read_whole = body.has_value();
            const std::function<KernelResponse()> route = [&] { return answer(request); };
            if (!body) {
                reply = std::move(*body.error());
            } else if (has_body) {
                reply = co_await on_pool(body_work, route);
            } else {
                reply = route();
            }
            if (reply.deferred && request.paired_device) admit_when_run(*reply.deferred, request);
            // A canceled transcription that is still waiting answers its client now.
            if (body && is_transcription_control(request.method, request.path)) jobs.withdraw_canceled();
        }
        auto for_caller = [&](KernelResponse answer) {
            if (!request.paired_device) return answer;
            return without_host_folders(std::move(answer), state.home);
        };
        if (!read_whole) {
            co_await reply_and_linger(stream, connection, for_caller(std::move(reply)), framing);
            co_return std::nullopt;
        }
        if (reply.deferred) {
            auto finished = co_await run_deferred(stream, std::move(reply));
            if (!finished) co_return std::nullopt;
            reply = std::move(*finished);
        }
        reply = for_caller(std::move(reply));
        // Bytes past the request (one pipelined after it, a body longer than its declared length,
        // bytes sent while events stream), here already or arriving after the reply, would reset
        // the connection at its close and the reply's unsent end with it: every reply lingers.
        if (reply.events) {
            co_await stream_events(stream, std::move(reply.events));
            start_lingering(connection);
        } else {
            co_await reply_and_linger(stream, connection, std::move(reply), framing);
        }
        co_return std::nullopt;
    }

    // A paired device removed while its work waits for a worker or runs is not served: the work
    // runs only if its request would still be admitted when a worker takes it up, removal cancels
    // it while it runs, and its reply is handed out only if the request is still admitted then.
    void admit_when_run(DeferredWork& work, const KernelRequest& request) {
        KernelRequest head;  // what the guard weighs, without the body
        head.method = request.method;
        head.path = request.path;
        head.host = request.host;
        head.origin = request.origin;
        head.authorization = request.authorization;
        work.run = [this, head = std::move(head), device = *request.paired_device, cancel = work.cancel,
                    run = std::move(work.run)]() mutable -> KernelResponse {
            // Filed before the guard looks: a removal from then on cancels the run.
            PairingBook::RunningWork running(*state.pairing, device, [cancel] { ggml_runtime::request_cancel(cancel); });
            if (auto refusal = guard->check(head)) return std::move(*refusal);
            KernelResponse reply = run();
            if (auto refusal = guard->check(head)) return std::move(*refusal);
            return reply;
        };
    }

    // The reply's work runs on the job workers; the placeholder's headers join its answer.
    asio::awaitable<std::optional<KernelResponse>> run_deferred(ByteStream& stream, KernelResponse placeholder) {
        auto reply = co_await await_deferred_reply(stream, std::move(*placeholder.deferred), jobs);
        if (!reply) co_return std::nullopt;
        for (auto& header : placeholder.headers) reply->headers.push_back(std::move(header));
        co_return reply;
    }

    // Uploads are spooled in the kernel's home.
    std::filesystem::path spool_dir() const { return state.home.value_or(std::filesystem::temp_directory_path()); }

    // A declared body bound for the spool that its disk has no room for: refused from the head,
    // before a client that waits for "100 Continue" sends any of it.
    std::optional<KernelResponse> no_room_for(const HeadParser& parser) const {
        const uint64_t length = parser.content_length().value_or(0);
        if (parser.chunked() || length <= limits.memory_body_limit) return std::nullopt;
        auto room = spool_room(spool_dir(), length, limits.spool_keep_free);
        // A space that cannot be measured is left to the spool, which reports what fails.
        if (room || room.error().status != 507) return std::nullopt;
        return std::move(room.error());
    }

    BodySpool body_spool() {
        return BodySpool(spool_dir(), limits.memory_body_limit, limits.spool_keep_free,
                         [this](std::shared_ptr<const void> hold) { asio::post(body_work, [hold = std::move(hold)] {}); });
    }

    asio::awaitable<Spooled> spool_append(BodySpool& spool, std::string_view bytes) {
        const std::function<Spooled()> step = [&spool, bytes] { return spool.append(bytes); };
        co_return co_await on_pool(body_work, step);
    }

    asio::awaitable<Spooled> spool_finish(BodySpool& spool, KernelRequest& request) {
        const std::function<Spooled()> step = [&spool, &request] { return spool.finish(request); };
        co_return co_await on_pool(body_work, step);
    }

    // Reads of a body with a declared length until `into` is full. A spool failure beside it
    // cancels it: it then ends with nothing, also between two reads, where a co_await would throw.
    asio::awaitable<BodyRead> fill(ByteStream& stream, BodyPace& pace, std::span<char> into) {
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!into.empty()) {
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return std::unexpected(std::nullopt);
            beast::get_lowest_layer(stream).expires_at(pace.next_read_deadline());
            auto [error, got] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
            // A client that stopped sending may still read: it hears why its request went unanswered.
            if (error == asio::error::eof) co_return std::unexpected(error_response(400, kBodyEndedEarly));
            if (error) co_return std::unexpected(std::nullopt);
            pace.received(got);
            into = into.subspan(got);
            if (BetweenBodyReads step = between_body_reads; step && !into.empty()) co_await step();
        }
        co_return BodyRead();
    }

    // A body of a declared length goes from the socket to the spool in large reads, past the
    // parser, into two buffers in turn: each read is taken while the body pool writes the one
    // before, so an upload is read at close to the rate of a plain socket read.
    asio::awaitable<BodyRead> read_sized_body(
        ByteStream& stream, beast::flat_buffer& buffer, uint64_t length, KernelRequest& request) {
        BodySpool spool = body_spool();
        spool.expect(length);
        BodyPace pace(limits);
        // What arrived with the head first.
        const std::size_t held = static_cast<std::size_t>(std::min<uint64_t>(length, buffer.size()));
        if (auto added = co_await spool_append(spool, std::string_view(static_cast<const char*>(buffer.data().data()), held)); !added) {
            co_return std::unexpected(std::move(added.error()));
        }
        buffer.consume(held);
        pace.received(held);
        uint64_t left = length - held;
        const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(left, kBodyChunk));
        std::vector<char> reading(size), writing(size);
        // Each piece is the next `size` bytes, or what is left.
        auto next_piece = [&] {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, size));
            left -= n;
            return std::span(reading.data(), n);
        };
        std::span<char> ready;  // in `writing`, not yet spooled
        const auto executor = co_await asio::this_coro::executor;
        if (left > 0) {
            const std::span<char> piece = next_piece();
            if (auto filled = co_await fill(stream, pace, piece); !filled) co_return std::unexpected(std::move(filled.error()));
            reading.swap(writing);
            ready = piece;
        }
        while (left > 0) {
            const std::span<char> piece = next_piece();
            auto [order, fill_failure, filled, spool_failure, added] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, fill(stream, pace, piece), asio::deferred),
                    asio::co_spawn(executor, spool_append(spool, std::string_view(ready.data(), ready.size())), asio::deferred))
                    .async_wait(SpoolFailureEndsTheRead{}, asio::use_awaitable);
            (void)order;
            for (const std::exception_ptr& failure : {fill_failure, spool_failure}) {
                if (failure) std::rethrow_exception(failure);
            }
            if (!added) co_return std::unexpected(std::move(added.error()));
            if (!filled) co_return std::unexpected(std::move(filled.error()));
            reading.swap(writing);
            ready = piece;
        }
        if (auto added = co_await spool_append(spool, std::string_view(ready.data(), ready.size())); !added) {
            co_return std::unexpected(std::move(added.error()));
        }
        if (auto finished = co_await spool_finish(spool, request); !finished) co_return std::unexpected(std::move(finished.error()));
        co_return BodyRead();
    }

    // Reads a chunked body into `request` through the parser. Fails with the reply to give
    // instead, or with nothing when the connection failed or went quiet.
    asio::awaitable<BodyRead> read_body(ByteStream& stream, beast::flat_buffer& buffer, BodyParser& parser,
                                                          KernelRequest& request) {
        BodySpool spool = body_spool();
        BodyPace pace(limits);
        // Room for whole reads: an empty buffer makes each read take only 512 bytes.
        buffer.reserve(kBodyChunk);
        // Pieces are gathered into whole chunks before they are spooled: a body of many small
        // pieces is handed to the body pool no more often than one of a few large ones.
        std::vector<char> chunk(kBodyChunk);
        std::size_t held = 0;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data() + held;
            parser.get().body().size = chunk.size() - held;
            beast::get_lowest_layer(stream).expires_at(pace.next_read_deadline());
            auto [error, bytes] =
                co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)bytes;
            if (error == http::error::body_limit) co_return std::unexpected(error_response(413, kBodyTooLarge));
            if (malformed_chunks(error)) {
                co_return std::unexpected(error_response(400, "the request body's chunked coding is malformed"));
            }
            if (error == http::error::partial_message) co_return std::unexpected(error_response(400, kBodyEndedEarly));
            if (error && error != http::error::need_buffer) co_return std::unexpected(std::nullopt);
            const std::size_t got = chunk.size() - held - parser.get().body().size;
            held += got;
            pace.received(got);
            if (held < chunk.size() && !parser.is_done()) continue;
            if (auto added = co_await spool_append(spool, std::string_view(chunk.data(), held)); !added) {
                co_return std::unexpected(std::move(added.error()));
            }
            held = 0;
        }
        if (auto finished = co_await spool_finish(spool, request); !finished) co_return std::unexpected(std::move(finished.error()));
        co_return BodyRead();
    }

    // A reply without a length, ended by closing the connection; a client that went away shows as
    // a failed write.
    asio::awaitable<void> stream_events(ByteStream& stream, std::shared_ptr<EventSource> source) {
        static constexpr std::string_view kHead =
            "HTTP/1.1 200 OK\r\nServer: vestral\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n";
        set_deadline(stream, limits.idle_timeout);
        auto [head_error, head_bytes] = co_await asio::async_write(stream, asio::buffer(kHead), asio::as_tuple(asio::use_awaitable));
        (void)head_bytes;
        if (head_error) co_return;
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            bool ended = false;
            const std::string events = source->take(ended);
            if (!events.empty()) {
                set_deadline(stream, limits.idle_timeout);
                auto [error, bytes] = co_await asio::async_write(stream, asio::buffer(events), asio::as_tuple(asio::use_awaitable));
                (void)bytes;
                if (error) co_return;
            }
            if (ended || stopping()) co_return;
            tick.expires_after(std::chrono::milliseconds(150));
            co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    bool stopping() {
        std::lock_guard lock(connections_mutex);
        return shutting_down;
    }

    asio::awaitable<void> reply_to(ByteStream& stream, KernelResponse reply, Framing framing) {
        auto res = to_http_response(std::move(reply), framing);
        set_deadline(stream, limits.idle_timeout);
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }

    // The client may still be sending (a refused request's body, a pipelined one): the session
    // lingers before it closes.
    asio::awaitable<void> reply_and_linger(ByteStream& stream, Connection& connection, KernelResponse reply, Framing framing) {
        co_await reply_to(stream, std::move(reply), framing);
        start_lingering(connection);
    }

    // Once its reply is written, or its socket's close frames exchanged: the session drops what
    // the client sends before it closes.
    void start_lingering(Connection& connection) {
        std::lock_guard lock(connections_mutex);
        if (connection.stage == Stage::general || connection.stage == Stage::socket) --general_connections;
        connection.stage = Stage::lingering;
        connection.answered = true;
    }

    bool lingers(Connection& connection) {
        std::lock_guard lock(connections_mutex);
        return connection.stage == Stage::lingering;
    }

    // The sending side is shut, so the client reads the end of the reply, then its bytes are read
    // and dropped until it closes, `until` passes or `bytes` are taken.
    asio::awaitable<void> linger(ByteStream& stream, Clock::time_point until, std::size_t bytes) {
        // A realtime socket's close exchange ended it already.
        if (!stream.sending_ended()) co_await stream.async_end_sending(asio::as_tuple(asio::use_awaitable));
        if (Clock::now() >= until) co_return;
        beast::tcp_stream& lowest = stream.next_layer();
        lowest.expires_at(until);
        std::vector<char> sink(kLingerChunk);
        for (std::size_t left = bytes; left > 0;) {
            auto [error, got] =
                co_await lowest.async_read_some(asio::buffer(sink.data(), std::min(left, sink.size())), asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            left -= got;
        }
    }

    // Serves an admitted upgrade as a realtime socket. One whose close frames are exchanged has
    // this side's sending ended and lingers as a reply does: the client's bytes after its close
    // frame, left unread, would reset the connection and drop what it has not read yet.
    asio::awaitable<void> serve_socket(ByteStream& bytes, AdmittedUpgrade upgrade, Connection& connection) {
        auto context = realtime_context(upgrade.request);
        // Named: a temporary that lives across a co_await is destroyed twice by this compiler.
        ByteStream socket_bytes = bytes.with_read_ahead(std::move(upgrade.read_ahead));
        co_await serve_realtime_socket(socket_bytes, std::move(upgrade.request), std::move(context));
        if (bytes.sending_ended()) start_lingering(connection);
    }

    asio::awaitable<void> plain_session(tcp::socket socket, std::shared_ptr<Connection> connection) {
        beast::tcp_stream stream(std::move(socket));
        connection->socket = &stream.socket();
        set_deadline(stream, limits.head_deadline);
        ByteStream bytes = ByteStream::plain(stream);
        if (auto upgrade = co_await exchange(bytes, *connection)) co_await serve_socket(bytes, std::move(*upgrade), *connection);
        if (lingers(*connection)) co_await linger(bytes, Clock::now() + limits.linger, limits.linger_bytes);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        end(connection);
    }

    asio::awaitable<void> tls_session(tcp::socket socket, std::shared_ptr<Connection> connection) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        connection->socket = &beast::get_lowest_layer(stream).socket();
        set_deadline(stream, limits.head_deadline);
        auto [handshake_error] =
            co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (!handshake_error) {
            ByteStream bytes = ByteStream::tls(stream);
            if (auto upgrade = co_await exchange(bytes, *connection)) {
                co_await serve_socket(bytes, std::move(*upgrade), *connection);
            } else if (!lingers(*connection)) {
                co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
            }
            if (lingers(*connection)) co_await linger(bytes, Clock::now() + limits.linger, limits.linger_bytes);
        }
        end(connection);
    }

    void set_stage(Connection& connection, Stage stage) {
        std::lock_guard lock(connections_mutex);
        connection.stage = stage;
    }

    // False when every connection not kept in reserve is taken.
    bool take_general_connection(Connection& connection) {
        std::lock_guard lock(connections_mutex);
        const std::size_t reserved = std::min(limits.reserved_connections, limits.max_connections);
        if (general_connections >= limits.max_connections - reserved) return false;
        ++general_connections;
        connection.stage = Stage::general;
        return true;
    }

    void end(const std::shared_ptr<Connection>& connection) {
        connection->socket = nullptr;
        std::lock_guard lock(connections_mutex);
        if (connection->stage == Stage::general || connection->stage == Stage::socket) --general_connections;
        connections.remove(connection);
        if (!reserve.valid()) reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        stop_once_answered();
    }

    // Closes the connection on its own strand.
    static void close_later(const std::shared_ptr<Connection>& connection) {
        asio::post(connection->executor, [connection] {
            beast::error_code ec;
            if (connection->socket != nullptr) connection->socket->close(ec);
        });
    }

    // Makes room for one more connection: closes the oldest one still waiting for its head or
    // lingering after its reply. False when every held connection is busy with a request.
    bool make_room() {
        std::lock_guard lock(connections_mutex);
        if (connections.size() < limits.max_connections) return true;
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if ((*it)->stage != Stage::head && (*it)->stage != Stage::lingering) continue;
            close_later(*it);
            connections.erase(it);
            return true;
        }
        return false;
    }

    void shut_down(const std::string& reason) {
        std::size_t in_flight = 0;
        {
            std::lock_guard lock(connections_mutex);
            if (shutting_down) return;
            shutting_down = true;
            for (const auto& connection : connections) {
                if (connection->stage == Stage::head) close_later(connection);
                const bool requested = connection->stage == Stage::answering || connection->stage == Stage::general;
                in_flight += requested && !connection->answered ? 1 : 0;
            }
        }
        std::cout << "vestral: " << reason << "; shutting down, answering " << in_flight << " request(s) in flight"
                  << std::endl;
        asio::post(accept_strand, [this] {
            beast::error_code ec;
            acceptor.close(ec);
        });
        jobs.shut_down();
        shutdown_deadline.expires_after(limits.shutdown_grace);
        shutdown_deadline.async_wait([this](const beast::error_code& ec) {
            if (!ec) io.stop();
        });
        std::lock_guard lock(connections_mutex);
        stop_once_answered();
    }

    // Once shutting down, ends run() when no request is left to answer; realtime sockets close
    // with the server. Under the connections lock.
    void stop_once_answered() {
        if (!shutting_down) return;
        for (const auto& connection : connections) {
            if (connection->stage != Stage::socket) return;
        }
        io.stop();
    }

    // How the reply to a connection refused past the cap is framed: for a HEAD, or for a request
    // that may still be one. Its first bytes are read as they come until `until`, or without it
    // those already there. They are taken: what follows them is dropped unread anyway.
    static asio::awaitable<Framing> framing_past_the_cap(beast::tcp_stream& stream, std::optional<Clock::time_point> until) {
        static constexpr std::string_view kHead = "HEAD ";
        std::array<char, kHead.size()> start{};
        std::size_t got = 0;
        const auto framing = [&] {
            const std::string_view taken(start.data(), got);
            const bool open = got < kHead.size() && kHead.starts_with(taken);
            return Framing{.headers_only = taken == kHead, .empty_body = open};
        };
        beast::error_code ec;
        if (!until) {
            const std::size_t ready = std::min(stream.socket().available(ec), start.size());
            if (ready > 0) got = stream.socket().read_some(asio::buffer(start.data(), ready), ec);
            co_return framing();
        }
        // A timer of its own: the stream's expiry would close the socket, and a client that sent
        // nothing in time is still answered.
        asio::steady_timer waited(co_await asio::this_coro::executor, *until);
        while (got < kHead.size() && kHead.starts_with(std::string_view(start.data(), got))) {
            auto reading = stream.socket().async_read_some(asio::buffer(start.data() + got, start.size() - got),
                                                           asio::as_tuple(asio::use_awaitable));
            auto waiting = waited.async_wait(asio::as_tuple(asio::use_awaitable));
            auto first = std::move(reading) || std::move(waiting);
            auto result = co_await std::move(first);
            if (result.index() == 1) break;
            auto [error, n] = std::get<0>(result);
            if (error) break;
            got += n;
        }
        co_return framing();
    }

    // No TLS handshake is spent on a connection past the cap: a TLS client gets no reply to lose.
    // One that lingers waits for its request's first bytes; past the lingering ones, none waits.
    // The wait and the linger share one bound, so a lingering slot is held no longer than it.
    asio::awaitable<void> refuse_busy(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        if (!tls) {
            const auto until = Clock::now() + limits.busy_linger;
            const bool lingering = take_busy_linger();
            const Framing framing = co_await framing_past_the_cap(stream, lingering ? std::optional(until) : std::nullopt);
            ByteStream bytes = ByteStream::plain(stream);
            co_await reply_to(bytes, error_response(503, kTooManyConnections), framing);
            if (lingering) {
                co_await linger(bytes, until, limits.busy_linger_bytes);
                std::lock_guard lock(connections_mutex);
                --busy_lingering;
            }
        }
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    // False when `max_busy_lingering` refusals past the cap linger already.
    bool take_busy_linger() {
        std::lock_guard lock(connections_mutex);
        if (busy_lingering >= limits.max_busy_lingering) return false;
        ++busy_lingering;
        return true;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto strand = asio::make_strand(io);
            auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec == asio::error::no_descriptors && release_reserve()) continue;
            if (ec) {
                // Out of descriptors the pending connection stays queued and accept fails again at
                // once: pause instead of spinning until connections close.
                asio::steady_timer pause(io, kAcceptRetryPause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            // A paused job's client may vanish without closing: its job would stay paused for ever.
            enable_tcp_keep_alive(socket.native_handle());
            if (!make_room()) {
                asio::co_spawn(strand, refuse_busy(std::move(socket)), asio::detached);
                continue;
            }
            auto connection = std::make_shared<Connection>();
            connection->executor = strand;
            {
                std::lock_guard lock(connections_mutex);
                connections.push_back(connection);
            }
            if (tls) {
                asio::co_spawn(strand, tls_session(std::move(socket), connection), asio::detached);
            } else {
                asio::co_spawn(strand, plain_session(std::move(socket), connection), asio::detached);
            }
        }
    }

    bool release_reserve() {
        std::lock_guard lock(connections_mutex);
        if (!reserve.valid()) return false;
        reserve.reset();
        return true;
    }
};

void await_between_body_reads(BetweenBodyReads step) { between_body_reads = step; }

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    const KernelState& state, const std::function<RequestGuard(uint16_t port)>& guard_for, std::optional<TlsIdentity> tls,
    ServerLimits limits) {
    auto impl = std::make_unique<Impl>(state, limits);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(state.options.address, ec);
    if (ec) return std::unexpected("invalid listen address " + state.options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, state.options.port);
    auto fail = [&](std::string_view step) {
        return std::unexpected(std::string(step) + " " + state.options.address + ":" +
                               std::to_string(state.options.port) + " failed: " + ec.message());
    };
    if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail("opening");
    // Only the given address: no dual-stack wildcard.
    if (address.is_v6()) {
        if (impl->acceptor.set_option(asio::ip::v6_only(true), ec); ec) return fail("configuring");
    }
    // A restart must not wait for the last run's connections to leave TIME-WAIT.
    if (impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("configuring");
    if (impl->acceptor.bind(endpoint, ec); ec) return fail("binding");
    if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listening on");
    if (tls) {
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        impl->tls->use_certificate_chain(asio::buffer(tls->certificate_pem), ec);
        if (ec) return std::unexpected("TLS certificate was refused: " + ec.message());
        impl->tls->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem, ec);
        if (ec) return std::unexpected("TLS key was refused: " + ec.message());
    }
    impl->guard.emplace(guard_for(impl->acceptor.local_endpoint(ec).port()));
    asio::co_spawn(impl->accept_strand, impl->accept_loop(), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::run(unsigned threads) {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "vestral-http");
            impl_->io.run();
        });
    }
    impl_->io.run();
}

void HttpServer::stop() { impl_->io.stop(); }

void HttpServer::shut_down_on_termination_signals() {
    impl_->signals.add(SIGTERM);
    impl_->signals.add(SIGINT);
    impl_->signals.async_wait([impl = impl_.get()](const beast::error_code& ec, int signal) {
        if (!ec) impl->shut_down(signal == SIGTERM ? "SIGTERM received" : "SIGINT received");
    });
}

}  // namespace vestral::kernel
