/*
 * Captures microphone and system audio through a PulseAudio server. Callbacks on a connection's
 * loop thread fill a Query while the caller waits under the loop's lock; for a capture, that
 * connection is then moved into a record stream, which owns it from there on. Once ready, the
 * stream gets its owner's callbacks: the microphone pushes samples, gaps and errors straight from
 * the loop's thread, while system audio collects in a mutex-guarded buffer that a reader drains.
 * The callbacks already run with the loop's lock held, so code reached from them must neither take
 * that lock nor destroy the stream.
 */
#include "platform/linux/audio_pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace vestral::platform {

namespace {

// Stands in for a server error when the stop flag ends a wait in open or connect, as the library
// has none to report then.
constexpr const char* kStoppedText = "stopped while waiting for the sound server";

// A client connection with its own event thread; every call into it holds the loop's lock.
// Given a stop flag, its waits for the server end once the flag is set.
class PulseConnection {
public:
    // Returns with the context ready or with an error. `c` owns whatever exists so far, so an
    // early return lets the destructor undo a half-finished setup. The stop flag is kept as a
    // pointer and read at each wait, so it must live as long as the connection may wait.
    static std::expected<std::unique_ptr<PulseConnection>, std::string> open(const char* client_name,
                                                                            const std::atomic<bool>* stop = nullptr) {
        auto c = std::unique_ptr<PulseConnection>(new PulseConnection());
        c->stop_ = stop;
        c->loop_ = pa_threaded_mainloop_new();
        if (c->loop_ == nullptr) return std::unexpected(std::string("cannot create the PulseAudio event loop"));
        c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
        if (c->context_ == nullptr) return std::unexpected(std::string("cannot create a PulseAudio context"));
        // Set before connecting, so no state change is missed; it signals the loop, which wakes
        // the wait below.
        pa_context_set_state_callback(c->context_, &PulseConnection::on_state, c->loop_);
        // No lock is needed up to here, as the loop's thread does not run yet. The flag keeps the
        // library from launching a sound server when none is running.
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(c->error_text());
        if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(std::string("cannot start the PulseAudio event loop"));
        c->started_ = true;
        // Declared after `c`, so an early return releases the lock before the destructor of `c`
        // stops the loop; stopping it with the lock held would deadlock.
        Lock lock(*c);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->error_text());
            if (!c->wait()) return std::unexpected(std::string(kStoppedText));
        }
        return c;
    }

    // Copes with every stage open can stop at: members may be null, and the lock is needed only
    // once the loop's thread runs. The state callback goes first because disconnecting changes the
    // state too. The loop is stopped after unlocking, since stopping joins a thread that may need
    // the lock.
    ~PulseConnection() {
        if (context_ != nullptr) {
            if (started_) pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            if (started_) pa_threaded_mainloop_unlock(loop_);
        }
        if (loop_ != nullptr) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    // Keeps the loop's pointer, not the connection: connect moves the connection's owner away
    // while such a lock is still held. Not for use on the loop's own thread, where the library
    // refuses to lock.
    class Lock {
    public:
        explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // Waits (lock held) for the loop's next signal; false once the stop flag is set. A server
    // that accepted the connection but stays silent signals nothing, so a tick wakes the wait.
    bool wait() {
        if (stopped()) return false;
        // A timer made anew for each wait, so a set flag is noticed within about 100 ms. Without a
        // flag there is no timer, and the wait lasts until a callback signals.
        pa_time_event* tick = stop_ != nullptr ? pa_context_rttime_new(context_, pa_rtclock_now() + kStopPoll, on_tick, loop_) : nullptr;
        // Gives up the lock while it sleeps and holds it again on return; otherwise the loop's
        // thread could run no callback.
        pa_threaded_mainloop_wait(loop_);
        if (tick != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(tick);
        // True says only that something woke the loop, so callers test their own condition again.
        return !stopped();
    }

    // Waits (lock held) until the operation ends; false when it could not start, was cancelled
    // or was given up at a stop (cancelled then, so its callback never runs).
    bool finish(pa_operation* op) {
        if (op == nullptr) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            // Cancelling changes the operation's state, so the loop ends at the next test and the
            // result is false.
            if (!wait()) pa_operation_cancel(op);
        }
        // DONE means that the answer was handled, not that it held anything: a request for an
        // unknown sink ends as DONE as well.
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

private:
    static constexpr pa_usec_t kStopPoll = 100 * PA_USEC_PER_MSEC;

    PulseConnection() = default;
    static void on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
    static void on_tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) { on_state(nullptr, loop); }
    bool stopped() const { return stop_ != nullptr && stop_->load(); }

    const std::atomic<bool>* stop_ = nullptr;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    // Tells the destructor whether there is a loop thread to lock out and to stop.
    bool started_ = false;
};

struct SourceEntry {
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// The answers of one round of requests. The callbacks get its address as their data and write to
// it on the loop's thread, so it must stay in place until finish returns. sink_monitor is filled
// by collect_sink alone and stays empty after query_server.
struct Query {
    pa_threaded_mainloop* loop;
    std::vector<SourceEntry> sources;
    std::string default_source;
    std::string default_sink;
    std::optional<std::string> sink_monitor;
};

// Runs once per source with eol 0, then once more without an entry at the end of the list or on an
// error. A source without a description is shown by its name.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol == 0 && info != nullptr) {
        q->sources.push_back({info->name, info->description != nullptr ? info->description : info->name,
                              info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec, info->channel_map});
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

void collect_server(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info != nullptr) {
        q->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
        q->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    // An unknown sink, or one without a monitor, leaves sink_monitor empty, which is how
    // open_loopback notices.
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) q->sink_monitor = info->monitor_source_name;
    pa_threaded_mainloop_signal(q->loop, 0);
}

void signal_loop(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void signal_loop_success(pa_stream*, int, void* loop) { signal_loop(nullptr, loop); }

// Reads the server's defaults and its sources on a fresh connection.
std::expected<std::pair<std::unique_ptr<PulseConnection>, Query>, std::string> query_server(const char* client,
                                                                                         const std::atomic<bool>* stop = nullptr) {
    auto connection = PulseConnection::open(client, stop);
    if (!connection) return std::unexpected(std::move(connection.error()));
    Query q{(*connection)->loop(), {}, {}, {}, {}};
    {
        PulseConnection::Lock lock(**connection);
        pa_context* ctx = (*connection)->context();
        // Each request is waited for before the next, so q is complete when the lock is released
        // and no pending callback still has its address when q is moved out.
        if (!(*connection)->finish(pa_context_get_server_info(ctx, collect_server, &q)) ||
            !(*connection)->finish(pa_context_get_source_info_list(ctx, collect_source, &q))) {
            return std::unexpected((*connection)->error_text());
        }
    }
    return std::pair{std::move(*connection), std::move(q)};
}

InputDevice device_of(const SourceEntry& s) { return {s.description, s.name}; }

// The result points into q.sources, so it is valid only while q lives and its list is unchanged.
const SourceEntry* find_source(const Query& q, const std::string& key) {
    for (const SourceEntry& s : q.sources) {
        if (s.name == key) return &s;
    }
    return nullptr;
}

std::string no_source_text(const InputDevice& device) { return "the sound server has no source named " + device.key; }

// How long the stream's device stays suspended, in frames at the stream's rate: nothing is
// captured meanwhile, so that much audio is lost once it resumes.
class SuspensionClock {
public:
    // Called at every suspend and resume; the frames lost when this one ended a suspension.
    std::uint64_t lost_at_change(pa_stream* s) {
        if (pa_stream_is_suspended(s) == 1) {
            // A repeated suspend notice keeps the first start time, so the whole pause is counted.
            if (!since_) since_ = std::chrono::steady_clock::now();
            return 0;
        }
        // Not a resume: attach also makes one such call for a stream that was running all along.
        if (!since_) return 0;
        const auto span = std::chrono::steady_clock::now() - *std::exchange(since_, std::nullopt);
        const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count());
        const std::uint64_t rate = pa_stream_get_sample_spec(s)->rate;
        // Whole seconds and the rest are converted apart, which keeps the products small without
        // losing precision. At 48000 Hz, 1500000 microseconds give 1 * 48000 + 500000 * 48000 /
        // 1000000 = 72000 frames.
        return usec / PA_USEC_PER_SEC * rate + usec % PA_USEC_PER_SEC * rate / PA_USEC_PER_SEC;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> since_;
};

// A record stream on its own connection, created corked and waited for until it is ready.
class RecordStream {
public:
    RecordStream(std::unique_ptr<PulseConnection> connection, pa_stream* stream) : connection_(std::move(connection)), stream_(stream) {}
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    // Once the callbacks are cleared under the lock, none can reach the owner again. The lock ends
    // with this body, before connection_ is destroyed and its loop is stopped.
    ~RecordStream() {
        PulseConnection::Lock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Takes over the connection on failure too, which then closes with it. With `corked` the
    // stream becomes ready but delivers nothing until it is uncorked, as play does for the
    // microphone; without it, audio flows at once.
    static std::expected<std::unique_ptr<RecordStream>, std::string> connect(std::unique_ptr<PulseConnection> connection,
                                                                           const std::string& source, const pa_sample_spec& spec,
                                                                           const pa_channel_map* map, const char* stream_name,
                                                                           bool corked) {
        PulseConnection::Lock lock(*connection);
        pa_stream* stream = pa_stream_new(connection->context(), stream_name, &spec, map);
        if (stream == nullptr) return std::unexpected(connection->error_text());
        pa_stream_set_state_callback(stream, signal_loop, connection->loop());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for fragments of 20 ms: 640 bytes for 16 kHz mono PCM16. maxlength of -1 leaves the
        // buffer limit to the server.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
        // DONT_MOVE ties the stream to the named source, so the server cannot shift it to another
        // one. ADJUST_LATENCY lets the server tune the device's latency to the fragment size.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | (corked ? PA_STREAM_START_CORKED : 0));
        if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
            std::string text = connection->error_text();
            pa_stream_unref(stream);
            return std::unexpected(std::move(text));
        }
        // The caller's error text is built before this runs, so the disconnect cannot replace the
        // error it describes. The state callback is cleared first, as the disconnect changes the
        // state.
        auto give_up = [&](std::string text) -> std::unexpected<std::string> {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            return std::unexpected(std::move(text));
        };
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return give_up(connection->error_text());
            if (!connection->wait()) return give_up(kStoppedText);
        }
        // From here until attach no callback is installed, which is why attach asks for the state
        // itself.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        return std::make_unique<RecordStream>(std::move(connection), stream);
    }

    // Installs the owner's callbacks; a stream that failed, or whose device was suspended,
    // while none were installed is reported through them now, or it would go unseen.
    void attach(void* owner, pa_stream_request_cb_t on_read, pa_stream_notify_cb_t on_state, pa_stream_notify_cb_t on_suspended) {
        PulseConnection::Lock lock(*connection_);
        pa_stream_set_read_callback(stream_, on_read, owner);
        pa_stream_set_state_callback(stream_, on_state, owner);
        pa_stream_set_suspended_callback(stream_, on_suspended, owner);
        // Both run on the caller's thread with the loop's lock held, as the library would call
        // them. The handlers do nothing for a good stream that is not suspended.
        on_state(stream_, owner);
        on_suspended(stream_, owner);
    }

    bool failed() {
        PulseConnection::Lock lock(*connection_);
        return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    }

    PulseConnection& connection() { return *connection_; }
    pa_stream* stream() { return stream_; }

private:
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_;
};

class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::unique_ptr<RecordStream> record, InputConfig config, InputCallbacks callbacks)
        : record_(std::move(record)), config_(std::move(config)), callbacks_(std::move(callbacks)) {
        // Done in the body, when every member is initialised: the callbacks may run before the
        // constructor returns, and a stream that has already failed reports its error from here.
        record_->attach(this, &PulseInputStream::on_read, &PulseInputStream::on_state, &PulseInputStream::on_suspended);
    }
    // The record stream's destructor detaches the callbacks under the loop's lock.
    ~PulseInputStream() override { record_.reset(); }

    // Uncorks the stream and waits for the server's answer. This connection was opened without a
    // stop flag, so only an answer or a failure ends the wait. It must not be called from the
    // stream's callbacks, as it takes the loop's lock.
    std::expected<void, std::string> play() override {
        PulseConnection::Lock lock(record_->connection());
        pa_operation* op = pa_stream_cork(record_->stream(), 0, signal_loop_success, record_->connection().loop());
        if (!record_->connection().finish(op)) return std::unexpected(record_->connection().error_text());
        return {};
    }

