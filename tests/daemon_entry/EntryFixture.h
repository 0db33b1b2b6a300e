// The settings every test of the daemon's entry pieces shares: private folders under one temporary
// root, no settings file.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qv::test {

// The temporary root of this test program; VarDir, LogDir and TmpDir lie below it.
const boost::filesystem::path& testRoot();
// A fresh empty folder below the root.
boost::filesystem::path freshFolder(const std::string& name);
// Back to the program's settings after a test parsed a command line of its own.
void restoreEntrySettings();
std::string readFile(const boost::filesystem::path& file);
void writeFile(const boost::filesystem::path& file, const std::string& text);

} // namespace qv::test
