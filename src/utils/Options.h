// Re-entrant scanner of short command-line options for the cli commands: no global state, each
// option handed to a callback. Safe from any thread; prints its error messages on standard output.
#pragma once

#include <functional>
#include <ostream>

namespace qv {

// (option letter, its value or nullptr)
using OptionCallback = std::function<void(char, const char*)>;

// Scans argv[1..] for the letters of optionString (a letter followed by ":" takes a value) and
// returns the index of the first argument not consumed. "--" is consumed and ends the scan; a
// lone "-", a non-option word or an unknown letter ends it. Error messages are printed when
// printErrors is non-zero and optionString does not begin with ":".
int getopt(int argc, const char* const* argv, const char* optionString, const OptionCallback& callback,
           int printErrors);
int getopt(int argc, char** argv, const char* optionString, const OptionCallback& callback, int printErrors);
// The same, printing error messages to out.
int getopt(int argc, const char* const* argv, const char* optionString, const OptionCallback& callback,
           int printErrors, std::ostream& out);

} // namespace qv
