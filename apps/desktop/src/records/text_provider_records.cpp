/*
 * Decodes the stored provider credential and flattens the array reply of a translation into one
 * string.
 */
#include "records/text_provider_records.h"

namespace vestral::desktop {

json::Result<StoredCredential> stored_credential_from_bytes(std::string_view text) {
    return json::from_text<StoredCredential>(text);
}

std::string join_array_reply_text(const json::Value::Array& elements) {
    std::string out;
    for (const json::Value& element : elements) {
        if (const std::string* s = element.as_string()) {
            out += *s;
        } else if (const json::Value::Array* a = element.as_array(); a != nullptr && !a->empty()) {
            // Only the first entry counts: [["Hel","x"],"lo",[],7] gives "Hello", the empty array
            // and the number adding nothing.
            if (const std::string* first = a->front().as_string()) out += *first;
        }
    }
    return out;
}

}  // namespace vestral::desktop
