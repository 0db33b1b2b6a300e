/*
 * Matches path text against glob patterns by recursive backtracking. Matcher walks pattern and
 * text in step and hands over to star() at a "*", which calls match() again for the remaining
 * pattern at one text position after another. The four-valued result tells those nested calls
 * whether trying further positions can still help. The array functions first join their pieces and
 * choose which path elements take part, and PathRegex tries its patterns in order until one
 * matches. Nothing is kept between calls.
 */
#include "utils/Glob.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

// NoMatch lets an enclosing star try the next position. AbortAll ends the whole search, because
// the text ran out or a class is malformed. AbortToDoubleStar says a single "*" met a "/", which
// only an enclosing "**" can get past.
enum class Result { NoMatch, Match, AbortAll, AbortToDoubleStar };

// Whether c belongs to the named class; nothing for a name outside the list.
std::optional<bool> inNamedClass(std::string_view name, unsigned char c)
{
    // The argument must stay an unsigned char: the ctype functions are undefined for negative
    // values, which a plain char above 127 can have.
    if (name == "alnum")
        return std::isalnum(c) != 0;
    if (name == "alpha")
        return std::isalpha(c) != 0;
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return std::iscntrl(c) != 0;
    if (name == "digit")
        return std::isdigit(c) != 0;
    if (name == "graph")
        return std::isprint(c) && !std::isspace(c);
    if (name == "lower")
        return std::islower(c) != 0;
    if (name == "print")
        return std::isprint(c) != 0;
    if (name == "punct")
        return std::ispunct(c) != 0;
    if (name == "space")
        return std::isspace(c) != 0;
    if (name == "upper")
        return std::isupper(c) != 0;
    if (name == "xdigit")
        return std::isxdigit(c) != 0;
    return std::nullopt;
}

// Holds views only, so the pattern and text must outlive it; wildmatch_array keeps its joined
// string in a local for that reason.
class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view text, bool foldText)
        : m_pattern(pattern), m_text(text), m_foldText(foldText)
    {
    }

    Result match(std::size_t p, std::size_t t) const
    {
        for (; p < m_pattern.size(); ++p, ++t) {
            const char pc = m_pattern[p];
            // Any pattern character but "*" needs a text character. Starting later would leave
            // even less text, so this aborts instead of answering NoMatch.
            if (t >= m_text.size() && pc != '*')
                return Result::AbortAll;
            const unsigned char tc = textAt(t);
            switch (pc) {
            case '\\':
                if (++p >= m_pattern.size() || tc != static_cast<unsigned char>(m_pattern[p]))
                    return Result::NoMatch;
                break;
            case '?':
                if (tc == '/')
                    return Result::NoMatch;
                break;
            case '*':
                // The recursion settles all that follows the star, so its result is final for this
                // call.
                return star(p, t);
            case '[':
                // Moves p to the closing "]", and the loop's step then passes it.
                if (const auto result = charClass(p, tc); result != Result::Match)
                    return result;
                break;
            default:
                if (tc != static_cast<unsigned char>(pc))
                    return Result::NoMatch;
            }
        }
        // A pattern used up at a separator matched a folder of the text, and so the text too.
        return t >= m_text.size() || m_text[t] == '/' ? Result::Match : Result::NoMatch;
    }

