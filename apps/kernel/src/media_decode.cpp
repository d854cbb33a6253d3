#include "media_decode.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ffmpeg_library.h"
#include "pcm_wav.h"

namespace vestral::kernel {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
// The most samples of one frame resampled at once: more than any common codec's frame holds.
constexpr int kConvertSlice = 16 * 1024;
// What the stream analysis reads once the container is open. The default (5 MB) has FFmpeg probe
// a PCM WAV's data for compressed audio over and over as it grows: about 0.1 ms per kB, 10 ms for a
// 10 s clip, the whole request's margin. Stream headers and the first frames fit well within this.
constexpr int64_t kStreamAnalysisBytes = 16 * 1024;
// A protocol list that names none.
constexpr const char* kNoProtocol = "none";

// Set once FFmpeg is loaded, before any of its objects exists (their closers use it).
const FfmpegLibrary* av = nullptr;

std::string av_error_text(int code) {
    if (code == AVERROR(ENOMEM)) return fmt::format("it asks for more memory than the decoder takes at once ({} MiB)", kMaxFfmpegAllocationBytes >> 20);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av->av_strerror(code, text, sizeof text);
    return text;
}

// The file in memory as FFmpeg's input.
struct MemoryInput {
    std::string_view bytes;
    int64_t offset = 0;

