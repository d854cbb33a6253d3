/*
 * Uploads a granted media file with form fields to the paired server and decodes the answer. Both
 * commands check the paired client, read its token, resolve the grant and build a form, then share
 * upload_and_decode. A form is a text prefix, an open file and a text suffix, so the file is
 * streamed in pieces and not loaded whole. Fields are added to the suffix, behind the file, and
 * the form must be closed once, after the last field and before sending, because the announced
 * length is computed from these parts.
 */
#include "remote_compute/remote_transcription.h"

#include <unistd.h>

#include <cerrno>

#include "common/io_error.h"
#include "common/random_token.h"
#include "common/text.h"
#include "local_transcribe/local_transcription.h"
#include "local_transcribe/media_kernel.h"
#include "records/text_sanitizers.h"

namespace vestral::remote_compute {
namespace {

// Given separately to the writes of the head, the prefix and the suffix; it is not a limit for the
// upload as a whole.
constexpr std::chrono::seconds kUploadWriteTimeout{120};
constexpr std::chrono::seconds kUploadResponseTimeout{1800};
// A transcript with word times is the largest reply; five minutes carry the 64 MiB cap at about
// 2 Mbit/s, while the silent wait for the result stays the response time-out.
constexpr std::chrono::seconds kUploadReplyLimit{300};
// Applies to one piece of the file, so a large upload may take long as long as each piece gets
// through in time.
constexpr std::chrono::seconds kFilePieceTimeout{10};

// Filled by position: sending, flushing, waiting for the result, reading it. A swap would still
// compile and report the wrong stage.
ExchangeTexts upload_texts() {
    return {"Timed out sending the remote transcription request.", "Timed out flushing the remote transcription request.",
            "Timed out waiting for the remote transcription result.", "Could not read the remote transcription result"};
}

// Field names and file names inside double quotation marks.
std::string form_quoted(std::string_view text) { return "\"" + desktop::quoted_string_escape(text) + "\""; }

// The two dashes after the boundary mark the end of the form. A field added after this would lie
// outside it.
void close_form(RemoteMultipartUpload& upload) { upload.suffix += "--" + upload.boundary + "--\r\n"; }

std::expected<RemoteHttpReply, std::string> upload_and_decode(const ConnectedServer& server, const std::string& path,
                                                              const std::string& accept, RemoteMultipartUpload upload,
                                                              const RunningRequests& running) {
    // An error here means that no parsed answer came back; what the server did answer is left to
    // the decoding below.
    auto response = upload_remote_media_request(server, path, accept, std::move(upload), running);
    if (!response) return std::unexpected(response.error());
    return decode_remote_response_text(*response);
}

}  // namespace

std::expected<RemoteMultipartUpload, std::string> build_remote_multipart_upload(const media_grants::MediaGrant& grant) {
    // Returns the file already open, and the upload reads from that same descriptor instead of
    // opening the path again later.
    auto file = media_grants::inspect_selected_media(grant);
    if (!file) return std::unexpected(file.error());
    auto random = random_token_hex();
    if (!random) return std::unexpected("Could not make a multipart boundary: " + random.error().to_string());
    RemoteMultipartUpload upload;
    // A new random boundary for each upload. With 32 characters of the token it is 47 long, within
    // the 70 that the multipart standard allows.
    upload.boundary = "vestral-remote-" + random->substr(0, 32);
    upload.content_type = "multipart/form-data; boundary=" + upload.boundary;
    // The empty line ends the part's headers, so the file's first byte must follow the prefix
    // directly. The display name is escaped, which keeps a quotation mark in it from ending the
    // file name early.
    upload.prefix = "--" + upload.boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + form_quoted(grant.display_name) +
                    "\r\nContent-Type: application/octet-stream\r\n\r\n";
    upload.file = std::move(*file);
    // The size recorded with the grant. send_upload announces this number and must then deliver
    // exactly that many bytes.
    upload.file_length = grant.size;
    // This line break ends the file's part; the fields and the closing boundary are appended after
    // it.
    upload.suffix = "\r\n";
    return upload;
}

std::expected<void, std::string> append_multipart_text_field(RemoteMultipartUpload& upload, std::string_view name, std::string_view value) {
    // A value holding the boundary could be read as the end of its part. The refusal comes before
    // the suffix is touched, so the upload is left as it was.
    if (name.find(upload.boundary) != std::string_view::npos || value.find(upload.boundary) != std::string_view::npos) {
        return std::unexpected(std::string("A remote transcription field contains the multipart boundary."));
    }
    upload.suffix += "--" + upload.boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(name) + "\r\n\r\n";
    // The value goes in as it is; unlike the name, it is not escaped.
    upload.suffix.append(value).append("\r\n");
    return {};
}

std::expected<RemoteMultipartUpload, std::string> build_remote_transcription_form(const desktop::RemoteTranscribeFileOptions& options,
                                                                                  const media_grants::MediaGrant& grant) {
    auto upload = build_remote_multipart_upload(grant);
    if (!upload) return std::unexpected(upload.error());
    // These two are sent even when empty. The optional fields below are left out when absent, so
    // the server can tell "not given" from a given value.
    std::vector<std::pair<std::string, std::string>> fields{{"model", options.model}, {"response_format", options.response_format}};
    // Trimmed, and left out when nothing but blanks remains.
    if (auto id = local_transcribe::trimmed_non_blank(options.transcription_id)) fields.emplace_back("transcription_id", *id);
    if (auto language = local_transcribe::language_hint(options.language)) fields.emplace_back("language", *language);
    // Three states: true and false are both sent as text, and an absent option sends no field.
    if (options.diarize) fields.emplace_back("diarize", *options.diarize ? "true" : "false");
    if (options.timestamp_granularities) {
        // One field for each entry under the same name, so two granularities become two parts.
        for (const auto& g : *options.timestamp_granularities) fields.emplace_back("timestamp_granularities[]", g);
    }
    if (auto precision = local_transcribe::trimmed_non_blank(options.timeline_precision)) fields.emplace_back("timeline_precision", *precision);
    if (options.phrase_bias) {
        // Each phrase is a part of its own, which spares it a separator that a phrase might itself
        // contain. The boost can be sent even when the list of phrases is empty.
        for (const auto& phrase : options.phrase_bias->phrases) fields.emplace_back("hotword", phrase);
        if (options.phrase_bias->boost) fields.emplace_back("hotword_boost", local_transcribe::format_hotword_boost(*options.phrase_bias->boost));
    }
    for (const auto& [name, value] : fields) {
        // One refused field gives up the whole form, so no request goes out with a field missing.
        if (auto added = append_multipart_text_field(*upload, name, value); !added) return std::unexpected(added.error());
    }
    close_form(*upload);
    return upload;
}

std::expected<RemoteMultipartUpload, std::string> build_remote_precise_timeline_body(
    const desktop::RemotePreciseTimelineOptions& options, const media_grants::MediaGrant& grant) {
    // Checked before the file is opened and before the transcript is copied into the form.
    if (options.transcript_json.size() > kMaxTimelineTranscriptBytes) {
        return std::unexpected(std::string("Transcript exceeds the timeline refinement size limit."));
    }
    auto upload = build_remote_multipart_upload(grant);
    if (!upload) return std::unexpected(upload.error());
    // The response format and the word times are fixed here and not open to the caller; of the
    // fields, the language alone is optional.
    std::vector<std::pair<std::string, std::string>> fields{
        {"transcript_json", options.transcript_json}, {"response_format", "verbose_json"}, {"word_timestamps", "true"}};
    if (auto language = local_transcribe::language_hint(options.language)) fields.emplace_back("language", *language);
    for (const auto& [name, value] : fields) {
        if (auto added = append_multipart_text_field(*upload, name, value); !added) return std::unexpected(added.error());
    }
    close_form(*upload);
    return upload;
}

namespace {

// Head, form and file over an open connection, then the answer; the file goes piece by piece.
std::expected<RemoteHttpResponse, std::string> send_upload(PinnedConnection& connection, const ConnectedServer& server,
                                                           const std::string& path, const std::string& accept,
                                                           RemoteMultipartUpload& upload) {
    const ExchangeTexts texts = upload_texts();
    std::uint64_t length = upload.prefix.size() + upload.suffix.size();
    // The request announces prefix, file and suffix together: 500 bytes of form text and a file of
    // 1000 give 1500. A sum that would overflow is held at UINT64_MAX instead of wrapping round to
    // a small length.
    length = upload.file_length > UINT64_MAX - length ? UINT64_MAX : length + upload.file_length;
    auto head = write_remote_http_request(server.host, server.port, "POST", path, accept, length, upload.content_type, server.token,
                                          {{"X-Vestral-Remote-Compute", "client"}});
    if (!head) return std::unexpected(head.error());
    for (std::string_view part : {std::string_view(*head), std::string_view(upload.prefix)}) {
        if (auto w = write_request_part(connection, part, kUploadWriteTimeout, texts.send_timeout); !w) return std::unexpected(w.error());
    }
    // Exactly the announced bytes: a file that now ends early is no longer the granted one.
    std::vector<char> piece(kRequestPieceBytes);
    // Counts down from the granted size, so if the file has grown since, the extra bytes are not
    // sent.
    for (std::uint64_t left = upload.file_length; left > 0;) {
        ssize_t n = ::read(upload.file.get(), piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
        // An interrupted read has consumed nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("Could not read selected file for remote transcription: " + IoError::last().to_string());
        if (n == 0) return std::unexpected(std::string(media_grants::kChangedAfterGrantText));
        if (auto w = write_request_part(connection, std::string_view(piece.data(), static_cast<std::size_t>(n)), kFilePieceTimeout,
                                        "Timed out sending Vestral remote request.");
            !w) {
            return std::unexpected(w.error());
        }
        // Takes off what was really read, because a read may return less than was asked for.
        left -= static_cast<std::uint64_t>(n);
    }
    if (auto w = write_request_part(connection, upload.suffix, kUploadWriteTimeout, texts.send_timeout); !w) return std::unexpected(w.error());
    // The wait for the result and the reading of the reply have separate limits, so a long
    // transcription does not use up the time for its transfer.
    auto raw = connection.read_to_end(texts, kUploadResponseTimeout, kUploadReplyLimit);
    if (!raw) return std::unexpected(raw.error());
    auto response = parse_remote_http_response(*raw);
    if (!response) return std::unexpected(response.error());
    // Taken from the live connection rather than from the stored pairing.
    response->server_fingerprint = connection.fingerprint();
    return response;
}

}  // namespace

std::expected<RemoteHttpResponse, std::string> upload_remote_media_request(const ConnectedServer& server, const std::string& path,
                                                                           const std::string& accept, RemoteMultipartUpload upload,
                                                                           const RunningRequests& running) {
    // The connection is opened against the stored fingerprint before the token or any part of the
    // file is written. The upload is held by value, so its file stays open until send_upload has
    // returned.
    auto connection = PinnedConnection::open(server.host, server.port, ServerPin::of(server.fingerprint), &running);
    if (!connection) return std::unexpected(connection.error());
    return send_upload(*connection, server, path, accept, upload);
}

std::expected<RemoteHttpReply, std::string> remote_compute_transcribe_file(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                           media_grants::MediaGrantRegistry& grants,
                                                                           const desktop::RemoteTranscribeFileOptions& options,
                                                                           const std::optional<std::string>& expected_fingerprint) {
    auto client = require_connected_remote_client(store);
    if (!client) return std::unexpected(client.error());
    // Optional: without it the currently paired server is accepted. With it, a request meant for
    // one server is not sent to another one paired since, and a mismatch returns before the
    // credential is read.
    if (expected_fingerprint) {
        if (auto same = require_same_paired_server(*expected_fingerprint, *client->server_fingerprint); !same) {
            return std::unexpected(same.error());
        }
    }
    // Fingerprint and device id are dereferenced unchecked, relying on
    // require_connected_remote_client to succeed only when both are set.
    auto token = read_remote_credential(credentials, *client->server_fingerprint, *client->device_id);
    if (!token) return std::unexpected(token.error());
    auto grant = media_grants::resolve_media_grant(grants, options.grant_id);
    if (!grant) return std::unexpected(grant.error());
    auto form = build_remote_transcription_form(options, **grant);
    if (!form) return std::unexpected(form.error());
    // Built from the same client value that passed the fingerprint check, so the upload goes to
    // the server that was checked.
    ConnectedServer server{client->host, client->port, *client->server_fingerprint, std::move(*token)};
    // Plain text is accepted too, because the caller chooses the response format.
    return upload_and_decode(server, "/v1/audio/transcriptions", "application/json, text/plain", std::move(*form), *store.requests);
}

std::expected<RemoteHttpReply, std::string> remote_compute_precise_timeline(std::string_view window, RemoteComputeStore& store,
                                                                            platform::CredentialStore* credentials,
                                                                            media_grants::MediaGrantRegistry& grants,
                                                                            const desktop::RemotePreciseTimelineOptions& options) {
    if (window != "main") return std::unexpected(std::string("Timeline refinement is only available in the main window."));
    auto client = require_connected_remote_client(store);
    if (!client) return std::unexpected(client.error());
    // Required here, while transcribing a file leaves it optional. As there, it comes before the
    // credential and the grant are touched.
    if (auto same = require_same_paired_server(options.expected_server_fingerprint, *client->server_fingerprint); !same) {
        return std::unexpected(same.error());
    }
    auto token = read_remote_credential(credentials, *client->server_fingerprint, *client->device_id);
    if (!token) return std::unexpected(token.error());
    auto grant = media_grants::resolve_media_grant(grants, options.grant_id);
    if (!grant) return std::unexpected(grant.error());
    auto body = build_remote_precise_timeline_body(options, **grant);
    if (!body) return std::unexpected(body.error());
    ConnectedServer server{client->host, client->port, *client->server_fingerprint, std::move(*token)};
    // Asks for JSON alone, matching the response format fixed in the form.
    return upload_and_decode(server, "/v1/audio/precise-timeline", "application/json", std::move(*body), *store.requests);
}

}  // namespace vestral::remote_compute