private:
    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !me->failed_) {
            me->failed_ = true;
            me->callbacks_.error(me->record_->connection().error_text());
        }
    }

    static void on_suspended(pa_stream* s, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        if (const std::uint64_t lost = me->suspension_.lost_at_change(s); lost > 0) me->callbacks_.gap(lost);
    }

    static void on_read(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        // On an error the library returns the largest size here, not 0, so a broken stream still
        // enters the loop and is caught by the peek.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                if (!me->failed_) me->callbacks_.error(me->record_->connection().error_text());
                me->failed_ = true;
                return;
            }
            // Nothing to read: there is no fragment to drop either, so the loop ends before the
            // drop.
            if (bytes == 0) break;
            // A null pointer with a size is a gap, counted in frames: for stereo float at 8 bytes
            // a frame, 7680 bytes are 960 frames.
            if (data != nullptr) {
                me->deliver(data, bytes);
            } else {
                // A hole: the server lost that much of the stream.
                me->callbacks_.gap(bytes / pa_frame_size(pa_stream_get_sample_spec(s)));
            }
            // Needed for holes as well: a fragment stays at the front until it is dropped, and the
            // next peek would return it again.
            pa_stream_drop(s);
        }
    }

    // Copied out so the samples are aligned for their type.
    template <class T>
    void deliver_as(const void* data, std::size_t bytes, std::vector<T>& scratch) {
        // The buffer is kept between calls to save allocations. The span handed on points into it,
        // so its contents last only until the next delivery.
        scratch.resize(bytes / sizeof(T));
        std::memcpy(scratch.data(), data, scratch.size() * sizeof(T));
        callbacks_.data(InputSamples(std::span<const T>(scratch)));
    }

    void deliver(const void* data, std::size_t bytes) {
        // build_input_stream lets only I16 and F32 through, so anything else here is float.
        if (config_.type == InputSampleType::I16) {
            deliver_as(data, bytes, i16_);
        } else {
            deliver_as(data, bytes, f32_);
        }
    }

    std::unique_ptr<RecordStream> record_;
    InputConfig config_;
    InputCallbacks callbacks_;
    std::vector<std::int16_t> i16_;
    std::vector<float> f32_;
    // Set at the first failure, so the error callback runs at most once although both on_state and
    // on_read can find the stream broken.
    bool failed_ = false;
    SuspensionClock suspension_;
};

