#include "capture/recordings.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "capture/recording_name.h"
#include "common/atomic_write.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/no_replace_move.h"
#include "common/unique_fd.h"
#include "pack_import/dead_writer_files.h"
#include "records/text_sanitizers.h"

namespace vestral::capture {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::string errno_text(int error) { return std::strerror(error); }

// Sample bytes held before they are written: 2 s of a 16 kHz capture.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// PCM16 mono. Past 4 GiB the sizes saturate; the samples are all written still.
std::vector<std::uint8_t> wav_header(std::uint64_t sample_count, std::uint32_t sample_rate) {
    const std::uint64_t data_size = sample_count * 2;
    const std::uint32_t data_field = sample_count >= (std::uint64_t{1} << 31) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data_size);
    const std::uint32_t riff_field = data_size + 36 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data_size + 36);
    std::vector<std::uint8_t> out;
    out.reserve(44);
    put_tag(out, "RIFF");
    put_u32(out, riff_field);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_field);
    return out;
}

// The recording the last save put in place: the prune that follows a save keeps it.
std::mutex g_last_saved_mutex;
std::optional<std::filesystem::path> g_last_saved;

// The name part of a saved recording: one the recordings scan reads back (never empty), short
// enough that the seconds, a numeric suffix and ".wav" still fit a file name's 255 bytes.
std::string recording_name_part(const std::optional<std::string>& label) {
    constexpr std::size_t kMaxBytes = 200;
    std::string name = label ? desktop::dash_token(*label) : std::string();
    if (name.empty()) return "recording";
    name.resize(std::min(name.size(), kMaxBytes));  // ASCII only: no character is cut
    return name;
}

std::int64_t unix_seconds_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<std::int64_t>(seconds, 0);
}

// A fresh hidden file of the folder, named after this process so that a later save can tell a
// killed save's leftover (the user's voice) from a file still being written.
std::expected<std::pair<int, std::filesystem::path>, std::string> create_partial(const std::filesystem::path& folder) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = folder / pack_import::temporary_file_name("recording", next_staging_counter());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, std::move(path)};
        // A name taken by an earlier process that had this pid gives way to the next one.
        if (errno != EEXIST || attempt == 100) return std::unexpected(errno_text(errno));
    }
}

// Older builds staged a save as ".recording-XXXXXX.partial" (six letters or digits from mkstemp),
// which names no writer. Such a save wrote the whole file at once, so one untouched for an hour
// that no process holds open is a killed save's leftover.
constexpr std::chrono::hours kLegacyPartialAge{1};

bool is_legacy_partial_name(std::string_view name) {
    constexpr std::string_view prefix = ".recording-";
    constexpr std::string_view suffix = ".partial";
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view letters = name.substr(prefix.size(), 6);
    return std::all_of(letters.begin(), letters.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void remove_legacy_partials(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return;
    auto names = list_directory_names(dir.get());
    if (!names) return;
    const auto cutoff = std::chrono::system_clock::now().time_since_epoch() - kLegacyPartialAge;
    for (const std::string& name : *names) {
        if (!is_legacy_partial_name(name)) continue;
        UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (std::chrono::seconds(st.st_mtim.tv_sec) >= cutoff) continue;
        // A write lease is granted only while no other descriptor has the file open; it goes with
        // `file`. A file system without leases keeps its files.
        if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0) continue;
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            ::unlinkat(dir.get(), name.c_str(), 0);
        }
    }
}

}  // namespace

std::filesystem::path recordings_directory() {
    std::filesystem::path base;
    if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
        base = documents;
    } else if (const gchar* home = g_get_home_dir()) {
        base = home;
    } else {
        base = g_get_tmp_dir();
    }
    return base / "Vestral Recordings";
}

RecordingWriter::RecordingWriter(std::filesystem::path folder, std::uint32_t sample_rate)
    : folder_(std::move(folder)), sample_rate_(sample_rate) {}

RecordingWriter::~RecordingWriter() { discard(); }

void RecordingWriter::open() {
    // Recordings are the user's own voice: the folder made for them is the user's alone.
    if (auto made = create_dir_all(folder_, kPrivateFolderMode); !made) return fail(made.error().to_string());
    // A save killed before its rename left the recording under a hidden name.
    (void)pack_import::remove_files_of_dead_writers(folder_, [](std::string_view name, bool) { return pack_import::temporary_file_writer_pid(name); });
    remove_legacy_partials(folder_);
    auto created = create_partial(folder_);
    if (!created) return fail(std::move(created.error()));
    fd_.reset(created->first);
    partial_ = std::move(created->second);
    buffer_.reserve(kWriteBufferBytes);
    // The header's sizes are known only at the end; its place is kept meanwhile.
    const std::vector<std::uint8_t> placeholder = wav_header(0, sample_rate_);
    if (auto written = write_all(fd_.get(), {reinterpret_cast<const char*>(placeholder.data()), placeholder.size()}); !written) {
        fail(errno_text(written.error().system_code()));
    }
}

void RecordingWriter::append(std::span<const std::int16_t> samples) {
    if (samples_ == 0 && !samples.empty()) open();
    samples_ += samples.size();
    if (failure_) return;
    for (std::int16_t s : samples) {
        put_u16(buffer_, static_cast<std::uint16_t>(s));
        if (buffer_.size() >= kWriteBufferBytes) {
            write_buffer();
            if (failure_) return;
        }
    }
}

