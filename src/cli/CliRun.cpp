#include "cli/CliRun.h"

#include <functional>
#include <map>
#include <string>

#include "cli/CliCloudfs.h"
#include "cli/CliListing.h"
#include "cli/CliSelfTest.h"
#include "cli/CliTree.h"
#include "cli/CliUtility.h"
#include "core/SettingsManager.h"

namespace qv {

namespace {

using CommandHandler = std::function<int(CliArgs&)>;

// The command words and their handlers; the word must match exactly (letter case included).
const std::map<std::string, CommandHandler>& commandHandlers()
{
    static const std::map<std::string, CommandHandler> handlers{
        {"cp", cli::cp},
        {"mkdir", cli::mkdir},
        {"du", cli::du},
        {"ls", cli::ls},
        {"df", [](CliArgs&) { return cli::df(); }},
        {"rm", cli::rm},
        {"ren", cli::ren},
        {"stat", cli::stat},
        {"selftest", [](CliArgs&) { return cli::selftest(); }},
        {"unittest", cli::unittest},
        {"cloudfs",
         [](CliArgs& args) {
             return cli::handleCloudfs(args.sourcePath, args.targetPath, args.token, args.settingsFolderNamed);
         }},
        {"share", [](CliArgs& args) { return cli::sharedLink(args.sourcePath, args.password); }},
        {"scan", [](CliArgs&) { return cli::scanAllBackups(); }},
        {"encpwd", cli::encpwd},
        {"hash", cli::hash},
        {"getdeviceinfo", [](CliArgs&) { return cli::getdeviceinfo(); }},
    };
    return handlers;
}

} // namespace

bool isCliCommand(const std::string& word)
{
    return commandHandlers().contains(word);
}

int cliRun(CliArgs& args)
{
    const auto& handlers = commandHandlers();
    const auto handler = handlers.find(args.command);
    if (handler == handlers.end()) {
        println("Unknown cli command '{}'", args.command);
        return 1;
    }
    // Commands keep their object cache in memory: the database file belongs to the daemon, which
    // may be running, and a file of their own would need a registered device. A scan runs the
    // daemon's job services and so uses the daemon's database.
    if (args.command != "scan")
        svc<SettingsManager>()->setRunArg("PersistentCache", "no");
    return handler->second(args);
}

} // namespace qv
