#include "core/SettingText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <boost/container_hash/hash.hpp>

namespace qv::settings {

namespace {

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

char upper(char c)
{
    return char(std::toupper(static_cast<unsigned char>(c)));
}

char lower(char c)
{
    return char(std::tolower(static_cast<unsigned char>(c)));
}

} // namespace

std::string trim(std::string_view text)
{
    while (!text.empty() && isTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string toUpper(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), upper);
    return result;
}

std::string toLower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool iless(std::string_view a, std::string_view b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return upper(x) < upper(y); });
}

std::optional<int> parseInt(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

boost::logic::tribool asBool(std::string_view text)
{
    if (text == "1")
        return true;
    if (text == "0")
        return false;
    for (const char* word : {"yes", "true", "on", "enable"}) {
        if (iequals(text, word))
            return true;
    }
    for (const char* word : {"no", "false", "off", "disable"}) {
        if (iequals(text, word))
            return false;
    }
    return boost::logic::indeterminate;
}

std::size_t CaseBlindHash::operator()(std::string_view text) const
{
    std::size_t seed = 0;
    for (char c : text)
        boost::hash_combine(seed, lower(c));
    return seed;
}

} // namespace qv::settings
