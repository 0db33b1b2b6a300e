// The parsed process command line: the mode flags that choose the program's role, the settings
// folder, the PID file, the run arguments (handed to the settings service), the parameter line
// read from standard input in slave mode, and the `cli` tail. Built once on the main thread
// before anything else runs; its fields do not change afterwards. The constructor may block up
// to 100 ms reading standard input in slave mode, and ends the process for "-V".
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "cli/Args.h"
#include "cli/CliArgs.h"

namespace qv {

class StartArgsHolder {
public:
    using Path = boost::filesystem::path;

    StartArgsHolder(int count, const char* const* words);
    StartArgsHolder(const StartArgsHolder&) = delete;
    StartArgsHolder& operator=(const StartArgsHolder&) = delete;
    virtual ~StartArgsHolder();

    // One pass over a word list: the cli tail, then the daemon options.
    void parseOptions(int count, const char* const* words);
    // The usage text and the command-line help, on standard output.
    void display_usage() const;
    // After a bad option: the usage text, or for an unknown command a one-line hint on standard
    // error, where its message went (a hundred lines of usage would hide the message).
    void display_usage_error() const;

    bool verboseMode = false;
    bool backgroundMode = false;
    std::string configPath;
    bool backupConfig = false;
    bool registerUser = false;
    bool helpMode = false;
    bool daemonMode = false;
    bool slaveMode = false;
    Path pidFile;
    Path defaultPidFile;
    bool stopMode = false;
    bool statusMode = false;
    const char* const* argv = nullptr;
    int argc = 0;
    CliArgs cliArgs;
    std::string stdinLine;
    // An unknown daemon option, one without its value, or a word before "cli" that is neither an
    // option nor a setting (a command given without "cli"): why was printed.
    bool badOption = false;
    // The word of an unknown command, when that was the bad option.
    std::string unknownCommand;

private:
    // A word left over would otherwise start a process that does nothing and ends with 0.
    void refuseUnknownWords(int count, const char* const* words);
    void readStdinLine();
    void applyStdinLine();
    void applyOption(char option, const char* value);

    // The words of the slave-mode line; cliArgs may point into them.
    std::unique_ptr<Args> m_stdinWords;
};

} // namespace qv