    static int read(void* opaque, uint8_t* buffer, int size) {
        auto* in = static_cast<MemoryInput*>(opaque);
        int64_t left = static_cast<int64_t>(in->bytes.size()) - in->offset;
        if (left <= 0) return AVERROR_EOF;
        int n = static_cast<int>(std::min<int64_t>(left, size));
        std::memcpy(buffer, in->bytes.data() + in->offset, static_cast<size_t>(n));
        in->offset += n;
        return n;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* in = static_cast<MemoryInput*>(opaque);
        int64_t size = static_cast<int64_t>(in->bytes.size());
        if (whence == AVSEEK_SIZE) return size;
        int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? in->offset : (whence & ~AVSEEK_FORCE) == SEEK_END ? size : 0;
        int64_t target = base + offset;
        if (target < 0 || target > size) return AVERROR(EINVAL);
        in->offset = target;
        return target;
    }
};

struct FormatCloser {
    void operator()(AVFormatContext* f) const { av->avformat_close_input(&f); }
};
struct IoCloser {
    void operator()(AVIOContext* io) const {
        av->av_freep(&io->buffer);
        av->avio_context_free(&io);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { av->avcodec_free_context(&c); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { av->swr_free(&s); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av->av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av->av_frame_free(&f); }
};

// The rate, channel layout and sample format of decoded frames, which the resampler is made for.
struct FrameFormat {
    int rate = 0;
    AVChannelLayout layout{};
    AVSampleFormat sample = AV_SAMPLE_FMT_NONE;

    FrameFormat() = default;
    FrameFormat(FrameFormat&& other) noexcept : rate(other.rate), layout(std::exchange(other.layout, AVChannelLayout{})), sample(other.sample) {}
    FrameFormat& operator=(FrameFormat&& other) noexcept {
        std::swap(rate, other.rate);
        std::swap(layout, other.layout);
        std::swap(sample, other.sample);
        return *this;
    }
    ~FrameFormat() {
        if (av) av->av_channel_layout_uninit(&layout);  // none was made unless FFmpeg is loaded
    }

    // An unspecified layout is taken as the usual one for its channel count.
    static std::expected<FrameFormat, std::string> of(const AVFrame& frame) {
        FrameFormat out;
        out.rate = frame.sample_rate;
        out.sample = static_cast<AVSampleFormat>(frame.format);
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av->av_channel_layout_default(&out.layout, frame.ch_layout.nb_channels);
        } else if (av->av_channel_layout_copy(&out.layout, &frame.ch_layout) < 0) {
            return std::unexpected(std::string("the media decoder is out of memory"));
        }
        return out;
    }

    bool operator==(const FrameFormat& other) const {
        return rate == other.rate && sample == other.sample && av->av_channel_layout_compare(&layout, &other.layout) == 0;
    }
    // "stereo fltp at 44100 Hz"
    std::string describe() const {
        char channels[128] = {};
        if (av->av_channel_layout_describe(&layout, channels, sizeof channels) < 0) std::snprintf(channels, sizeof channels, "%d channels", layout.nb_channels);
        const char* name = av->av_get_sample_fmt_name(sample);
        return fmt::format("{} {} at {} Hz", channels, name ? name : "unknown-format", rate);
    }
};

// The loudest float sample that is sound, in full scales: no recording comes near it (a float file
// scaled as 16-bit integers peaks there), while near the top of the float range the resampler's filter
// overflows to infinities and the front ends' squared sums do too.
constexpr double kLoudestSample = 32768;

// The float samples of `planes`, `values` to a plane, with every NaN and infinity made silence: the
// resampler would spread one over its neighbours, and no later stage takes them. A sample louder than
// kLoudestSample (a double past the float range among them, which the resampler makes infinite) is as
// damaged and silenced too. Planes that need it point into `scratch` afterwards.
template <typename T>
void silence_damaged(std::span<const uint8_t*> planes, std::size_t values, std::vector<std::byte>& scratch) {
    const auto sound = [](T x) { return std::abs(x) <= T(kLoudestSample); };  // false for NaN
    const auto all_sound = [&](const uint8_t* plane) {
        const T* v = reinterpret_cast<const T*>(plane);
        return std::all_of(v, v + values, sound);
    };
    if (std::ranges::all_of(planes, all_sound)) return;
    scratch.resize(planes.size() * values * sizeof(T));
    T* out = reinterpret_cast<T*>(scratch.data());
    for (const uint8_t*& plane : planes) {
        const T* in = reinterpret_cast<const T*>(plane);
        for (std::size_t i = 0; i < values; ++i) out[i] = sound(in[i]) ? in[i] : T{0};
        plane = reinterpret_cast<const uint8_t*>(out);
        out += values;
    }
}

// Raw PCM whose packets are whole instants of interleaved samples: neither planar nor framed.
bool interleaved_pcm(AVCodecID id) {
    constexpr AVCodecID kOther[] = {AV_CODEC_ID_PCM_S16LE_PLANAR, AV_CODEC_ID_PCM_S16BE_PLANAR, AV_CODEC_ID_PCM_S8_PLANAR,
                                    AV_CODEC_ID_PCM_S24LE_PLANAR, AV_CODEC_ID_PCM_S32LE_PLANAR, AV_CODEC_ID_PCM_DVD,
                                    AV_CODEC_ID_PCM_BLURAY,       AV_CODEC_ID_PCM_LXF,          AV_CODEC_ID_S302M,
                                    AV_CODEC_ID_PCM_S24DAUD};
    return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT && std::ranges::find(kOther, id) == std::end(kOther);
}

std::string rate_refusal(int rate) {
    return fmt::format("the audio's sample rate of {} Hz is outside the {} Hz to {} Hz this kernel decodes", rate,
                       kMinSourceSampleRate, kMaxSourceSampleRate);
}

bool rate_supported(int rate) { return rate >= kMinSourceSampleRate && rate <= kMaxSourceSampleRate; }

std::string channels_refusal(int channels) {
    return fmt::format("the audio has {} channels, more than the {} this kernel decodes", channels, kMaxSourceChannels);
}

// A data size this large is what a streaming writer puts for a length it does not know yet (FFmpeg's
// 2^32 - 1, SoX's 2^31 - 4096): no claim that the file holds that much.
constexpr std::uint32_t kUnknownWavDataSize = 0x7FFFF000;

// Audio that ends `decoded` seconds in where `declared` were declared, short by more than a codec's slack.
std::optional<std::string> truncation(double decoded, double declared) {
    if (declared <= 0 || decoded + std::max(0.5, 0.02 * declared) >= declared) return std::nullopt;
    return fmt::format("the media is truncated: {:.2f} s of audio decoded where {:.2f} s were declared", decoded, declared);
}

std::string length_refusal(double max_seconds) {
    return fmt::format("the audio is longer than {:.0f} s, the most this kernel transcribes at once", max_seconds);
}

}  // namespace

struct MediaDecoder::State {
    std::expected<void, std::string> open() {
        auto* buffer = static_cast<unsigned char*>(av->av_malloc(kIoBufferSize));
        if (!buffer) return std::unexpected("the media decoder is out of memory");
        io_.reset(av->avio_alloc_context(buffer, kIoBufferSize, 0, &input_, &MemoryInput::read, nullptr, &MemoryInput::seek));
        if (!io_) {
            av->av_free(buffer);
            return std::unexpected("the media decoder is out of memory");
        }
        AVFormatContext* format = av->avformat_alloc_context();
        if (!format) return std::unexpected("the media decoder is out of memory");
        format->pb = io_.get();
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // A WAV's data is probed for compressed audio each time the packets read so far pass a power of
        // two in size, up to the analysis bytes: in packets of those bytes it is probed once (in its
        // default 4 kB packets three times, 28 kB in all, 0.4 ms more for a 10 s clip).
        AVDictionary* options = nullptr;
        av->av_dict_set_int(&options, "max_size", kStreamAnalysisBytes, 0);
        // The upload is the whole input: a playlist or concat list inside it may not open other
        // files or URLs (the kernel's own files among them) through any protocol.
        av->av_dict_set(&options, "protocol_whitelist", kNoProtocol, 0);
        const int opened = av->avformat_open_input(&format, nullptr, nullptr, &options);
        av->av_dict_free(&options);
        if (int rc = opened; rc < 0) {
            return std::unexpected("the file is not a media file FFmpeg can read: " + av_error_text(rc));
        }
        format_.reset(format);
        format->probesize = kStreamAnalysisBytes;
        if (int rc = av->avformat_find_stream_info(format, nullptr); rc < 0) {
            return std::unexpected("the media streams could not be read: " + av_error_text(rc));
        }
        const AVCodec* codec = nullptr;
        stream_index_ = av->av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_index_ < 0 || !codec) return std::unexpected(std::string("the media has no decodable audio track"));
        AVStream* stream = format->streams[stream_index_];
        // Checked before anything is decoded: a tiny file at a rate of 1 Hz resamples into hours.
        const int rate = stream->codecpar->sample_rate;
        if (rate != 0 && !rate_supported(rate)) return std::unexpected(rate_refusal(rate));
        // FFmpeg's resampler mixes no more, and says only "Invalid argument".
        const int channels = stream->codecpar->ch_layout.nb_channels;
        if (channels > kMaxSourceChannels) return std::unexpected(channels_refusal(channels));
        codec_.reset(av->avcodec_alloc_context3(codec));
        if (!codec_) return std::unexpected("the media decoder is out of memory");
        if (int rc = av->avcodec_parameters_to_context(codec_.get(), stream->codecpar); rc < 0) {
            return std::unexpected("the audio decoder could not be set up: " + av_error_text(rc));
        }
        if (int rc = av->avcodec_open2(codec_.get(), codec, nullptr); rc < 0) {
            return std::unexpected("the audio decoder could not be opened: " + av_error_text(rc));
        }
        if (interleaved_pcm(codec_->codec_id)) pcm_instant_bytes_ = codec_->ch_layout.nb_channels * av->av_get_bits_per_sample(codec_->codec_id) / 8;
        // The container's length is its longest stream's (a video may outlast its sound), and a length
        // guessed from the first frames' bit rate (an MP3 without a frame count, raw AAC) is far off for
        // variable-rate audio: such a length shows progress, but neither refuses the file nor shows a cut.
        const bool stream_declares = stream->duration != AV_NOPTS_VALUE && stream->duration > 0;
        if (stream_declares) {
            declared_seconds_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
            declared_seconds_ = static_cast<double>(format->duration) / AV_TIME_BASE;
        }
        declared_exact_ = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && (stream_declares || format->nb_streams == 1);
        if (auto cut = wav_truncation()) return std::unexpected(*cut);
        if (declared_exact_ && declared_seconds_ > max_seconds_) return std::unexpected(length_refusal(max_seconds_));
        packet_.reset(av->av_packet_alloc());
        frame_.reset(av->av_frame_alloc());
        if (!packet_ || !frame_) return std::unexpected("the media decoder is out of memory");
        return {};
    }

