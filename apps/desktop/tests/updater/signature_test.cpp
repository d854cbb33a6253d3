// minisign signatures made by the minisign tool, checked by our OpenSSL verifier.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "updater/minisign.h"
#include "updater/update_download.h"
#include "updater_fixture.h"

namespace vestral::desktop {
namespace {

using namespace vestral::desktop::testing;

// The check of `data` as a downloaded artifact, which is read from a file.
std::expected<std::string, std::string> verify_data(std::string_view data, std::string_view signature_text, std::string_view public_key) {
    // The write below leaves the file offset at the end of the data, so a check that passes
    // through this helper does not depend on where the offset stands when it gets the descriptor.
    const UniqueFd file(::memfd_create("artifact", MFD_CLOEXEC));
    // A short write counts as a failure just as -1 does. Its text differs from the verifier's
    // errors, so a failed set-up cannot pass for an expected refusal where the texts are compared.
    if (!file.valid() || ::write(file.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        return std::unexpected(std::string("could not write the artifact's file"));
    }
    return verify_update_signature(file.get(), signature_text, public_key);
}

// Both key pairs are made once for the suite and shared by its tests, which only read them.
// Signing uses the right key throughout; the wrong one serves as a well-formed key that did not
// sign.
class MinisignSignatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first because both keys are made in it. The names given to the keys
        // matter too: tests read right.pub and wrong.pub back from here.
        dir_ = new vestral::testing::TempDir();
        right_ = new MinisignKey(make_minisign_key(dir_->path(), "right"));
        wrong_ = new MinisignKey(make_minisign_key(dir_->path(), "wrong"));
    }
    static void TearDownTestSuite() {
        delete right_;
        delete wrong_;
        delete dir_;
    }
    static inline vestral::testing::TempDir* dir_ = nullptr;
    static inline MinisignKey* right_ = nullptr;
    static inline MinisignKey* wrong_ = nullptr;
};

TEST_F(MinisignSignatures, PrehashedAndLegacySignaturesVerify) {
    const std::string data = "release artifact bytes\n";
    for (bool legacy : {false, true}) {
        auto sig = sign_with_minisign(*right_, data, legacy);
        // The tool writes "ED" (BLAKE2b-512 prehash) by default and "Ed" in legacy mode.
        const std::string file = *base64_decode(sig);
        // Takes the text between the first and second newline. In "a\nbcd\ne" the newlines are at
        // 1 and 5, so this is substr(2, 5 - 1 - 1), which gives "bcd".
        const auto line2 = file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
        // Without this check, a tool that ignored the legacy flag would have the same form
        // verified twice and the test would still pass.
        ASSERT_EQ(base64_decode(line2)->substr(0, 2), legacy ? "Ed" : "ED");
        EXPECT_TRUE(verify_data(data, sig, right_->public_line).has_value()) << legacy;
    }
}

// The key may be given as its line or as the base64 of its whole file, as release tools print it.
TEST_F(MinisignSignatures, TheKeyMayBeItsWholeFile) {
    const std::string data = "release artifact bytes\n";
    const std::string sig = sign_with_minisign(*right_, data);
    const std::string key_file = vestral::testing::read_bytes(dir_->path() / "right.pub");
    // Shows that the file holds more than the bare key line, so the checks below do exercise the
    // whole-file form.
    ASSERT_TRUE(key_file.starts_with("untrusted comment: "));
    auto verified = verify_data(data, sig, base64_encode(key_file));
    // The streamed error() is evaluated only when the expectation fails, which is the only time
    // the result holds an error.
    EXPECT_TRUE(verified.has_value()) << verified.error();
    auto wrong = verify_data(data, sig, base64_encode(vestral::testing::read_bytes(dir_->path() / "wrong.pub")));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().starts_with("The update was signed with key ")) << wrong.error();
}

TEST_F(MinisignSignatures, RefusesTamperedDataWrongKeyAndForgedComment) {
    const std::string data(5000, 'x');
    const std::string sig = sign_with_minisign(*right_, data);
    std::string tampered = data;
    // One byte inside the 5000 changes and the length stays the same, so only the content can give
    // it away.
    tampered[4321] = 'y';
    EXPECT_EQ(verify_data(tampered, sig, right_->public_line).error(), "The update does not match its signature");

    auto wrong = verify_data(data, sig, wrong_->public_line);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().starts_with("The update was signed with key ")) << wrong.error();

    // The untrusted comment is not signed; an edited trusted comment fails the global signature.
    std::string file = *base64_decode(sig);
    // The prefix is 19 characters long, and 7 characters replace 7, so the file keeps its layout
    // and only the comment's words change.
    file.replace(file.find("untrusted comment: ") + 19, 7, "edited!");
    EXPECT_TRUE(verify_data(data, base64_encode(file), right_->public_line).has_value());
    // The leading newline keeps the search from matching inside "untrusted comment: ", and makes
    // the prefix 18 characters. The earlier edit is still in the file, but it verified on its own,
    // so the failure comes from this one.
    file.replace(file.find("\ntrusted comment: ") + 18, 7, "FORGED!");
    EXPECT_EQ(verify_data(data, base64_encode(file), right_->public_line).error(),
              "The trusted comment of the update signature does not match its signature");

    EXPECT_EQ(verify_data(data, "not base64!", right_->public_line).error(),
              "The update signature is not valid base64");
    EXPECT_EQ(verify_data(data, base64_encode("untrusted comment: x\n"), right_->public_line).error(),
              "The update signature is not a minisign signature");
    EXPECT_EQ(verify_data(data, sig, "").error(), "The updater public key is not a minisign public key");
}

