#include "core/LogEnvironment.h"

namespace qv::logs::env {

std::string netLogMode()
{
    return "no";
}

std::string shortFunctionName(const char* prettyFunction)
{
    return prettyFunction ? prettyFunction : "";
}

std::string applicationName()
{
    return "quovane";
}

std::string versionExt()
{
    return "";
}

std::string gitPackage()
{
    return "";
}

std::string redact(const std::string& message)
{
    return message;
}

} // namespace qv::logs::env
