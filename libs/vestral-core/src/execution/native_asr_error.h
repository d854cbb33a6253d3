#pragma once
// The request-level error of native recognition: what a transcription request tells its caller.
#include <cstdint>
#include <string>

namespace vestral::execution {

struct NativeAsrError {
    enum class Kind : std::uint8_t { ModelPackUnsupported, SessionFailed };
    Kind kind;
    std::string detail;

    static NativeAsrError model_pack_unsupported(std::string reason) { return {Kind::ModelPackUnsupported, std::move(reason)}; }
    static NativeAsrError session_failed(std::string message) { return {Kind::SessionFailed, std::move(message)}; }
    std::string to_string() const;
};

}  // namespace vestral::execution
