#pragma once
// A 512-bit message digest fed piece by piece, through OpenSSL.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vestral {

using Digest512Value = std::array<unsigned char, 64>;

class Digest512 {
public:
    enum class Algorithm { Sha512, Blake2b512 };
    explicit Digest512(Algorithm algorithm);
    void update(std::string_view piece);
    // Once, after the last piece. None when the library failed at any step (for want of memory,
    // or of the algorithm in a build without it), so that no partial digest passes for a whole.
    std::optional<Digest512Value> finish();

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* c) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
    bool ok_ = false;
};

}  // namespace vestral
