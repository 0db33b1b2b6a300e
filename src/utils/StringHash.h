// String hashes: a 32-bit hash of text (compile-time too, to switch on texts) and the
// case-insensitive hash and equality of maps whose keys ignore letter case (ASCII letters only:
// the keys are names). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Bytes are read as signed characters, so that hashes computed at build time agree.
constexpr std::uint32_t hash(std::string_view text)
{
    std::uint32_t value = 5381;
    for (const char c : text)
        value =
            value * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return value;
}

struct CaseInsensitiveHash {
    std::size_t operator()(const std::string& text) const;
};

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const;
};

} // namespace qv
