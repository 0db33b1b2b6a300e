// The `cli` tail of the process command line: the command word, its options and its paths.
// A plain record filled once by parse on the main thread; it keeps pointers into the word list it
// was given, which must outlive it.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct CliArgs {
    const char* const* argv = nullptr;
    int argc = 0;
    std::string command;
    bool includeVersions = false;
    bool includeArchives = false;
    std::string sourcePath;
    std::string targetPath;
    std::string pointInTime;
    std::string password;
    bool recursive = false;
    bool progress = false;
    std::int64_t version = 0;
    bool purge = false;
    bool trash = false;
    bool summarize = false;
    bool force = false;
    bool dump = false;
    std::string token;
    // A settings folder was named with -c: read even by a command that needs no settings file.
    bool settingsFolderNamed = false;
    std::string hashName;

    // Fills the record from the words after the first "cli" (from word 1 on); nothing when
    // there is none or nothing follows it.
    void parse(int count, const char* const* words);

    // A path argument that cannot be a path ends the process with code 1 and the message
    // "Invalid path in parameter '<name>'".
    static std::string checkedPath(const char* name, const char* text);
};

} // namespace qv
