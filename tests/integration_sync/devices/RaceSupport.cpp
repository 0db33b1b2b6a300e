/*
 * Asks the emulator for its file states and call log, and sets and lifts the faults that hold a
 * request there. A race calls `hold` before the change that sends the request, polls the call log
 * until it came, lets the other side land, then calls `release` with the same name. Nothing here
 * waits, so callers poll.
 */
#include "integration_sync/devices/RaceSupport.h"

#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

Tree activeCloudTree(const std::string& email, std::int64_t folder)
{
    const auto all = cloudTree(email, folder);
    Tree active;
    for (const auto& [path, state] : all) {
        bool live = isActiveState(state);
        // For `D/sub/w.txt` this looks up `D/`, then `D/sub/`; for `D/sub/` itself only `D/`, as
        // nothing follows its last slash. A folder missing from the listing counts as inactive.
        for (auto slash = path.find('/'); live && slash != std::string::npos && slash + 1 < path.size();
             slash = path.find('/', slash + 1)) {
            const auto above = all.find(path.substr(0, slash + 1));
            live = above != all.end() && isActiveState(above->second);
        }
        if (live)
            active[path] = "";
    }
    return active;
}

Tree namesOf(const Tree& tree)
{
    Tree names;
    for (const auto& [path, content] : tree)
        names[path] = "";
    return names;
}

std::string show(const Tree& tree)
{
    std::string text;
    for (const auto& [path, content] : tree)
        text += fmt::format("  {} [{}]\n", path, content);
    return text;
}

bool editLanded(const std::string& email, std::int64_t folder, const std::string& name)
{
    bool active = false;
    bool older = false;
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", email, folder))) {
        if (child.at("name") != name)
            continue;
        // The two flags may come from different entries of the same name, so the loop reads on
        // after a match.
        active = active || isActiveState(child.at("state").get<int>());
        older = older || child.at("state").get<int>() == OLDER_VERSION_STATE;
    }
    return active && older;
}

bool arrived(std::int64_t since, const std::string& method, const std::string& path, const std::string& text)
{
    // The text is sought in serialized JSON: quotes around a name keep it from matching inside a
    // longer one.
    for (const auto& call : callsOf(since, method, path))
        if (call.value("json", nlohmann::json()).dump().find(text) != std::string::npos)
            return true;
    return false;
}

void hold(const std::string& name, const nlohmann::json& fault)
{
    auto desc = fault;
    desc["hold"] = name;
    desc["count"] = 1;
    emulator().control("POST", "/faults", desc);
}

void release(const std::string& name)
{
    emulator().control("POST", "/faults/release", {{"hold", name}});
}

std::string isoTime(std::time_t when)
{
    char text[32];
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::set<std::pair<std::int64_t, std::string>> cloudCopies(std::int64_t file)
{
    std::set<std::pair<std::int64_t, std::string>> copies;
    // Cutting at 19 characters drops any fraction of a second, so the times compare equal to those
    // of `isoTime`.
    for (const auto& copy : emulator().control("GET", fmt::format("/objects/{}/versions", file)))
        copies.emplace(copy.at("size").get<std::int64_t>(), copy.at("lastModified").get<std::string>().substr(0, 19) + "Z");
    return copies;
}

} // namespace qv::test
