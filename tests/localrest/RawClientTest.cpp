#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/test/unit_test.hpp>

#include "common/RawHttpClient.h"

namespace {

std::atomic<int> rawClientSignals{0};

void rawClientCountSignal(int)
{
    rawClientSignals.fetch_add(1);
}

// A loopback listener of the test's own, so that the test decides when the reply leaves.
struct RawClientListener {
    RawClientListener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(address.sin_port);
    }
    ~RawClientListener() { ::close(fd); }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
};

// True once the thread sleeps in the system call that recv() makes.
bool rawClientBlockedInRecv(pid_t thread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_recvfrom;
}

} // namespace

BOOST_AUTO_TEST_SUITE(raw_client)

// A receive with a time limit is never restarted after a signal, whatever the handler's flags: even
// an ignored SIGCHLD interrupts it when it was queued while the thread that started the child had
// its signals blocked (as posix_spawn does until the child runs), which happens under load.
BOOST_AUTO_TEST_CASE(a_signal_during_the_read_loses_no_reply)
{
    struct sigaction counting {};
    counting.sa_handler = rawClientCountSignal;
    counting.sa_flags = SA_RESTART;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    BOOST_REQUIRE(::sigaction(SIGUSR2, &counting, &previous) == 0);

    RawClientListener listener;
    qv::test::RawClient client(listener.port);
    const int server = ::accept(listener.fd, nullptr, nullptr);
    BOOST_REQUIRE(server >= 0);

    std::atomic<pid_t> readerId{0};
    std::atomic<bool> finished{false};
    std::optional<qv::test::HttpReply> reply;
    std::thread reader([&] {
        readerId = static_cast<pid_t>(::syscall(SYS_gettid));
        reply = client.read();
        finished = true;
    });
    // Without an answer the read ends at the client's receive limit, so neither wait is endless.
    while (!finished && (readerId == 0 || !rawClientBlockedInRecv(readerId)))
        std::this_thread::yield();
    const int before = rawClientSignals;
    ::pthread_kill(reader.native_handle(), SIGUSR2);
    while (!finished && rawClientSignals == before)
        std::this_thread::yield();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    BOOST_TEST(::send(server, answer.data(), answer.size(), MSG_NOSIGNAL) == ssize_t(answer.size()));
    reader.join();
    ::close(server);
    ::sigaction(SIGUSR2, &previous, nullptr);

    BOOST_REQUIRE(reply);
    BOOST_TEST(reply->status == 200);
    BOOST_TEST(reply->content == "ok");
}

BOOST_AUTO_TEST_SUITE_END()
