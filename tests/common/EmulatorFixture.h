// Starts the local cloud emulator on a free port for one test program, points the client's
// settings at it and drives its control API. One instance per process.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::test {

// The source tree: ctest's QV_SOURCE_DIR, else the one the program was built from.
std::string sourceDir();

class Emulator {
public:
    Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    ~Emulator();

    int port() const { return m_port; }
    std::string baseUrl() const;
    std::string dataDir() const { return m_dataDir; }
    std::string caFile() const;

    // One call of the control API; throws unless it answers 2xx. Returns the JSON reply.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json());

    // The calls the emulator received after the given sequence number, and the last number.
    nlohmann::json callsSince(std::int64_t seq);
    std::int64_t lastSeq();
    // The connections the emulator accepted so far; each call of this opens one of its own.
    std::int64_t acceptedConnections();

private:
    int m_pid = -1;
    int m_port = 0;
    int m_outputFd = -1;
    std::string m_dataDir;
};

} // namespace qv::test
