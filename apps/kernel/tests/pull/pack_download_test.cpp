// Pack downloads against a loopback HTTPS server with a test CA: resumes after drops and pauses,
// restarts when the server's copy changed, and the size, digest, status and scheme refusals.
#include "pack_download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "common/sha256.h"
#include "common/text.h"
#include "held_lookup.h"
#include "local_https_server.h"
#include "small_disk.h"
#include "test_pki.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using vestral::testing::CannedResponse;
using vestral::testing::LocalHttpsServer;
using vestral::testing::read_bytes;
using vestral::testing::TempDir;

// Where the canned connections break off: 120,000 of the 300,000 bytes, so a continuation from
// there carries the other 180,000. The offset in a Range header shows whether the staged bytes
// were counted right.
constexpr size_t kPackSize = 300'000;
constexpr size_t kHalf = 120'000;

// Repeatable filler from a 32-bit xorshift: the same seed gives the same pack, and tests use two
// seeds where they need copies of equal size but different digest. The seed must not be 0, since
// the shifts would then yield nothing but zeros.
std::string pack_bytes(uint32_t seed) {
    std::string bytes(kPackSize, '\0');
    for (char& c : bytes) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        // Keeps the low 8 bits of the state; the full 32 bits carry on to the next byte.
        c = static_cast<char>(seed);
    }
    return bytes;
}

// Lower-case hex, the form the target takes and the mismatch message prints, so a test can compare
// the whole text.
std::string digest_of(const std::string& bytes) { return hex_lower(sha256(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))); }

// The tag is passed with its quotes, as it stands in the header, so a weak one such as W/"v1" goes
// through unchanged.
CannedResponse whole(const std::string& body, std::string etag = "\"v1\"") {
    return {.status = 200, .body = body, .extra_headers = fmt::format("ETag: {}\r\n", etag)};
}

// The first `cut` bytes, announced as the whole pack: the connection ends early.
CannedResponse dropped(const std::string& body, size_t cut, std::string etag = "\"v1\"") {
    return {.status = 200, .body = body.substr(0, cut), .extra_headers = fmt::format("ETag: {}\r\n", etag),
            .announced_length = body.size()};
}

// The answer to a continuation: the bytes from `from` on, with a matching Content-Range. Passing
// `range_start` makes the header disagree with the body: rest(body, 120000, tag, 119990) sends the
// bytes from 120,000 but announces 119990-299999/300000.
CannedResponse rest(const std::string& body, size_t from, std::string etag = "\"v1\"", size_t range_start = SIZE_MAX) {
    if (range_start == SIZE_MAX) range_start = from;
    // The end of a Content-Range is inclusive, hence the size less one.
    return {.status = 206,
            .body = body.substr(from),
            .extra_headers = fmt::format("ETag: {}\r\nContent-Range: bytes {}-{}/{}\r\n", etag, range_start,
                                         body.size() - 1, body.size())};
}

