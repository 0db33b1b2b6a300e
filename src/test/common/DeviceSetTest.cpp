// The restore job model as the daemon builds it from a device configuration: a file in the job's
// remote folder whose extension is included passes the rules; one with another extension does not.
#include <nlohmann/json.hpp>

#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/DeviceSetImpl.h"

BOOST_AUTO_TEST_CASE(DeviceSetIncludeExtensionsTest)
{
    static const char* const words[] = {"/binname", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    auto conf = qv::newDeviceConfiguration(nullptr);
    conf->document() = {
        {"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/remote_path"}},
                                       {{"verb", 1}, {"predicate", 0}, {"exts", nlohmann::json::array({"txt", "\xD1\x80\xD0\xA3\xD1\x81"})}}})},
        {"schedule", 0},
        {"enabled", true},
        {"iDirection", 2},
        {"overwriteDirective", 1},
        {"jobId", "00000000-0000-0000-0000-000000000000"},
        {"name", "test"},
        {"strTargetPath", "/local_path"}};
    const qv::DeviceSet::Ptr ds(qv::newDeviceSet(conf.get(), conf->document()));
    BOOST_CHECK(ds->fileSatisfiesRule("/remote_path/z.txt", true));
    BOOST_CHECK(!ds->fileSatisfiesRule("/remote_path/z.doc", true));
}
