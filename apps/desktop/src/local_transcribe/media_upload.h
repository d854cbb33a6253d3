#pragma once
// One streamed multipart upload to the managed kernel: the granted file first, read from its
// opened handle, then plain text fields; chunked transfer coding, no proxy, no redirects, a
// 10-second limit on connecting, and a limit on going without progress while the request is
// sent or the reply read. The wait between the two (the kernel at work) has none.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace vestral::local_transcribe {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why an upload that was ended as the run ends failed.
inline constexpr std::string_view kUploadEndedText = "the request was ended as Vestral quits";

struct MediaUpload {
    std::string url;
    HeaderList headers;        // sent as given, after a check that each value is a valid header value
    std::string file_field;    // "file" or "source_audio"
    std::string file_name;     // the grant's display name
    UniqueFd file;
    uint64_t file_size = 0;    // the grant's length: exactly this many bytes are sent
    std::vector<std::pair<std::string, std::string>> fields;  // name, value, in order
    std::chrono::milliseconds stall_limit{30'000};
    // Once raised, the exchange ends within about a second, wherever it is.
    std::shared_ptr<const std::atomic<bool>> ended;
};

struct UploadReplyHead {
    uint16_t status = 0;
    HeaderList headers;  // in order received, names as sent
};

// Why an upload ended without a whole reply.
struct UploadFailure {
    enum class Stage { Client, FilePart, Reach, Refused, Read };
    Stage stage = Stage::Reach;
    std::string message;  // the facility's own text; for Refused, a check's complete error text
};

struct UploadReply {
    UploadReplyHead head;
    std::string body;  // decoded text
};

// `check_head` runs once the status line and headers arrived, before the body is read; its
// error ends the exchange.
using HeadCheck = std::function<std::expected<void, std::string>(const UploadReplyHead&)>;
// Runs after the client is built and before anything is sent; its error ends the upload.
using BeforeDispatch = std::function<std::expected<void, std::string>()>;

std::expected<UploadReply, UploadFailure> send_media_upload(MediaUpload upload, const BeforeDispatch& before_dispatch,
                                                            const HeadCheck& check_head);

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);
// Tab or 32..126 only.
bool is_visible_ascii(std::string_view value);
// The body as text in the charset its content type names (UTF-8 when none), malformed
// sequences replaced by U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace vestral::local_transcribe