// Each test scripts the answers of a loopback server by path, runs a download into `staging_`,
// then checks the outcome, the staged file and the request heads the server saw. The callbacks set
// in download() record progress and notes on the side.
class PackDownload : public ::testing::Test {
protected:
    // The test CA and server certificate are made once and serve the whole suite; the servers
    // themselves are made per test in SetUp().
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->pki = vestral::testing::make_test_pki(shared_->dir.path());
    }
    static void TearDownTestSuite() { delete shared_; }

    // Tests that loop over cases call this again to get a server with no recorded requests. It
    // replaces nothing else: the staged file, `progress_`, `notes_` and `control_` carry over, so
    // a loop clears those it checks. Read origin() after the call, not before.
    void SetUp() override { server_ = std::make_unique<LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key); }

    // Size and digest are taken from `body`, the pack the test wants to end up with, whatever the
    // server is scripted to send. `partial` belongs to the caller: passing the same one to a
    // second call lets that call continue the first.
    std::expected<void, backend::PullError> download(const std::string& body, PartialDownload& partial,
                                                     std::string url = {}) {
        PackDownloadTarget target{url.empty() ? server_->origin() + "/pack.vstr" : url, body.size(), digest_of(body)};
        PackDownloadOptions options;
        options.ca_file = shared_->pki.ca_pem;
        options.control = &control_;
        options.progress = [this](uint64_t done) {
            progress_.push_back(done);
            // The pause is requested from inside the progress callback, so it comes while the body
            // is still arriving. `control_` stays at Pause afterwards until a test sets it back.
            if (pause_after_ && done >= *pause_after_) control_ = PullControl::Pause;
        };
        // Notes are the events a download reports and survives, such as a restart; the error that
        // ends it is the return value instead.
        options.note = [this](const backend::PullError& e) { notes_.push_back(e.to_string()); };
        return download_pack(target, staging_, partial, options);
    }

    // at() throws when there were fewer requests than expected, so tests assert the number of
    // heads first where it could fall short.
    std::string head(size_t i) const { return server_->request_heads().at(i); }

    struct Shared {
        TempDir dir;
        vestral::testing::TestPki pki;
    };
    // A plain pointer, so that the directory with the keys goes away in TearDownTestSuite() and
    // not at static destruction.
    static inline Shared* shared_ = nullptr;
    TempDir home_;
    // Built from `home_`, which therefore has to be declared before it.
    std::filesystem::path staging_ = home_ / "pack.partial";
    std::unique_ptr<LocalHttpsServer> server_;
    // Atomic because the cancel test writes it from a second thread while the download reads it
    // through `options.control`.
    std::atomic<PullControl> control_{PullControl::Run};
    // Unset means the download is never paused; otherwise the byte count at which the progress
    // callback asks for it.
    std::optional<uint64_t> pause_after_;
    std::vector<uint64_t> progress_;
    std::vector<std::string> notes_;
};

// The continuation is conditional on the copy's ETag only when that tag is strong: a weak one
// may not be sent in If-Range, and a server would answer it with the whole file every time.
TEST_F(PackDownload, ADroppedConnectionIsResumedWithRangeAndVerified) {
    const std::string body = pack_bytes(7);
    // An empty second value stands for a request that must carry no If-Range at all. The weak tag
    // still gets a Range request, only without the condition.
    for (const auto& [etag, if_range] : {std::pair<std::string, std::string>{"\"v1\"", "If-Range: \"v1\""},
                                         {"W/\"v1\"", ""}}) {
        SCOPED_TRACE(etag);
        SetUp();
        progress_.clear();
        std::filesystem::remove(staging_);
        // 120,000 bytes and a drop, then the remaining 180,000: one call to download() uses both
        // answers, since a dropped connection is resumed within the call.
        server_->route("/pack.vstr", {dropped(body, kHalf, etag), rest(body, kHalf, etag)});
        PartialDownload partial;
        auto done = download(body, partial);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(read_bytes(staging_), body);
        ASSERT_EQ(server_->request_heads().size(), 2u);
        EXPECT_EQ(head(0).find("Range:"), std::string::npos);
        EXPECT_NE(head(1).find(fmt::format("Range: bytes={}-", kHalf)), std::string::npos) << head(1);
        // Compares presence with expectation, so it fails both when a strong tag is left out and
        // when a weak one is sent.
        EXPECT_EQ(head(1).find("If-Range:") != std::string::npos, !if_range.empty()) << head(1);
        if (!if_range.empty()) {
            EXPECT_NE(head(1).find(if_range), std::string::npos) << head(1);
        }
        // A restart would make the progress fall back, so a sorted record shows that the first
        // 120,000 bytes were kept.
        EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
        EXPECT_EQ(progress_.back(), kPackSize);
        EXPECT_TRUE(notes_.empty());
    }
}

