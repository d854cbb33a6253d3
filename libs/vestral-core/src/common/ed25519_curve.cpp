#include "common/ed25519_curve.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace vestral::ed25519_curve {

namespace {

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Extended coordinates: x = X/Z, y = Y/Z, xy = T/Z.
struct Point {
    Bn x, y, z, t;
};

// Arithmetic modulo p = 2^255 - 19. An operation on a missing value, or one the library fails
// (it can only run out of memory), yields a missing value and marks the whole run failed.
class Field {
public:
    Field() : ctx_(BN_CTX_new()), p_(BN_new()) {
        ok_ = ctx_ && p_ && BN_set_bit(p_.get(), 255) == 1 && BN_sub_word(p_.get(), 19) == 1;
    }
    bool ok() const { return ok_; }
    const Bn& p() const { return p_; }

    Bn decimal(const char* text) {
        BIGNUM* out = nullptr;
        return checked(Bn(BN_dec2bn(&out, text) != 0 ? out : nullptr));
    }
    Bn word(unsigned long w) {
        Bn r(BN_new());
        return checked(r && BN_set_word(r.get(), w) == 1 ? std::move(r) : nullptr);
    }
    // The little-endian bytes as a number modulo `m`.
    Bn little_endian(std::span<const unsigned char> bytes, const Bn& m) {
        Bn r(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
        return checked(r && m && BN_nnmod(r.get(), r.get(), m.get(), ctx_.get()) == 1 ? std::move(r) : nullptr);
    }
    Bn add(const Bn& a, const Bn& b) { return op(a, b, BN_mod_add); }
    Bn sub(const Bn& a, const Bn& b) { return op(a, b, BN_mod_sub); }
    Bn mul(const Bn& a, const Bn& b) { return op(a, b, BN_mod_mul); }
    Bn pow(const Bn& a, const Bn& e) { return op(a, e, BN_mod_exp); }
    Bn inverse(const Bn& a) {
        Bn r(a ? BN_new() : nullptr);
        return checked(r && BN_mod_inverse(r.get(), a.get(), p_.get(), ctx_.get()) != nullptr ? std::move(r) : nullptr);
    }
    Bn negate(const Bn& a) {
        Bn zero = word(0);
        return sub(zero, a);
    }
    Bn copy(const Bn& a) { return checked(Bn(a ? BN_dup(a.get()) : nullptr)); }
    bool equal(const Bn& a, const Bn& b) { return a && b && BN_cmp(a.get(), b.get()) == 0; }

private:
    using Op = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
    Bn op(const Bn& a, const Bn& b, Op f) {
        Bn r(a && b ? BN_new() : nullptr);
        return checked(r && f(r.get(), a.get(), b.get(), p_.get(), ctx_.get()) == 1 ? std::move(r) : nullptr);
    }
    Bn checked(Bn r) {
        if (!r) ok_ = false;
        return r;
    }

    std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
    Bn p_;
    bool ok_ = false;
};

class Curve {
public:
    Curve()
        : d_(f_.decimal("37095705934669439343138083508754565189542113879843219016388785533085940283555")),
          d2_(f_.add(d_, d_)) {}

    Field& field() { return f_; }

    // Decoding as RFC 8032 5.1.3, except that y counts modulo p and a zero x may carry the sign
    // bit, as OpenSSL reads keys: the answers must stay the ones its one-shot check gave.
    std::optional<Point> decode(std::span<const unsigned char, 32> encoding) {
        std::array<unsigned char, 32> y_bytes{};
        std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
        y_bytes[31] &= 0x7F;
        Bn y = f_.little_endian(y_bytes, f_.p());
        Bn one = f_.word(1);
        Bn y2 = f_.mul(y, y);
        // x^2 = (y^2 - 1) / (d y^2 + 1); the divisor is never zero, since -1/d is not a square.
        Bn w = f_.mul(f_.sub(y2, one), f_.inverse(f_.add(f_.mul(d_, y2), one)));
        Bn exponent = f_.decimal("7237005577332262213973186563042994240829374041602535252466099000494570602494");
        Bn x = f_.pow(w, exponent);  // (p + 3) / 8
        Bn x2 = f_.mul(x, x);
        if (!f_.equal(x2, w)) {
            if (!f_.equal(x2, f_.negate(w))) return std::nullopt;
            x = f_.mul(x, sqrt_minus_one());
        }
        if (!f_.ok()) return std::nullopt;
        if ((BN_is_odd(x.get()) != 0) != ((encoding[31] >> 7) != 0)) x = f_.negate(x);
        Bn t = f_.mul(x, y);
        return Point{std::move(x), std::move(y), std::move(one), std::move(t)};
    }