// What the monitor delivers piles up here until the capture thread reads it; audio the server
// lost (a hole, a suspension) stands as zeros in its place. Past ten seconds the oldest bytes go;
// the next read reports every gap, and how much went unread.
class PulseLoopbackStream final : public LoopbackStream {
public:
    // 16000 samples a second * 2 bytes * 10 seconds = 320000 bytes. The format is fixed by
    // open_loopback; another rate or sample size there would change what this limit means.
    static constexpr std::size_t kMaxBuffered = 16000 * 2 * 10;

    explicit PulseLoopbackStream(std::unique_ptr<RecordStream> record) : record_(std::move(record)) {
        record_->attach(this, &PulseLoopbackStream::on_read, &PulseLoopbackStream::on_state, &PulseLoopbackStream::on_suspended);
    }
    ~PulseLoopbackStream() override { record_.reset(); }

    // Appends to `out` without clearing it. A timeout is no error: it adds nothing and returns
    // normally. It takes mutex_ but not the loop's lock, while the callbacks take mutex_ with the
    // loop's lock held; taking the loop's lock in here would reverse that order and could
    // deadlock.
    std::expected<LoopbackRead, std::string> read(std::vector<std::uint8_t>& out, std::chrono::milliseconds wait) override {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, wait, [this] { return !buffer_.empty() || broken_; });
        // Audio that arrived before the failure is handed out first; the error follows once the
        // buffer is empty, and then at every call.
        if (broken_ && buffer_.empty()) return std::unexpected(*broken_);
        out.insert(out.end(), buffer_.begin(), buffer_.end());
        buffer_.clear();
        // Both values cover the time since the last successful read and start afresh with this
        // one.
        return LoopbackRead{std::exchange(gap_, false), std::exchange(unread_samples_, 0)};
    }

