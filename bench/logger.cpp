// Cost of a log call on the caller's thread, and how fast the writer thread drains the queue into
// a rotating log. Usage: bench_logger [lines] (default 200000); writes into a temporary folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Log.h"
#include "core/Logger.h"

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    std::string pattern = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path dir = pattern;

    qv::logs::LoggerConfig config((dir / "bench.log").string());
    config.level = qv::logs::INFO;
    config.rotate = true;
    qv::logs::LoggerTuning tuning;
    tuning.netLogMode = [] { return std::string("no"); };

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::duration calls{};
    {
        qv::logs::Logger logger(config, tuning);
        for (long i = 0; i < lines; ++i) {
            const auto level = i % 4 == 0 ? qv::logs::TRACE : qv::logs::INFO;
            logger.addLog(qv::LogEntry()
                              .logLevel(level)
                              .message("uploaded object " + std::to_string(i) + " of a benchmark run")
                              .sourceLocation(QV_SOURCE_LOCATION));
        }
        calls = Clock::now() - start;
    }
    const auto total = Clock::now() - start;
    const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::printf("lines %ld: %.2f us per call on the caller, %.2f us per line until written\n", lines,
                us(calls) / double(lines), us(total) / double(lines));
    std::filesystem::remove_all(dir);
    return 0;
}
