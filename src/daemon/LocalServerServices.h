// What the daemon core calls of the local REST server: the server itself, created at start-up
// when the `WebUIPort` setting has a value (creating it binds the port and prints "PORT=<n>", or
// ends the process with code 11), and the file-access history behind the file managers' states.
// Both are provided to the program at start (ProvidedService.h); svc<LocalServer>() stays empty
// when no server is to run. Called on the main thread, except `stop`, which runs on the thread that
// shuts the process down and blocks until the server's threads have ended.
#pragma once

#include "daemon/ProvidedService.h"

namespace qv {

class LocalServer {
public:
    virtual ~LocalServer() = default;

    virtual void stop() = 0;
};

class FileAccessHistory {
public:
    virtual ~FileAccessHistory() = default;

    // Deletes the rows left queued or in progress by the previous run.
    virtual void cleanUnfinished() = 0;
    virtual void clearOld() = 0;
};

QV_PROVIDED_SERVICE(LocalServer);
QV_PROVIDED_SERVICE(FileAccessHistory);

} // namespace qv
