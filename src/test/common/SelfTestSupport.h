// Helpers shared by the self-test cases (src/test/common/*Test.cpp), called on the runner's thread.
// Worker threads of a case report through ThreadFailures (test/common/ThreadFailures.h).
#pragma once

namespace qv::selftest {

// The process's command line as the program received it, kept by the runner.
void keepProcessWords(int argc, const char* const* argv);
// Clears the process-wide settings service and fills it again from the words before "cli", so
// that a case sees the run arguments the user gave (the fallback resolver's servers, for example).
void refillSettingsFromProcessWords();

// Marks a registered case whose checks are not in this build yet: a warning in the test log and a
// line on standard output, so that a run shows which cases did not check anything.
void notBuiltYet();

} // namespace qv::selftest
