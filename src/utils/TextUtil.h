// Small text functions: trimming, key-value splitting, yes/no readings, human-readable sizes and
// speeds, the JSON text of a document, and the short function names of log lines. Free of state
// apart from the pretty-print switch; safe from any thread; never block.
#pragma once

#include <string>
#include <utility>

#include <boost/logic/tribool.hpp>
#include <nlohmann/json_fwd.hpp>

namespace qv {

// Indent JSON in logs; set at start-up when the net log is on.
bool& prettyPrint();

// The document's text, indented when prettyPrint() is set; invalid UTF-8 becomes U+FFFD.
std::string to_formatted_string(const nlohmann::json& document);

namespace util {

// Removes blanks, tabs and carriage returns at both ends.
void trim_all(std::string& text);
std::string trim_all_copy(std::string text);
// Splits at the first "=": (trimmed key, rest); both empty without "=".
std::pair<std::string, std::string> parseKeyValue(const std::string& text, bool trimValue);
// yes/true/on/enable or "1": true; no/false/off/disable or "0": false; else undetermined.
boost::logic::tribool settingAsBool(const std::string& text);
std::string humanReadableSize(double bytes);
std::string humanReadableSpeed(double bitsPerSecond);
// The variable's value, empty when it is not set.
std::string getenv(const std::string& name);
// The short name of a function from the compiler's full function text, e.g. "Test2::operator()".
std::string functionNameFromContract(std::string text);

} // namespace util
} // namespace qv
