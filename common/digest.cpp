/*
 * Hashes the given bytes with OpenSSL's one-shot SHA-512 call and writes the result as 128 hex
 * characters.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <memory>

#include "errors.hpp"

namespace qv {

std::string password_digest(std::string_view utf8_password)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(utf8_password.data(), utf8_password.size(), md, &len, EVP_sha512(), nullptr) != 1)
        throw Error(ErrorKind::Runtime, "SHA-512 digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string out(len * 2, '\0');
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so the byte 0xA3 becomes "a3".
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 0x0F];
    }
    return out;
}

}  // namespace qv
