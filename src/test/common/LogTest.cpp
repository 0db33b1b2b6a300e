// One record emitted on the process-wide log signal reaches the default logger's file.
#include <cerrno>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Logger.h"
#include "core/Signals.h"

namespace {

// Throws errno (an int) when the file cannot be opened.
std::string get_file_contents(const std::string& path)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        throw int(errno);
    in.seekg(0, std::ios::end);
    std::string contents(std::size_t(in.tellg()), '\0');
    in.seekg(0, std::ios::beg);
    in.read(contents.data(), std::streamsize(contents.size()));
    return contents;
}

} // namespace

// A log file of a random name in the work folder, removed with the fixture.
struct LoggerFile {
    LoggerFile() : path(boost::filesystem::current_path() / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%")) {}
    ~LoggerFile()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove(path, ignored);
    }

    boost::filesystem::path path;
};

BOOST_AUTO_TEST_SUITE(LoggerTest)

BOOST_FIXTURE_TEST_CASE(LoggerTest, LoggerFile)
{
    qv::logs::initDefaultLogger(qv::logs::LoggerConfig(path.string()));
    qv::logs::addDefaultLog(qv::LogEntry()
                                .logLevel(qv::logs::INFO)
                                .message("message")
                                .sourceLocation(qv::source_location()
                                                    .file_name(__FILE__)
                                                    .line(__LINE__)
                                                    .function_name("void LoggerTest::LoggerTest::test_method()")));
    qv::logs::destroyDefaultLogger();
    const std::string logOut = get_file_contents(path.string());
    BOOST_CHECK(logOut.find("message") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