// An error answer's ETag names its error page, not the copy the staged bytes came from.
TEST_F(PackDownload, AnErrorAnswerKeepsTheETagOfTheStagedBytes) {
    const std::string body = pack_bytes(6);
    const CannedResponse busy{.status = 503, .body = "busy", .extra_headers = "ETag: \"error-page\"\r\n"};
    // The first call uses up two answers, the drop and the 503 that meets its resume; the second
    // call gets the third.
    server_->route("/pack.vstr", {dropped(body, kHalf), busy, rest(body, kHalf)});
    PartialDownload partial;
    auto failed = download(body, partial);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), backend::PullError::Kind::HttpUnexpectedStatus);
    // The same `partial` and staged file go in again. Had the 503 overwritten the stored tag, this
    // request would ask with "error-page" in If-Range.
    auto done = download(body, partial);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    ASSERT_EQ(server_->request_heads().size(), 3u);
    EXPECT_NE(head(2).find(fmt::format("Range: bytes={}-", kHalf)), std::string::npos) << head(2);
    EXPECT_NE(head(2).find("If-Range: \"v1\""), std::string::npos) << head(2);
    EXPECT_TRUE(notes_.empty());
}

// In each case the first 120,000 bytes come from `body`, and the second answer cannot be appended
// to them. Where the final pack is `changed`, a single byte kept from the old copy would fail the
// digest.
TEST_F(PackDownload, AContinuationThatDoesNotFitStartsOverFromZero) {
    const std::string body = pack_bytes(8);
    const std::string changed = pack_bytes(9);
    struct Case {
        std::string name;
        CannedResponse second;
        std::string final_body;
    };
    const std::vector<Case> cases = {
        {"range at another offset", rest(body, kHalf, "\"v1\"", kHalf - 10), body},
        {"another ETag", rest(changed, kHalf, "\"v2\""), changed},
        {"whole copy instead of a range", whole(changed, "\"v2\""), changed},
        {"a range beyond a shorter copy", {.status = 416}, changed},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        SetUp();
        notes_.clear();
        progress_.clear();
        std::filesystem::remove(staging_);
        std::vector<CannedResponse> answers{dropped(body, kHalf), t.second};
        // A 200 already brings the whole copy and is taken as it is, two requests in all. After
        // the 206 and 416 answers the download has to ask once more, so a full copy is scripted as
        // the third answer.
        const bool asked_again = t.second.status != 200;
        if (asked_again) answers.push_back(whole(t.final_body, "\"v2\""));
        server_->route("/pack.vstr", answers);
        PartialDownload partial;
        auto done = download(t.final_body, partial);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(read_bytes(staging_), t.final_body);
        // The progress falls back to 0 when the copy starts over: its growth counts every byte read.
        uint64_t grown = 0;
        // Adds up the rises and skips the falls: 0 to 120,000, back to 0, then 0 to 300,000 gives
        // 420,000. Bytes of a refused continuation must not show up in the sum.
        for (size_t i = 1; i < progress_.size(); ++i) grown += progress_[i] > progress_[i - 1] ? progress_[i] - progress_[i - 1] : 0;
        EXPECT_EQ(grown, kHalf + kPackSize);
        if (asked_again) {
            ASSERT_EQ(server_->request_heads().size(), 3u);
            // The restart must ask for the whole file; with a Range it would continue the very
            // bytes just given up.
            EXPECT_EQ(head(2).find("Range:"), std::string::npos) << head(2);
            ASSERT_EQ(notes_.size(), 1u);
            EXPECT_EQ(notes_[0], fmt::format("HTTP resume for '{}/pack.vstr' could not safely append, so the partial "
                                             "download was restarted",
                                             server_->origin()));
        }
    }
}