private:
    unsigned char textAt(std::size_t t) const
    {
        if (t >= m_text.size())
            return 0;
        const auto c = static_cast<unsigned char>(m_text[t]);
        // Only the text is folded: with folding on, "*.jpg" matches "A.JPG", while "*.JPG" does
        // not.
        return m_foldText && std::isupper(c) ? static_cast<unsigned char>(std::tolower(c)) : c;
    }

    // The zero past the end serves as the end mark that star() and charClass() test for, which
    // spares them bounds checks.
    char patternAt(std::size_t p) const { return p < m_pattern.size() ? m_pattern[p] : '\0'; }

    Result star(std::size_t p, std::size_t t) const
    {
        std::size_t rest = p + 1;
        const bool crossesFolders = patternAt(rest) == '*';
        while (patternAt(rest) == '*')
            ++rest;
        if (rest >= m_pattern.size()) {
            if (!crossesFolders && m_text.find('/', t) != std::string_view::npos)
                return Result::NoMatch;
            return Result::Match;
        }
        for (; t < m_text.size(); ++t) {
            const auto result = match(rest, t);
            if (result != Result::NoMatch) {
                if (!crossesFolders || result != Result::AbortToDoubleStar)
                    return result;
            } else if (!crossesFolders && m_text[t] == '/') {
                return Result::AbortToDoubleStar;
            }
        }
        // The rest starts with something other than a star and so needs at least one more
        // character.
        return Result::AbortAll;
    }

    // p points at "[" and is left at the closing "]".
    Result charClass(std::size_t& p, unsigned char tc) const
    {
        std::size_t i = p + 1;
        char pc = patternAt(i);
        const bool negated = pc == '!' || pc == '^';
        if (negated)
            pc = patternAt(++i);
        unsigned char previous = 0;
        bool matched = false;
        // The body runs before the test for "]", so a "]" in first place is a member: "[]a]"
        // matches "]" or "a". The scan goes on after a hit, since p must end at the closing
        // bracket.
        do {
            if (!pc)
                return Result::AbortAll;
            if (pc == '\\') {
                pc = patternAt(++i);
                if (!pc)
                    return Result::AbortAll;
                // The escaped character stays in pc and becomes previous, so it can also open a
                // range.
                matched |= tc == static_cast<unsigned char>(pc);
            } else if (pc == '-' && previous && patternAt(i + 1) && patternAt(i + 1) != ']') {
                pc = patternAt(++i);
                if (pc == '\\' && !(pc = patternAt(++i)))
                    return Result::AbortAll;
                // The lower end was already tested as a member of its own. In "[a-c]" previous is
                // "a" and pc is now "c", so "b" matches.
                matched |= tc >= previous && tc <= static_cast<unsigned char>(pc);
                pc = 0; // a "-" right after a range is a member
            } else if (pc == '[' && patternAt(i + 1) == ':') {
                const std::size_t nameStart = i + 2;
                std::size_t end = nameStart;
                while (patternAt(end) && patternAt(end) != ']')
                    ++end;
                if (!patternAt(end))
                    return Result::AbortAll;
                // The first test covers "[[:]", where the colon before end is the one that opened
                // the name and the name's length would wrap below zero.
                if (end <= nameStart || patternAt(end - 1) != ':') {
                    matched |= tc == '['; // no ":]": an ordinary "[" member
                } else {
                    const auto inClass = inNamedClass(m_pattern.substr(nameStart, end - 1 - nameStart), tc);
                    if (!inClass)
                        return Result::AbortAll;
                    matched |= *inClass;
                    // Rests on the "]" of ":]" so that the step below moves past it instead of
                    // ending the class.
                    i = end;
                    pc = 0;
                }
            } else {
                matched |= tc == static_cast<unsigned char>(pc);
            }
            previous = static_cast<unsigned char>(pc);
            pc = patternAt(++i);
        } while (pc != ']');
        p = i;
        // A class never matches "/", not even a negated one such as "[!a]".
        return matched == negated || tc == '/' ? Result::NoMatch : Result::Match;
    }

    std::string_view m_pattern;
    std::string_view m_text;
    bool m_foldText;
};

// Pieces are joined without a separator, so they must bring their own "/". A null array gives an
// empty text.
std::string concatenate(const char* const* texts)
{
    std::string text;
    for (; texts && *texts; ++texts)
        text += *texts;
    return text;
}

// The last count path elements of the text; nothing when it has fewer.
std::optional<std::string_view> trailingElements(std::string_view text, int count)
{
    // With count 2, "a/b/c" gives "b/c" at the second slash from the end. "b/c" has one slash,
    // leaves count at 1 and is returned whole below; "c" gives nothing.
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] == '/' && --count == 0)
            return text.substr(i + 1);
    }
    if (count == 1)
        return text;
    return std::nullopt;
}

bool matches(std::string_view pattern, std::string_view text, bool foldText)
{
    return Matcher(pattern, text, foldText).match(0, 0) == Result::Match;
}

} // namespace

bool wildmatch(std::string_view pattern, std::string_view text)
{
    return matches(pattern, text, false);
}

bool iwildmatch(std::string_view pattern, std::string_view text, bool forceLowerCase)
{
    return matches(pattern, text, forceLowerCase);
}

bool wildmatch_array(const char* pattern, const char* const* texts, int where)
{
    const std::string whole = concatenate(texts);
    std::string_view text = whole;
    if (where > 0) {
        const auto tail = trailingElements(text, where);
        if (!tail)
            return false;
        text = *tail;
    }
    auto result = Matcher(pattern, text, false).match(0, 0);
    // After AbortAll the shorter tails tried below could not supply the missing text.
    if (result == Result::Match || where >= 0 || result == Result::AbortAll)
        return result == Result::Match;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '/')
            continue;
        result = Matcher(pattern, text.substr(i + 1), false).match(0, 0);
        if (result != Result::NoMatch && result != Result::AbortToDoubleStar)
            return result == Result::Match;
    }
    return false;
}

bool litmatch_array(const char* string, const char* const* texts, int where)
{
    const std::string whole = concatenate(texts);
    std::string_view text = whole;
    if (where > 0) {
        const auto tail = trailingElements(text, where);
        if (!tail)
            return false;
        text = *tail;
    }
    // A negative where compares the whole text, as zero does.
    return text == string;
}

namespace qv {

PathRegex::PathRegex(std::vector<std::string> patterns) : m_patterns(std::move(patterns)) {}

PathRegex::PathRegex(const std::vector<Path>& paths)
{
    m_patterns.reserve(paths.size());
    for (const auto& path : paths) {
        auto text = path.string();
        if (!text.empty() && text.back() == '/')
            text += "**";
        m_patterns.push_back(std::move(text));
    }
}

bool PathRegex::match(std::string_view text) const
{
    return std::any_of(m_patterns.begin(), m_patterns.end(), [&](const std::string& pattern) {
        if (wildmatch(pattern, text))
            return true;
        // "folder/**" covers the folder itself too, which the pattern alone would miss.
        const std::string_view view(pattern);
        return view.ends_with("/**") && wildmatch(view.substr(0, view.size() - 3), text);
    });
}

} // namespace qv
