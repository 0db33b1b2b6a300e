// Helpers shared by the self-test cases (src/test/common/*Test.cpp), called on the runner's thread
// (the file helpers from any thread).
// Worker threads of a case report through ThreadFailures (test/common/ThreadFailures.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::selftest {

// The process's command line as the program received it, kept by the runner.
void keepProcessWords(int argc, const char* const* argv);
// Clears the process-wide settings service and fills it again from the words before "cli", so
// that a case sees the run arguments the user gave (the fallback resolver's servers, for example).
void refillSettingsFromProcessWords();

// The state the database cases start from: the settings service holds no run arguments, the user
// "user", batch mode on and device id 1, so that the database service opens its file (named after
// the user) below the work folder.
void prepareDatabaseSettings();
// The state the statement cases start from: no run arguments but "PersistentCache" "No" (the
// database in memory) and the user "dbuser", device id 1.
void prepareMemoryDatabaseSettings();
// True when the database service's file lies inside the work folder (or in memory); otherwise the
// check fails with the location, and the case must not go on.
bool databaseInsideWorkFolder();

// Creates a new file for writing at `path` (relative to the work folder), never reusing an
// existing entry and never following a link: O_EXCL|O_NOFOLLOW, mode 0600. Returns the open
// descriptor; throws std::system_error naming the path when the file cannot be made.
int createPrivateFile(const std::string& path);
// Opens an existing file for reading without following a link; throws like createPrivateFile.
int openPrivateFile(const std::string& path);

// True when the work folder's file system has `bytes` free for the running case. Otherwise prints
// "<case>: skipped, needs <n> bytes free in the work folder, <m> available", records a warning and
// returns false, so that the case ends without checking.
bool hasFreeSpace(std::uintmax_t bytes);

// Writes `size` random bytes (the C library's generator, seeded with the time) into a new private
// file; throws std::runtime_error "Test can't properly write random file" when a write fails.
void writeRandomFile(const std::string& path, std::size_t size);

} // namespace qv::selftest