private:
    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseLoopbackStream*>(self);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
        me->fail(me->record_->connection().error_text());
    }

    static void on_suspended(pa_stream* s, void* self) {
        auto* me = static_cast<PulseLoopbackStream*>(self);
        // Mono PCM16 has 2 bytes a frame, so 16000 lost frames become 32000 bytes of silence.
        if (const std::uint64_t lost = me->suspension_.lost_at_change(s); lost > 0) me->append(nullptr, lost * 2);
    }

    static void on_read(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseLoopbackStream*>(self);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                me->fail(me->record_->connection().error_text());
                return;
            }
            if (bytes == 0) break;
            me->append(data, bytes);
            pa_stream_drop(s);
        }
    }

    // No data: that many bytes were lost, and zeros (at most the buffer's worth) stand in.
    void append(const void* data, std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (data == nullptr) {
                // The cap keeps a long suspension from allocating zeros that would be cut off
                // again below. Clearing the lowest bit makes the count even, so 641 bytes become
                // 640 and later samples keep their byte order.
                buffer_.insert(buffer_.end(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kMaxBuffered)) & ~std::size_t{1}, 0);
                gap_ = true;
            } else {
                const auto* p = static_cast<const std::uint8_t*>(data);
                buffer_.insert(buffer_.end(), p, p + bytes);
            }
            if (buffer_.size() > kMaxBuffered) {
                // Whole samples only, so the byte stream stays aligned.
                const std::size_t excess = (buffer_.size() - kMaxBuffered + 1) & ~std::size_t{1};
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(excess));
                unread_samples_ += excess / 2;
                gap_ = true;
            }
        }
        arrived_.notify_one();
    }

    void fail(std::string text) {
        {
            std::lock_guard lock(mutex_);
            // The first text wins: one failure may come in through on_read and on_state, and the
            // earlier one is nearer the cause.
            if (!broken_) broken_ = std::move(text);
        }
        arrived_.notify_one();
    }

    std::unique_ptr<RecordStream> record_;
    // Guards buffer_, gap_, unread_samples_ and broken_. suspension_ needs no guard, as it is used
    // only in on_suspended, which runs under the loop's lock.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::uint8_t> buffer_;
    bool gap_ = false;
    std::uint64_t unread_samples_ = 0;  // dropped from the front since the last read
    SuspensionClock suspension_;
    std::optional<std::string> broken_;
};

