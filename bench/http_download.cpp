// Downloads 1 GiB (or the byte count given as the first argument) over loopback HTTPS from a local
// server, alternately with the daemon's HTTP client and with curl, several rounds (5 unless given
// as the second argument). Prints each round, the median throughput ratio and the CPU seconds per
// GiB each side spent. Both hand every received byte to a write to /dev/null, as curl -o /dev/null
// does. The server, its test CA and its certificate are made here; nothing leaves 127.0.0.1.
#include "http/Client.h"
#include "http/HttpConfig.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs one shell command with both output streams discarded, so the exception's copy of the
// command is the only trace of a failure. A non-zero status throws, which stops makePki before a
// later step reads a file that was not made.
void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Makes a one-day CA and a localhost certificate signed by it, in a new directory that it returns.
// main loads s.pem and s.key into the server and hands ca.pem to both clients, so both verify
// against the same CA.
std::filesystem::path makePki()
{
    // The random suffix keeps runs going on at the same time from overwriting each other's keys.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-bench-pki-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto d = dir.string() + "/";
    // -nodes leaves the key unencrypted, so neither openssl nor the server stops to ask for a
    // passphrase.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "ca.key -out " + d +
        "ca.pem -days 1 -subj '/CN=Bench CA' -addext 'basicConstraints=critical,CA:TRUE' -addext "
        "'keyUsage=critical,keyCertSign'");
    // Clients match the URL's host against these alternative names. The stream is a temporary,
    // closed at the end of this statement, so the text is on file before the signing step reads
    // it.
    std::ofstream(d + "s.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "s.key -out " + d +
        "s.csr -subj /CN=localhost");
    // The extensions enter here through -extfile; the signing request carries just a subject.
    // -CAcreateserial is needed because a new CA has no serial file yet.
    run("openssl x509 -req -in " + d + "s.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
        "s.pem -days 1 -extfile " + d + "s.ext");
    return dir;
}

// Answers every request on a connection with `size` bytes.
void serve(asio::ssl::context& tls, tcp::socket socket, std::uint64_t size)
{
    // The stream takes the socket over, so returning from this function closes the connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    // A failed handshake sets ec, which skips the loop below and ends this thread without an
    // exception.
    stream.handshake(asio::ssl::stream_base::server, ec);
    const std::string block(256 * 1024, 'q');
    asio::streambuf request;
    while (!ec) {
        asio::read_until(stream, request, "\r\n\r\n", ec);
        if (ec)
            return;
        // Drops all that was read, beyond the blank line too. This relies on requests without a
        // body and on a client that waits for the reply before sending its next request.
        request.consume(request.size());
        const auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        asio::write(stream, asio::buffer(head), ec);
        // Sends the block repeatedly and cuts the last piece: 600 KiB goes out as 256, 256 and 88
        // KiB. A size of 0 sends the head alone, and a write error ends both loops.
        for (std::uint64_t left = size; left > 0 && !ec;) {
            const auto piece = std::min<std::uint64_t>(left, block.size());
            asio::write(stream, asio::buffer(block.data(), piece), ec);
            left -= piece;
        }
    }
}

double mibPerSecond(std::uint64_t bytes, double seconds)
{
    return double(bytes) / (1024.0 * 1024.0) / seconds;
}

// User plus system time of the calling thread or of the children already waited for, as `who`
// selects. The figure is a running total, so callers subtract an earlier reading.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One download by one side: its throughput, and the CPU time as a difference of two cpuSeconds
// readings.
struct Run {
    double mibPerSecond = 0;
    double cpuSeconds = 0;
};

