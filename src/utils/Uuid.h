// 128-bit identifiers of cloud objects, devices, sign-ins and jobs, kept as their text. A signed
// 64-bit number maps to the identifier whose first 8 bytes are zero and whose last 8 bytes hold
// the number in big-endian order. A value type; safe to share read-only between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace qv {

class UUID {
public:
    static constexpr const char* ZERO = "00000000-0000-0000-0000-000000000000";

    UUID();
    // The text is kept as it is (no validation, no change of case); empty means the zero identifier.
    UUID(std::string text);
    UUID(const char* text);
    UUID(std::int64_t number);
    UUID(int number) : UUID(static_cast<std::int64_t>(number)) {}
    UUID(const UUID& other);
    UUID& operator=(const UUID& other);
    UUID& operator=(const std::string& text);
    UUID& operator=(const char* text);

    operator const std::string&() const { return m_text; }
    const std::string& str() const { return m_text; }

    // The number in bytes 8 to 15; throws when the text is not a valid identifier.
    std::int64_t getLong() const;
    bool isZero() const;
    // True for the canonical text form: 8-4-4-4-12 hexadecimal digits.
    bool isWellFormed() const;
    static UUID random();

    friend bool operator==(const UUID& a, const UUID& b) { return a.m_text == b.m_text; }
    friend std::strong_ordering operator<=>(const UUID& a, const UUID& b) { return a.m_text <=> b.m_text; }

private:
    std::string m_text;
};

void to_json(nlohmann::json& j, const UUID& uuid);
void from_json(const nlohmann::json& j, UUID& uuid);

} // namespace qv

template <> struct std::hash<qv::UUID> {
    std::size_t operator()(const qv::UUID& uuid) const { return std::hash<std::string>()(uuid.str()); }
};

template <> struct fmt::formatter<qv::UUID> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext> auto format(const qv::UUID& uuid, FormatContext& ctx) const
    {
        return fmt::formatter<fmt::string_view>::format(uuid.str(), ctx);
    }
};