// After two restarts from the beginning, a third continuation that does not fit ends the download
// and says it stopped, not that it restarted.
TEST_F(PackDownload, AContinuationThatNeverFitsStopsAfterTwoRestarts) {
    const std::string body = pack_bytes(8);
    const CannedResponse misplaced = rest(body, kHalf, "\"v1\"", kHalf - 10);
    // Three rounds of a drop followed by a misplaced range. The first two misfits each cause a
    // restart, with a note; the third ends the download, so there are two notes and one error.
    server_->route("/pack.vstr", {dropped(body, kHalf), misplaced, dropped(body, kHalf), misplaced, dropped(body, kHalf), misplaced});
    PartialDownload partial;
    auto done = download(body, partial);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), fmt::format("HTTP resume for '{}/pack.vstr' could not safely append after 2 restarts "
                                                    "from the beginning, so the download was stopped",
                                                    server_->origin()));
    EXPECT_EQ(notes_.size(), 2u);
}

// A server may answer a continuation with less than the rest (a capped part): the download asks
// again from where that part ended.
TEST_F(PackDownload, APartEndingBeforeThePacksEndIsContinuedFromItsEnd) {
    const std::string body = pack_bytes(15);
    constexpr size_t kPart = 50'000;
    // Bytes 120,000 to 169,999 of 300,000. The answer is complete in itself, so only the total in
    // Content-Range tells that more is to come, and the next request must start at 170,000.
    const CannedResponse part{.status = 206,
                              .body = body.substr(kHalf, kPart),
                              .extra_headers = fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", kHalf,
                                                           kHalf + kPart - 1, body.size())};
    server_->route("/pack.vstr", {dropped(body, kHalf), part, rest(body, kHalf + kPart)});
    PartialDownload partial;
    auto done = download(body, partial);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    ASSERT_EQ(server_->request_heads().size(), 3u);
    EXPECT_NE(head(2).find(fmt::format("Range: bytes={}-", kHalf + kPart)), std::string::npos) << head(2);
    EXPECT_TRUE(notes_.empty());
}

// A server that ignores Range answers every continuation with the whole copy: that answer is the
// download from the start, taken as it comes, so drops cost resumes and never a refusal.
TEST_F(PackDownload, AServerThatIgnoresRangeIsReadFromTheStartOnEachResume) {
    const std::string body = pack_bytes(14);
    const CannedResponse drop = dropped(body, kHalf);
    // Five drops are more than the two restarts allowed for continuations that do not fit, so this
    // passes only if a whole copy sent in place of a range does not count against that limit.
    server_->route("/pack.vstr", {drop, drop, drop, drop, drop, whole(body)});
    PartialDownload partial;
    auto done = download(body, partial);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    const auto heads = server_->request_heads();
    ASSERT_EQ(heads.size(), 6u);
    for (size_t i = 1; i < heads.size(); ++i) {
        // The offset stays at 120,000 on every resume because each 200 replaces the staged bytes.
        // Appending them would have moved it to 240,000 by the third request.
        EXPECT_NE(heads[i].find(fmt::format("Range: bytes={}-", kHalf)), std::string::npos) << heads[i];
    }
    // One note for each of the five continuations that was answered from the start.
    EXPECT_EQ(notes_.size(), 5u);
    EXPECT_EQ(progress_.back(), kPackSize);
}

TEST_F(PackDownload, APausedDownloadKeepsItsBytesAndContinuesWhereItStopped) {
    const std::string body = pack_bytes(10);
    CannedResponse slow = whole(body);
    // Small pieces with a delay between them leave time for the pause to take effect before all
    // 300,000 bytes are in.
    slow.piece_size = 16'384;
    slow.piece_delay = std::chrono::milliseconds(5);
    server_->route("/pack.vstr", {slow, rest(body, 0)});
    pause_after_ = 40'000;
    PartialDownload partial;
    auto paused = download(body, partial);
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().to_string(), "Model pack pull was paused: paused by request");
    // Where exactly the download stops depends on how the pieces arrive, so the size is read from
    // the file and bounded: at least the 40,000 that set off the pause, and less than the whole.
    const uint64_t kept = std::filesystem::file_size(staging_);
    EXPECT_GE(kept, 40'000u);
    EXPECT_LT(kept, kPackSize);

    server_->route("/pack.vstr", {rest(body, kept)});
    // Both have to be undone: `control_` still says Pause, and with the threshold left in place
    // the first progress report past 40,000 would pause the download again.
    pause_after_.reset();
    control_ = PullControl::Run;
    auto resumed = download(body, partial);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    EXPECT_NE(server_->request_heads().back().find(fmt::format("Range: bytes={}-", kept)), std::string::npos);
}

