// Shared set-up of the HTTP tests: settings that keep every packet on 127.0.0.1, the test CA,
// short pauses, and a recorder of log entries.
#pragma once

#include "core/Log.h"
#include "core/Signals.h"
#include "http/Client.h"
#include "http/HttpConfig.h"
#include "TestServers.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// The file named by SSLKEYLOGFILE for the whole test run.
const std::string& keyLogPath();

inline void setSetting(const std::string& key, const std::string& value)
{
    http::config::set(key, value);
}

inline void clearSetting(const std::string& key)
{
    http::config::clear(key);
}

inline std::string url(const ScriptedServer& server, const std::string& path = "/x",
                       const std::string& host = "127.0.0.1", const std::string& scheme = "http")
{
    return scheme + "://" + host + ":" + std::to_string(server.port()) + path;
}

// Serves every request on a connection with the same reply until the client closes it.
inline ScriptedServer::Handler repeat(ScriptedServer*& self, std::string replyText)
{
    return [&self, replyText](ServerConnection& c, int) {
        while (true) {
            const auto head = c.readHead();
            if (head.empty())
                return;
            self->recordHead(head);
            const auto length = headerValue(head, "Content-Length");
            if (!length.empty() && length != "0")
                c.readBytes(std::stoul(length));
            c.write(replyText);
        }
    };
}

// Collects every log entry emitted while it lives.
class LogRecorder {
public:
    LogRecorder()
        : m_connection(logs::addDefaultLog.connect([this](const LogEntry& entry) {
              std::lock_guard lock(m_mutex);
              m_entries.emplace_back(int(entry.logLevel()), entry.message());
          }))
    {
    }
    ~LogRecorder() { m_connection.disconnect(); }

    std::vector<std::pair<int, std::string>> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::string joined(int level) const
    {
        std::string all;
        for (const auto& [l, message] : entries())
            if (l == level)
                all += message + "\n";
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_entries;
    boost::signals2::connection m_connection;
};

} // namespace qv::test
