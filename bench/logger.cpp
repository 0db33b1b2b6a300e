// The file logger against plain buffered writes of the same lines. Usage: bench_logger [lines]
// (default 200000); writes into a temporary folder. A quarter of the calls are TRACE entries that
// go to the in-memory ring, as in a daemon logging at INFO. Per line until written counts only
// the lines that reached the file, from the first call until the logger has written everything.
// Rotation is kept out of that window (the log never reaches its limit there) and is timed apart,
// on a log of the rotation size. Build with CMAKE_BUILD_TYPE=Release for real figures.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/Log.h"
#include "core/LogRotation.h"
#include "core/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string benchMessage(long i)
{
    return "uploaded object " + std::to_string(i) + " of a benchmark run";
}

qv::logs::LogLevel benchLevel(long i)
{
    return i % 4 == 0 ? qv::logs::TRACE : qv::logs::INFO;
}

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

long countLines(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    long lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

std::string peakMemory()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return line.substr(6);
    }
    return "unknown";
}

// What a program without a logger would do for the same lines: format each with its time and
// level, and write it through a buffered stream.
Clock::duration plainWrites(const std::filesystem::path& path, long lines, long& written)
{
    const auto start = Clock::now();
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        std::exit(1);
    std::time_t cachedSecond = -1;
    char secondText[32] = {};
    written = 0;
    for (long i = 0; i < lines; ++i) {
        if (benchLevel(i) != qv::logs::INFO)
            continue;
        const auto now = std::chrono::system_clock::now();
        const std::time_t second = std::chrono::system_clock::to_time_t(now);
        if (second != cachedSecond) {
            std::tm parts{};
            localtime_r(&second, &parts);
            std::strftime(secondText, sizeof secondText, "%Y-%m-%d %H:%M:%S", &parts);
            cachedSecond = second;
        }
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        const std::string line = fmt::format("{}.{:03} | {:7} | {}\n", secondText, millis, "INFO", benchMessage(i));
        std::fwrite(line.data(), 1, line.size(), file);
        ++written;
    }
    std::fclose(file);
    return Clock::now() - start;
}

// One rotation of a log just past the rotation size, as the logger does it before a line.
Clock::duration timedRotation(const std::filesystem::path& path)
{
    {
        std::ofstream out(path, std::ios::binary);
        std::int64_t size = 0;
        for (long i = 0; size <= qv::logs::ROTATE_SIZE; ++i) {
            const std::string line = "2024-01-01 00:00:00.000 | INFO    | " + benchMessage(i) + "\n";
            out << line;
            size += std::int64_t(line.size());
        }
    }
    const auto start = Clock::now();
    if (!qv::logs::rotateLogFile(path.string()))
        std::exit(1);
    return Clock::now() - start;
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    std::string pattern = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path dir = pattern;

    qv::logs::LoggerConfig config((dir / "bench.log").string());
    config.level = qv::logs::INFO;
    config.maxSize = 1024; // MiB: no truncation inside the timed window
    qv::logs::LoggerTuning tuning;
    tuning.netLogMode = [] { return std::string("no"); };

    std::optional<qv::logs::Logger> logger(std::in_place, config, tuning);
    const auto start = Clock::now();
    for (long i = 0; i < lines; ++i) {
        logger->addLog(qv::LogEntry()
                           .logLevel(benchLevel(i))
                           .message(benchMessage(i))
                           .sourceLocation(QV_SOURCE_LOCATION));
    }
    const auto calls = Clock::now() - start;
    logger.reset(); // returns once everything queued is in the file
    const auto total = Clock::now() - start;
    const std::string loggerPeak = peakMemory();
    const long logged = countLines(dir / "bench.log");

    long plainLines = 0;
    const auto plain = plainWrites(dir / "plain.log", lines, plainLines);
    const auto rotation = timedRotation(dir / "rotate.log");

    const double loggerPerLine = microseconds(total) / double(logged);
    const double plainPerLine = microseconds(plain) / double(plainLines);
    std::printf("calls: %ld (%ld at TRACE, kept in the ring)\n", lines, lines - plainLines);
    std::printf("lines in the log file: %ld\n", logged);
    std::printf("logger: %.3f us per call on the caller, %.3f us per line until written\n",
                microseconds(calls) / double(lines), loggerPerLine);
    std::printf("plain buffered writes: %.3f us per line\n", plainPerLine);
    std::printf("ratio (logger/plain): %.2f\n", loggerPerLine / plainPerLine);
    std::printf("peak memory (VmHWM) after the logger run: %s\n", loggerPeak.c_str());
    std::printf("one rotation of a %lld-byte log (xz, apart from the above): %.1f ms\n",
                static_cast<long long>(qv::logs::ROTATE_SIZE), microseconds(rotation) / 1000.0);
    std::filesystem::remove_all(dir);
    return 0;
}
