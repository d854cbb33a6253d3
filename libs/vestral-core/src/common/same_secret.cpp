/*
 * Compares lengths first, as CRYPTO_memcmp takes one size for both buffers.
 */
#include "common/same_secret.h"

#include <openssl/crypto.h>

namespace vestral {

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vestral
