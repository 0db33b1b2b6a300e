// Small text rules shared by the settings classes: trimming, case-blind keys, integer and boolean
// readings of setting values. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/logic/tribool.hpp>

namespace qv::settings {

// Blanks, tabs and carriage returns removed from both ends.
std::string trim(std::string_view text);
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Case-blind strict weak order (each character folded to upper case).
bool iless(std::string_view a, std::string_view b);
// The whole text as a decimal int: an optional sign and digits, within the 32-bit range.
std::optional<int> parseInt(std::string_view text);
// "yes", "true", "on", "enable" (any case) or "1" are true; "no", "false", "off", "disable" (any
// case) or "0" are false; anything else, blanks around a word included, is undetermined.
boost::logic::tribool asBool(std::string_view text);

struct CaseBlindHash {
    std::size_t operator()(std::string_view text) const;
};

struct CaseBlindEqual {
    bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
};

} // namespace qv::settings
