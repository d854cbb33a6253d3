/*
 * Performs one GET for a catalog or manifest and returns its body as decoded text. Failures are
 * flattened into a single line by way of an ErrorChain.
 */
#include "catalog_sync/catalog_http.h"

#include <fmt/format.h>

#include "catalog/catalog_resolution.h"
#include "catalog_sync/response_text.h"
#include "updater/http_get.h"

namespace vestral::catalog_sync {

std::string error_chain_text(const ErrorChain& error) {
    std::string text = error.text;
    for (const auto& cause : error.causes) text += ": " + cause;
    return text;
}

namespace {

ErrorChain chain_of(const desktop::HttpGetFailure& failure, const std::string& url) {
    if (failure.status) {
        // A status of 503 reads as "server" and 404 as "client"; the status case carries no
        // causes.
        return {fmt::format("HTTP status {} error ({}) for url ({})", *failure.status >= 500 ? "server" : "client",
                            failure.text, url),
                {}};
    }
    // Without a status the failure becomes the one cause, with the detail preferred over the
    // general text.
    return {fmt::format("error sending request for url ({})", url),
            {failure.detail.empty() ? failure.text : failure.detail}};
}

}  // namespace

std::expected<std::string, catalog::CatalogError> http_get_bytes(const CatalogClientSettings& client,
                                                                  std::string_view location, const std::string& url) {
    // The stop flag is passed as a raw pointer, so client must keep its shared flag alive until
    // this call returns.
    auto response = desktop::http_get_response({.url = url,
                                                .ca_file = client.ca_file,
                                                .max_body_bytes = catalog::kCatalogMaxBytes,
                                                .connect_timeout = client.connect_timeout,
                                                .response_timeout = client.response_timeout,
                                                .body_timeout = client.body_timeout,
                                                .accept_below_400 = true,
                                                .stop = client.stop.get()});
    if (!response) {
        return std::unexpected(catalog::CatalogError{
            catalog::CatalogError::Read{std::string(location), error_chain_text(chain_of(response.error(), url))}});
    }
    // Signatures are later checked against this decoded text, not the raw body, so a change in
    // decoding can make verification fail.
    return decode_response_text(response->body, response->content_type);
}

}  // namespace vestral::catalog_sync
