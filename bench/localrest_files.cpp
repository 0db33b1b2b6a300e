// Drives POST /rest/files of the local server, as the file-manager extensions poll it: each request
// asks for 100 local paths (a third in the file-access history, a third only in the cloud mirror,
// a third unknown), 200 requests per second over 4 kept-alive connections, for 10 s unless given
// another number of seconds. The server runs in a child process with a mirror of 100,000 objects in
// its database file, on 1 listener thread (WebUIListenThreads) unless given another number:
//     bench_localrest_files [seconds [listener threads]]
// Prints p50, p99 and maximum of the round trip (from the send of each request to its whole reply),
// of the latency from each request's planned send time (which adds the load generator's own
// lateness: on a loaded machine a sleeping thread can wake tens of milliseconds late), of the
// server's own handling time, and the server's CPU use. Target: round trip p99 under 5 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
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
#include "localrest/HttpServer.h"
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

void seedMirror()
{
    // Written in one statement loop: storing object by object would recompute the parent's leaf
    // flag over the whole table each time.
    auto& db = *qv::svc<qv::db::DAOService>()->getConnection();
    auto transaction = db.startTransaction();
    auto insert = db.getStatement("benchInsert", "INSERT INTO QFSDATA (" + qv::INSERT_INTO_FIELDS +
                                                     ") VALUES (" + qv::INSERT_INTO_PARAMS + ")");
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
    transaction.commit();
}

// The server's side: starts the server as the daemon does, seeds its database and reports the
// port on the pipe. Ends with the benchmark.
[[noreturn]] void serve(const boost::filesystem::path& dir, int listenThreads, int portPipe)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::string> words = {"bench",
                                      "ConfigDir=" + dir.string(),
                                      "VarDir=" + (dir / "var").string(),
                                      "TmpDir=" + (dir / "tmp").string(),
                                      "LogDir=" + (dir / "log").string(),
                                      "UserName=bench@example.com",
                                      "WebUIPort=0",
                                      "WebUIListenThreads=" + std::to_string(listenThreads),
                                      "RichUI=yes"};
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    try {
        qv::svc<qv::SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        // The database on disk, as the signed-in daemon keeps it.
        qv::db::DAOService::setAccountFactsProvider([] {
            return qv::db::AccountFacts{"bench@example.com", 42, ""};
        });
        // The history keeps its table only while the process's server runs: started first.
        qv::http::startLocalServer();
        qv::svc<qv::db::QFSDAO>().instantiate();
        seedMirror();
        for (int i = 0; i < historyRows; ++i) {
            QFSObject object;
            object.setLocalPath(localPath(mirrorObjects + i));
            object.setTrunkPath("/My Computers/bench" + localPath(mirrorObjects + i));
            qv::svc<qv::db::FileAccessHistoryDAO>()->store(nullptr, object, QFSObject::uploading, "");
        }
    } catch (const std::exception& e) {
        std::cerr << "the server did not start: " << e.what() << "\n";
        std::_Exit(1);
    }
    const std::uint16_t port = qv::svc<qv::http::server3::server>()->getListeningPort();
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
        const int index = third == 0   ? mirrorObjects + i % historyRows
                          : third == 1 ? i * 997
                                       : 2 * mirrorObjects + i;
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

struct BenchReply {
    double handlingMs = 0;
    std::string body;
};

// Reads one 200 reply framed by Content-Length, with the server's own handling time from its
// "Qv-Request-Duration" header; nothing on a closed connection. Any other status ends the run.
std::optional<BenchReply> readReply(int fd, std::string& pending)
{
    char buffer[65536];
    for (;;) {
        const auto head = pending.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto at = pending.find("Content-Length: ");
            const std::size_t length = at < head ? std::stoul(pending.substr(at + 16)) : 0;
            if (pending.size() >= head + 4 + length) {
                if (pending.compare(0, 12, "HTTP/1.1 200") != 0) {
                    std::cerr << "unexpected reply: " << pending.substr(0, head + 4 + length) << "\n";
                    std::exit(1);
                }
                BenchReply reply;
                const auto duration = pending.find("Qv-Request-Duration: ");
                if (duration < head)
                    reply.handlingMs = 1000.0 * std::stod(pending.substr(duration + 21));
                reply.body = pending.substr(head + 4, length);
                pending.erase(0, head + 4 + length);
                return reply;
            }
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, std::size_t(n));
    }
}

