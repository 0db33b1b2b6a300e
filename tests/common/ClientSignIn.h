// Signs this test process in to the local cloud emulator as an in-process client, the way the
// daemon does at start: run arguments pointing at the emulator (object storage included), the local
// database, the sign-in and the host update. Used by integration suites and transfer benchmarks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/DAOService.h"

namespace qv::test {

class Emulator;

struct ClientSignIn {
    std::string program;
    std::string email;
    std::string password;
    std::string hostName;
    boost::filesystem::path varDir;
    boost::filesystem::path tmpDir;
    // More run arguments, "Key=value".
    std::vector<std::string> moreRunArgs;
    // The local database's settings; emulatorDatabase(varDir, tmpDir, email) when empty.
    std::function<db::DatabaseSettings()> database;
};

// A database of device 1 under varDir, as a client of the emulator keeps it.
db::DatabaseSettings emulatorDatabase(const boost::filesystem::path& varDir, const boost::filesystem::path& tmpDir,
                                      const std::string& email);

// Throws std::runtime_error when the emulator refuses the sign-in.
void signInClient(const Emulator& emu, const ClientSignIn& client);

} // namespace qv::test