    std::optional<std::array<unsigned char, 32>> encode(const Point& q) {
        std::array<unsigned char, 32> out{};
        Bn z_inverse = f_.inverse(q.z);
        Bn x = f_.mul(q.x, z_inverse);
        Bn y = f_.mul(q.y, z_inverse);
        if (!f_.ok() || BN_bn2lebinpad(y.get(), out.data(), static_cast<int>(out.size())) != 32) return std::nullopt;
        if (BN_is_odd(x.get()) != 0) out[31] |= 0x80;
        return out;
    }

    // The unified addition of Hisil, Wong, Carter and Dawson for a = -1; complete on this curve,
    // so it also doubles and takes points of small order.
    Point add(const Point& a, const Point& b) {
        Bn pa = f_.mul(f_.sub(a.y, a.x), f_.sub(b.y, b.x));
        Bn pb = f_.mul(f_.add(a.y, a.x), f_.add(b.y, b.x));
        Bn pc = f_.mul(f_.mul(a.t, d2_), b.t);
        Bn pd = f_.mul(f_.add(a.z, a.z), b.z);
        Bn e = f_.sub(pb, pa), ff = f_.sub(pd, pc), g = f_.add(pd, pc), h = f_.add(pb, pa);
        return Point{f_.mul(e, ff), f_.mul(g, h), f_.mul(ff, g), f_.mul(e, h)};
    }

    Point negate(const Point& a) { return Point{f_.negate(a.x), f_.copy(a.y), f_.copy(a.z), f_.negate(a.t)}; }

    Point identity() { return Point{f_.word(0), f_.word(1), f_.word(1), f_.word(0)}; }

    Point base() {
        Bn x = f_.decimal("15112221349535400772501151409588531511454012693041857206046113283949847762202");
        Bn y = f_.decimal("46316835694926478169428394003475163141307993866256225615783033603165251855960");
        Bn t = f_.mul(x, y);
        return Point{std::move(x), std::move(y), f_.word(1), std::move(t)};
    }

private:
    Bn sqrt_minus_one() {
        return f_.decimal("19681161376707505956807079304988542015446066515923890162744021073123829784752");
    }

    Field f_;
    Bn d_, d2_;
};

}  // namespace

bool decodes_to_point(std::span<const unsigned char, 32> encoding) {
    Curve curve;
    return curve.decode(encoding).has_value();
}

bool signature_equation_holds(std::span<const unsigned char, 32> public_key, std::span<const unsigned char, 32> r,
                              std::span<const unsigned char, 32> s, std::span<const unsigned char, 64> digest) {
    Curve curve;
    Field& f = curve.field();
    Bn order = f.decimal("7237005577332262213973186563042994240857116359379907606001950938285454250989");
    Bn s_value(BN_lebin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    if (!order || !s_value || BN_cmp(s_value.get(), order.get()) >= 0) return false;
    auto a = curve.decode(public_key);
    if (!a) return false;
    Bn k = f.little_endian(digest, order);
    const Point minus_a = curve.negate(*a);
    const Point b = curve.base();
    if (!f.ok()) return false;
    // [s]B - [k]A, both scalars below 2^253, one doubling per bit.
    Point q = curve.identity();
    for (int bit = 252; bit >= 0; --bit) {
        q = curve.add(q, q);
        if (BN_is_bit_set(s_value.get(), bit) != 0) q = curve.add(q, b);
        if (BN_is_bit_set(k.get(), bit) != 0) q = curve.add(q, minus_a);
    }
    const auto encoded = curve.encode(q);
    return encoded && std::equal(encoded->begin(), encoded->end(), r.begin());
}

}  // namespace vestral::ed25519_curve