    // A WAV whose data chunk claims more than the file holds was cut short, but FFmpeg declares only the
    // length it holds (guessed from the file's size) and would decode that as the whole.
    std::optional<std::string> wav_truncation() const {
        const auto wav = wav_data_chunk(input_.bytes);
        if (!wav || wav->declared >= kUnknownWavDataSize) return std::nullopt;
        const std::size_t held = input_.bytes.size() - wav->offset;
        const double per_second = pcm_instant_bytes_ > 0 ? static_cast<double>(pcm_instant_bytes_) * codec_->sample_rate
                                                         : static_cast<double>(codec_->bit_rate) / 8;
        if (wav->declared <= held || !(per_second > 0)) return std::nullopt;
        return truncation(static_cast<double>(held) / per_second, wav->declared / per_second);
    }

    // A PCM WAV in the engine's format: its samples, converted a window at a time.
    std::expected<void, std::string> open_pcm(std::string_view data) {
        pcm_ = data;
        declared_seconds_ = static_cast<double>(data.size() / 2) / kDecodeSampleRate;
        if (declared_seconds_ > max_seconds_) return std::unexpected(length_refusal(max_seconds_));
        return {};
    }

    std::expected<std::vector<float>, std::string> read(std::size_t max_samples) {
        if (pcm_) {
            if (pcm_->empty()) return std::unexpected(std::string("the media holds no audio samples"));
            const std::size_t n = std::min(max_samples, pcm_->size() / 2 - produced_);
            std::vector<float> out = pcm16_to_float(*pcm_, produced_, n);
            produced_ += n;
            return out;
        }
        while (pending_.size() < max_samples && !ended_) {
            if (auto more = decode_more(); !more) return std::unexpected(more.error());
        }
        const std::size_t n = std::min(max_samples, pending_.size());
        std::vector<float> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // One step: the next slice of the frame in hand, else the decoder's next frame, else the next
    // packet (or, once the input has ended, the decoder's flush).
    std::expected<void, std::string> decode_more() {
        if (frame_offset_ < frame_->nb_samples) return convert_slice();
        int rc = av->avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc == 0) {
            frame_offset_ = 0;
            if (auto ready = ensure_resampler(*frame_); !ready) {
                av->av_frame_unref(frame_.get());
                return ready;
            }
            decoded_input_seconds_ += static_cast<double>(frame_->nb_samples) / frame_->sample_rate;
            return convert_slice();
        }
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && flushing_)) {
            ended_ = true;
            if (auto flushed = convert(nullptr, 0); !flushed) return flushed;
            return check_complete();
        }
        if (rc != AVERROR(EAGAIN)) return std::unexpected("the audio could not be decoded: " + av_error_text(rc));
        rc = av->av_read_frame(format_.get(), packet_.get());
        if (rc == AVERROR_EOF) {
            flushing_ = true;
            av->avcodec_send_packet(codec_.get(), nullptr);
            return {};
        }
        if (rc < 0) return std::unexpected("the media could not be read: " + av_error_text(rc));
        if (packet_->stream_index != stream_index_) {
            av->av_packet_unref(packet_.get());
            return {};
        }
        // A PCM file cut inside an instant (or whose data size is no whole number of them) ends in part
        // of one, which the decoder keeps and then fails the whole file on: only whole instants are sent.
        // A part-instant before the end, though, has the samples after it misread.
        if (pcm_instant_bytes_ > 0) {
            if (part_instant_) {
                av->av_packet_unref(packet_.get());
                return std::unexpected("the audio could not be decoded: " + av_error_text(AVERROR_INVALIDDATA));
            }
            part_instant_ = packet_->size % pcm_instant_bytes_ != 0;
            packet_->size -= packet_->size % pcm_instant_bytes_;
        }
        rc = packet_->size > 0 ? av->avcodec_send_packet(codec_.get(), packet_.get()) : 0;
        av->av_packet_unref(packet_.get());
        if (rc < 0) return std::unexpected("the audio could not be decoded: " + av_error_text(rc));
        return {};
    }

    // At most kConvertSlice samples of the frame in hand: a frame of millions of samples (one PCM
    // block) resampled whole would hold all of its output, and the resampler its buffers, at once.
    std::expected<void, std::string> convert_slice() {
        const int count = std::min(frame_->nb_samples - frame_offset_, kConvertSlice);
        const bool planar = av->av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame_->format)) != 0;
        const int channels = frame_->ch_layout.nb_channels;
        const auto per_instant = static_cast<std::size_t>(planar ? 1 : channels);  // values of one instant in a plane
        const std::size_t step = static_cast<std::size_t>(av->av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame_->format))) * per_instant;
        std::vector<const uint8_t*> planes(static_cast<std::size_t>(planar ? channels : 1));
        for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = frame_->extended_data[i] + step * static_cast<std::size_t>(frame_offset_);
        const std::size_t values = static_cast<std::size_t>(count) * per_instant;
        switch (static_cast<AVSampleFormat>(frame_->format)) {
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP: silence_damaged<float>(planes, values, undamaged_); break;
            case AV_SAMPLE_FMT_DBL:
            case AV_SAMPLE_FMT_DBLP: silence_damaged<double>(planes, values, undamaged_); break;
            default: break;  // integer samples lie within full scale
        }
        frame_offset_ += count;
        auto converted = convert(planes.data(), count);
        if (frame_offset_ >= frame_->nb_samples) av->av_frame_unref(frame_.get());
        return converted;
    }

    // The resampler is made for the first frame's format (a stream may declare none up front) and
    // made again, once what it holds is flushed, for each frame whose rate, channel layout or sample
    // format differs: chained and joined streams change them mid-stream.
    std::expected<void, std::string> ensure_resampler(const AVFrame& frame) {
        auto format = FrameFormat::of(frame);
        if (!format) return std::unexpected(format.error());
        if (swr_ && *format == resampled_) return {};
        const bool first = resampled_.rate == 0;
        if (!rate_supported(format->rate)) {
            if (first) return std::unexpected(rate_refusal(format->rate));
            return std::unexpected(fmt::format("the audio's sample rate changes mid-stream from {} Hz to {} Hz, outside the {} Hz to {} Hz "
                                               "this kernel decodes",
                                               resampled_.rate, format->rate, kMinSourceSampleRate, kMaxSourceSampleRate));
        }
        if (swr_) {
            if (auto flushed = convert(nullptr, 0); !flushed) return flushed;
            swr_.reset();
        }
        if (auto made = make_resampler(*format); !made) {
            if (first) return std::unexpected(fmt::format("the audio ({}) cannot be converted: {}", format->describe(), made.error()));
            return std::unexpected(fmt::format("the audio changes mid-stream from {} to {}, which cannot be converted: {}",
                                               resampled_.describe(), format->describe(), made.error()));
        }
        resampled_ = std::move(*format);
        return {};
    }

    // Success, or FFmpeg's reason.
    std::expected<void, std::string> make_resampler(const FrameFormat& input) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout layout = input.layout;  // a view: FFmpeg only reads it, through a pointer to non-const
        SwrContext* swr = nullptr;
        int rc = av->swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, kDecodeSampleRate, &layout, input.sample, input.rate, 0, nullptr);
        if (rc < 0 || !swr) return std::unexpected(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
        swr_.reset(swr);
        // More than one channel mixes to their mean, as the engine's own downmix does: FFmpeg's mix
        // weighs them unevenly (the low-frequency one not at all) and passes full scale when they agree.
        const int channels = layout.nb_channels;
        const std::vector<double> mean(static_cast<std::size_t>(std::max(channels, 1)), 1.0 / std::max(channels, 1));
        if ((channels > 1 && (rc = av->swr_set_matrix(swr, mean.data(), channels)) < 0) || (rc = av->swr_init(swr)) < 0) {
            swr_.reset();
            return std::unexpected(av_error_text(rc));
        }
        return {};
    }

    std::expected<void, std::string> convert(const uint8_t** data, int count) {
        if (!swr_) return {};
        int capacity = av->swr_get_out_samples(swr_.get(), count);
        if (capacity < 0) return std::unexpected("the audio could not be resampled: " + av_error_text(capacity));
        size_t old = pending_.size();
        pending_.resize(old + static_cast<size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(pending_.data() + old);
        int written = av->swr_convert(swr_.get(), &out, capacity, data, count);
        if (written < 0) return std::unexpected("the audio could not be resampled: " + av_error_text(written));
        pending_.resize(old + static_cast<size_t>(written));
        produced_ += static_cast<uint64_t>(written);
        if (static_cast<double>(produced_) > max_seconds_ * kDecodeSampleRate) return std::unexpected(length_refusal(max_seconds_));
        return {};
    }

    // A file cut short still decodes up to the cut; its declared duration gives it away. One too short
    // to give a sample at 16 kHz holds none, like one without frames.
    std::expected<void, std::string> check_complete() const {
        if (resampled_.rate == 0 || produced_ == 0) return std::unexpected(std::string("the media holds no audio samples"));
        if (auto cut = truncation(decoded_input_seconds_, declared_seconds_); declared_exact_ && cut) return std::unexpected(*cut);
        return {};
    }

    MemoryInput input_;
    double max_seconds_ = 0;
    std::optional<std::string_view> pcm_;  // the samples of a PCM WAV read without FFmpeg
    std::unique_ptr<AVIOContext, IoCloser> io_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    std::unique_ptr<SwrContext, SwrCloser> swr_;
    FrameFormat resampled_;  // what the resampler takes; a rate of 0 before the first frame
    std::unique_ptr<AVPacket, PacketCloser> packet_;
    std::unique_ptr<AVFrame, FrameCloser> frame_;
    int frame_offset_ = 0;  // samples of the frame in hand already converted
    int stream_index_ = -1;
    int pcm_instant_bytes_ = 0;  // of one instant in a packet of raw interleaved PCM; 0 for other codecs
    bool part_instant_ = false;  // a PCM packet ended inside an instant
    double declared_seconds_ = 0;
    bool declared_exact_ = false;  // the declared length is the audio's own
    double decoded_input_seconds_ = 0;
    uint64_t produced_ = 0;       // samples resampled (or converted) so far
    std::vector<float> pending_;  // resampled, not yet handed out
    std::vector<std::byte> undamaged_;  // a slice of float samples with its damaged ones silenced
    bool flushing_ = false;  // the input has ended: the decoder gives what it holds
    bool ended_ = false;
};

