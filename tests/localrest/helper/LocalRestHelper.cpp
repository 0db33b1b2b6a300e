// A small program that starts the local server the way the daemon does, for the process-level
// checks of its start: the "PORT=" line, the log lines and the exit code. Run arguments are the
// settings; log lines go to standard error as "<level> <message>". It serves until its standard
// input ends.
#include <iostream>
#include <string>

#include "core/Log.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "localrest/LocalServer.h"

int main(int argc, char** argv)
{
    qv::logs::addDefaultLog.connect([](const qv::LogEntry& entry) {
        std::cerr << int(entry.logLevel()) << " " << entry.message() << std::endl;
    });
    qv::svc<qv::SettingsManager>()->fillRunArgs(argc, argv);
    qv::http::startLocalServer();
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    qv::http::stopLocalServer();
    return 0;
}
