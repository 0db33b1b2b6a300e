// Small text rules shared by the settings classes: case-blind key order and comparison, and the
// integer reading of setting values. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::settings {

std::string toLower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Case-blind strict weak order (each character folded to upper case).
bool iless(std::string_view a, std::string_view b);
// The whole text as a decimal int: an optional sign and digits, within the 32-bit range.
std::optional<int> parseInt(std::string_view text);

} // namespace qv::settings