MediaDecoder::MediaDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaDecoder::MediaDecoder(MediaDecoder&&) noexcept = default;
MediaDecoder& MediaDecoder::operator=(MediaDecoder&&) noexcept = default;
MediaDecoder::~MediaDecoder() = default;

std::expected<MediaDecoder, std::string> MediaDecoder::open(std::string_view bytes, double max_seconds) {
    auto state = std::make_unique<State>();
    state->input_.bytes = bytes;
    state->max_seconds_ = max_seconds;
    if (auto pcm = pcm16_mono_16k_samples(bytes)) {
        if (auto opened = state->open_pcm(*pcm); !opened) return std::unexpected(opened.error());
        return MediaDecoder(std::move(state));
    }
    auto library = ffmpeg_library();
    if (!library) return std::unexpected(library.error());
    av = *library;
    if (auto opened = state->open(); !opened) return std::unexpected(opened.error());
    return MediaDecoder(std::move(state));
}

std::expected<std::vector<float>, std::string> MediaDecoder::read(std::size_t max_samples) { return state_->read(max_samples); }

double MediaDecoder::declared_seconds() const { return state_->declared_seconds_; }

std::expected<std::vector<float>, std::string> decode_media_to_mono_16k(std::string_view bytes, double max_seconds) {
    auto decoder = MediaDecoder::open(bytes, max_seconds);
    if (!decoder) return std::unexpected(decoder.error());
    std::vector<float> all;
    for (;;) {
        auto window = decoder->read(static_cast<std::size_t>(kDecodeSampleRate) * 30);
        if (!window) return std::unexpected(window.error());
        if (window->empty()) return all;
        all.insert(all.end(), window->begin(), window->end());
    }
}

}  // namespace vestral::kernel
