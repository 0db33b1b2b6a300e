// A thread that takes on another user's file-system identity reaches only what that user may,
// while the process's other threads keep their own rights; the identity ends with its scope.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/FsIdentity.h"

namespace fs = boost::filesystem;
namespace util = qv::util;

namespace {

struct RunsAsRoot {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        return ::geteuid() == 0;
    }
};

// A traversable folder of root's with a private folder and a private file in it, and a folder of
// the user's.
struct Places {
    Places() : root(fs::temp_directory_path() / fs::unique_path("qv-fsidentity-%%%%-%%%%"))
    {
        fs::create_directories(root / "private");
        fs::create_directories(root / "users");
        fs::permissions(root, fs::perms(0755));
        fs::permissions(root / "private", fs::perms(0700));
        std::ofstream((root / "secret.txt").string()) << "root only";
        fs::permissions(root / "secret.txt", fs::perms(0600));
        BOOST_REQUIRE(::chown((root / "users").c_str(), user.uid, user.gid) == 0);
    }
    ~Places()
    {
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }

    // errno of an open, 0 when it succeeded.
    static int openError(const fs::path& path, int flags)
    {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    }

    util::FsIdentity user = *util::lookUpFsIdentity("nobody");
    fs::path root;
};

} // namespace

BOOST_AUTO_TEST_SUITE(fs_identity)

BOOST_AUTO_TEST_CASE(users_are_found_by_name_or_id)
{
    const auto byName = util::lookUpFsIdentity("nobody");
    BOOST_TEST_REQUIRE(byName.has_value());
    const auto byId = util::lookUpFsIdentity(std::to_string(byName->uid));
    BOOST_TEST_REQUIRE(byId.has_value());
    BOOST_TEST(byId->gid == byName->gid);
    BOOST_TEST(!byName->groups.empty());
    BOOST_TEST(!util::lookUpFsIdentity("no-such-user-of-the-test").has_value());
    BOOST_TEST(!util::lookUpFsIdentity("").has_value());
}

BOOST_FIXTURE_TEST_CASE(a_thread_with_the_users_identity_reaches_only_what_the_user_may, Places,
                        *boost::unit_test::precondition(RunsAsRoot()))
{
    const int groupsBefore = ::getgroups(0, nullptr);
    // A thread that runs already keeps the daemon's rights meanwhile (one started inside the scope
    // would inherit the identity, as a new thread inherits its creator's).
    std::promise<void> go;
    auto other = std::async(std::launch::async, [&, started = go.get_future()]() mutable {
        started.wait();
        return openError(root / "secret.txt", O_RDONLY);
    });
    {
        const util::FsIdentityScope asUser(user);
        BOOST_TEST(openError(root / "secret.txt", O_RDONLY) == EACCES);
        BOOST_TEST(openError(root / "private" / "planted.txt", O_WRONLY | O_CREAT) == EACCES);
        BOOST_TEST(openError(root / "users" / "own.txt", O_WRONLY | O_CREAT) == 0);
        go.set_value();
        BOOST_TEST(other.get() == 0);
    }
    struct stat created {};
    BOOST_TEST_REQUIRE(::stat((root / "users" / "own.txt").c_str(), &created) == 0);
    BOOST_TEST(created.st_uid == user.uid);
    BOOST_TEST(created.st_gid == user.gid);
    BOOST_TEST(openError(root / "secret.txt", O_RDONLY) == 0);
    BOOST_TEST(openError(root / "private" / "planted.txt", O_WRONLY | O_CREAT) == 0);
    BOOST_TEST(::getgroups(0, nullptr) == groupsBefore);
}

BOOST_FIXTURE_TEST_CASE(without_an_identity_nothing_changes, Places, *boost::unit_test::precondition(RunsAsRoot()))
{
    const util::FsIdentityScope none(std::nullopt);
    BOOST_TEST(openError(root / "secret.txt", O_RDONLY) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
