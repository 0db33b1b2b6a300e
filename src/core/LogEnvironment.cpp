#include "core/LogEnvironment.h"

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
    return prettyFunction ? util::functionNameFromContract(prettyFunction) : std::string();
}

std::string applicationName()
{
    return orEmpty([] { return svc<SettingsManager>()->getApplicationName(); });
}

// The cloud client's version record is not part of the runtime foundation; until it is linked
// in, the "Starting" line carries the build revision alone.
std::string versionExt()
{
    return "";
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
    std::string result;
    result.reserve(message.size());
    std::size_t pos = 0;
    while (pos < message.size()) {
        auto end = message.find('\n', pos);
        end = end == std::string::npos ? message.size() : end + 1;
        const std::string_view line(message.data() + pos, end - pos);
        const auto colon = line.find(':');
        const bool header =
            colon != std::string_view::npos && colon > 0 && line.find_first_of(" \t\"{") > colon;
        if (header && redact::isSecretKey(line.substr(0, colon))) {
            result.append(line.substr(0, colon + 1));
            result += " ";
            result += redact::MASK;
            if (line.back() == '\n')
                result += line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
        } else {
            result += redact::text(line);
        }
        pos = end;
    }
    return result;
}

} // namespace qv::logs::env
