/*
 * Answers the logger's questions by forwarding to the settings, the client info and the redaction
 * code. Values read from settings or services pass through orEmpty, so a failed read yields an
 * empty text; the redaction functions let exceptions through.
 */
#include "core/LogEnvironment.h"

#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/Redact.h"
#include "core/SettingsManager.h"
#include "utils/TextUtil.h"

namespace qv::logs::env {

namespace {

// A logger may start before the settings are filled; its lines must not fail for that.
template <typename F> std::string orEmpty(F&& read)
{
    try {
        return read();
    } catch (...) {
        return {};
    }
}

} // namespace

std::string netLogMode()
{
    return orEmpty([] { return confNetLog.get(); });
}

std::string shortFunctionName(const char* prettyFunction)
{
    // A default-made source_location has a null function name, which becomes an empty text here.
    return prettyFunction ? util::functionNameFromContract(prettyFunction) : std::string();
}

std::string applicationName()
{
    return orEmpty([] { return svc<SettingsManager>()->getApplicationName(); });
}

std::string versionExt()
{
    return orEmpty([] { return svc<ClientInfo>()->getVersionExt(); });
}

std::string gitPackage()
{
    return orEmpty([] { return confGitPackage.get(); });
}

std::string redact(const std::string& message)
{
    return redact::text(message);
}

std::string redactNetLog(const std::string& message)
{
    return redact::lines(message);
}

} // namespace qv::logs::env
