#pragma once
// multipart/form-data bodies (RFC 7578): the boundary from the Content-Type header, then every
// part with its name, optional file name and content type, and its bytes.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string_view data;  // into the body, which must outlive the part
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::expected<std::string, std::string> multipart_boundary(std::string_view content_type);

// Each part costs far more in the table than its bytes in a body: an upload may hold this many.
inline constexpr std::size_t kMaxFormParts = 100'000;
// A part's headers name it and its file in a few hundred bytes; read, they are copied more than
// once, so a head as large as the upload would be held several times over.
inline constexpr std::size_t kMaxPartHeadBytes = 16 * 1024;

// Every part in order. Refuses a body that does not open with the boundary, a part without a
// form-data disposition or name, a body without the closing delimiter, more parts than the cap
// and a part whose headers are longer than their cap.
std::expected<std::vector<FormPart>, std::string> read_multipart_form(std::string_view body, std::string_view boundary);

}  // namespace vestral::kernel
