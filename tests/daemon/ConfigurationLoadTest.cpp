// The load that the backup and the device configuration share: a document that cannot be loaded
// leaves each kind with its own empty local document and no jobs, whatever it held before.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DaemonTestSupport.h"
#include "daemon/DeviceConfiguration.h"

namespace qv::test {

namespace {

// Both kinds of document use the same two ids. They only have to differ within one document, since
// a run loads a single kind.
constexpr const char* LOADED_FIRST_ID = "bbbbbbbb-1111-4111-8111-111111111111";
constexpr const char* LOADED_SECOND_ID = "bbbbbbbb-2222-4222-8222-222222222222";

// A valid document with two backup jobs. The test expects exactly two jobs after the good load,
// and one of the spoilers damages index 1, so the number of rule sets here is tied to both.
json loadedBackupDocument()
{
    const auto rules = [](const char* path) {
        return json::array({{{"verb", 1}, {"predicate", 5}, {"path", path}}});
    };
    return {{"generation", 3},
            {"backupRuleSets", json::array({backupRuleSet("first", LOADED_FIRST_ID, {{"brs", rules("/data/1")}}),
                                            backupRuleSet("second", LOADED_SECOND_ID, {{"brs", rules("/data/2")}})})}};
}

json loadedDeviceRuleSet(const std::string& name, const std::string& id)
{
    return {{"name", name},
            {"enabled", true},
            {"schedule", 0},
            {"id", id},
            {"iDirection", 2},
            {"overwriteDirective", 2},
            {"strTargetPath", "/restored"},
            {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/Backup/docs"}}})}};
}

// The device counterpart: also two jobs, but listed under "drss" and with the host name beside
// them.
json loadedDeviceDocument()
{
    return {{"generation", 3},
            {"strHostName", "unit-host"},
            {"drss", json::array({loadedDeviceRuleSet("first", LOADED_FIRST_ID), loadedDeviceRuleSet("second", LOADED_SECOND_ID)})}};
}

// What a configuration holds after a good load and then a failed one.
struct AfterFailedLoad {
    bool threw = false;
    std::size_t jobsBefore = 0;
    std::size_t jobsAfter = 0;
    bool emptyLocalDocument = false;
    bool changed = false;
};

// The good load has already happened in the factory that made the argument; only the second load
// runs here. The job count is taken before it, the rest after the exception is caught, because the
// state left behind by the failure is what counts. An exception not derived from std::exception
// passes through and fails the test case.
template <typename Configuration>
AfterFailedLoad loadTwice(Configuration configuration, const json& broken, const json& emptyDocument)
{
    AfterFailedLoad result;
    result.jobsBefore = configuration->jobs().size();
    try {
        configuration->loadJsonConfiguration(broken);
    } catch (const std::exception&) {
        result.threw = true;
    }
    result.jobsAfter = configuration->jobs().size();
    result.emptyLocalDocument = configuration->document() == emptyDocument;
    result.changed = configuration->isConfigChanged();
    return result;
}

// (kind, how the document is spoiled, the run of a good load and then the spoiled one)
struct FailedLoadRow {
    std::string kind;
    std::string spoiled;
    // Kept as a callable because the table is built during static initialisation. The
    // configurations are then made while the test case runs, after the global fixture has set the
    // host name.
    std::function<AfterFailedLoad()> run;
};

// Boost.Test prints the sample of a data test case through this operator.
std::ostream& operator<<(std::ostream& out, const FailedLoadRow& row)
{
    return out << row.kind << ": " << row.spoiled;
}

// The expected empty document is read from a new configuration made from null, not written out
// here, so the comparison follows whatever the backup kind starts with.
AfterFailedLoad backupRun(const std::function<void(json&)>& spoil)
{
    json broken = loadedBackupDocument();
    spoil(broken);
    return loadTwice(newBackupConfiguration(loadedBackupDocument()), broken, newBackupConfiguration(nullptr)->document());
}

AfterFailedLoad deviceRun(const std::function<void(json&)>& spoil)
{
    json broken = loadedDeviceDocument();
    spoil(broken);
    return loadTwice(newDeviceConfiguration(loadedDeviceDocument()), broken, newDeviceConfiguration(nullptr)->document());
}

const auto noGeneration = [](json& document) { document.erase("generation"); };
// The key stays present with a string as its value, which tests a wrong type and not a missing
// key. The returned lambda stores only the pointer, so the key must be a literal or live as long.
const auto rulesNotAnArray = [](const char* key) { return [key](json& document) { document[key] = "rules"; }; };
// The first rule set stays valid. Ending with no jobs therefore shows that a good job next to a
// bad one is not kept.
const auto secondJobUnbuildable = [](const char* key) {
    return [key](json& document) { document[key][1].erase("enabled"); };
};

const std::vector<FailedLoadRow> failedLoadRows{
    {"backup", "no generation", [] { return backupRun(noGeneration); }},
    {"device", "no generation", [] { return deviceRun(noGeneration); }},
    {"backup", "rule sets that are no array", [] { return backupRun(rulesNotAnArray("backupRuleSets")); }},
    {"device", "rule sets that are no array", [] { return deviceRun(rulesNotAnArray("drss")); }},
    {"backup", "the second job cannot be built", [] { return backupRun(secondJobUnbuildable("backupRuleSets")); }},
    {"device", "the second job cannot be built", [] { return deviceRun(secondJobUnbuildable("drss")); }},
};

} // namespace

BOOST_AUTO_TEST_SUITE(ConfigurationLoads)

BOOST_DATA_TEST_CASE(AFailedLoadLeavesTheEmptyLocalDocumentOfItsKind, boost::unit_test::data::make(failedLoadRows),
                     row)
{
    const auto after = row.run();
    // Without this check a first load that made nothing would let the later count of 0 pass.
    BOOST_TEST(after.jobsBefore == 2u);
    BOOST_TEST(after.threw);
    BOOST_TEST(after.jobsAfter == 0u);
    BOOST_TEST(after.emptyLocalDocument);
    // The empty document was never sent: it differs from what the service holds.
    BOOST_TEST(after.changed);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
