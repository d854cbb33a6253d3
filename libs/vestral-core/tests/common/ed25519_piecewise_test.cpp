// The Ed25519 check fed in pieces against OpenSSL's check of the whole message: genuine and
// tampered signatures, s at the group order's edge or past it, and keys of small order in odd
// encodings.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/ed25519.h"

namespace vestral {
namespace {

using Key = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

bool piecewise(const Key& key, const std::string& message, const Signature& signature, std::size_t piece) {
    Ed25519PiecewiseVerifier verifier(key, signature);
    for (std::size_t at = 0; at < message.size(); at += piece) {
        verifier.update(std::string_view(message).substr(at, piece));
    }
    return verifier.verify();
}

// A fresh key pair made by OpenSSL: its public key and signatures by it.
class OpenSslSigner {
public:
    OpenSslSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    Key public_key() const {
        Key out{};
        std::size_t size = out.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &size), 1);
        return out;
    }
    Signature sign(const std::string& message) const {
        Signature out{};
        std::size_t size = out.size();
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                  1);
        return out;
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// Little-endian encodings: y in the low 255 bits, the sign of x in the top one.
Key encoding(std::initializer_list<std::pair<std::size_t, unsigned char>> bytes) {
    Key out{};
    for (auto [at, value] : bytes) out[at] = value;
    return out;
}
Key all_ff_but(unsigned char low, unsigned char top) {
    Key out{};
    out.fill(0xFF);
    out[0] = low;
    out[31] = top;
    return out;
}

Signature signature_of(const Key& r, const Key& s) {
    Signature out{};
    std::copy(r.begin(), r.end(), out.begin());
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

// The group order L, little-endian.
constexpr Key kOrder = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// s + L, which names the same scalar but is not canonical.
Signature with_s_plus_order(Signature signature) {
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = signature[32 + i] + kOrder[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    return signature;
}

TEST(Ed25519Piecewise, GivesOpenSslsAnswerForTheWholeMessage) {
    const OpenSslSigner signer;
    const Key key = signer.public_key();
    std::string long_message(100000, '\0');
    for (std::size_t i = 0; i < long_message.size(); ++i) long_message[i] = static_cast<char>(i * 131 + i / 977);
    const std::string message = "release artifact bytes\n";
    std::string tampered = long_message;
    tampered[77777] ^= 1;
    Signature flipped_r = signer.sign(message);
    flipped_r[5] ^= 0x10;
    Signature flipped_s = signer.sign(message);
    flipped_s[40] ^= 0x01;

    // Points of small order, so that a signature for them need no secret.
    const Key identity = encoding({{0, 1}});
    const Key identity_past_p = all_ff_but(0xEE, 0x7F);  // y = p + 1
    const Key identity_minus_zero = encoding({{0, 1}, {31, 0x80}});
    const Key order_two = all_ff_but(0xEC, 0x7F);       // y = p - 1 = -1
    const Key order_four = encoding({});                // y = 0
    const Key order_four_other = encoding({{31, 0x80}});
    const Key zero{};
    // [L - 1]B = -B: with the identity for a key, s = L - 1 is the largest s that can hold, for R = -B.
    Key order_minus_one = kOrder;
    order_minus_one[0] -= 1;
    Key base{};  // y = 4/5, x even
    base.fill(0x66);
    base[0] = 0x58;
    Key minus_base = base;
    minus_base[31] |= 0x80;

    struct Case {
        const char* what;
        Key key;
        std::string message;
        Signature signature;
        bool valid;
    };
    const Case cases[] = {
        {"genuine", key, message, signer.sign(message), true},
        {"genuine, empty message", key, "", signer.sign(""), true},
        {"genuine, long message", key, long_message, signer.sign(long_message), true},
        {"one bit of the message changed", key, tampered, signer.sign(long_message), false},
        {"another message's signature", key, message, signer.sign(long_message), false},
        {"R changed", key, message, flipped_r, false},
        {"s changed", key, message, flipped_s, false},
        {"s plus the group order", key, message, with_s_plus_order(signer.sign(message)), false},
        {"identity key, identity R, s = 0", identity, message, signature_of(identity, zero), true},
        {"identity key written with y past p", identity_past_p, message, signature_of(identity, zero), true},
        {"identity key with the sign bit of x = 0", identity_minus_zero, message, signature_of(identity, zero), true},
        {"R of the identity written with y past p", identity, message, signature_of(identity_past_p, zero), false},
        {"identity key, s = 1", identity, message, signature_of(identity, encoding({{0, 1}})), false},
        // [L]B is the identity, so s = L would hold where s = 0 does, were it not refused.
        {"identity key, identity R, s = L", identity, message, signature_of(identity, kOrder), false},
        {"identity key, R = -B, s = L - 1", identity, message, signature_of(minus_base, order_minus_one), true},
        {"identity key, R = B, s = L - 1", identity, message, signature_of(base, order_minus_one), false},
        {"a key that is no point", encoding({{0, 2}}), message, signature_of(identity, zero), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ed25519_verify(c.key, c.message, c.signature), c.valid);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            EXPECT_EQ(piecewise(c.key, c.message, c.signature, piece), c.valid) << piece;
        }
    }

    // With a key of order 2 or 4, [k]A turns with the hash k of each message: the answers of both
    // checks must agree message by message, and some must hold.
    int held = 0;
    for (const Key& small : {order_two, order_four, order_four_other}) {
        for (const Key& r : {identity, order_two, order_four, order_four_other}) {
            for (int i = 0; i < 8; ++i) {
                const std::string m = "message " + std::to_string(i);
                const Signature signature = signature_of(r, zero);
                const bool whole = ed25519_verify(small, m, signature);
                EXPECT_EQ(piecewise(small, m, signature, 3), whole) << i;
                held += whole ? 1 : 0;
            }
        }
    }
    EXPECT_GT(held, 0);
}

// Random keys, signatures and messages, most of them nonsense: the answers must agree.
TEST(Ed25519Piecewise, AgreesWithOpenSslOnRandomInput) {
    std::mt19937 random(20270103);
    std::uniform_int_distribution<int> byte(0, 255);
    const OpenSslSigner signer;
    for (int i = 0; i < 200; ++i) {
        std::string message(static_cast<std::size_t>(byte(random)), '\0');
        for (char& c : message) c = static_cast<char>(byte(random));
        Key key = signer.public_key();
        Signature signature = signer.sign(message);
        // Change a key byte, a signature byte, the message or nothing.
        const auto at = static_cast<std::size_t>(byte(random));
        const auto change = static_cast<unsigned char>(1 + byte(random) % 255);
        if (i % 4 == 0) key[at % 32] ^= change;
        if (i % 4 == 1) signature[at % 64] ^= change;
        if (i % 4 == 2) message += 'x';
        const bool whole = ed25519_verify(key, message, signature);
        EXPECT_EQ(piecewise(key, message, signature, 5), whole) << i;
        if (i % 4 == 3) {
            EXPECT_TRUE(whole) << i;
        }
    }
}

}  // namespace
}  // namespace vestral
