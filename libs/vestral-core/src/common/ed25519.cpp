#include "common/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace vestral {

namespace {

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_decimal(const char* text) {
    BIGNUM* out = nullptr;
    BN_dec2bn(&out, text);
    return Bn(out);
}

}  // namespace

bool ed25519_public_key_is_point(std::span<const unsigned char, 32> public_key) {
    // y is the little-endian value without the sign bit of x; the point exists when
    // x^2 = (y^2 - 1) / (d y^2 + 1) has a solution mod p (Euler's criterion).
    std::array<unsigned char, 32> y_bytes{};
    std::copy(public_key.begin(), public_key.end(), y_bytes.begin());
    y_bytes[31] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    Bn d = bn_from_decimal("37095705934669439343138083508754565189542113879843219016388785533085940283555");
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), exponent(BN_new()), legendre(BN_new());
    if (!ctx || !p || !y || !d || !y2 || !u || !v || !w || !exponent || !legendre) return false;

    // p = 2^255 - 19
    if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) return false;
    if (BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_copy(u.get(), y2.get()) == nullptr || BN_sub_word(u.get(), 1) != 1 ||
        BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) != 1) {
        return false;
    }
    if (BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 || BN_add_word(v.get(), 1) != 1 ||
        BN_nnmod(v.get(), v.get(), p.get(), ctx.get()) != 1) {
        return false;
    }
    // v is never zero: -1/d is not a square mod p.
    if (BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
    if (BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_is_zero(w.get())) return true;
    if (BN_copy(exponent.get(), p.get()) == nullptr || BN_sub_word(exponent.get(), 1) != 1 ||
        BN_rshift1(exponent.get(), exponent.get()) != 1) {
        return false;
    }
    if (BN_mod_exp(legendre.get(), w.get(), exponent.get(), p.get(), ctx.get()) != 1) return false;
    return BN_is_one(legendre.get());
}

bool ed25519_verify(std::span<const unsigned char, 32> public_key, std::string_view message,
                    std::span<const unsigned char, 64> signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace vestral
