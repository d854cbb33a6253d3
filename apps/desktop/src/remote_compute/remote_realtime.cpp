/*
 * Runs a WebSocket client session on a detached thread and lets command functions reach it through
 * a bounded queue. Opening puts a queue and an id in the store's single slot; Session::run then
 * does the handshake, relays both ways, reports the end and clears the slot. Commands fetch the
 * queue from the slot and push to it, and each accepted push signals an event descriptor that
 * wakes the session's poll. The slot and the queue are the state shared between threads, each
 * under its own mutex, while the socket, receive buffer and close code belong to the session
 * thread. That thread holds the shared slot by shared_ptr, so it may outlive the store object.
 */
#include "remote_compute/remote_realtime.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "common/text.h"
#include "json/value.h"
#include "json/writer.h"

namespace vestral::remote_compute {
namespace {

// Fixed by the WebSocket standard for the handshake. Any other value would make the accept check
// in open_socket fail against a conforming server.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kOpenPrefix = "Could not open Vestral remote realtime WebSocket: ";
constexpr std::string_view kOpenTimedOut = "Timed out opening Vestral remote realtime WebSocket.";
constexpr std::uint16_t kPolicyViolation = 1008;

using Clock = std::chrono::steady_clock;

// Gives the text its quotation marks and escapes, so server text and error messages can be spliced
// into the hand-built event payloads below.
std::string quoted_json(std::string_view text) { return json::write(json::Value(text)); }

// Padded output takes four characters for each three bytes begun: 16 bytes give 24 characters, a
// 20-byte digest gives 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
// own terminator.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Hashes the key in its base64 form, as it was sent, and encodes the 20 raw digest bytes rather
// than their hex text.
std::string accept_key(const std::string& key) {
    const std::string joined = key + std::string(kWebSocketGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Refuses control bytes other than tab, and DEL. A carriage return or line feed in the token would
// otherwise end its header line and start another. The bytes are read as unsigned, so values from
// 128 up pass.
bool header_safe(std::string_view value) {
    for (unsigned char ch : value) {
        if ((ch < 32 && ch != '\t') || ch == 127) return false;
    }
    return true;
}

// One connection's life, from handshake to the clearing of the store's slot. The emit callback is
// called on the session thread, not on the thread that opened the session, so it must be fit for
// that.
class Session {
public:
    Session(std::shared_ptr<RemoteRealtimeStore::Shared> store, std::uint64_t id, ConnectedServer server,
            std::shared_ptr<RealtimeControlQueue> queue, RealtimeEmit emit, RealtimeLimits limits)
        : store_(std::move(store)), id_(id), server_(std::move(server)), queue_(std::move(queue)), emit_(std::move(emit)), limits_(limits) {}

    void run() {
        // The steps after serve() depend on their order. Closing the queue first makes late pushes
        // fail with "channel closed" instead of waiting for a reader that is gone. The slot is
        // cleared last, so a new open is refused until the page has been told how this session
        // ended.
        std::optional<std::string> error = serve();
        queue_->close_receiver();
        if (error) {
            emit_("vestral://remote-realtime/error", "{\"sessionId\":" + std::to_string(id_) + ",\"message\":" + quoted_json(*error) + "}");
            // A failed session sends an error event and then a close event with wasClean false. On
            // a clean end serve() has already sent the close, so a session sends one close event
            // either way.
            emit_close(close_code_, *error, false);
        }
        std::lock_guard lock(store_->mutex);
        // The id check keeps this thread from clearing an entry that is not its own.
        if (store_->entry && store_->entry->session_id == id_) store_->entry.reset();
    }

private:
    void emit_close(std::uint16_t code, std::string_view reason, bool clean) {
        emit_("vestral://remote-realtime/close", "{\"sessionId\":" + std::to_string(id_) + ",\"code\":" + std::to_string(code) +
                                                     ",\"reason\":" + quoted_json(reason) + ",\"wasClean\":" + (clean ? "true" : "false") + "}");
    }

    // Sends the payload as one final, masked frame; 0x80 is the final bit in the first byte and
    // the mask bit in the second. The length takes the shortest form: 125 fits in the second byte,
    // 300 becomes 126 followed by 0x01 0x2C, and 65536 becomes 127 followed by eight bytes,
    // highest first.
    std::expected<void, std::string> send_frame(std::uint8_t opcode, std::string_view payload) {
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else if (payload.size() <= 0xffff) {
            frame.push_back(static_cast<char>(0x80 | 126));
            for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
        }
        // The protocol requires a client to mask its frames. The four mask bytes go directly
        // before the payload, so the loop below reads them back from the frame at start - 4;
        // payload byte 5 is combined with mask byte 1.
        const std::uint32_t mask = static_cast<std::uint32_t>(random_());
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((mask >> (8 * i)) & 0xff));
        const std::size_t start = frame.size();
        frame.append(payload);
        for (std::size_t i = start; i < frame.size(); ++i) frame[i] = static_cast<char>(frame[i] ^ frame[start - 4 + (i - start) % 4]);
        // The deadline is new for each frame and covers all of it, header included.
        auto written = connection_->write(frame, Clock::now() + limits_.message);
        if (!written) {
            return std::unexpected(written.error().first == PinnedConnection::WriteFailure::TimedOut ? std::string(kStreamTimedOutText)
                                                                                                 : written.error().second);
        }
        return {};
    }

    // The server is told why in a close frame; the error is the session's.
    std::string refuse(const RealtimeRefusal& refusal) {
        // Set before returning, because run() puts it in the page's close event. On the wire the
        // code goes high byte first: 1008 is sent as 0x03 0xF0. The result of the send is dropped,
        // since the session ends here in any case.
        close_code_ = refusal.close_code;
        (void)send_frame(0x8, std::string{static_cast<char>(close_code_ >> 8), static_cast<char>(close_code_ & 0xff)});
        return "Vestral remote realtime WebSocket failed: " + refusal.text;
    }

    std::optional<std::string> open_socket() {
        // Checked before connecting, so an unusable token costs no connection.
        if (!header_safe(server_.token)) return std::string("Vestral remote realtime token was not header-safe: failed to parse header value");
        auto connection = PinnedConnection::open(server_.host, server_.port, ServerPin::of(server_.fingerprint));
        if (!connection) {
            const std::string& e = connection.error();
            constexpr std::string_view kConnect = "Could not connect to the Vestral remote server: ";
            // Matches the connection's wording literally to turn it into the realtime wording. If
            // that text changes, the error still gets out, under the general opening prefix.
            if (e.starts_with(kConnect)) return "Could not connect to the Vestral remote realtime server: " + e.substr(kConnect.size());
            if (e == "Timed out connecting to the Vestral remote server.") return std::string("Timed out connecting to the Vestral remote realtime server.");
            return std::string(kOpenPrefix) + e;
        }
        connection_.emplace(std::move(*connection));
        // Sixteen random bytes for each session, sent as 24 base64 characters.
        std::string key(16, '\0');
        for (char& ch : key) ch = static_cast<char>(random_() & 0xff);
        key = base64(key);
        const std::string url = remote_realtime_url(server_.host, server_.port);
        const std::string authority = url.substr(6, url.find('/', 6) - 6);
        const std::string head = "GET /v1/audio/realtime HTTP/1.1\r\nHost: " + authority +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
                                 "\r\nAuthorization: Bearer " + server_.token + "\r\nX-Vestral-Remote-Compute: client\r\n\r\n";
        // One deadline for the write and all the reads below, so an answer that trickles in does
        // not extend it. Connecting is already done and does not count towards it.
        const auto deadline = Clock::now() + limits_.opening;
        if (auto w = connection_->write(head, deadline); !w) return std::string(kOpenPrefix) + "could not send the upgrade";
        char buffer[4096];
        std::optional<std::size_t> end;
        while (!(end = answer_head_end(in_))) {
            // Tested before each read, so the buffer can reach at most 65536 + 4096 = 69632 bytes
            // before the answer is refused.
            if (in_.size() > 65536) return std::string(kOpenPrefix) + "the upgrade answer was too large";
            auto n = connection_->read_some(buffer, sizeof buffer, deadline);
            if (!n) return n.error() == kStreamTimedOutText ? std::string(kOpenTimedOut) : std::string(kOpenPrefix) + n.error();
            if (*n == 0) return std::string(kOpenPrefix) + "the server closed the connection";
            in_.append(buffer, *n);
        }
        auto answer = parse_remote_http_response(in_.substr(0, *end));
        // Removes the head alone. The server's first frames may have come in the same read; they
        // stay in in_, and serve() parses it before it first polls.
        in_.erase(0, *end);
        if (!answer) return std::string(kOpenPrefix) + answer.error();
        if (answer->status != 101) return std::string(kOpenPrefix) + "HTTP error: " + std::to_string(answer->status);
        bool accepted = false;
        // The header name is compared without regard to case, the value exactly. A missing header
        // leaves the answer refused, and with repeated headers the last one decides.
        for (const auto& [name, value] : answer->headers) {
            if (equals_ignore_ascii_case(name, "sec-websocket-accept")) accepted = value == accept_key(key);
        }
        if (!accepted) return std::string(kOpenPrefix) + "the server did not accept the WebSocket key";
        return std::nullopt;
    }

    // Nothing when the session ended cleanly (its close event sent), else the error.
    std::optional<std::string> serve() {
        if (auto failed = open_socket()) return failed;
        emit_("vestral://remote-realtime/open", "{\"sessionId\":" + std::to_string(id_) + "}");
        RealtimeMessages messages;
        RelayBudget relay(limits_.relay, Clock::now());
        // By when the server's message now arriving must be whole, from its first byte; none while
        // no message is arriving.
        constexpr Clock::time_point kNone = Clock::time_point::max();
        Clock::time_point deadline = kNone;
        char buffer[16384];
        for (;;) {
            // The whole queue is drained on each pass, because several pushes can end in a single
            // wake-up. Items go out in the order they were queued, so text or audio queued before
            // a close is still sent first.
            while (auto control = queue_->pop()) {
                if (auto* text = std::get_if<RealtimeText>(&*control)) {
                    if (auto sent = send_frame(0x1, text->text); !sent) return "Could not send Vestral remote realtime control message: " + sent.error();
                } else if (auto* audio = std::get_if<RealtimeAudio>(&*control)) {
                    std::string_view bytes(reinterpret_cast<const char*>(audio->bytes.data()), audio->bytes.size());
                    if (auto sent = send_frame(0x2, bytes); !sent) return "Could not send Vestral remote realtime audio frame: " + sent.error();
                } else {
                    (void)send_frame(0x8, {});
                    // The session ends without waiting for the server's own close frame. Items
                    // queued behind the close are dropped when run() closes the queue.
                    emit_close(1000, "desktop_session_closed", true);
                    return std::nullopt;
                }
            }
            // One read can hold several frames, so this goes on until no whole frame is left in
            // in_. The break on an empty result leaves this loop; those in the switch leave just
            // the switch.
            for (;;) {
                auto frame = take_realtime_frame(in_);
                if (!frame) return refuse(frame.error());
                if (!*frame) break;
                auto event = messages.add(std::move(**frame));
                if (!event) return refuse(event.error());
                // A ping between the fragments of a message leaves assembling() true, so the
                // deadline of that message runs on. Bytes left over after a whole message get a
                // new deadline below.
                if (!messages.assembling()) deadline = kNone;
                switch (event->kind) {
                    case RealtimeServerEvent::Kind::Close:
                        // Passes on the server's code and reason, and counts as clean whatever the
                        // code.
                        emit_close(event->code, event->text, true);
                        return std::nullopt;
                    // The pong (0xA) repeats the ping's payload, as the protocol asks. A failed
                    // send is not treated as the session's end at this point.
                    case RealtimeServerEvent::Kind::Ping:
                        (void)send_frame(0xA, event->text);
                        break;
                    case RealtimeServerEvent::Kind::Text:
                        // Charged before the message is shown. Going over the budget ends the
                        // session with 1008 rather than dropping single messages, which would
                        // leave the page with gaps it could not see.
                        if (!relay.take(event->text.size(), Clock::now())) {
                            return refuse({"the server sent messages faster than they can be shown", kPolicyViolation});
                        }
                        emit_("vestral://remote-realtime/message",
                              "{\"sessionId\":" + std::to_string(id_) + ",\"text\":" + quoted_json(event->text) + "}");
                        break;
                    case RealtimeServerEvent::Kind::None:
                        break;
                }
            }
            // Set only when none is running, so further bytes of the same message cannot push it
            // back.
            if (deadline == kNone && (!in_.empty() || messages.assembling() || connection_->has_received_bytes())) {
                deadline = Clock::now() + limits_.message;
            }
            // Bytes the connection has already buffered would not make the socket readable, and
            // polling could then sleep on data that is at hand.
            if (!connection_->has_buffered_bytes()) {
                // With no message arriving, the wait has no limit: an idle session stays open
                // until a push or the server wakes it.
                int wait_ms = -1;
                if (deadline != kNone) {
                    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give a wait of 0
                    // and spin until the deadline.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                    if (left.count() <= 0) return "Vestral remote realtime WebSocket failed: " + std::string(kStreamTimedOutText);
                    wait_ms = static_cast<int>(left.count());
                }
                pollfd waits[2] = {{connection_->socket(), POLLIN, 0}, {queue_->wake_fd(), POLLIN, 0}};
                // A time-out or an interrupted poll goes back to the top, where the deadline is
                // looked at again.
                if (poll(waits, 2, wait_ms) <= 0) continue;
                if (waits[1].revents != 0) {
                    // The read sets the event counter back to zero. It comes before the queue is
                    // drained at the top of the loop, so a push in between leaves the descriptor
                    // signalled and the next poll returns at once.
                    std::uint64_t count = 0;
                    (void)::read(queue_->wake_fd(), &count, sizeof count);
                }
                if (waits[0].revents == 0) continue;
            }
            // Only what has arrived: the waits are the poll's, so queued sends are not held up.
            auto n = connection_->read_some(buffer, sizeof buffer, Clock::time_point{});
            // The deadline given is long past, so this text means that there is nothing to hand
            // over yet, not that the server is late.
            if (!n && n.error() == kStreamTimedOutText) continue;
            if (!n) return "Vestral remote realtime WebSocket failed: " + n.error();
            if (*n == 0) {
                emit_close(1000, "remote_closed", true);
                return std::nullopt;
            }
            in_.append(buffer, *n);
        }
    }

    std::shared_ptr<RemoteRealtimeStore::Shared> store_;
    std::uint64_t id_;
    ConnectedServer server_;
    std::shared_ptr<RealtimeControlQueue> queue_;
    RealtimeEmit emit_;
    RealtimeLimits limits_;
    // Empty until open_socket has connected. send_frame dereferences it unchecked, so it must not
    // run earlier.
    std::optional<PinnedConnection> connection_;
    // Received bytes not yet parsed; a partial frame stays here between reads.
    std::string in_;
    std::uint16_t close_code_ = 1011;  // of the close the page is told of when the session fails
    std::mt19937_64 random_{std::random_device{}()};
};

// Copies the shared_ptr under the lock, so the queue stays valid even if the session ends right
// afterwards. A push then fails with "channel closed".
std::expected<std::shared_ptr<RealtimeControlQueue>, std::string> current_queue(RemoteRealtimeStore& realtime) {
    std::lock_guard lock(realtime.shared->mutex);
    if (!realtime.shared->entry) return std::unexpected(std::string("Vestral remote realtime session is not open."));
    return realtime.shared->entry->queue;
}

}  // namespace

// Non-blocking, so the session thread cannot hang on the read that clears the counter.
RealtimeControlQueue::RealtimeControlQueue() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::expected<void, std::string> RealtimeControlQueue::push(RealtimeControl control) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("channel closed"));
    // Counts items, not bytes, and does not wait: with 128 queued, the next push is refused at
    // once.
    if (items_.size() >= kRealtimeQueueCapacity) return std::unexpected(std::string("no available capacity"));
    items_.push_back(std::move(control));
    // The item is queued before the signal, so a receiver woken by it finds something to pop.
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    return {};
}