// Fields after a chunked body are no head: they name no copy, and endless ones end the exchange
// as a dropped connection does.
TEST_F(PackDownload, FieldsAfterAChunkedBodyAreBounded) {
    const std::string body = pack_bytes(13);
    // A whole raw response with the body as one chunk, its size in hex (300,000 is 493e0), then
    // the closing 0 chunk, the trailer fields and the empty line.
    const auto chunked = [](const std::string& bytes, const std::string& fields) {
        return fmt::format("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n{}\r\n",
                           bytes.size(), bytes, fields);
    };
    std::string endless;
    while (endless.size() < 400 * 1024) endless += "X-Pad: " + std::string(1000, 'a') + "\r\n";
    // In the first case the pack is complete and the trailer's tag has to be ignored. In the
    // second the 120,000 body bytes are followed by some 400 KiB of fields; the exchange is cut
    // off there, and the download resumes from the bytes it has.
    const struct {
        std::string name;
        std::vector<CannedResponse> answers;
        size_t requests;
    } cases[] = {
        {"a tag after the body", {{.raw = chunked(body, "ETag: \"other\"\r\n")}}, 1},
        {"fields without end", {{.raw = chunked(body.substr(0, kHalf), endless)}, rest(body, kHalf)}, 2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        SetUp();
        std::filesystem::remove(staging_);
        server_->route("/pack.vstr", t.answers);
        PartialDownload partial;
        auto done = download(body, partial);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(read_bytes(staging_), body);
        // Holds in both cases: the tag comes from the response head, and "other" from the trailer
        // must not replace it.
        EXPECT_EQ(partial.etag, "\"v1\"");
        EXPECT_EQ(server_->request_heads().size(), t.requests);
    }
}

// A cancel ends a download whose server name is still being looked up; the look-up, which
// nothing can stop, finishes on its own.
TEST_F(PackDownload, ACancelDuringTheNameLookUpEndsTheDownload) {
    // Waits until the look-up is under way before it cancels; a cancel set earlier could end the
    // download without a look-up ever being interrupted.
    std::thread canceller([&] {
        vestral::testing::wait_for_held_lookup();
        control_ = PullControl::Cancel;
    });
    PartialDownload partial;
    auto done = download(pack_bytes(14), partial, std::string("https://") + vestral::testing::kHeldHost + "/pack.vstr");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "Model pack pull was canceled: canceled by request");
    // Still held after download() has returned: the call did not wait for the look-up. It is
    // released only after this check, which would otherwise prove nothing.
    EXPECT_TRUE(vestral::testing::lookup_held());
    vestral::testing::release_held_lookups();
    canceller.join();
}

