// The backup job model as the daemon builds it from the service's documents: include and exclude
// extension rules (an entry without a dot means "*.<entry>", one with a dot is a whole name
// pattern), the include path, and when a configuration reports a change to send to the service.
#include <nlohmann/json.hpp>

#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/BackupSetImpl.h"

namespace qv::selftest::backup_rules {

// "рУс": three Cyrillic letters, a capital in the middle.
inline constexpr const char* CYRILLIC_EXTENSION = "\xD1\x80\xD0\xA3\xD1\x81";

inline void clearSettings()
{
    static const char* const words[] = {"/binname", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
}

inline nlohmann::json ruleSet(nlohmann::json extensionRule)
{
    return {{"brs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/local_path"}}, extensionRule})},
            {"schedule", 0},
            {"enabled", true},
            {"jobId", "00000000-0000-0000-0000-000000000000"},
            {"name", "test"}};
}

// The configuration holds the rule set as its document, and the job reads its rules from there.
struct Job {
    explicit Job(nlohmann::json rules) : conf(qv::newBackupConfiguration(nullptr))
    {
        conf->document() = std::move(rules);
        ds = qv::BackupSet::Ptr(qv::newBackupSet(conf.get(), conf->document()));
    }
    qv::BackupConfiguration::Ptr conf;
    qv::BackupSet::Ptr ds;
};

inline constexpr const char* DOCUMENT_A = R"(
{"backupRuleSets": [], "generation": 12, "nativeImplementation": true,
 "settingsMap": {"Host": "Office-Mac", "HostType": "2000", "LastUpdated": "2020-10-29T10:28:45Z",
                 "gHostID": "00000000-0000-0000-0000-00021119d967"}}					)";
inline constexpr const char* DOCUMENT_B = R"(
{"backupRuleSets": [], "generation": 0, "nativeImplementation": true,
 "settingsMap": {"Host": "Office-Mac", "HostType": "2000", "LastUpdated": "2020-10-29T10:28:45Z",
                 "gHostID": "00000000-0000-0000-0000-00021119d967"}}					)";

} // namespace qv::selftest::backup_rules

BOOST_AUTO_TEST_CASE(BackupSetIncludeExtensionsTest)
{
    using namespace qv::selftest::backup_rules;
    clearSettings();
    const Job job(ruleSet({{"verb", 1}, {"predicate", 0}, {"exts", nlohmann::json::array({"txt", CYRILLIC_EXTENSION})}}));
    const auto& ds = job.ds;
    const std::string cyrillicName = std::string("/local_path/z.") + CYRILLIC_EXTENSION;
    BOOST_CHECK(ds->fileSatisfiesRule("/local_path/z.txt", true));
    BOOST_CHECK(ds->fileSatisfiesIncludePathRule("/local_path/z.txt"));
    BOOST_CHECK(ds->fileSatisfiesRule(cyrillicName, true));
    BOOST_CHECK(ds->fileSatisfiesIncludePathRule(cyrillicName));
    BOOST_CHECK(!ds->fileSatisfiesRule("/local_path/z.doc", true));
    BOOST_CHECK(!ds->fileSatisfiesIncludePathRule("/other_path/z.txt"));
}

BOOST_AUTO_TEST_CASE(BackupSetExcludeExtensionsTest)
{
    using namespace qv::selftest::backup_rules;
    clearSettings();
    const Job job(ruleSet({{"verb", 0}, {"predicate", 0}, {"exts", nlohmann::json::array({".*"})}}));
    const auto& ds = job.ds;
    BOOST_CHECK(!ds->fileSatisfiesRule("/local_path/.hidden.txt", true));
    BOOST_CHECK(ds->fileSatisfiesRule("/local_path/z.txt", true));
}

BOOST_AUTO_TEST_CASE(BackupConfigurationIsConfigChangedTest)
{
    using namespace qv::selftest::backup_rules;
    clearSettings();
    auto conf = qv::newBackupConfiguration(nlohmann::json::parse(DOCUMENT_A));
    BOOST_TEST(conf->isConfigChanged() == false);
    conf->addSetting("Host", "sdafas");
    BOOST_TEST(conf->isConfigChanged() == true);
    conf = qv::newBackupConfiguration(nlohmann::json::parse(DOCUMENT_B));
    BOOST_TEST(conf->isConfigChanged() == false);
}