std::optional<RealtimeControl> RealtimeControlQueue::pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    RealtimeControl front = std::move(items_.front());
    items_.pop_front();
    return front;
}

// The flag and the clearing share one lock, so no push can slip in between and be left behind.
// Clearing here also frees queued audio while a command still holds the queue.
void RealtimeControlQueue::close_receiver() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
}

RemoteRealtimeStore::RemoteRealtimeStore() : shared(std::make_shared<Shared>()) {}

std::string remote_realtime_url(const std::string& host, std::uint16_t port) {
    // A colon marks a bare IPv6 host; one that already has its brackets is left as it is.
    const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
    return "wss://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/v1/audio/realtime";
}

std::expected<std::uint64_t, std::string> remote_compute_realtime_open(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                              RemoteRealtimeStore& realtime, RealtimeEmit emit) {
    // Looked up before the slot is taken, so a failure here leaves nothing registered.
    auto server = connected_server(store, credentials);
    if (!server) return std::unexpected(server.error());
    auto queue = std::make_shared<RealtimeControlQueue>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(realtime.shared->mutex);
        // The id is used up even when the open is refused: if session 1 is open and a second open
        // fails, the next session gets 3. The check and the registration share one lock, so two
        // opens at the same moment cannot both succeed.
        id = realtime.shared->next_id++;
        if (realtime.shared->entry) return std::unexpected(std::string("Vestral remote realtime session is already open."));
        realtime.shared->entry = RemoteRealtimeStore::Entry{queue, id};
    }
    // Returns without waiting for the handshake. A returned id means that a session was started;
    // whether it connected comes as an open or an error event. The limits are copied, so later
    // changes to them apply to later sessions.
    std::thread([session = std::make_shared<Session>(realtime.shared, id, std::move(*server), queue, std::move(emit), realtime.limits)] {
        session->run();
    }).detach();
    return id;
}

