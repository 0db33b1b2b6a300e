/*
 * Turns the process's words into the flags, paths and run arguments that choose its role. The
 * constructor parses the words, refuses leftovers, and in slave mode reads one more line of
 * parameters from standard input. That line is held back until fillRunArgs has seen the real
 * words, then split and put through the same parseOptions. The PID file default comes last, when
 * either source may have named another file. An unknown option or word sets badOption, and
 * display_usage_error then picks what to print.
 */
#include "cli/StartArgsHolder.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "cli/CliHelpText.h"
#include "cli/CliRun.h"
#include "core/SettingsManager.h"
#include "utils/Options.h"
#include "utils/TextUtil.h"
#include "utils/Version.h"

#ifndef QV_GIT_COMMIT
#define QV_GIT_COMMIT "unknown"
#endif

namespace qv {

namespace {

// A colon after a letter means that the option takes a value, here c and P. refuseUnknownWords
// reads the same string, and a new letter also needs a case in applyOption, whose default ignores
// it.
constexpr char DAEMON_OPTIONS[] = "berc:Vh?vlDKSP:s";
constexpr char SERVICE_WEB_ADDRESS[] = "https://www.quovane.com";
// A parameter line longer than this is cut: it is meant for a few words.
constexpr std::size_t STDIN_LINE_LIMIT = 65536;

// Waits up to 100 ms for standard input; false when nothing arrived.
bool stdinReadable()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval wait{0, 100000};
    int ready = 0;
    do {
        ready = ::select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &wait);
    } while (ready < 0 && errno == EINTR);
    // Closed input also counts as readable: the read that follows gets 0 bytes and yields an empty
    // line.
    return ready > 0;
}

// One line of standard input, read byte by byte so that nothing after it is consumed.
std::string readLineFromStdin()
{
    std::string line;
    char c = 0;
    for (;;) {
        const auto got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input, a read error, a newline and the length limit each end the line, and what
        // was gathered so far is returned. `got` is tested first because c keeps its old value
        // when nothing was read.
        if (got <= 0 || c == '\n' || line.size() >= STDIN_LINE_LIMIT)
            return line;
        line += c;
    }
}

[[noreturn]] void printVersionAndExit()
{
    println("{} BuildTag:{}{} git:{}", QV_VERSION, QV_BUILD_TAG, "", QV_GIT_COMMIT);
    std::exit(0);
}

} // namespace

StartArgsHolder::StartArgsHolder(int count, const char* const* words) : argv(words), argc(count)
{
    if (count > 1) {
        parseOptions(count, words);
        // Leaves before the run arguments and the PID file are set up.
        if (cliArgs.command == "unittest")
            return;
        refuseUnknownWords(count, words);
        // The hash command takes its data from standard input, so reading a parameter line there
        // would eat the start of the data and change the hash.
        if (slaveMode && cliArgs.command != "hash")
            readStdinLine();
    } else {
        helpMode = true;
    }
    auto& settings = *svc<SettingsManager>();
    settings.fillRunArgs(count, words);
    applyStdinLine();
    defaultPidFile = Path("/var/run") / (settings.getApplicationName() + ".pid");
    if (pidFile.empty())
        pidFile = defaultPidFile;
}

StartArgsHolder::~StartArgsHolder() = default;

void StartArgsHolder::parseOptions(int count, const char* const* words)
{
    cliArgs.parse(count, words);
    std::ostringstream errors;
    getopt(
        count, words, DAEMON_OPTIONS, [this](char option, const char* value) { applyOption(option, value); },
        1, errors);
    if (!errors.str().empty()) {
        badOption = true;
        std::fputs(errors.str().c_str(), stdout);
        std::fflush(stdout);
    }
    if (verboseMode)
        svc<SettingsManager>()->setRunArg(KEY_VERBOSE_MODE, "yes");
    if (registerUser) {
        // For -r the program name picks the role: one containing `Daemon` sets daemonMode, another
        // sets backupConfig. In the slave-mode line words[0] is `qv`, so -r there sets
        // backupConfig.
        if (std::string(words[0]).find("Daemon") != std::string::npos)
            daemonMode = true;
        else
            backupConfig = true;
    }
}

void StartArgsHolder::refuseUnknownWords(int count, const char* const* words)
{
    if (badOption)
        return;
    // Options after the first setting were never read as options; they stay ignored, as they
    // were, and so does the value of one that takes a value.
    const int first = getopt(count, words, DAEMON_OPTIONS, [](char, const char*) {}, 0);
    // The empty callback above keeps this second pass from applying the options twice; `first` is
    // where the leftover words begin. Words from `cli` on belong to CliArgs and are not checked
    // here.
    for (int index = first; index < count && std::strcmp(words[index], "cli") != 0; ++index) {
        const std::string word = words[index];
        if (word.starts_with("-")) {
            // Only a two-character word can have its value in the next word. In `speed=5 -P
            // /tmp/x`, P is followed by a colon, so /tmp/x is skipped too; otherwise it would be
            // refused as a command.
            const char* option = word.size() == 2 ? std::strchr(DAEMON_OPTIONS, word[1]) : nullptr;
            if (option && option[1] == ':')
                ++index;
            continue;
        }
        if (!util::parseKeyValue(word, false).first.empty())
            continue;
        fmt::print(stderr, "Unknown command '{}'\n", word);
        std::fflush(stderr);
        unknownCommand = word;
        badOption = true;
        return;
    }
}