// Covers refusals before a request (scheme), from the response head (status, unasked part, endless
// line) and from the finished file (size, digest). The exact texts matter, as they are what tells
// these causes apart.
TEST_F(PackDownload, RefusalsNameTheirCause) {
    const std::string body = pack_bytes(11);
    const std::string other = pack_bytes(12);
    struct Case {
        std::string name;
        std::vector<CannedResponse> answers;
        std::string url;  // empty: the server's pack
        std::string expected;
        bool staging_removed;
    };
    const std::string pack_url = server_->origin() + "/pack.vstr";
    const std::string staging = staging_.string();
    // The "other bytes" case has the right size, so it gets as far as the digest. The "shorter
    // copy" announces its own 120,000 bytes and so ends normally: it is a size mismatch, whereas
    // dropped() announces 300,000 and leads to a resume.
    const std::vector<Case> cases = {
        {"plain http", {}, "http://127.0.0.1:1/pack.vstr", "Model pack URL must use https://: http://127.0.0.1:1/pack.vstr", false},
        {"not found", {{.status = 404, .body = "gone"}}, "",
         fmt::format("HTTP response for '{}' returned status 404; expected 200 or 206", pack_url), false},
        {"a part for the whole", {{.status = 206, .body = body, .extra_headers = "Content-Range: bytes 0-99/4096\r\n"}}, "",
         fmt::format("HTTP request failed for '{}': the server answered a request for the whole file with a part of it (status 206)",
                     pack_url),
         false},
        {"other bytes", {whole(other)}, "",
         fmt::format("Downloaded pack sha256 mismatch for '{}': expected {}, got {}", staging, digest_of(body), digest_of(other)), true},
        {"longer copy", {whole(body + "x")}, "",
         fmt::format("Downloaded pack size mismatch for '{}': expected {} bytes, got {} bytes", staging, kPackSize, kPackSize + 1), true},
        {"shorter copy", {whole(body.substr(0, kHalf))}, "",
         fmt::format("Downloaded pack size mismatch for '{}': expected {} bytes, got {} bytes", staging, kPackSize, kHalf), true},
        {"a head line without end", {{.raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a')}}, "",
         fmt::format("HTTP request failed for '{}': a line of the response head is too long", pack_url), false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove(staging_);
        if (!t.answers.empty()) server_->route("/pack.vstr", t.answers);
        PartialDownload partial;
        auto done = download(body, partial, t.url);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().to_string(), t.expected);
        // A file of the wrong size or digest is deleted, since continuing it could never give the
        // pack. The other refusals from the server leave the staging file in place. The plain http
        // case, the one with a URL of its own, must not create it at all.
        EXPECT_EQ(std::filesystem::exists(staging_), !t.staging_removed && t.url.empty());
    }
}

// The line that tells of a location given up keeps where it went but not the user name and
// password a mirror's address carried.
TEST_F(PackDownload, ALocationGivenUpIsLoggedWithoutItsCredentials) {
    const std::string body = pack_bytes(13);
    server_->route("/gone.vstr", {{.status = 404, .body = "gone"}});
    server_->route("/pack.vstr", {whole(body)});
    // Host and port without the scheme, so that a user name and password, or another scheme, can
    // be put in front.
    const std::string authority = server_->origin().substr(std::string_view("https://").size());
    const std::vector<std::string> locations{"https://ann:pa55word@" + authority + "/gone.vstr",
                                             server_->origin() + "/pack.vstr"};
    PackDownloadOptions options;
    options.ca_file = shared_->pki.ca_pem;
    options.control = &control_;
    PartialDownload partial;
    ::testing::internal::CaptureStderr();
    // The target's URL is left empty; the addresses come from `locations`, tried in order.
    auto done = download_from_locations(locations, {"", body.size(), digest_of(body)}, staging_, partial, options);
    // Ends the capture before the first assertion, so that a failing test does not leave stderr
    // redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(logged.find("pa55word"), std::string::npos) << logged;
    EXPECT_NE(logged.find("'https://[redacted]@" + authority + "/gone.vstr'"), std::string::npos) << logged;
}

// Only https is ever asked; a location of another scheme is passed over for the pack's next one.
TEST_F(PackDownload, ALocationThatIsNotHttpsIsPassedOverWithoutARequest) {
    const std::string body = pack_bytes(13);
    server_->route("/pack.vstr", {whole(body)});
    const std::string authority = server_->origin().substr(std::string_view("https://").size());
    PackDownloadOptions options;
    options.ca_file = shared_->pki.ca_pem;
    options.control = &control_;
    PartialDownload partial;
    ::testing::internal::CaptureStderr();
    auto done = download_from_locations(std::vector<std::string>{"http://" + authority + "/pack.vstr", server_->origin() + "/pack.vstr"},
                                        {"", body.size(), digest_of(body)}, staging_, partial, options);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    // The one request is the https location's; the http address was turned down from its text
    // alone.
    EXPECT_EQ(server_->request_heads().size(), 1u);
    EXPECT_NE(logged.find("must use https://: http://" + authority + "/pack.vstr"), std::string::npos) << logged;

    std::filesystem::remove(staging_);
    // With no further location to turn to, the scheme refusal becomes the result of the download,
    // and the request count stays where it was.
    auto refused = download_from_locations(std::vector<std::string>{"ftp://" + authority + "/pack.vstr"},
                                           {"", body.size(), digest_of(body)}, staging_, partial, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), backend::PullError::Kind::InsecurePackUrl);
    EXPECT_EQ(server_->request_heads().size(), 1u);
}

// A location that answers with bytes that are not the pack's is passed over like one that cannot be
// reached: the next is asked for the whole pack. Only the last one's refusal is the download's.
TEST_F(PackDownload, ALocationWhoseBytesAreNotThePacksIsPassedOver) {
    const std::string body = pack_bytes(15);
    struct Case {
        std::string name;
        CannedResponse answer;
    };
    // The first has the right size and fails on the digest; the other two, 17 bytes and 300,001
    // bytes, fail on the size.
    const std::vector<Case> cases = {
        {"other bytes", whole(pack_bytes(16), "\"other\"")},
        {"a page in place of the pack", {.status = 200, .body = "<html>busy</html>", .extra_headers = "Content-Type: text/html\r\n"}},
        {"a longer copy", whole(body + "x")},
    };
    PackDownloadOptions options;
    options.ca_file = shared_->pki.ca_pem;
    options.control = &control_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove(staging_);
        server_->route("/lying.vstr", {c.answer});
        server_->route("/pack.vstr", {whole(body)});
        PartialDownload partial;
        const std::vector<std::string> locations{server_->origin() + "/lying.vstr", server_->origin() + "/pack.vstr"};
        ::testing::internal::CaptureStderr();
        auto done = download_from_locations(locations, {"", body.size(), digest_of(body)}, staging_, partial, options);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(read_bytes(staging_), body);
        ASSERT_EQ(server_->request_heads().size(), 2u);
        // Rejected bytes must not be continued from the next location, so the second request has
        // no Range.
        EXPECT_EQ(head(1).find("Range:"), std::string::npos) << head(1);
        EXPECT_NE(logged.find("mismatch for '" + staging_.string() + "'"), std::string::npos) << logged;
        EXPECT_NE(logged.find("trying the next download location"), std::string::npos) << logged;

        std::filesystem::remove(staging_);
        server_->route("/lying.vstr", {c.answer});
        // The order is reversed and the digest belongs to a pack neither location has. Both are
        // therefore refused, the error returned is a mismatch, and the staged file is gone at the
        // end.
        auto refused = download_from_locations(std::vector<std::string>{locations[1], locations[0]},
                                               {"", body.size(), digest_of(pack_bytes(17))}, staging_, partial, options);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().to_string().find("mismatch for '" + staging_.string() + "'"), std::string::npos)
            << refused.error().to_string();
        EXPECT_FALSE(std::filesystem::exists(staging_));
    }
}

