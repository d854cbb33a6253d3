#pragma once
// The media endpoints: file transcription, precise timeline and Voice ID uploads (multipart, with
// or without a declared length), and the progress and control endpoints of transcriptions.
#include <cstdint>
#include <string_view>

namespace vestral::kernel {

// Uploads carry whole media files; every other request stays under the server's small limit.
inline constexpr uint64_t kMediaUploadBodyLimit = 1ull << 30;

// True for the request targets that upload media.
bool is_media_upload_target(std::string_view target);

// True for the progress reads and the pause, resume and cancel of transcriptions.
bool is_transcription_control(std::string_view method, std::string_view path);

}  // namespace vestral::kernel
