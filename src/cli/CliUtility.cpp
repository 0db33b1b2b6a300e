/*
 * Carries out the `cli` commands that stand beside the cloud tree and turns their failures into
 * exit codes. A command does its work inside one try block and returns 0 or, for the scan, the
 * runner's own code; an exception becomes a printed message and 1. The two that need the cloud
 * service call simpleInit first, while the others work from arguments, standard input or local
 * settings. The scan itself is a function that setScanRunner must install before scanAllBackups is
 * called.
 */
#include "cli/CliUtility.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/CliListing.h"
#include "cli/CliRuntime.h"
#include "core/ClientInfo.h"
#include "core/EndpointsManager.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"
#include "utils/HashInterface.h"

namespace qv::cli {

namespace {

ScanRunner& scanRunner()
{
    // Built on first use and empty until setScanRunner fills it.
    static ScanRunner runner;
    return runner;
}

void printError(const std::exception& e)
{
    std::fprintf(stderr, "%s\n", rest::describeError(e).c_str());
    std::fflush(stderr);
}

// True when the command line holds a word `offset` places after the command word.
bool hasWordAfterCommand(const CliArgs& args, int offset)
{
    // Starts at 1 to pass over the program name. For `qv cli encpwd secret`, cli is at 1 and argc
    // is 4, so offset 1 gives 3 < 4; without the last word argc is 3 and the answer is false.
    for (int index = 1; index < args.argc; ++index) {
        if (std::strcmp(args.argv[index], "cli") == 0)
            return index + 1 + offset < args.argc;
    }
    return false;
}

// A password on the command line shows in `ps` and the shell history; without one it is read
// from standard input, without echo on a terminal.
std::string readPasswordLine()
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        // The prompt goes to standard error because standard output carries the result of encpwd.
        std::fputs("Password: ", stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stderr);
    }
    // getline removes only the line feed, so a line ending in CR LF would otherwise add a carriage
    // return to the password and change its hash.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

int sharedLink(const std::string& cloudPath, const std::string& password)
{
    try {
        if (cloudPath.empty())
            QV_THROW(std::runtime_error("Cloud path required"));
        std::string path = cloudPath;
        normalizePath(path);
        if (!simpleInit(true))
            QV_THROW(std::runtime_error("Init failed"));
        const auto object = findCloudObject(path, SelectionTypes::PREFER_FILE);
        const auto linkId = rest::postLinks({object.getId()}, password);
        const auto web = getEndpointsInfo(svc<SettingsManager>()->get(KEY_USER_NAME)).webUrl;
        println("{}/links.aspx?t={}", web, linkId);
        return 0;
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
        printError(e);
        return 1;
    }
}

void setScanRunner(ScanRunner runner)
{
    scanRunner() = std::move(runner);
}

int scanAllBackups()
{
    try {
        if (!simpleInit(true))
            return 1;
        // Calling an empty std::function throws bad_function_call; this test gives the user a
        // readable message instead.
        if (!scanRunner())
            QV_THROW(std::runtime_error("Backup scans are not available in this program"));
        return scanRunner()();
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
        println("{}", rest::describeError(e));
        return 1;
    }
}

int encpwd(const CliArgs& args)
{
    try {
        // The word's presence decides, not its content: an explicitly empty argument counts as
        // given and does not start a read of standard input.
        const std::string password = hasWordAfterCommand(args, 1) ? args.password : readPasswordLine();
        const std::string hash = crypto::getPasswordHash(password);
        fmt::print("{}|{}", crypto::encryptPersonalKey(password, hash), hash);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        printError(e);
        return 1;
    }
}

int hash(const CliArgs& args)
{
    try {
        println("{}", crypto::HashInterface::hashFile(args.hashName, stdin, 0, 0).toHexString());
        return 0;
    } catch (const std::exception& e) {
        printError(e);
        return 1;
    }
}

int getdeviceinfo()
{
    try {
        // The device's name may be forced in the settings file, which no start-up has read here.
        svc<SettingsManager>()->reload();
        auto client = svc<ClientInfo>();
        nlohmann::json info = client->getDeviceInfo();
        info.erase("deviceGuid");
        info.erase("deviceId");
        info["deviceName"] = client->detectHostName();
        // With its default handler dump throws on bytes that are not valid UTF-8, which a host
        // name may hold; here they are replaced.
        println("{}", info.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    } catch (const std::exception& e) {
        printError(e);
        return 1;
    }
}

} // namespace qv::cli
