#include "daemon/ProcessEntry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <locale>

#include "cli/CliRun.h"
#include "cli/CliRuntime.h"
#include "cli/CliUtility.h"
#include "cli/StartArgsHolder.h"
#include "core/CoreSettings.h"
#include "core/Lifecycle.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "daemon/ControlCommands.h"
#include "daemon/Dispatcher.h"
#include "daemon/ProcessSettings.h"
#include "daemon/SettingsFileCheck.h"
#include "daemon/Supervisor.h"

namespace qv {

namespace {

std::shared_ptr<StartArgsHolder> startArgs;
std::shared_ptr<SupervisorState> supervisorState;

void ensureLocale()
{
    try {
        std::locale userLocale("");
    } catch (const std::exception&) {
        ::setenv("LC_ALL", "C", 1);
    }
}

[[noreturn]] void endWithoutShutdown(int code)
{
    std::fflush(stdout);
    ::_exit(code);
}

} // namespace

std::shared_ptr<StartArgsHolder> processStartArgs()
{
    return startArgs;
}

std::shared_ptr<SupervisorState> processSupervisorState()
{
    return supervisorState;
}

void Daemon(std::shared_ptr<StartArgsHolder> args)
{
    startArgs = args;
    supervisorState = std::make_shared<SupervisorState>();
    if (args->stopMode)
        std::exit(control::stopCommand(args->pidFile));
    if (args->statusMode)
        std::exit(control::statusCommand(args->pidFile, args->verboseMode));
    if (args->daemonMode || args->backgroundMode) {
        // `Singleton` may be set in the settings file, which nothing has read yet. A reload waits
        // for a request once the first one is done: the supervisor's own start reads the file again.
        // A settings file that cannot be read must not decide `Singleton`: it would end the user's
        // other daemons on the default.
        if (const auto problem = settingsFileProblem(svc<SettingsManager>()->reload()); !problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            endWithoutShutdown(util::startFailure);
        }
        svc<SettingsManager>()->triggerReload();
        if (confSingleton.getBool())
            platform::killOrphanedQvProcesses();
        if (control::statusCommand(args->pidFile, false) != control::STATUS_RUNNING)
            Supervisor(supervisorState, args).start();
        println("Process already present");
        std::exit(1);
    }
    startArgs.reset();
    supervisorState.reset();
}

void programMain(int argc, char** argv)
{
    ensureLocale();
    auto args = std::make_shared<StartArgsHolder>(argc, argv);
    if (args->badOption) {
        args->display_usage_error();
        endWithoutShutdown(1);
    }
    if (args->helpMode) {
        args->display_usage();
        svc<SettingsManager>()->printHelp();
        endWithoutShutdown(0);
    }
    if (confSetSid.getBool())
        ::setsid();
    Daemon(args);
    platform::configureSignalHandlers();
    int code = 0;
    if (args->backupConfig) {
        Dispatcher dispatcher;
        const bool registerUser = args->registerUser;
        args.reset();
        dispatcher.run(registerUser);
    } else if (!args->cliArgs.command.empty()) {
        setSettingsFileCheck(settingsFileProblem);
        // `cli scan` runs the job services, which live above the command line.
        cli::setScanRunner([] {
            Dispatcher dispatcher;
            dispatcher.runScanOnly();
            return 0;
        });
        code = cliRun(args->cliArgs);
    }
    util::exit(util::exitCode(code));
}

} // namespace qv
