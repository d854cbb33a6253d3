#include "execution/native_asr_error.h"

namespace vestral::execution {

std::string NativeAsrError::to_string() const {
    switch (kind) {
        case Kind::ModelPackUnsupported: return "Native ASR model pack is unsupported: " + detail + ".";
        case Kind::SessionFailed: return "Native ASR session failed: " + detail + ".";
    }
    return {};
}

}  // namespace vestral::execution
