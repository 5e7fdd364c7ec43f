#pragma once

#include <string>
#include <string_view>

namespace qv {

// PasswordDigest: lower-case hex SHA-512 of the password's UTF-8 bytes.
std::string password_digest(std::string_view utf8_password);

}  // namespace qv