// A location whose continuations never fit its copy is given up for the next, which is asked
// for the rest of the bytes staged and here sends the whole pack instead.
TEST_F(PackDownload, ALocationThatNeverContinuesItsCopyIsPassedOver) {
    const std::string body = pack_bytes(19);
    const CannedResponse misplaced = rest(body, kHalf, "\"v1\"", kHalf - 10);
    // All six answers go to this location: the first attempt and two restarts, each a drop and a
    // misfit. The seventh request is the one that reaches /pack.vstr.
    server_->route("/flaky.vstr", {dropped(body, kHalf), misplaced, dropped(body, kHalf), misplaced, dropped(body, kHalf), misplaced});
    // A 200 with another tag replaces whatever the first location left staged, so the digest can
    // still match.
    server_->route("/pack.vstr", {whole(body, "\"v2\"")});
    PackDownloadOptions options;
    options.ca_file = shared_->pki.ca_pem;
    options.control = &control_;
    PartialDownload partial;
    ::testing::internal::CaptureStderr();
    auto done = download_from_locations(std::vector<std::string>{server_->origin() + "/flaky.vstr", server_->origin() + "/pack.vstr"},
                                        {"", body.size(), digest_of(body)}, staging_, partial, options);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_bytes(staging_), body);
    EXPECT_EQ(server_->request_heads().size(), 7u);
    EXPECT_NE(logged.find("could not safely append after 2 restarts"), std::string::npos) << logged;
}

