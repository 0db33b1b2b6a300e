#include "common/EmulatorFixture.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

namespace qv::test {

namespace {

// ctest names the folders in the environment; a test program started by hand falls back on those
// it was built from.
std::string folderOf(const char* variable, const char* builtIn)
{
    const char* dir = std::getenv(variable);
    return dir && *dir ? dir : builtIn;
}

// The build's one test CA and server certificate, which every emulator of the build copies.
std::string tlsTemplate()
{
    return folderOf("QV_BINARY_DIR", QV_BUILT_IN_BINARY_DIR) + "/emulator-tls";
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return line;
        line += c;
    }
    if (line.empty())
        throw std::runtime_error("The emulator ended before it printed its port");
    return line;
}

std::string runCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("Cannot run " + command);
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), count);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("Command failed: " + command + "\n" + output);
    return output;
}

} // namespace

std::string sourceDir()
{
    return folderOf("QV_SOURCE_DIR", QV_BUILT_FROM_SOURCE_DIR);
}

Emulator::Emulator()
{
    const auto dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-emu-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    m_dataDir = dir.string();

    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = sourceDir() + "/emulator/emulator.py";
    const std::string tls = tlsTemplate();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("python3", "python3", script.c_str(), "--port", "0", "--data", m_dataDir.c_str(),
                 "--tls-template", tls.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    m_outputFd = fds[0];
    for (;;) {
        const std::string line = readLine(m_outputFd);
        if (line.rfind("PORT=", 0) == 0) {
            m_port = std::stoi(line.substr(5));
            break;
        }
    }
}

Emulator::~Emulator()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_outputFd >= 0)
        ::close(m_outputFd);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_dataDir, ignored);
}

std::string Emulator::baseUrl() const
{
    return fmt::format("https://127.0.0.1:{}", m_port);
}

std::string Emulator::caFile() const
{
    return m_dataDir + "/ca.pem";
}

nlohmann::json Emulator::control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body)
{
    std::string dataArgument;
    const std::string bodyFile = m_dataDir + "/control-body.json";
    if (!body.is_null()) {
        std::ofstream(bodyFile) << body.dump();
        dataArgument = fmt::format("-H 'Content-Type: application/json' --data-binary @'{}'", bodyFile);
    }
    const std::string output =
        runCommand(fmt::format("curl -sS --fail-with-body --cacert '{}' -X {} {} '{}/_control{}'", caFile(),
                               method, dataArgument, baseUrl(), path));
    return output.empty() ? nlohmann::json() : nlohmann::json::parse(output);
}

nlohmann::json Emulator::callsSince(std::int64_t seq)
{
    return control("GET", fmt::format("/calls?since={}", seq));
}

std::int64_t Emulator::lastSeq()
{
    const auto calls = callsSince(0);
    return calls.empty() ? 0 : calls.back().at("seq").get<std::int64_t>();
}

std::int64_t Emulator::acceptedConnections()
{
    return control("GET", "/info").at("connections").get<std::int64_t>();
}

} // namespace qv::test
