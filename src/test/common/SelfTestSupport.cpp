/*
 * Puts the process into a known state before a case runs and gives cases checked access to files.
 * The runner stores the command line first; the three setup functions then each clear the one
 * shared settings service before filling it, so entries put there earlier are dropped. The
 * location check asks the database service for its connection, so the settings have to be in place
 * before it is called. The file helpers hand out raw descriptors, which the caller has to close.
 */
#include "test/common/SelfTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/SettingsManager.h"
#include "utils/SQLiteHelper.h"

namespace qv::selftest {

namespace {

int processArgc = 0;
const char* const* processArgv = nullptr;

} // namespace

void keepProcessWords(int argc, const char* const* argv)
{
    processArgc = argc;
    processArgv = argv;
}

void refillSettingsFromProcessWords()
{
    static const char* const fallbackWords[] = {"quovane", nullptr};
    int count = 1;
    const char* const* words = fallbackWords;
    if (processArgv && processArgc > 0) {
        words = processArgv;
        count = 0;
        // The first word is counted even when it reads "cli", since it is the program's name. With
        // the words app, key=v, cli, ls the loop stops at index 2, so app and key=v are passed on.
        while (count < processArgc && (count == 0 || std::strcmp(words[count], "cli") != 0))
            ++count;
    }
    auto settings = svc<SettingsManager>();
    settings->clear();
    settings->fillRunArgs(count, words);
}

void prepareDatabaseSettings()
{
    static const char* const words[] = {"/binname", nullptr};
    auto settings = svc<SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    settings->put(KEY_USER_NAME, "user");
    settings->put(KEY_BATCH_MODE, "yes");
    svc<AccountInfo>()->setDeviceId(1);
}

void prepareMemoryDatabaseSettings()
{
    static const char* const words[] = {"/binname", nullptr};
    auto settings = svc<SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    settings->setRunArg("PersistentCache", "No");
    settings->setRunArg("Username", "dbuser");
    svc<AccountInfo>()->setDeviceId(1);
}

bool databaseInsideWorkFolder()
{
    const std::string location = svc<db::DAOService>()->getConnection()->getDatabaseLocation();
    const std::string folder = boost::filesystem::current_path().string() + "/";
    // rfind with position 0 tests for a prefix. The slash added to the folder matters: without it
    // /w/UT1 would also match a file under /w/UT10.
    const bool inside = location.rfind(folder, 0) == 0 || location.empty() || location == ":memory:";
    BOOST_CHECK_MESSAGE(inside, "the database " << location << " lies outside the work folder " << folder);
    return inside;
}

int createPrivateFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "create " + path);
    return fd;
}

int openPrivateFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    return fd;
}

bool hasFreeSpace(std::uintmax_t bytes)
{
    boost::system::error_code error;
    const auto space = boost::filesystem::space(boost::filesystem::current_path(), error);
    // A failed query counts as no free space, so the case is skipped unless it asked for 0 bytes.
    const std::uintmax_t available = error ? 0 : space.available;
    if (available >= bytes)
        return true;
    const auto name = boost::unit_test::framework::current_test_case().full_name();
    println("{}: skipped, needs {} bytes free in the work folder, {} available", name, bytes, available);
    BOOST_WARN_MESSAGE(false, "skipped: not enough free space in the work folder");
    return false;
}

void writeRandomFile(const std::string& path, std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::srand(unsigned(std::time(nullptr)));
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(std::rand() & 0xff);
    const int fd = createPrivateFile(path);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(fd, bytes.data() + written, size - written);
        // A signal can interrupt the call before any byte is written; the same range is then tried
        // again.
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is treated as a failure too, because retrying it could loop forever.
        if (count <= 0) {
            ::close(fd);
            throw std::runtime_error("Test can't properly write random file");
        }
        written += std::size_t(count);
    }
    // Some file systems report a delayed write error at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
        throw std::runtime_error("Test can't properly write random file");
}

} // namespace qv::selftest
