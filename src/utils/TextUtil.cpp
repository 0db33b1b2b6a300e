/*
 * Turns values into short display text and reads simple settings text. The involved part is the
 * shortening of compiler function texts: functionNameFromContract first replaces the spellings of
 * unnamed scopes with bracket-free marks, then lets FunctionNameScanner walk the text from its
 * end, and finally reverses what was collected. The scanner keeps bracket depths and a few flags
 * between characters, so one instance serves one scan.
 */
#include "utils/TextUtil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv {

bool& prettyPrint()
{
    static bool value = false;
    return value;
}

std::string to_formatted_string(const nlohmann::json& document)
{
    // An indent of -1 puts everything on one line; without the replace handler, dump would throw
    // on invalid UTF-8.
    return document.dump(prettyPrint() ? 4 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace util {

namespace {

// Line feeds are not in the set, so they survive trimming.
constexpr const char* TRIMMED = " \t\r";

bool equalsAnyIgnoringCase(const std::string& text, std::initializer_list<const char*> words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return boost::iequals(text, word); });
}

// Keeps about three significant digits for positive values: 5.25 gives "5.25", 52.5 gives "52.5"
// and 525 gives "525". With whole set, no decimals are written.
std::string withPrecision(double value, const char* unit, bool whole)
{
    if (whole || std::fabs(value) >= 100)
        return fmt::format("{:.0f}{}", value, unit);
    if (value >= 10)
        return fmt::format("{:.1f}{}", value, unit);
    return fmt::format("{:.2f}{}", value, unit);
}

// Scans a function text backwards, keeping the innermost qualified name and its enclosing
// function scopes; see functionNameFromContract.
class FunctionNameScanner {
public:
    explicit FunctionNameScanner(const std::string& text) : m_text(text) {}

    // The result is in reverse order, because characters are appended while walking backwards; the
    // caller turns it round.
    std::string scan()
    {
        for (std::size_t i = m_text.size(); i-- > 0;) {
            if (!step(i))
                break;
        }
        return m_result;
    }

private:
    bool atTop() const { return m_paren == 0 && m_angle == 0 && m_square == 0; }

    // GCC names an enclosing function template with its arguments ("writeS3<Test2>(Test2&)::"):
    // the list before the parameter list at `open` is passed over, unless the name is an operator
    // that ends in ">" ("operator>", "operator>>", "operator->").
    void skipTemplateArguments(std::size_t open)
    {
        const std::string_view before = std::string_view(m_text).substr(0, open);
        if (!boost::ends_with(before, ">") || boost::ends_with(before, "->") || boost::ends_with(before, "operator>") ||
            boost::ends_with(before, "operator>>"))
            return;
        int depth = 0;
        for (std::size_t j = open; j-- > 0;) {
            if (m_text[j] == '>')
                ++depth;
            else if (m_text[j] == '<' && --depth == 0) {
                // In "operator<=>" the matching "<" directly follows "operator" and is part of the
                // name, so nothing is skipped.
                if (!boost::ends_with(std::string_view(m_text).substr(0, j), "operator"))
                    m_skipTo = j;
                return;
            }
        }
    }

    bool structural(char c, std::size_t i)
    {
        // Once a parameter list has been passed, brackets are plain name characters until a ":" is
        // met; this keeps the "()" of "operator()".
        if (m_inName)
            return false;
        switch (c) {
        case ']':
            if (m_square > 0 || m_angle == 0)
                return ++m_square, true;
            return false;
        case '[':
            if (m_square > 0)
                return --m_square, true;
            return false;
        case ')':
            if (m_angle == 0 && m_square == 0)
                return ++m_paren, true;
            return false;
        case '(':
            if (m_angle != 0 || m_square != 0)
                return false;
            // A parameter list has been passed completely. If a name is already collected, this
            // list belongs to an enclosing function and is shortened to "()", written reversed:
            // "void foo(int)::bar(char)" becomes "foo()::bar".
            if (--m_paren == 0) {
                if (!m_result.empty()) {
                    m_result += ")(";
                    skipTemplateArguments(i);
                }
                m_inName = true;
            }
            return true;
        case '>':
            // With nothing collected yet, a ">" is kept as text, so that a name ending in
            // "<lambda()>" is not taken for template arguments.
            if (m_paren == 0 && (m_square == 0 || m_angle > 0) && !m_result.empty())
                return ++m_angle, true;
            return false;
        case '<':
            if (m_paren == 0 && m_angle > 0)
                return --m_angle, true;
            return false;
        default:
            return false;
        }
    }

    // Returns false when the scan is over.
    bool step(std::size_t i)
    {
        // Drops characters up to and including the "<" that skipTemplateArguments found.
        if (m_skipTo != std::string::npos) {
            if (i == m_skipTo)
                m_skipTo = std::string::npos;
            return true;
        }
        const char c = m_text[i];
        if (structural(c, i))
            return true;
        if (c == ' ' && atTop()) {
            if (m_result.empty())
                return true;
            // These are "const" and "mutable" reversed: qualifiers after the parameter list,
            // collected before the real name and thrown away.
            if (m_result == "tsnoc" || m_result == "elbatum") {
                m_result.clear();
                return true;
            }
            // A blank normally separates the return type from the name and ends the scan. Before
            // "[" it only introduces a list such as "[with T = int]", so the scan goes on.
            return i + 1 < m_text.size() && m_text[i + 1] == '[';
        }
        if (atTop()) {
            m_result.push_back(c);
            // A scope separator ends the name part; brackets further left count as structure
            // again.
            if (c == ':')
                m_inName = false;
        }
        return true;
    }

    // Only a reference is held, so the text must outlive the scanner.
    const std::string& m_text;
    std::string m_result;
    int m_paren = 0;
    int m_angle = 0;
    int m_square = 0;
    bool m_inName = false;
    std::size_t m_skipTo = std::string::npos;
};

} // namespace

void trim_all(std::string& text)
{
    const auto first = text.find_first_not_of(TRIMMED);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail goes first, so that the index in first stays valid for the second erase.
    text.erase(text.find_last_not_of(TRIMMED) + 1);
    text.erase(0, first);
}

std::string trim_all_copy(std::string text)
{
    trim_all(text);
    return text;
}

std::pair<std::string, std::string> parseKeyValue(const std::string& text, bool trimValue)
{
    // Later "=" signs stay in the value: "a = b=c" gives "a" and " b=c", or "b=c" when trimmed.
    const auto equals = text.find('=');
    if (equals == std::string::npos)
        return {};
    auto value = text.substr(equals + 1);
    if (trimValue)
        trim_all(value);
    return {trim_all_copy(text.substr(0, equals)), value};
}

// The text is not trimmed here, so " yes" is indeterminate.
boost::logic::tribool settingAsBool(const std::string& text)
{
    if (text == "1" || equalsAnyIgnoringCase(text, {"yes", "true", "on", "enable"}))
        return true;
    if (text == "0" || equalsAnyIgnoringCase(text, {"no", "false", "off", "disable"}))
        return false;
    return boost::logic::indeterminate;
}

std::string humanReadableSize(double bytes)
{
    static constexpr std::array<const char*, 9> units = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    std::size_t unit = 0;
    // Stops at the last unit however large the value is. 1536 is divided once and gives "1.50kB";
    // values below 1024 stay whole bytes.
    while (std::fabs(bytes) >= 1024 && unit < 8) {
        bytes /= 1024;
        ++unit;
    }
    return withPrecision(bytes, units[unit], unit == 0);
}

std::string humanReadableSpeed(double bitsPerSecond)
{
    if (bitsPerSecond <= 8)
        return fmt::format("{:.0f}{}", bitsPerSecond, "b/s");
    static constexpr std::array<const char*, 4> units = {"B/s", "kB/s", "MB/s", "GB/s"};
    // Bits become bytes before scaling: 1000000 b/s is 125000 B/s and prints as "122kB/s".
    double value = bitsPerSecond / 8;
    std::size_t unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return withPrecision(value, units[unit], false);
}

std::string getenv(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // An unset variable and one set to empty text look the same to the caller.
    return value ? value : "";
}

std::string functionNameFromContract(std::string text)
{
    // Must precede the scan, which would treat the blanks and brackets in these spellings as
    // structure and cut the name short.
    boost::replace_all(text, "(anonymous struct)", "{anon}");
    boost::replace_all(text, "(anonymous class)", "{anon}");
    boost::replace_all(text, "(anonymous namespace)", "{anon_ns}");
    boost::replace_all(text, "{anonymous}", "{anon_ns}");
    boost::replace_all(text, "<unnamed struct>", "{anon}");
    boost::replace_all(text, "<unnamed class>", "{anon}");

    std::string result = FunctionNameScanner(text).scan();
    if (result.empty())
        return text;
    std::reverse(result.begin(), result.end());
    // Works on the text in reading order, hence after the reversal: "main()::<lambda()>" becomes
    // "main()::(anon)".
    boost::replace_all(result, "<lambda()>", "(anon)");
    boost::replace_all(result, "{anon}::operator()", "(anon)");
    return result;
}

} // namespace util
} // namespace qv
