/*
 * Reads the settings, tries to start the server and hands it to the service holder. The holder's
 * factory is newHTTPServer, so startLocalServer only has to instantiate the holder, and
 * stopLocalServer does nothing when it is empty.
 */
#include "localrest/LocalServer.h"

#include <optional>

#include <boost/filesystem/operations.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/SettingsManager.h"
#include "localrest/BaseHandler.h"
#include "localrest/CoreListeners.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/PrivateFile.h"

namespace qv {

namespace {

// A setting that cannot be read as a number counts as no port, so the daemon runs without the
// server instead of failing.
std::optional<int> localServerPort()
{
    try {
        return confWebUIPort.getInt();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The GUID is a credential: only the owner may read the file.
void localServerPublishSession()
{
    // A failed write is only logged: the server keeps running, but clients cannot learn the GUID
    // from the file.
    try {
        const auto folder = svc<SettingsManager>()->getVarDir();
        boost::filesystem::create_directories(folder);
        http::server3::writePrivateFile(folder / WEBUI_SESSION_FILE, webUISessionGuid);
    } catch (const std::exception& e) {
        QV_WARNING("Cannot write the WebUI session file: {}", e.what());
    }
}

// The server's constructor throws when it cannot bind, so such an attempt publishes no session and
// prints no port. The PORT line comes after the session file is written, so a program waiting for
// that line can then read the file.
std::shared_ptr<http::server3::server> localServerAttempt(const std::string& address, int port)
{
    auto created = std::make_shared<http::server3::server>(address, std::to_string(port),
                                                          static_cast<std::size_t>(confWebUIListenThreads.getInt()));
    // With port 0 this is the port the system picked, and the one to print and log.
    const auto bound = created->getListeningPort();
    if (confWebUIUseAuthorization.getBool())
        localServerPublishSession();
    http::BaseHandler::initEventsQueue();
    http::connectCoreListeners();
    println("PORT={}", bound);
    QV_INFO("Internal HTTP server started listening on {}:{}", address, bound);
    return created;
}

} // namespace

InjectPtr<http::server3::server> ServiceFactory<http::server3::server>::make()
{
    return InjectPtr<http::server3::server>(&http::newHTTPServer);
}

namespace http {

std::shared_ptr<server3::server> newHTTPServer()
{
    const auto port = localServerPort();
    if (!port)
        return nullptr;
    const std::string address = confWebUIAddress.get();
    // Attempts follow each other without a pause, using the same address and port.
    for (int attempt = 0; attempt < SERVER_START_ATTEMPTS; ++attempt) {
        try {
            return localServerAttempt(address, *port);
        } catch (const std::exception& e) {
            QV_WARNING("Error starting internal HTTP server listening. {}", e.what());
        }
    }
    QV_FATAL("Error starting internal HTTP server listening on {}:{}", address, *port);
    util::exit(util::portNotBound);
}

void startLocalServer()
{
    svc<server3::server>().instantiate();
}

void stopLocalServer()
{
    const auto& holder = svc<server3::server>();
    if (!!holder)
        holder->handle_stop();
}

} // namespace http
} // namespace qv
