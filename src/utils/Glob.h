// Glob matching of file names and paths ("*", "**", "?", classes), as used by the never-backed-up
// entries and the include and exclude rules of jobs. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/PathUtil.h"

// True when the whole text matches the pattern. "*" never crosses "/", "**" does; a pattern that
// matches a folder also matches every path below it.
bool wildmatch(std::string_view pattern, std::string_view text);
// The same, reading the text's upper-case letters as lower case when forceLowerCase is set (the
// pattern is not folded, so write it in lower case).
bool iwildmatch(std::string_view pattern, std::string_view text, bool forceLowerCase = true);
// The text is the concatenation of a null-terminated array of pieces. where > 0: only its last
// where path elements take part; where < 0: the pattern may also match from any element start.
bool wildmatch_array(const char* pattern, const char* const* texts, int where);
// Like wildmatch_array, comparing literally.
bool litmatch_array(const char* string, const char* const* texts, int where);

namespace qv {

// An ordered list of glob patterns; a text matches when any pattern matches it whole.
class PathRegex {
public:
    PathRegex() = default;
    explicit PathRegex(std::vector<std::string> patterns);
    // A path ending with "/" covers everything below that folder.
    explicit PathRegex(const std::vector<Path>& paths);

    bool match(std::string_view text) const;
    const std::vector<std::string>& patterns() const { return m_patterns; }

private:
    std::vector<std::string> m_patterns;
};

} // namespace qv
