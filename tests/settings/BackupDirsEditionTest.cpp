#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "core/AccountInfo.h"
#include "core/BackupDirs.h"
#include "settings/SettingsTestSupport.h"

namespace bdata = boost::unit_test::data;
using qv::test::ServiceFixture;

namespace {

struct EditionRow {
    std::string application;
    bool sambaFixture;
    std::vector<std::string> aliases;
};

std::ostream& operator<<(std::ostream& out, const EditionRow& row)
{
    return out << row.application << (row.sambaFixture ? " with a Samba file" : "");
}

// The ordinary edition reads no Samba file; the storage device's edition reads the one its
// setting names (by default a path of the device, which this host lacks).
const std::vector<EditionRow> editionRows{
    {"quovane", false, {"Documents"}},
    {"quovane", true, {"music", "Documents"}},
    {"stowboxKessom", false, {"Documents"}},
    {"stowboxKessom", true, {"music", "Documents"}},
};

} // namespace

BOOST_DATA_TEST_CASE_F(ServiceFixture, default_job_folders_follow_the_shares_in_both_editions,
                       bdata::make(editionRows), row)
{
    const auto samba = dir.path / "Shares.conf";
    qv::test::writeFile(samba, "[music]\npath = /volume1/music\n");
    std::vector<std::string> args{"DefaultJobDirs=/volume1/docs", "DefaultJobNames=Documents"};
    if (row.sambaFixture)
        args.push_back("SmbConfFile=" + samba.string());
    start(args, row.application);
    qv::AccountInfo account;
    std::vector<std::string> aliases;
    for (const auto& found : qv::backupdirs::detectBackupDirs(account).dirs)
        aliases.push_back(found.alias);
    BOOST_TEST(aliases == row.aliases, boost::test_tools::per_element());
}
