// vestral-bench-capture: the microphone path from device buffers to frame messages.
// conversion/*: mixing, resampling to 16 kHz and cutting 10 ms device buffers; the counter
// x_realtime is seconds of audio handled per second of one core.
// one_hour_session: an hour of 48 kHz stereo through the whole path (callback, queue, capture
// thread side, channel message) with no recording; rss_growth_kib stays near zero when nothing
// is retained.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "capture/frame_conversion.h"
#include "capture/frame_delivery.h"
#include "capture/frame_queue.h"

namespace {

using namespace vestral;

// Fills an interleaved buffer with a sine at half of full scale. Float samples stay within ±0.5;
// any other type is scaled as 16-bit, where the peak of 16383.5 is truncated to 16383.
template <class T>
std::vector<T> device_buffer(std::size_t frames, std::size_t channels) {
    std::vector<T> out(frames * channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = std::sin(static_cast<double>(i) * 0.01) * 0.5;
        if constexpr (std::is_same_v<T, float>) {
            out[i] = static_cast<float>(v);
        } else {
            out[i] = static_cast<T>(v * 32767);
        }
    }
    return out;
}

// One device buffer's worth of work: mix to mono in scratch, then feed the resampler. The output
// stays in the resampler until the caller calls take_ready, so both callers do that after each
// buffer.
template <class T>
void convert(capture::CaptureResampler& resampler, const std::vector<T>& buffer, std::uint16_t channels, std::vector<std::int16_t>& scratch) {
    if constexpr (std::is_same_v<T, float>) {
        capture::mix_f32_input(buffer, channels, scratch);
    } else {
        capture::mix_i16_input(buffer, channels, scratch);
    }
    resampler.resample(scratch);
}

template <class T>
void conversion(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    // 10 ms of audio: 480 frames at 48 kHz, 441 at 44.1 kHz and 160 at 16 kHz.
    const std::size_t frames = rate / 100;
    const auto buffer = device_buffer<T>(frames, channels);
    // One resampler serves all iterations, as for a continuous stream, so its construction is not
    // timed.
    capture::CaptureResampler resampler(rate);
    std::vector<std::int16_t> scratch;
    std::size_t produced = 0;
    for (auto _ : state) {
        convert(resampler, buffer, channels, scratch);
        produced += resampler.take_ready().size();
    }
    benchmark::DoNotOptimize(produced);
    // Each iteration handles 0.01 s of audio, and kIsRate divides the total by the elapsed time:
    // 1000 iterations in 2 ms give 5000.
    state.counters["x_realtime"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(conversion, float)->Args({48000, 2})->Args({44100, 2})->Args({16000, 1})->Name("conversion/f32");
BENCHMARK_TEMPLATE(conversion, std::int16_t)->Args({48000, 2})->Args({44100, 1})->Name("conversion/i16");

// The second field of statm is the resident size in pages, so 1000 pages of 4096 bytes give 4000
// KiB. If the file can't be read, the result is 0.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Answers each message with Sent at once, so the session measures the path up to the page and
// never a slow receiver.
struct NullPage : capture::FrameOutlet {
    std::expected<Offer, std::string> offer(const std::vector<std::uint8_t>& message, std::size_t) override {
        benchmark::DoNotOptimize(message.data());
        return Offer::Sent;
    }
};

void one_hour_session(benchmark::State& state) {
    const auto buffer = device_buffer<float>(480, 2);
    NullPage page;
    for (auto _ : state) {
        capture::CaptureResampler resampler(48000);
        capture::FrameQueue queue;
        std::atomic<std::uint64_t> dropped{0};
        std::vector<std::int16_t> scratch;
        // Taken after the queue and resampler exist, but before scratch has grown, so its first
        // allocation counts as growth.
        const long before = resident_kib();
        // 100 buffers of 10 ms a second for 3600 seconds: 360,000 passes.
        for (int i = 0; i < 100 * 3600; ++i) {
            convert(resampler, buffer, 2, scratch);
            // The queue is emptied after each buffer on this same thread, so it never holds more
            // than one buffer's frames.
            capture::enqueue_capture_frames(queue, dropped, resampler.take_ready());
            while (auto frame = queue.try_pop()) (void)capture::send_capture_frame(page, *frame, dropped);
        }
        state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
        state.counters["dropped"] = static_cast<double>(dropped.load());
    }
    state.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One iteration is already a full hour of audio, so the library is kept from repeating it.
BENCHMARK(one_hour_session)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
