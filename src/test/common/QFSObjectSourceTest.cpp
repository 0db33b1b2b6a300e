// Which local files a backup ignores (the veto patterns of the settings after the built-in ones,
// matched against the whole last name only), and the free name a restored version gets next to an
// existing file. The version files are made new (O_EXCL|O_NOFOLLOW) in the work folder.
#include <unistd.h>

#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/QFSObject.h"
#include "core/SettingsManager.h"
#include "core/UploadRules.h"
#include "test/common/SelfTestSupport.h"

namespace qv::selftest::object_source {

inline bool ignored(const char* path)
{
    // The file status is made up as a regular file, so the paths in the checks need not exist on
    // disk.
    return bool(qv::UploadRules::shouldIgnoreFile(path, boost::filesystem::file_status(boost::filesystem::regular_file)));
}

inline void touch(const std::string& path)
{
    ::close(qv::selftest::createPrivateFile(path));
}

} // namespace qv::selftest::object_source

BOOST_AUTO_TEST_CASE(shouldIgnoreFileTest)
{
    using namespace qv::selftest::object_source;
    // Laid out like argv, with a closing null pointer that the count of 1 passed below does not
    // include.
    static const char* const words[] = {"/binname", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    // The settings are a shared service, so they are cleared first to keep values of earlier cases
    // out of the checks.
    settings->clear();
    settings->fillRunArgs(1, words);
    // Slashes separate the patterns, which gives three: Dusktop.ini, :2x_* and Tamp.
    settings->put("VetoFiles", "/Dusktop.ini/:2x_*/Tamp/");
    BOOST_CHECK(ignored("/home/Dusktop.ini"));
    // Here the last name is qwer; the folder before it is not what gets compared. The next check
    // fails to match because of the extra Q in front.
    BOOST_CHECK(!ignored("/home/Dusktop.initial/qwer"));
    BOOST_CHECK(!ignored("/home/QDusktop.ini"));
    BOOST_CHECK(ignored("/home/:2x_store"));
    BOOST_CHECK(!ignored("/home/:2xstore/qwer"));
    // No pattern put above fits these two names, so they are ignored through the built-in
    // patterns.
    BOOST_CHECK(ignored("/data/Backup/Zevuvivazo/Restore Test/Restore Test 2/._.DS_Store"));
    BOOST_CHECK(ignored("/data/Backup/Zevuvivazo/Restore Test/Restore Test 2/.DS_Store"));
}

BOOST_AUTO_TEST_CASE(createLocalVersionFileNameTest)
{
    using namespace qv::selftest::object_source;
    using boost::filesystem::path;
    qv::QFSObject obj;
    obj.setType(qv::QFSObject::FILE);
    obj.setLocalPath("Quovane.5.8.10.release.5.8.10.2017-03-03.msi");
    // Nothing of this name exists yet, so the path comes back unchanged.
    BOOST_TEST(qv::UploadRules::createLocalVersionFileName(obj) == obj.getLocalPath());
    touch(obj.getLocalPath().string());
    // The number goes before .msi only; the many other dots in the name do not count as the start
    // of an extension.
    BOOST_TEST(qv::UploadRules::createLocalVersionFileName(obj) == path("Quovane.5.8.10.release.5.8.10.2017-03-03(1).msi"));
    // With the plain name and (1) both taken, the search has to go on to (2).
    touch("Quovane.5.8.10.release.5.8.10.2017-03-03(1).msi");
    BOOST_TEST(qv::UploadRules::createLocalVersionFileName(obj) == path("Quovane.5.8.10.release.5.8.10.2017-03-03(2).msi"));
    boost::filesystem::remove(obj.getLocalPath());
    boost::filesystem::remove("Quovane.5.8.10.release.5.8.10.2017-03-03(1).msi");

    // The double extension stays together: the number lands before .tar.gz, not between .tar and
    // .gz.
    obj.setLocalPath("Quovane.5.8.10.release.5.8.10.2017-03-03.tar.gz");
    BOOST_TEST(qv::UploadRules::createLocalVersionFileName(obj) == obj.getLocalPath());
    touch(obj.getLocalPath().string());
    BOOST_TEST(qv::UploadRules::createLocalVersionFileName(obj) == path("Quovane.5.8.10.release.5.8.10.2017-03-03(1).tar.gz"));
    boost::filesystem::remove(obj.getLocalPath());
}
