/*
 * Opens four FFmpeg libraries at run time and fills a table of function pointers from them. The
 * first call to ffmpeg_library runs the load, and later calls reuse its outcome. A single refusal
 * string passes through each step: the first failure fills it, the remaining lookups are skipped,
 * and callers get that text instead of the table.
 */
#include "ffmpeg_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace vestral::kernel {
namespace {

// When refusal is not empty, some or all pointers in library are null, so refusal must be checked
// first.
struct Loaded {
    FfmpegLibrary library{};
    std::string refusal;  // empty once every function was found
};

// Each library by the soname of its major version; kept open for the process's life.
void* open_library(const char* name, int major, std::string& refusal) {
    // With a major version of 58, "avutil" becomes libavutil.so.58. The number comes from the
    // headers compiled in, so struct layouts agree with the loaded code. RTLD_NOW makes unresolved
    // functions fail here and not in the middle of a decode.
    const std::string soname = fmt::format("lib{}.so.{}", name, major);
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) refusal = fmt::format("media decoding is unavailable: {} could not be loaded ({})", soname, ::dlerror());
    return handle;
}

// The slot's own type sets the cast. An earlier refusal is kept, so the message names the first
// missing symbol.
template <typename F>
void find(void* handle, const char* symbol, F& slot, std::string& refusal) {
    if (!refusal.empty()) return;
    slot = reinterpret_cast<F>(::dlsym(handle, symbol));
    if (!slot) refusal = fmt::format("media decoding is unavailable: FFmpeg lacks {}", symbol);
}

Loaded load() {
    Loaded out;
    std::string& refusal = out.refusal;
    // Opened in dependency order, so a missing base library is named itself. Any failure leaves
    // the later handles null, which is why testing the last one is enough.
    void* util = open_library("avutil", LIBAVUTIL_VERSION_MAJOR, refusal);
    void* resample = util ? open_library("swresample", LIBSWRESAMPLE_VERSION_MAJOR, refusal) : nullptr;
    void* codec = resample ? open_library("avcodec", LIBAVCODEC_VERSION_MAJOR, refusal) : nullptr;
    void* format = codec ? open_library("avformat", LIBAVFORMAT_VERSION_MAJOR, refusal) : nullptr;
    if (!format) return out;
    FfmpegLibrary& f = out.library;
// One name serves as both symbol and member, so a pointer cannot land in the wrong slot.
#define VESTRAL_FFMPEG_FIND(handle, name) find(handle, #name, f.name, refusal)
    VESTRAL_FFMPEG_FIND(util, av_strerror);
    VESTRAL_FFMPEG_FIND(util, av_malloc);
    VESTRAL_FFMPEG_FIND(util, av_free);
    VESTRAL_FFMPEG_FIND(util, av_max_alloc);
    VESTRAL_FFMPEG_FIND(util, av_freep);
    VESTRAL_FFMPEG_FIND(util, av_log_set_level);
    VESTRAL_FFMPEG_FIND(util, av_dict_set);
    VESTRAL_FFMPEG_FIND(util, av_dict_set_int);
    VESTRAL_FFMPEG_FIND(util, av_dict_free);
    VESTRAL_FFMPEG_FIND(util, av_frame_alloc);
    VESTRAL_FFMPEG_FIND(util, av_frame_free);
    VESTRAL_FFMPEG_FIND(util, av_frame_unref);
    VESTRAL_FFMPEG_FIND(util, av_channel_layout_default);
    VESTRAL_FFMPEG_FIND(util, av_channel_layout_copy);
    VESTRAL_FFMPEG_FIND(util, av_channel_layout_compare);
    VESTRAL_FFMPEG_FIND(util, av_channel_layout_describe);
    VESTRAL_FFMPEG_FIND(util, av_channel_layout_uninit);
    VESTRAL_FFMPEG_FIND(util, av_get_sample_fmt_name);
    VESTRAL_FFMPEG_FIND(util, av_get_bytes_per_sample);
    VESTRAL_FFMPEG_FIND(util, av_sample_fmt_is_planar);
    VESTRAL_FFMPEG_FIND(codec, av_packet_alloc);
    VESTRAL_FFMPEG_FIND(codec, av_packet_free);
    VESTRAL_FFMPEG_FIND(codec, av_packet_unref);
    VESTRAL_FFMPEG_FIND(format, avio_alloc_context);
    VESTRAL_FFMPEG_FIND(format, avio_context_free);
    VESTRAL_FFMPEG_FIND(format, avformat_alloc_context);
    VESTRAL_FFMPEG_FIND(format, avformat_open_input);
    VESTRAL_FFMPEG_FIND(format, avformat_find_stream_info);
    VESTRAL_FFMPEG_FIND(format, avformat_close_input);
    VESTRAL_FFMPEG_FIND(format, av_find_best_stream);
    VESTRAL_FFMPEG_FIND(format, av_read_frame);
    VESTRAL_FFMPEG_FIND(codec, avcodec_alloc_context3);
    VESTRAL_FFMPEG_FIND(codec, avcodec_parameters_to_context);
    VESTRAL_FFMPEG_FIND(codec, avcodec_open2);
    VESTRAL_FFMPEG_FIND(codec, avcodec_send_packet);
    VESTRAL_FFMPEG_FIND(codec, avcodec_receive_frame);
    VESTRAL_FFMPEG_FIND(codec, avcodec_free_context);
    VESTRAL_FFMPEG_FIND(codec, av_get_bits_per_sample);
    VESTRAL_FFMPEG_FIND(resample, swr_alloc_set_opts2);
    VESTRAL_FFMPEG_FIND(resample, swr_set_matrix);
    VESTRAL_FFMPEG_FIND(resample, swr_init);
    VESTRAL_FFMPEG_FIND(resample, swr_get_out_samples);
    VESTRAL_FFMPEG_FIND(resample, swr_convert);
    VESTRAL_FFMPEG_FIND(resample, swr_free);
#undef VESTRAL_FFMPEG_FIND
    // These calls go through the table, so they wait until every lookup has succeeded. Both
    // settings hold for the whole process.
    if (refusal.empty()) {
        f.av_log_set_level(AV_LOG_QUIET);
        f.av_max_alloc(kMaxFfmpegAllocationBytes);
    }
    return out;
}

}  // namespace

// Threads that arrive during the first load wait for it. A refusal is kept too, so libraries
// installed later are noticed only after a restart. The pointer refers to static storage and must
// not be freed.
std::expected<const FfmpegLibrary*, std::string> ffmpeg_library() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.refusal.empty()) return std::unexpected(loaded.refusal);
    return &loaded.library;
}

}  // namespace vestral::kernel
