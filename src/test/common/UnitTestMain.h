// The built-in self-test runner behind `quovane cli unittest`: prepares a private work folder,
// runs the Boost.Test cases registered at program start inside it and ends the process with the
// framework's result code. Runs on the main thread of a `cli` process and never returns after
// the cases ran; nothing else may call it.
#pragma once

namespace qv {

// The words from "unittest" on: the first plays the framework's program name, the others are
// Boost.Test options. Returns 1 when no work folder can be prepared; otherwise ends the process.
int unitTestMain(int argc, char* argv[]);

// Called by the program's entry: makes `cli unittest` reach unitTestMain and keeps the process's
// command line for the cases that take the user's run arguments.
void installUnitTests(int argc, const char* const* argv);

} // namespace qv
