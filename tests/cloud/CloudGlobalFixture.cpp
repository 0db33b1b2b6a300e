#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"

namespace qv::test {

namespace {

// No route may reach a real service from these tests: the endpoint is a closed loopback port and
// every wait is a millisecond.
class NoWait : public rest::RetryDelay {
public:
    void wait() override {}
    int getJitter() override { return 0; }
};

struct CloudUnitSetup {
    CloudUnitSetup()
    {
        db::DAOService::installErrorLog();
        boost::filesystem::create_directories(scratchDir() / "var");
        const std::vector<std::string> words{"test_cloud", "ConfigDir=none",
                                             "ServiceRestUrl=https://127.0.0.1:9",
                                             "UserName=unit@example.com", "Password=unit",
                                             "VarDir=" + (scratchDir() / "var").string(),
                                             "TmpDir=" + (scratchDir() / "tmp").string()};
        std::vector<char*> argv;
        for (const auto& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        // The account service installs its own facts when it is made; these must win.
        svc<AccountInfo>().instantiate();
        db::DAOService::setAccountFactsProvider([] {
            db::AccountFacts facts;
            facts.userName = "unit@example.com";
            facts.deviceId = 42;
            facts.productCode = "QV-LINUX";
            return facts;
        });
        // The database service's own statics must outlive the process-wide services that hold it.
        db::DAOService{}.getConnection();
        rest::setRetryTiming({[] { return std::make_unique<NoWait>(); }, [](std::chrono::seconds) {}});
        AccountInfo::setConfigureWait(
            [](unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    ~CloudUnitSetup()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(scratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(CloudUnitSetup);

} // namespace

void setSetting(const std::string& key, const std::string& value)
{
    svc<SettingsManager>()->setRunArg(key, value);
}

const boost::filesystem::path& scratchDir()
{
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-cloud-%%%%-%%%%");
    return dir;
}

} // namespace qv::test