std::expected<void, std::string> remote_compute_realtime_send_audio(RemoteRealtimeStore& realtime, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return std::unexpected(std::string("Vestral remote realtime audio frame is empty."));
    // Samples are two bytes each, so 3 bytes are refused and 3200 are taken as 1600 samples.
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("Vestral remote realtime audio frame must be PCM16LE bytes."));
    auto queue = current_queue(realtime);
    if (!queue) return std::unexpected(queue.error());
    // Success means queued, not sent. A send that fails later ends the session and is reported
    // through its events.
    if (auto pushed = (*queue)->push(RealtimeAudio{bytes}); !pushed) {
        return std::unexpected("Could not queue Vestral remote realtime audio frame: " + pushed.error());
    }
    return {};
}

std::expected<void, std::string> remote_compute_realtime_send_text(RemoteRealtimeStore& realtime, const std::string& text) {
    auto queue = current_queue(realtime);
    if (!queue) return std::unexpected(queue.error());
    if (auto pushed = (*queue)->push(RealtimeText{text}); !pushed) {
        return std::unexpected("Could not queue Vestral remote realtime control message: " + pushed.error());
    }
    return {};
}

std::expected<void, std::string> remote_compute_realtime_close(RemoteRealtimeStore& realtime) {
    // A queued close is handled after the items ahead of it, and the session thread frees the
    // slot. An open made right after this returns can therefore still be refused as already open.
    auto queue = current_queue(realtime);
    if (!queue) return std::unexpected(queue.error());
    (void)(*queue)->push(RealtimeClose{});
    return {};
}

}  // namespace vestral::remote_compute
