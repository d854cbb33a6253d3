#pragma once
// FFmpeg's demuxers, decoders and resampler, loaded on first use: a kernel that reads only PCM WAV
// files never maps them, nor the hundred codec, graphics and network libraries they bring (18 MB of
// resident memory in an idle kernel).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <expected>
#include <string>

namespace vestral::kernel {

// The most FFmpeg allocates at once. Its demuxers size some tables from the counts a file declares
// before reading them (a 29-byte MP4 declaring 134 million chunks asked for 1 GiB); no audio the
// kernel reads needs near this much in one piece.
inline constexpr std::size_t kMaxFfmpegAllocationBytes = std::size_t{256} << 20;

// The FFmpeg functions the media decoder calls.
struct FfmpegLibrary {
    decltype(&::av_strerror) av_strerror;
    decltype(&::av_malloc) av_malloc;
    decltype(&::av_free) av_free;
    decltype(&::av_max_alloc) av_max_alloc;
    decltype(&::av_freep) av_freep;
    decltype(&::av_log_set_level) av_log_set_level;
    decltype(&::av_dict_set) av_dict_set;
    decltype(&::av_dict_set_int) av_dict_set_int;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_channel_layout_default) av_channel_layout_default;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy;
    decltype(&::av_channel_layout_compare) av_channel_layout_compare;
    decltype(&::av_channel_layout_describe) av_channel_layout_describe;
    decltype(&::av_channel_layout_uninit) av_channel_layout_uninit;
    decltype(&::av_get_sample_fmt_name) av_get_sample_fmt_name;
    decltype(&::av_get_bytes_per_sample) av_get_bytes_per_sample;
    decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::avio_alloc_context) avio_alloc_context;
    decltype(&::avio_context_free) avio_context_free;
    decltype(&::avformat_alloc_context) avformat_alloc_context;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::av_find_best_stream) av_find_best_stream;
    decltype(&::av_read_frame) av_read_frame;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::av_get_bits_per_sample) av_get_bits_per_sample;
    decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2;
    decltype(&::swr_set_matrix) swr_set_matrix;
    decltype(&::swr_init) swr_init;
    decltype(&::swr_get_out_samples) swr_get_out_samples;
    decltype(&::swr_convert) swr_convert;
    decltype(&::swr_free) swr_free;
};

// The libraries of the major versions this kernel was built against, loaded once for the process; the
// refusal names what could not be loaded.
std::expected<const FfmpegLibrary*, std::string> ffmpeg_library();

}  // namespace vestral::kernel