void RecordingWriter::write_buffer() {
    auto written = write_all(fd_.get(), {reinterpret_cast<const char*>(buffer_.data()), buffer_.size()});
    buffer_.clear();
    if (!written) fail(errno_text(written.error().system_code()));
}

// What was written is removed at once, so a full disk gets its room back while the capture goes on.
void RecordingWriter::fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
    discard();
}

void RecordingWriter::discard() {
    buffer_ = {};
    fd_.reset();
    if (!partial_.empty()) ::unlink(partial_.c_str());
    partial_.clear();
}

std::expected<std::filesystem::path, std::string> RecordingWriter::finish(const std::optional<std::string>& label) {
    if (samples_ == 0) return std::unexpected(std::string("no audio was captured"));
    if (!failure_) write_buffer();
    if (!failure_) {
        const std::vector<std::uint8_t> header = wav_header(samples_, sample_rate_);
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
            fail(errno_text(errno));
        } else if (auto written = write_all(fd_.get(), {reinterpret_cast<const char*>(header.data()), header.size()}); !written) {
            fail(errno_text(written.error().system_code()));
        }
    }
    if (!failure_ && (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0)) fail(errno_text(errno));
    if (failure_) return std::unexpected(*failure_);
    const std::string stem = fmt::format("{}-{}", recording_name_part(label), unix_seconds_now());
    // Renaming without replacing claims the name atomically; a taken one tries the next suffix.
    for (unsigned n = 1;; ++n) {
        const std::filesystem::path target = folder_ / (n == 1 ? stem + ".wav" : fmt::format("{}-{}.wav", stem, n));
        const auto moved = move_file_without_replacing(partial_, target);
        if (moved) {
            partial_.clear();
            // The new name is the folder's to keep across a power cut. The recording is in place
            // either way, so a failed flush is not an error.
            (void)sync_parent_directory(target);
            {
                std::lock_guard lock(g_last_saved_mutex);
                g_last_saved = target;
            }
            return target;
        }
        if (moved.error().code != EEXIST || n == 10000) {
            discard();
            return std::unexpected(errno_text(moved.error().system_code()));
        }
    }
}

std::expected<std::filesystem::path, std::string> save_capture_recording(const std::filesystem::path& folder,
                                                                         const std::optional<std::string>& label,
                                                                         std::span<const std::int16_t> samples,
                                                                         std::uint32_t sample_rate) {
    RecordingWriter writer(folder, sample_rate);
    writer.append(samples);
    return writer.finish(label);
}

std::optional<std::filesystem::path> last_saved_recording() {
    std::lock_guard lock(g_last_saved_mutex);
    return g_last_saved;
}

int unlink_entry(int dir_fd, const std::string& name) { return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno; }

std::expected<std::uint64_t, std::string> prune_recordings(const std::filesystem::path& folder, std::string_view retention,
                                                           const std::optional<std::filesystem::path>& kept, const RemoveEntry& remove) {
    std::optional<std::chrono::seconds> max_age;
    if (retention == "week") max_age = std::chrono::hours(24 * 7);
    else if (retention == "month") max_age = std::chrono::hours(24 * 30);
    else if (retention == "quarter") max_age = std::chrono::hours(24 * 90);
    else if (retention == "year") max_age = std::chrono::hours(24 * 365);
    else if (retention != "last5") return 0;

    const auto unreadable = [](int error) {
        return std::unexpected(fmt::format("Could not read recordings directory: {}", errno_text(error)));
    };
    // The folder is resolved as saving reaches it, then opened once, not through a link, and every
    // entry is judged and removed relative to it: a folder swapped for a link meanwhile cannot
    // lead the removal elsewhere.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
    UniqueFd dir;
    if (!ec) dir = UniqueFd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = ec ? ec.value() : errno;
        if (error == ENOENT) return 0;
        return unreadable(error);
    }
    auto names = list_directory_names(dir.get());
    if (!names) return unreadable(names.error().code != 0 ? names.error().code : EIO);

    struct Found {
        std::string name;
        std::chrono::nanoseconds modified;  // since the epoch
        bool kept;
    };
    struct stat kept_st {};
    const bool has_kept = kept && ::lstat(kept->c_str(), &kept_st) == 0;
    std::vector<Found> found;
    for (std::string& name : *names) {
        struct stat st {};
        if (!resolve_recording_path(name)) continue;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({std::move(name), std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec),
                         has_kept && st.st_dev == kept_st.st_dev && st.st_ino == kept_st.st_ino});
    }
    std::vector<std::string> doomed;
    if (max_age) {
        const auto cutoff = std::chrono::system_clock::now().time_since_epoch() - *max_age;
        for (const Found& f : found) {
            if (f.modified < cutoff) doomed.push_back(f.name);
        }
    } else {
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
        // Recordings dated after the clock (set back) outrank every new one: without this, five
        // of them would remove each recording as soon as it is saved.
        std::stable_partition(found.begin(), found.end(), [](const Found& f) { return f.kept; });
        for (std::size_t i = 5; i < found.size(); ++i) doomed.push_back(found[i].name);
    }
    // One recording that cannot go must not keep the rest on every later prune.
    std::uint64_t removed = 0;
    std::optional<std::string> failure;
    for (const std::string& name : doomed) {
        const int error = remove(dir.get(), name);
        if (error == 0) {
            ++removed;
        } else if (error != ENOENT && !failure) {
            failure = fmt::format("Could not remove recording {}: {}", (folder / name).string(), errno_text(error));
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return removed;
}

}  // namespace vestral::capture
