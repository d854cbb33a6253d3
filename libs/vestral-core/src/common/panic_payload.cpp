/*
 * Rethrows a stored exception inside a try block so that the catch clauses can sort it by type and
 * turn it into text.
 */
#include "common/panic_payload.h"

#include <string_view>

namespace vestral {

std::string panic_payload_message(const std::exception_ptr& payload) {
    try {
        // Rethrowing an empty pointer is undefined, so it skips to the fallback text.
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const std::string_view& text) {
        return std::string(text);
    } catch (const char* text) {
        return text ? text : "";
    } catch (...) {
    }
    return "<non-string panic payload>";
}

}  // namespace vestral
