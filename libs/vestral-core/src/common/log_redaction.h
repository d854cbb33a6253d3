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
// the desktop's log and of the kernel's passes through it.
std::string redact_url_credentials(std::string_view text);

// One line of this process's own log on standard error, without the credentials its URLs carry;
// written in one call, so that the lines of several threads stay whole.
void write_log_line(std::string_view line);

}  // namespace vestral::log_redaction