// The client runs on this thread; the server's threads do not count towards its CPU time.
Run clientRun(const std::string& url, std::uint64_t size, int devNull)
{
    std::uint64_t received = 0;
    qv::http::Client client;
    client.request.method = "GET";
    client.request.uri = url;
    client.responseWriter = [&](asio::streambuf& buffer, std::uint64_t count) {
        std::uint64_t left = count;
        for (const auto& piece : buffer.data()) {
            // The buffer may come in several pieces and hold more than `count` bytes, so each
            // write is capped by what is left. Once `left` is 0, n is 0 too and the loop ends.
            const auto n = std::min<std::uint64_t>(left, piece.size());
            if (n == 0 || ::write(devNull, piece.data(), n) != ssize_t(n))
                break;
            left -= n;
        }
        // Comes after the writes because the pieces point into the buffer's own memory.
        buffer.consume(count);
        received += count;
        return count;
    };
    const double cpuBefore = cpuSeconds(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    client.execute();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate is computed from the expected size, so a short download would otherwise pass for a
    // fast one.
    if (received != size)
        throw std::runtime_error("client received " + std::to_string(received) + " of " + std::to_string(size));
    return {mibPerSecond(size, seconds), cpuSeconds(RUSAGE_THREAD) - cpuBefore};
}

Run curlRun(const std::string& url, const std::filesystem::path& ca, std::uint64_t size)
{
    // The body goes to /dev/null, so the pipe carries just the two -w figures, such as "1073741824
    // 0.85". --noproxy keeps a proxy set in the environment out of the measurement.
    const auto command = "curl -s --noproxy '*' --cacert " + ca.string() +
                         " -o /dev/null -w '%{size_download} %{time_total}' " + url;
    // Children count only once they have been waited for. The second reading therefore has to
    // follow pclose, and the difference includes the shell and curl's start-up, which time_total
    // leaves out.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    FILE* pipe = popen(command.c_str(), "r");
    std::uint64_t bytes = 0;
    double seconds = 0;
    const bool read = pipe && std::fscanf(pipe, "%lu %lf", &bytes, &seconds) == 2;
    if (!pipe || pclose(pipe) != 0 || !read || bytes != size)
        throw std::runtime_error("curl failed");
    return {mibPerSecond(bytes, seconds), cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty: {0.9, 1.2,
// 1.0} gives 1.0, and an even count gives the mean of the middle two.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t size = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
    // Text that is not a number reads as 0 and becomes one round, so median gets at least one
    // value.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto pki = makePki();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file((pki / "s.pem").string());
    tls.use_private_key_file((pki / "s.key").string(), asio::ssl::context::pem);
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the URL.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread([&] {
        while (true) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            // Each connection gets its own thread, so one that a client keeps open does not hold
            // up the next. tls is passed by reference and must outlive these threads.
            std::thread(serve, std::ref(tls), std::move(socket), size).detach();
        }
    }).detach();

    const auto url = "https://localhost:" + std::to_string(port) + "/big";
    qv::http::config::set(qv::http::config::SSL_CA_FILE, (pki / "ca.pem").string());
    qv::http::config::set(qv::http::config::FALLBACK_DNS, "no");
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    std::vector<double> ratios;
    double clientCpu = 0;
    double curlCpu = 0;
    try {
        // Taking turns within each round spreads a change in the machine's load over both sides.
        for (int round = 1; round <= rounds; ++round) {
            const Run ours = clientRun(url, size, devNull);
            const Run theirs = curlRun(url, pki / "ca.pem", size);
            ratios.push_back(ours.mibPerSecond / theirs.mibPerSecond);
            clientCpu += ours.cpuSeconds;
            curlCpu += theirs.cpuSeconds;
            std::printf("round %d: client %.1f MiB/s, curl %.1f MiB/s, ratio %.2f\n", round, ours.mibPerSecond,
                        theirs.mibPerSecond, ratios.back());
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        // Leaves without destructors, since the detached threads still use the acceptor and the
        // TLS context on this stack.
        std::_Exit(1);
    }
    // The volume each side downloaded over all rounds: 512 MiB in 4 rounds makes 2 GiB.
    const double gib = double(size) * rounds / double(1ull << 30);
    std::printf("bytes per download: %lu, rounds: %d\n", static_cast<unsigned long>(size), rounds);
    std::printf("median ratio (client/curl): %.2f\n", median(ratios));
    std::printf("CPU seconds per GiB: client %.2f, curl %.2f\n", clientCpu / gib, curlCpu / gib);
    std::filesystem::remove_all(pki);
    // _Exit does not flush stdio, so output sent to a file or pipe could be lost without this.
    std::fflush(stdout);
    // The server's threads are still serving; end without tearing their loop down under them.
    std::_Exit(0);
}