// Keeps no connection between calls: each request asks the server anew, so its answers follow
// devices that come and go.
class PulseAudioHost final : public AudioHost {
public:
    explicit PulseAudioHost(PulseStreamReadyHook stream_ready) : stream_ready_(std::move(stream_ready)) {}

    std::expected<std::vector<InputDevice>, std::string> input_devices() override {
        auto server = query_server("Vestral devices");
        if (!server) return std::unexpected(std::move(server.error()));
        std::vector<InputDevice> devices;
        for (const SourceEntry& s : server->second.sources) {
            if (!s.monitor) devices.push_back(device_of(s));
        }
        return devices;
    }

    // A default source that is a monitor means the system has no microphone of its own.
    std::expected<std::optional<InputDevice>, std::string> default_input_device() override {
        auto server = query_server("Vestral devices");
        if (!server) return std::unexpected(std::move(server.error()));
        for (const SourceEntry& s : server->second.sources) {
            // No match, which includes a server without a default source, ends in an empty result,
            // not an error.
            if (s.name == server->second.default_source && !s.monitor) return device_of(s);
        }
        return std::nullopt;
    }

    // The source's own format when it is PCM16 or float; the server converts any other to float.
    std::expected<InputConfig, std::string> default_input_config(const InputDevice& device) override {
        auto server = query_server("Vestral devices");
        if (!server) return std::unexpected(std::move(server.error()));
        const SourceEntry* s = find_source(server->second, device.key);
        if (s == nullptr) return std::unexpected(no_source_text(device));
        InputConfig config;
        config.channels = s->spec.channels;
        config.sample_rate = s->spec.rate;
        // A 24-bit source at 48 kHz with two channels is thus reported as F32, 48000 and 2.
        const bool pcm16 = s->spec.format == PA_SAMPLE_S16LE;
        config.type = pcm16 ? InputSampleType::I16 : InputSampleType::F32;
        config.type_name = pcm16 ? "I16" : "F32";
        return config;
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                                                InputCallbacks callbacks) override {
        if (config.type != InputSampleType::I16 && config.type != InputSampleType::F32) {
            return std::unexpected("the sound server delivers no " + config.type_name + " samples");
        }
        auto server = query_server("Vestral microphone");
        if (!server) return std::unexpected(std::move(server.error()));
        pa_sample_spec spec{config.type == InputSampleType::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        // Refuses a channel count or rate of 0, for example, before a stream is created from it.
        if (pa_sample_spec_valid(&spec) == 0) return std::unexpected(std::string("the input format is not valid for the sound server"));
        const SourceEntry* source = find_source(server->second, device.key);
        if (source == nullptr) return std::unexpected(no_source_text(device));
        // The source's own channel order, so the server does not remix its channels first; the
        // server's default order exists for up to six channels only.
        pa_channel_map map = source->map;
        // The extending variant fills positions beyond a known order with auxiliary channels where
        // the plain one would fail.
        if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        // Corked, so no audio reaches the callbacks before play. Only the connection is moved out
        // of `server`.
        auto record = connect_record(std::move(server->first), device.key, spec, &map, "Microphone capture", true);
        if (!record) return std::unexpected(std::move(record.error()));
        return std::make_unique<PulseInputStream>(std::move(*record), config, std::move(callbacks));
    }

    // The stop flag ends the waits for the server here and in the stream setup. The stage tells
    // the caller how far the attempt came: connecting, finding an output to listen to, or starting
    // the stream.
    std::expected<std::unique_ptr<LoopbackStream>, LoopbackFailure> open_loopback(const std::atomic<bool>& stop) override {
        using Stage = LoopbackFailure::Stage;
        auto server = query_server("Vestral system audio", &stop);
        if (!server) return std::unexpected(LoopbackFailure{Stage::Connect, std::move(server.error())});
        auto& [connection, q] = *server;
        if (q.default_sink.empty()) return std::unexpected(LoopbackFailure{Stage::NoOutput, "the sound server has no default sink"});
        {
            PulseConnection::Lock lock(*connection);
            // The server's defaults name only the sink, so its monitor takes a request of its own.
            // The second test is needed because a request that finds nothing still finishes.
            if (!connection->finish(pa_context_get_sink_info_by_name(connection->context(), q.default_sink.c_str(), collect_sink, &q)) ||
                !q.sink_monitor) {
                return std::unexpected(LoopbackFailure{Stage::NoOutput, "the default sink " + q.default_sink + " has no monitor source"});
            }
        }
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        // Not corked, so capture starts with the connection; read has no separate start call.
        auto record = connect_record(std::move(connection), *q.sink_monitor, spec, nullptr, "System audio capture", false);
        if (!record) return std::unexpected(LoopbackFailure{Stage::Start, std::move(record.error())});
        return std::make_unique<PulseLoopbackStream>(std::move(*record));
    }

private:
    template <class... Args>
    std::expected<std::unique_ptr<RecordStream>, std::string> connect_record(Args&&... args) {
        auto record = RecordStream::connect(std::forward<Args>(args)...);
        // Runs on the calling thread in the time before attach. The probe refers to the local
        // `record`, so the hook must not keep it beyond its own call.
        if (record && stream_ready_) stream_ready_([&] { return (*record)->failed(); });
        return record;
    }

    PulseStreamReadyHook stream_ready_;
};

}  // namespace

// Does not contact the server, so a missing one shows only at the first request.
std::shared_ptr<AudioHost> make_pulse_audio_host(PulseStreamReadyHook stream_ready) {
    return std::make_shared<PulseAudioHost>(std::move(stream_ready));
}

}  // namespace vestral::platform