// A third of the paths are in the history, a third only in the mirror: each yields one record.
void checkAnswer(const std::string& body)
{
    const auto records = nlohmann::json::parse(body).value("localPath", nlohmann::json::array()).size();
    const std::size_t expected = pathsPerRequest - pathsPerRequest / 3;
    if (records != expected) {
        std::cerr << "the answer holds " << records << " records instead of " << expected << "\n";
        std::exit(1);
    }
}

// The value at quantile q of sorted figures.
double quantile(const std::vector<double>& sorted, double q)
{
    return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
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
    const int listenThreads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (seconds < 1 || listenThreads < 1 || listenThreads > 20) {
        std::cerr << "usage: bench_localrest_files [seconds (1 or more) [listener threads (1 to 20)]]\n";
        return 2;
    }
    const auto dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-bench-rest-%%%%%%");
    boost::filesystem::create_directories(dir);
    int portPipe[2];
    if (::pipe(portPipe) != 0)
        return 1;
    const auto setUp = Clock::now();
    const pid_t server = ::fork();
    if (server == 0)
        serve(dir, listenThreads, portPipe[1]);
    // Only the server holds the write end: a server that dies before its port ends the read.
    ::close(portPipe[1]);
    std::uint16_t port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
        std::cerr << "the server did not start\n";
        return 1;
    }
    fmt::print("server with {} mirror objects and {} listener thread(s) ready in {:.1f} s; {} requests follow\n",
               mirrorObjects, listenThreads, std::chrono::duration<double>(Clock::now() - setUp).count(),
               seconds * requestsPerSecond);
    std::fflush(stdout);

    const std::string body = requestBody();
    const std::string request =
        fmt::format("POST /rest/files HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                    "application/json\r\nContent-Length: {}\r\n\r\n{}",
                    port, body.size(), body);
    const int total = seconds * requestsPerSecond;
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL * connections / requestsPerSecond);
    // Per connection, in milliseconds.
    std::vector<std::vector<double>> roundTrips(connections);
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::vector<double>> handling(connections);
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
                const auto sent = Clock::now();
                std::optional<BenchReply> reply;
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
                    !(reply = readReply(fd, pending))) {
                    std::cerr << "connection lost\n";
                    std::exit(1);
                }
                const auto received = Clock::now();
                roundTrips[c].push_back(std::chrono::duration<double, std::milli>(received - sent).count());
                latencies[c].push_back(std::chrono::duration<double, std::milli>(received - planned).count());
                handling[c].push_back(reply->handlingMs);
                if (i == 0)
                    checkAnswer(reply->body);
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

    const auto merged = [](const std::vector<std::vector<double>>& lists) {
        std::vector<double> all;
        for (const auto& list : lists)
            all.insert(all.end(), list.begin(), list.end());
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto trips = merged(roundTrips);
    const auto all = merged(latencies);
    const auto handled = merged(handling);
    const auto figures = [](const char* what, const std::vector<double>& sorted) {
        fmt::print("{:<40} p50 {:8.3f} ms, p99 {:8.3f} ms, max {:8.3f} ms\n", what, quantile(sorted, 0.5),
                   quantile(sorted, 0.99), sorted.back());
    };
    fmt::print("POST /rest/files, {} paths per request: {} requests in {:.1f} s ({:.0f}/s)\n",
               pathsPerRequest, all.size(), elapsed, double(all.size()) / elapsed);
    figures("round trip (target: p99 under 5 ms)", trips);
    figures("latency from the planned send time", all);
    figures("handling time (Qv-Request-Duration)", handled);
    fmt::print("server CPU {:.1f}% of one core\n", 100.0 * cpu / elapsed);
    return 0;
}
