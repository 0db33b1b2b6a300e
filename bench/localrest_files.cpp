// Drives POST /rest/files of the local server, as the file-manager extensions poll it: each request
// asks for 100 local paths (a third in the file-access history, a third only in the cloud mirror,
// a third unknown), 200 requests per second over 4 kept-alive connections, for 10 s unless given
// another number of seconds. The server runs in a child process with a mirror of 100,000 objects.
// Prints p50, p99 and maximum latency (measured from each request's planned send time) and the
// server's CPU use. Target: p99 under 5 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "core/SettingsManager.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/LocalServer.h"
#include "utils/Constants.h"
#include "utils/SQLiteHelper.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::QFSObject;

constexpr int pathsPerRequest = 100;
constexpr int requestsPerSecond = 200;
constexpr int connections = 4;
constexpr int mirrorObjects = 100'000;
constexpr int historyRows = 100;

std::string localPath(int i)
{
    return fmt::format("/home/user/Documents/folder{}/file{}.txt", i / 1000, i);
}

// The server's side: seeds its database, starts the server and reports the port on the pipe.
[[noreturn]] void serve(const boost::filesystem::path& dir, int portPipe)
{
    std::vector<std::string> words = {"bench", "ConfigDir=" + dir.string(), "VarDir=" + (dir / "var").string(),
                                      "TmpDir=" + (dir / "tmp").string(), "LogDir=" + (dir / "log").string(),
                                      "UserName=bench@example.com", "WebUIPort=0", "RichUI=yes",
                                      "PersistentCache=no"};
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    qv::svc<qv::SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
    // Started first: the history keeps its table only while a server runs.
    auto server = qv::http::newHTTPServer();
    {
        // Written in one statement loop: storing object by object would recompute the parent's
        // leaf flag over the whole table each time.
        qv::svc<qv::db::QFSDAO>().instantiate();
        auto& db = *qv::svc<qv::db::DAOService>()->getConnection();
        auto transaction = db.startTransaction();
        auto insert = db.getStatement("benchInsert", "INSERT INTO QFSDATA (" + qv::INSERT_INTO_FIELDS + ") VALUES (" +
                                                         qv::INSERT_INTO_PARAMS + ")");
        for (int i = 0; i < mirrorObjects; ++i) {
            QFSObject object;
            object.setLocalPath(localPath(i));
            object.setTrunkPath("/My Computers/bench" + localPath(i));
            object.setType(QFSObject::FILE);
            object.setState(QFSObject::COMPLETE);
            insert->bind_int64(1, std::int64_t(i + 10));
            insert->bind_int64(2, std::int64_t(1));
            int index = 2;
            qv::db::bindQFSObject(index, insert, object);
            insert->step();
            insert->reset();
        }
    }
    for (int i = 0; i < historyRows; ++i) {
        QFSObject object;
        object.setLocalPath(localPath(mirrorObjects + i));
        object.setTrunkPath("/My Computers/bench" + localPath(mirrorObjects + i));
        qv::svc<qv::db::FileAccessHistoryDAO>()->store(nullptr, object, QFSObject::uploading, "");
    }
    const std::uint16_t port = server->getListeningPort();
    if (::write(portPipe, &port, sizeof port) != sizeof port)
        std::_Exit(1);
    for (;;)
        ::pause();
}

std::string requestBody()
{
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; i < pathsPerRequest; ++i) {
        const int third = i % 3;
        const int index = third == 0 ? mirrorObjects + i % historyRows : third == 1 ? i * 997 : 2 * mirrorObjects + i;
        paths.push_back(localPath(index));
    }
    return nlohmann::json{{"localPath", paths}}.dump();
}

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        std::cerr << "cannot connect\n";
        std::exit(1);
    }
    return fd;
}

// Reads one reply framed by Content-Length; false on a closed connection.
bool readReply(int fd, std::string& pending)
{
    char buffer[65536];
    for (;;) {
        const auto head = pending.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto at = pending.find("Content-Length: ");
            const std::size_t length = at < head ? std::stoul(pending.substr(at + 16)) : 0;
            if (pending.size() >= head + 4 + length) {
                if (pending.compare(0, 12, "HTTP/1.1 200") != 0) {
                    std::cerr << "unexpected reply: " << pending.substr(0, head) << "\n";
                    std::exit(1);
                }
                pending.erase(0, head + 4 + length);
                return true;
            }
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, std::size_t(n));
    }
}

// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-bench-rest-%%%%%%");
    boost::filesystem::create_directories(dir);
    int portPipe[2];
    if (::pipe(portPipe) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0)
        serve(dir, portPipe[1]);
    std::uint16_t port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
        std::cerr << "the server did not start\n";
        return 1;
    }

    const std::string body = requestBody();
    const std::string request = fmt::format(
        "POST /rest/files HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        port, body.size(), body);
    const int total = seconds * requestsPerSecond;
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL * connections / requestsPerSecond);
    std::vector<std::vector<double>> latencies(connections);
    const double cpuBefore = cpuSeconds(server);
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connectTo(port);
            std::string pending;
            for (int i = 0; i < total / connections; ++i) {
                // Each connection's requests are planned on a fixed schedule, offset between connections.
                const auto planned = start + interval * i + interval * c / connections;
                std::this_thread::sleep_until(planned);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
                    !readReply(fd, pending)) {
                    std::cerr << "connection lost\n";
                    std::exit(1);
                }
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - planned).count());
            }
            ::close(fd);
        });
    }
    for (auto& client : clients)
        client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(server) - cpuBefore;
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir, ignored);

    std::vector<double> all;
    for (const auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const auto at = [&all](double q) { return all[std::min(all.size() - 1, std::size_t(q * double(all.size())))]; };
    fmt::print("POST /rest/files, {} paths per request: {} requests in {:.1f} s ({:.0f}/s)\n", pathsPerRequest, all.size(),
               elapsed, double(all.size()) / elapsed);
    fmt::print("latency p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms (target: p99 under 5 ms)\n", at(0.5), at(0.99),
               all.back());
    fmt::print("server CPU {:.1f}% of one core\n", 100.0 * cpu / elapsed);
    return 0;
}
