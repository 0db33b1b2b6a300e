#include "cli/CliRun.h"

#include <functional>
#include <map>
#include <string>

#include "core/SettingsManager.h"

namespace qv {

namespace {

using CommandHandler = std::function<int(CliArgs&)>;

// The command words this build knows; each command family adds its handlers here.
const std::map<std::string, CommandHandler>& commandHandlers()
{
    static const std::map<std::string, CommandHandler> handlers;
    return handlers;
}

} // namespace

int cliRun(CliArgs& args)
{
    const auto& handlers = commandHandlers();
    const auto handler = handlers.find(args.command);
    if (handler == handlers.end()) {
        println("Unknown cli command '{}'", args.command);
        return 1;
    }
    return handler->second(args);
}

} // namespace qv
