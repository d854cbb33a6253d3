#pragma once
// Redaction of log text: of text quoted into a log, authorization headers, bearer tokens,
// model-hosting access tokens, text-provider keys, key, token, secret and password assignments
// and JSON members, credentials in URLs, and user-profile folder names.
// Line breaks are kept; callers that flatten them do so themselves.
#include <string>
#include <string_view>

namespace vestral::log_redaction {

std::string redact_log_text(std::string_view text);

// Only the credentials URLs carry (user names and passwords, secret query values): every line of
// the desktop log passes through it.
std::string redact_url_credentials(std::string_view text);

}  // namespace vestral::log_redaction