// A file cut short while it is checked is refused like any file that does not match, whichever
// form signs it: the check reads the file and never maps it, so the cut cannot kill the process.
TEST_F(MinisignSignatures, AFileCutShortDuringTheCheckIsRefused) {
    std::string data(std::size_t{8} << 20, '\0');
    // The cast keeps the low byte. i * 7 alone repeats every 256 bytes (bytes 1 and 257 are both
    // 7); i / 4099 shifts the pattern along the file, so byte 4099 is 22 instead of 21.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string sig = sign_with_minisign(*right_, data, legacy);
        const UniqueFd file(::memfd_create("artifact", MFD_CLOEXEC));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // The intact file must verify first, or the refusals below would prove nothing about the
        // cuts.
        ASSERT_TRUE(verify_update_signature(file.get(), sig, right_->public_line).has_value());
        // Cut to nothing and written again with other bytes, over and over, while the checks below
        // read it: a check finds it at some length and sees it shrink as it reads.
        const std::string zeros(data.size(), '\0');
        std::atomic<bool> done{false};
        std::atomic<bool> cut{false};
        // The original bytes are never put back. As the checks wait for the first cut, none of
        // them can meet the signed content, whatever length it finds.
        std::thread cutter([&] {
            while (!done) {
                if (::ftruncate(file.get(), 0) == 0) cut = true;
                (void)::pwrite(file.get(), zeros.data(), zeros.size(), 0);
            }
        });
        while (!cut) std::this_thread::yield();
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto r = verify_update_signature(file.get(), sig, right_->public_line);
            // An ASSERT here would return from the test while the thread is still joinable, and
            // destroying such a std::thread terminates the process.
            EXPECT_FALSE(r.has_value()) << attempt;
            if (!r) {
                EXPECT_EQ(r.error(), "The update does not match its signature") << attempt;
            }
        }
        // The flag must be set before the join, since the cutter loops until it sees it. The join
        // must come before the descriptor, the zeros and the flags it uses go out of scope.
        done = true;
        cutter.join();
    }
}

// Signature files and keys cut short, padded out or malformed are refused with a reason, never
// read past their end.
TEST_F(MinisignSignatures, MalformedSignaturesAndKeysAreRefused) {
    const std::string data = "release artifact bytes\n";
    const std::string file = *base64_decode(sign_with_minisign(*right_, data));
    std::vector<std::string> lines;
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b", then at reaches 4, the size,
    // and the loop ends.
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t nl = file.find('\n', at);
        lines.push_back(file.substr(at, nl - at));
        at = nl == std::string::npos ? file.size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    const std::string sig = *base64_decode(lines[1]);
    const std::string global = *base64_decode(lines[3]);
    // Rebuilds the file with one line replaced in a copy, so each case departs from a good
    // signature in that line alone.
    auto with = [&](std::size_t index, const std::string& line) {
        auto copy = lines;
        copy[index] = line;
        return base64_encode(copy[0] + "\n" + copy[1] + "\n" + copy[2] + "\n" + copy[3] + "\n");
    };
    const std::string not_minisign = "The update signature is not a minisign signature";
    // The decoded signature has 74 bytes and the global one 64, so the cuts to 73 and 63 and the
    // added "x" miss by a single byte. The "Eb" row and the 64 zero bytes keep the right lengths,
    // and so get past the shape checks to errors of their own.
    const std::pair<std::string, std::string> signatures[] = {
        {"", not_minisign},
        {base64_encode(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"), not_minisign},
        {base64_encode(file.substr(0, file.size() - 10)), not_minisign},
        {with(1, base64_encode(sig.substr(0, 73))), not_minisign},
        {with(1, base64_encode(sig + "x")), not_minisign},
        {with(1, lines[1].substr(1)), not_minisign},
        {with(3, base64_encode(global.substr(0, 63))), not_minisign},
        {with(3, lines[3] + "=="), not_minisign},
        {with(0, "comment: " + lines[0]), not_minisign},
        {with(2, "comment: " + lines[2]), not_minisign},
        {with(1, base64_encode("Eb" + sig.substr(2))), "The update signature uses an unsupported algorithm"},
        {with(3, base64_encode(std::string(64, '\0'))),
         "The trusted comment of the update signature does not match its signature"},
        {base64_encode(file).substr(1), "The update signature is not valid base64"},
    };
    for (const auto& [signature, error] : signatures) {
        auto r = verify_data(data, signature, right_->public_line);
        ASSERT_FALSE(r.has_value()) << signature;
        EXPECT_EQ(r.error(), error) << signature;
    }
    const std::string key = *base64_decode(right_->public_line);
    const std::string key_file = vestral::testing::read_bytes(dir_->path() / "right.pub");
    const std::string key_comment = key_file.substr(0, key_file.find('\n') + 1);
    const std::string not_key = "The updater public key is not a minisign public key";
    // The decoded key has 42 bytes, tried here with 41 and 43. Dropping 4 characters of the key
    // line removes a whole base64 group, so it still decodes, but to 39 bytes. The "ED" row keeps
    // the length and changes only the tag.
    const std::pair<std::string, std::string> keys[] = {
        {base64_encode(key_comment), not_key},
        {base64_encode(key_comment + right_->public_line.substr(4) + "\n"), not_key},
        {base64_encode(key.substr(0, 41)), not_key},
        {base64_encode(key + "x"), not_key},
        {right_->public_line.substr(2), not_key},
        {base64_encode("ED" + key.substr(2)), "The updater public key is not an Ed25519 minisign key"},
    };
    for (const auto& [public_key, error] : keys) {
        // Data and signature are the good ones in each row, so the refusal can only come from the
        // key.
        auto r = verify_data(data, base64_encode(file), public_key);
        ASSERT_FALSE(r.has_value()) << public_key;
        EXPECT_EQ(r.error(), error) << public_key;
    }
}

}  // namespace
}  // namespace vestral::desktop
