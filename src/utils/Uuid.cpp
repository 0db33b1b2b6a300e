/*
 * Holds an identifier as text and converts it to and from numbers and JSON. The constructors and
 * assignments from text replace empty input with ZERO but check nothing else, so malformed text is
 * stored as it is until isWellFormed is asked or getLong parses it.
 */
#include "utils/Uuid.h"

#include <cctype>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

std::string orZero(std::string text)
{
    return text.empty() ? std::string(UUID::ZERO) : text;
}

} // namespace

UUID::UUID() : m_text(ZERO) {}

UUID::UUID(std::string text) : m_text(orZero(std::move(text))) {}

UUID::UUID(const char* text) : UUID(std::string(text ? text : "")) {}

UUID::UUID(std::int64_t number)
{
    boost::uuids::uuid value{};
    auto bits = static_cast<std::uint64_t>(number);
    // Fills the last eight bytes from the end, lowest byte last: 258 puts 1 in byte 14 and 2 in
    // byte 15. Going through unsigned keeps the bit pattern of negative numbers.
    for (int i = 15; i >= 8; --i, bits >>= 8)
        value.data[i] = static_cast<std::uint8_t>(bits & 0xff);
    m_text = boost::uuids::to_string(value);
}

UUID::UUID(const UUID& other) : m_text(orZero(other.m_text)) {}

UUID& UUID::operator=(const UUID& other)
{
    m_text = orZero(other.m_text);
    return *this;
}

UUID& UUID::operator=(const std::string& text)
{
    m_text = orZero(text);
    return *this;
}

UUID& UUID::operator=(const char* text)
{
    return *this = std::string(text ? text : "");
}

// Reverses the constructor from a number. The first eight bytes are ignored, so different UUIDs
// can give the same number; text that cannot be parsed makes the generator throw.
std::int64_t UUID::getLong() const
{
    const auto value = boost::uuids::string_generator()(m_text);
    std::uint64_t bits = 0;
    for (int i = 8; i < 16; ++i)
        bits = (bits << 8) | value.data[i];
    return static_cast<std::int64_t>(bits);
}

bool UUID::isZero() const
{
    return m_text.empty() || m_text == ZERO;
}

bool UUID::isWellFormed() const
{
    if (m_text.size() != 36)
        return false;
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Hex digits of either case pass; the cast matters because isxdigit is undefined for
        // negative characters.
        if (dash ? m_text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(m_text[i])))
            return false;
    }
    return true;
}

UUID UUID::random()
{
    // The generator holds its own engine state, so callers on different threads take turns.
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    std::lock_guard lock(mutex);
    return UUID(boost::uuids::to_string(generator()));
}

void to_json(nlohmann::json& j, const UUID& uuid)
{
    j = uuid.str();
}

void from_json(const nlohmann::json& j, UUID& uuid)
{
    // Throws when the JSON value is not a string, null included; an empty string becomes ZERO.
    uuid = j.get<std::string>();
}

} // namespace qv