// A disk that fills while the pack arrives (another download took the room the check saw) is
// told as a full disk, not as a file the download could not handle.
TEST_F(PackDownload, ADiskThatFillsMidwayIsToldAsFull) {
    vestral::testing::with_own_mounts([this] {
        const std::string body = pack_bytes(18);
        server_->route("/pack.vstr", {whole(body)});
        // 1 MiB has room for the 300,000 bytes, so the check before the download passes and the
        // shortage arises only while writing.
        const vestral::testing::SmallDisk disk(home_ / "disk", "size=1m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const std::filesystem::path staging = disk.at / "pack.partial";
        bool filled = false;
        PackDownloadOptions options;
        options.ca_file = shared_->pki.ca_pem;
        options.progress = [&](uint64_t done) {
            // Fills the disk from inside the progress callback, once the first bytes have arrived,
            // and tries again on later reports until it has worked.
            if (done > 0 && !filled) filled = disk.fill();
        };
        PartialDownload partial;
        auto done = download_pack({server_->origin() + "/pack.vstr", body.size(), digest_of(body)}, staging, partial, options);
        // Without this, a refusal for some other reason could be mistaken for the one under test.
        ASSERT_TRUE(filled);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind(), backend::PullError::Kind::InsufficientDiskSpace);
        // The text names the directory of the staging file and wraps the write error, so both the
        // full disk and the file concerned can be read from it.
        EXPECT_EQ(done.error().to_string(),
                  fmt::format("Insufficient free disk space under '{}': Could not read or write model pack file '{}': {}",
                              disk.at.string(), staging.string(), IoError::from_errno(ENOSPC).to_string()));
    });
}

TEST_F(PackDownload, APackLargerThanTheFreeSpaceIsRefusedBeforeAnyRequest) {
    const std::string body = pack_bytes(13);
    server_->route("/pack.vstr", {whole(body)});
    // 2^60 bytes, more than a test machine has free. The served body does not match this size,
    // which does not matter as it is never asked for.
    const uint64_t huge = uint64_t{1} << 60;
    PartialDownload partial;
    PackDownloadOptions options;
    options.ca_file = shared_->pki.ca_pem;
    auto done = download_pack({server_->origin() + "/pack.vstr", huge, digest_of(body)}, staging_, partial, options);
    ASSERT_FALSE(done.has_value());
    const std::string text = done.error().to_string();
    // Compares only the beginning, because the number of available bytes differs from machine to
    // machine.
    EXPECT_TRUE(text.starts_with(fmt::format("Insufficient free disk space under '{}': need {} bytes, available ",
                                             home_.path().string(), huge)))
        << text;
    EXPECT_TRUE(server_->request_heads().empty());
}

}  // namespace
}  // namespace vestral::kernel
