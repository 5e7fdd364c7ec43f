#include "settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "errors.hpp"

namespace qv::settings {

double seconds(const char* name, double fallback)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(raw, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (errno != 0 || end == raw || *end != '\0' || !std::isfinite(value) || value <= 0.0)
        throw Error(ErrorKind::Value, std::string(name) + " must be a positive number of seconds, not '" + raw + "'");
    return value;
}

std::string text(const char* name, const std::string& fallback)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view value(raw);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value.empty() ? fallback : std::string(value);
}

}  // namespace qv::settings
