/*
 * Decodes the two pairing replies from body text into typed records, handing read errors back in
 * the result.
 */
#include "records/pairing_records.h"

namespace vestral::desktop {

json::Result<PairingRequestResponse> pairing_request_response_from_bytes(std::string_view body) {
    return json::from_text<PairingRequestResponse>(body);
}

json::Result<PairingCredentialResponse> pairing_credential_response_from_bytes(std::string_view body) {
    return json::from_text<PairingCredentialResponse>(body);
}

}  // namespace vestral::desktop
