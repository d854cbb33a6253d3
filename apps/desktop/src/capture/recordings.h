#pragma once
// Saved capture recordings: WAV files (PCM16 mono, 44-byte header) named after the capture's
// label and the time of saving, directly in the recordings folder, and their pruning.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace vestral::capture {

// The user's Documents folder (else the home folder, else the temporary folder) joined with
// "Vestral Recordings"; resolving it does not create it.
std::filesystem::path recordings_directory();

// A recording as a capture makes it: the samples go to a hidden file of `folder` (created as
// needed) as they come, so a capture of any length holds only a small buffer. `finish` writes
// "{label or recording}-{unix seconds}.wav" and returns its path. The file appears whole or not
// at all, and never replaces another: a name already taken gets "-2", "-3" … before ".wav". A
// writer dropped unfinished (a failed or abandoned capture) removes its hidden file.
class RecordingWriter {
public:
    RecordingWriter(std::filesystem::path folder, std::uint32_t sample_rate);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // A file that cannot be written (a full disk) is given up at once and the capture goes on;
    // `finish` then reports why.
    void append(std::span<const std::int16_t> samples);
    std::expected<std::filesystem::path, std::string> finish(const std::optional<std::string>& label);
    // Sample bytes held in memory, not yet written.
    std::size_t buffered_bytes() const { return buffer_.size(); }

private:
    void open();
    void write_buffer();
    void fail(std::string text);
    void discard();

    std::filesystem::path folder_;
    std::uint32_t sample_rate_;
    std::uint64_t samples_ = 0;
    std::vector<std::uint8_t> buffer_;
    UniqueFd fd_;
    std::filesystem::path partial_;  // empty while none exists
    std::optional<std::string> failure_;
};

// The whole of a capture at once, as a RecordingWriter saves it.
std::expected<std::filesystem::path, std::string> save_capture_recording(const std::filesystem::path& folder,
                                                                         const std::optional<std::string>& label,
                                                                         std::span<const std::int16_t> samples,
                                                                         std::uint32_t sample_rate);

// The path the last successful save of this process returned.
std::optional<std::filesystem::path> last_saved_recording();

// Removes one entry of an open folder: 0, or the errno of the failure.
using RemoveEntry = std::function<int(int dir_fd, const std::string& name)>;
int unlink_entry(int dir_fd, const std::string& name);

// Removes the recordings older than the retention ("week", "month", "quarter", "year") or all but
// the five newest ("last5"), `kept` (the recording just saved) being one of the five when it is
// in the folder; any other retention removes nothing. Returns how many were removed.
// Only files named as recordings are, directly in the folder; a link to the folder is followed
// as saving follows it. A recording that cannot be removed is passed over; after the others, the
// first such failure is the error.
std::expected<std::uint64_t, std::string> prune_recordings(const std::filesystem::path& folder, std::string_view retention,
                                                           const std::optional<std::filesystem::path>& kept = std::nullopt,
                                                           const RemoveEntry& remove = unlink_entry);

}  // namespace vestral::capture
