/*
 * Keeps a table of allowed files, from canonical path to the strong identity taken when each was
 * allowed, and answers requests for them. A request is decoded and canonicalised, looked up,
 * opened and compared with the stored identity before any range is worked out. The resulting slice
 * owns the open descriptor, and the part readers work from that rather than from the path. The
 * mutex guards the table alone; the count of open slices is a shared atomic.
 */
#include "shell/facilities/media_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/safe_path.h"
#include "manifest/url_parts.h"

namespace vestral::platform {

namespace {

std::optional<std::filesystem::path> existing_canonical(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto out = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// The file at the canonical `path` as it is now, reached through no link; nothing for anything
// but a regular file.
std::optional<std::pair<UniqueFd, ggml_runtime::StrongFileIdentity>> open_asset(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test then turns
    // it away. Status and identity are both taken from the descriptor, so they describe the same
    // file.
    auto opened = open_resolved_path(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::nullopt;
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto identity = ggml_runtime::capture_strong_file_identity(fd.get());
    if (!identity) return std::nullopt;
    return std::pair{std::move(fd), *identity};
}

std::string media_type(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".wav", "audio/wav"},   {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},   {".flac", "audio/flac"},      {".opus", "audio/opus"},
        {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
    };
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [e, type] : kTypes) {
        if (ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: a sign, trailing characters or a value beyond 64 bits yields
    // nothing instead of a partial number.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Both ends are inclusive, so "bytes=0-0" asks for one byte.
struct Range {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;  // with no first: a suffix length
};

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix"; anything else is no range at all.
std::optional<Range> parse_range(std::string_view text) {
    if (!text.starts_with("bytes=")) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return std::nullopt;
    Range r;
    std::string_view a = text.substr(0, dash), b = text.substr(dash + 1);
    if (!a.empty() && !(r.first = number(a))) return std::nullopt;
    if (!b.empty() && !(r.last = number(b))) return std::nullopt;
    if (!r.first && !r.last) return std::nullopt;
    if (r.first && r.last && *r.last < *r.first) return std::nullopt;
    return r;
}

}  // namespace

void MediaAssets::allow(const std::filesystem::path& file) {
    auto opened = open_asset(file);
    if (!opened) return;
    std::lock_guard lock(mutex_);
    // The key is the path as given, while slice and serves look up canonical paths, so a path that
    // is not canonical would never match. Allowing a path again replaces its identity with that of
    // the file there now.
    files_.insert_or_assign(file, opened->second);
}

bool MediaAssets::serves(const std::filesystem::path& file) const {
    auto c = existing_canonical(file);
    std::lock_guard lock(mutex_);
    return c && files_.contains(*c);
}

void MediaAssets::forbid(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    // The spelling given is erased first because a file that has been deleted no longer has a
    // canonical path, and its entry must still go.
    files_.erase(file);
    if (auto c = existing_canonical(file)) files_.erase(*c);
}

AssetSlice MediaAssets::slice(std::string_view encoded_path, std::string_view range) const {
    AssetSlice out;
    auto file = existing_canonical(std::filesystem::path(desktop::percent_decode(encoded_path)));
    if (!file) return out;
    // The identity is copied out so that the file is opened and checked without holding the lock.
    std::optional<ggml_runtime::StrongFileIdentity> allowed;
    {
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(*file); it != files_.end()) allowed = it->second;
    }
    // A hard link or a folder swapped in since leads to another file: it is not served.
    auto opened = allowed ? open_asset(*file) : std::nullopt;
    if (!opened || opened->second != *allowed) return out;
    // fetch_add returns the count before this slice: with 16 open it returns 16, and the place is
    // given back at once.
    if (open_slices_->fetch_add(1) >= kMaxOpenAssetSlices) {
        open_slices_->fetch_sub(1);
        out.status = 503;
        return out;
    }
    // The deleter holds its own reference to the counter, so the place is returned when the last
    // copy of the slice goes, even after MediaAssets is destroyed.
    out.file = std::shared_ptr<const UniqueFd>(new UniqueFd(std::move(opened->first)), [open = open_slices_](const UniqueFd* fd) {
        delete fd;
        open->fetch_sub(1);
    });
    out.size = opened->second.len;
    out.content_type = media_type(*file);
    auto r = parse_range(range);
    // A missing or unreadable range, or a list of several, gets the whole file rather than an
    // error.
    if (!r) {
        out.status = 200;
        out.length = out.size;
        return out;
    }
    std::uint64_t first = 0, last = 0;
    if (r->first) {
        first = *r->first;
        last = r->last ? std::min(*r->last, out.size - 1) : out.size - 1;
    } else {
        // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole
        // file, 0 to 999.
        first = out.size - std::min(*r->last, out.size);
        last = out.size - 1;
    }
    // An empty file makes size - 1 above wrap round to the largest value, so this test must come
    // before first and last are used.
    if (out.size == 0 || first >= out.size || (!r->first && *r->last == 0)) {
        out.status = 416;
        out.content_range = fmt::format("bytes */{}", out.size);
        return out;
    }
    out.status = 206;
    out.offset = first;
    // "bytes=0-" on a 20 MiB file is cut to 8388608 bytes and announced as "bytes
    // 0-8388607/20971520"; content_range is built from the cut length so that the two agree.
    out.length = std::min(last - first + 1, kMaxAssetSlice);
    out.content_range = fmt::format("bytes {}-{}/{}", first, first + out.length - 1, out.size);
    return out;
}

std::expected<std::string, IoError> read_slice_part(const AssetSlice& slice, std::uint64_t offset, std::uint64_t length) {
    if (!slice.file || !slice.file->valid()) return std::unexpected(IoError::other("the slice holds no file"));
    std::string bytes(length, '\0');
    const std::span<unsigned char> into(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    if (auto got = read_at(slice.file->get(), offset, into); !got) return std::unexpected(std::move(got.error()));
    return bytes;
}

std::expected<std::string, IoError> read_slice(const AssetSlice& slice) { return read_slice_part(slice, slice.offset, slice.length); }

}  // namespace vestral::platform
