#include "core/RuntimeSettings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <boost/filesystem/operations.hpp>

namespace qv::runtime {
namespace {

std::mutex& overridesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string>& overrides()
{
    static std::map<std::string, std::string> values;
    return values;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<std::string> value(const std::string& key)
{
    std::lock_guard lock(overridesMutex());
    auto found = overrides().find(lower(key));
    if (found == overrides().end())
        return std::nullopt;
    return found->second;
}

bool readBool(const std::string& key, bool fallback)
{
    auto text = value(key);
    if (!text)
        return fallback;
    auto v = lower(*text);
    return v == "yes" || v == "true" || v == "on" || v == "1";
}

std::optional<long> readLong(const std::string& key)
{
    auto text = value(key);
    if (!text || text->empty())
        return std::nullopt;
    try {
        std::size_t used = 0;
        long number = std::stol(*text, &used);
        if (used != text->size())
            return std::nullopt;
        return number;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void setOverride(const std::string& key, const std::string& text)
{
    std::lock_guard lock(overridesMutex());
    overrides()[lower(key)] = text;
}

bool dumpable() { return readBool("Dumpable", false); }
bool softShutdown() { return readBool("SoftShutdown", false); }
bool batchMode() { return readBool("BatchMode", false); }
bool heartbeatTest() { return readBool("HeartbeatTest", false); }
bool logMemoryUsage() { return readBool("LogMemoryUsage", false); }
std::optional<long> parentPid() { return readLong("ParentPid"); }

int parallelTasks()
{
    auto number = readLong("ParallelTasks");
    if (!number || *number < 1 || *number > 10)
        return 10;
    return int(*number);
}

std::string envTag() { return value("EnvTag").value_or(""); }

boost::filesystem::path varDir()
{
    auto dir = value("VarDir");
    return dir ? boost::filesystem::path(*dir) : boost::filesystem::temp_directory_path();
}

std::optional<boost::filesystem::path> hook(const std::string& name)
{
    auto candidate = varDir() / "hooks" / name;
    boost::system::error_code ec;
    if (boost::filesystem::is_regular_file(candidate, ec))
        return candidate;
    return std::nullopt;
}

} // namespace qv::runtime