void StartArgsHolder::applyOption(char option, const char* value)
{
    switch (option) {
    case 'b':
        backupConfig = true;
        break;
    case 'e':
        svc<SettingsManager>()->setRunArg("ExitOnIdle", "yes");
        backupConfig = true;
        break;
    case 'r':
        registerUser = true;
        break;
    case 'c':
        configPath = CliArgs::checkedPath("c", value);
        cliArgs.settingsFolderNamed = true;
        svc<SettingsManager>()->setRunArg(KEY_CONFIG_DIR, configPath);
        break;
    case 'V':
        printVersionAndExit();
    case 'h':
    case '?':
        helpMode = true;
        break;
    case 'v':
        verboseMode = true;
        break;
    case 'l':
        daemonMode = true;
        break;
    case 'D':
        backgroundMode = true;
        break;
    case 'K':
        stopMode = true;
        break;
    case 'S':
        statusMode = true;
        break;
    case 'P':
        pidFile = CliArgs::checkedPath("P", value);
        break;
    case 's':
        slaveMode = true;
        break;
    default:
        break;
    }
}

void StartArgsHolder::readStdinLine()
{
    if (!stdinReadable()) {
        println("Read parameters from stdin timeout");
        return;
    }
    stdinLine = readLineFromStdin();
}

void StartArgsHolder::applyStdinLine()
{
    if (stdinLine.empty())
        return;
    // The `qv` prefix fills the place of the program name as word 0. The line `-v speed=5` becomes
    // qv, -v and speed=5: parseOptions raises verboseMode and the loop below stores speed as a run
    // argument.
    m_stdinWords = std::make_unique<Args>("qv " + stdinLine);
    if (!m_stdinWords->error().empty())
        println("Parameters from stdin cut short: {}", m_stdinWords->error());
    parseOptions(m_stdinWords->size(), m_stdinWords->argv());
    for (int i = 0; i < m_stdinWords->size(); ++i) {
        auto [key, value] = util::parseKeyValue(m_stdinWords->argv()[i], false);
        if (!key.empty())
            svc<SettingsManager>()->setRunArg(key, value);
    }
}

void StartArgsHolder::display_usage_error() const
{
    if (unknownCommand.empty()) {
        display_usage();
        return;
    }
    const auto application = svc<SettingsManager>()->getApplicationName();
    // A command name typed without `cli`, as in `qv mkdir /x`, gets the corrected form; another
    // word gets only the pointer to -h.
    if (isCliCommand(unknownCommand))
        fmt::print(stderr, "Did you mean '{} cli {}'? See '{} -h' for the usage.\n", application, unknownCommand,
                   application);
    else
        fmt::print(stderr, "See '{} -h' for the usage.\n", application);
    std::fflush(stderr);
}

void StartArgsHolder::display_usage() const
{
    const auto application = svc<SettingsManager>()->getApplicationName();
    println("Online cloud backup client by {}", SERVICE_WEB_ADDRESS);
    println("{} {}. Build tag {}{} GIT:{}", application, QV_VERSION, QV_BUILD_TAG, "", QV_GIT_COMMIT);
    println("Usage: {} [ -l | -D | -K | -b | -e | -S | -P | -s | -h | ? | -V ]", application);
    println(
        "       [-c Config_file_path] [-v] [[--]<key>=<value> ...] [ cli [options] <command> <arguments> ] ");
    const std::pair<const char*, std::string> options[] = {
        {"-b", "start backuper"},
        {"-l", "start backuper's supervisor"},
        {"-e", "start immediate jobs by scheduler and exit on finish activity"},
        {"-r", "register new user and start backuper"},
        {"-c", "path of the config file"},
        {"-V", "show version and exit"},
        {"-s", "slave mode. Control from stdin"},
        {"-D", "daemon start in background mode"},
        {"-K", "daemon stop"},
        {"-S", "daemon status:"},
        {"", "0: process is running"},
        {"", "1: process is dead and PID file exists"},
        {"", "2: process is not running and PID file not exists"},
        {"-P", fmt::format("PID file name. Default {}", defaultPidFile.string())},
        {"-v", "verbose mode. Print log messages to console"},
        {"-h, ?", "print this help"},
    };
    for (const auto& [option, description] : options)
        println("  {:25}{}", option, description);
    // CLI_HELP_TEXT is parsed as a format string at run time, so a literal brace in it must be
    // doubled, and a wrong placeholder throws here instead of failing to compile.
    println("{}", fmt::format(fmt::runtime(CLI_HELP_TEXT), fmt::arg("app", application)));
}

} // namespace qv
