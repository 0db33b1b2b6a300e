// Downloads 1 GiB (or the byte count given as the first argument) over loopback HTTPS from a local
// server, once with the daemon's HTTP client and once with curl, and prints both throughputs and
// their ratio. The server, its test CA and its certificate are made here; nothing leaves 127.0.0.1.
#include "http/Client.h"
#include "http/HttpConfig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

std::filesystem::path makePki()
{
    const auto dir = std::filesystem::temp_directory_path() / ("qv-bench-pki-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto d = dir.string() + "/";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "ca.key -out " + d +
        "ca.pem -days 1 -subj '/CN=Bench CA' -addext 'basicConstraints=critical,CA:TRUE' -addext "
        "'keyUsage=critical,keyCertSign'");
    std::ofstream(d + "s.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "s.key -out " + d +
        "s.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "s.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
        "s.pem -days 1 -extfile " + d + "s.ext");
    return dir;
}

// Answers every request on a connection with `size` bytes.
void serve(asio::ssl::context& tls, tcp::socket socket, std::uint64_t size)
{
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    const std::string block(256 * 1024, 'q');
    asio::streambuf request;
    while (!ec) {
        asio::read_until(stream, request, "\r\n\r\n", ec);
        if (ec)
            return;
        request.consume(request.size());
        const auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        asio::write(stream, asio::buffer(head), ec);
        for (std::uint64_t left = size; left > 0 && !ec;) {
            const auto piece = std::min<std::uint64_t>(left, block.size());
            asio::write(stream, asio::buffer(block.data(), piece), ec);
            left -= piece;
        }
    }
}

double mibPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    return double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t size = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
    const auto pki = makePki();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file((pki / "s.pem").string());
    tls.use_private_key_file((pki / "s.key").string(), asio::ssl::context::pem);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread([&] {
        while (true) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            std::thread(serve, std::ref(tls), std::move(socket), size).detach();
        }
    }).detach();

    const auto url = "https://localhost:" + std::to_string(port) + "/big";
    qv::http::config::set(qv::http::config::SSL_CA_FILE, (pki / "ca.pem").string());
    qv::http::config::set(qv::http::config::FALLBACK_DNS, "no");

    std::uint64_t received = 0;
    qv::http::Client client;
    client.request.method = "GET";
    client.request.uri = url;
    client.responseWriter = [&](asio::streambuf& buffer, std::uint64_t count) {
        buffer.consume(count);
        received += count;
        return count;
    };
    const auto start = std::chrono::steady_clock::now();
    client.execute();
    const auto ours = mibPerSecond(received, std::chrono::steady_clock::now() - start);
    if (received != size) {
        std::cerr << "client received " << received << " of " << size << " bytes\n";
        return 1;
    }

    const auto curlCommand = "curl -s --noproxy '*' --cacert " + (pki / "ca.pem").string() +
                             " -o /dev/null -w '%{size_download} %{time_total}' " + url;
    FILE* pipe = popen(curlCommand.c_str(), "r");
    std::uint64_t curlBytes = 0;
    double curlSeconds = 0;
    if (!pipe || std::fscanf(pipe, "%lu %lf", &curlBytes, &curlSeconds) != 2 || pclose(pipe) != 0 ||
        curlBytes != size) {
        std::cerr << "curl failed\n";
        return 1;
    }
    const auto theirs = double(curlBytes) / (1024.0 * 1024.0) / curlSeconds;
    std::printf("bytes: %lu\nclient: %.1f MiB/s\ncurl:   %.1f MiB/s\nratio (client/curl): %.2f\n",
                static_cast<unsigned long>(size), ours, theirs, ours / theirs);
    std::filesystem::remove_all(pki);
    std::fflush(stdout);
    // The server's threads are still serving; end without tearing their loop down under them.
    std::_Exit(0);
}
