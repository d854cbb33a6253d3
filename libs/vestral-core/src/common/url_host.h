#pragma once
// The host of a URL as a browser's URL parser (the WHATWG URL standard) sees it, and whether
// libcurl, which fetches it, agrees: for checks that allow or refuse a download location by its
// host.
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// The lower-case domain of an absolute "https" URL. Nothing when the text does not parse as one,
// or when its host is an IP address or a non-ASCII (internationalised) domain, which this
// parser does not map.
std::optional<std::string> https_url_domain(std::string_view url);

// That domain only when libcurl, which fetches the URL, reads the same host in it: the two
// parsers differ on some addresses (a backslash ends the host for a browser, not for libcurl).
std::optional<std::string> https_url_fetched_domain(std::string_view url);

}  // namespace vestral
