// minisign signatures made by the minisign tool, checked by our OpenSSL verifier.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "updater/minisign.h"
#include "updater/update_download.h"
#include "updater_fixture.h"

namespace vestral::desktop {
namespace {

using namespace vestral::desktop::testing;

class MinisignSignatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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
        const auto line2 = file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
        ASSERT_EQ(base64_decode(line2)->substr(0, 2), legacy ? "Ed" : "ED");
        EXPECT_TRUE(verify_update_signature(data, sig, right_->public_line).has_value()) << legacy;
    }
}

TEST_F(MinisignSignatures, RefusesTamperedDataWrongKeyAndForgedComment) {
    const std::string data(5000, 'x');
    const std::string sig = sign_with_minisign(*right_, data);
    std::string tampered = data;
    tampered[4321] = 'y';
    EXPECT_EQ(verify_update_signature(tampered, sig, right_->public_line).error(), "The update does not match its signature");

    auto wrong = verify_update_signature(data, sig, wrong_->public_line);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().starts_with("The update was signed with key ")) << wrong.error();

    // The untrusted comment is not signed; an edited trusted comment fails the global signature.
    std::string file = *base64_decode(sig);
    file.replace(file.find("untrusted comment: ") + 19, 7, "edited!");
    EXPECT_TRUE(verify_update_signature(data, base64_encode(file), right_->public_line).has_value());
    file.replace(file.find("\ntrusted comment: ") + 18, 7, "FORGED!");
    EXPECT_EQ(verify_update_signature(data, base64_encode(file), right_->public_line).error(),
              "The trusted comment of the update signature does not match its signature");

    EXPECT_EQ(verify_update_signature(data, "not base64!", right_->public_line).error(),
              "The update signature is not valid base64");
    EXPECT_EQ(verify_update_signature(data, base64_encode("untrusted comment: x\n"), right_->public_line).error(),
              "The update signature is not a minisign signature");
    EXPECT_EQ(verify_update_signature(data, sig, "").error(), "The updater public key is not a minisign public key");
}

}  // namespace
}  // namespace vestral::desktop
