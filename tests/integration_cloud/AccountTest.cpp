/*
 * Runs AccountInfo against the cloud emulator and checks what it caches, what it asks the service
 * for and what it reports through log lines and lifecycle signals. Most cases build their own
 * AccountInfo, so a new object stands for a new start of the client, while the emulator and the
 * settings are shared by the test program. Several cases therefore put back what they change,
 * either through small guard types that act in their destructors or by posting the old state
 * again. Requests are counted from a sequence number taken before the call, so earlier traffic
 * does not count.
 */
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "cloud/CloudTestSupport.h"
#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Signals.h"
#include "http/Message.h"
#include "integration_cloud/CloudSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

struct Event {
    std::string name;
    std::string detail;
};

// Lifecycle events emitted while it lives: errors with their key, successes with their text.
class Events {
public:
    // An error is stored as message, bar and key, for example "it-first-start|DEVICE_NOT_FOUND". A
    // JSON success is stored as its dump, so a plain string keeps its quotes and has to be matched
    // with them.
    Events()
        : m_error(lifecycleEventError.connect([this](const std::string& e, const std::string& m,
                                                     const std::string& k) { add(e, m + "|" + k); })),
          m_success(lifecycleEventSuccess.connect(
              [this](const std::string& e, const std::string& m) { add(e, m); })),
          m_json(lifecycleEventSuccessJson.connect(
              [this](const std::string& e, const nlohmann::json& j) { add(e, j.dump()); }))
    {
    }
    std::vector<Event> all() const
    {
        // Copies the list under the lock, so a caller can walk the result while signals keep
        // adding events.
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int count(const std::string& name, const std::string& detail) const
    {
        int n = 0;
        // all() takes the lock itself. Taking it here as well would deadlock, because std::mutex
        // is not recursive.
        for (const auto& event : all())
            n += event.name == name && event.detail == detail;
        return n;
    }

private:
    void add(const std::string& name, const std::string& detail)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({name, detail});
    }
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    // Declared after the mutex and the list, so the connections are made once both exist and are
    // dropped before either is destroyed.
    boost::signals2::scoped_connection m_error, m_success, m_json;
};

// The setting outlives any one AccountInfo, so the destructor overwrites the name to keep it from
// leaking into later cases.
struct HostName {
    explicit HostName(const std::string& name) { setSetting("ForceHostname", name); }
    ~HostName() { setSetting("ForceHostname", ""); }
};

// The device document describes the instance that registers, as in a daemon with only one.
void describeDeviceBy(AccountInfo& info)
{
    // The source keeps a reference to info and must not be called once info is gone. Callers pair
    // this with a ProcessDeviceFacts, which installs the shared instance's source again at the end
    // of the scope.
    svc<ClientInfo>()->setAccountFactsSource([&info] {
        return DeviceAccountFacts{info.getDeviceId(), info.getFsRoot().string(), info.getHostName()};
    });
}

struct ProcessDeviceFacts {
    ~ProcessDeviceFacts()
    {
        // The shared AccountInfo is looked up on each call and not captured, so the facts follow
        // later changes of its device id.
        svc<ClientInfo>()->setAccountFactsSource([] {
            const auto& info = svc<AccountInfo>();
            return DeviceAccountFacts{info->getDeviceId(), info->getFsRoot().string(), info->getHostName()};
        });
    }
};

// The quota belongs to the one account the cases share, so a value set here stays in force until
// another is posted.
void setQuota(const nlohmann::json& body)
{
    emulator().control("POST", fmt::format("/accounts/{}/quota", CLOUD_EMAIL), body);
}

// A lookup of the account information that asks the service when its answer is not cached yet.
struct NetworkLookup {
    // Must be the path that call requests, because the test waits for a GET on it before it goes
    // on.
    const char* route;
    std::function<void(AccountInfo&)> call;
};

// Boost prints the sample of a data test case through this operator; the std::function member has
// no output of its own.
std::ostream& operator<<(std::ostream& out, const NetworkLookup& lookup)
{
    return out << lookup.route;
}

const std::vector<NetworkLookup> networkLookups{
    {"/account/security/keychain", [](AccountInfo& info) { info.getBasicPhrase(); }},
    {"/files/metadata/default", [](AccountInfo& info) { info.listCompressionExts(); }},
};

struct MaintenanceOn {
    MaintenanceOn() { emulator().control("POST", "/maintenance", {{"on", true}}); }
    ~MaintenanceOn() { off(); }
    // Public so that a test can end the maintenance early; the destructor then posts the same
    // request once more.
    void off() { emulator().control("POST", "/maintenance", {{"on", false}}); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(account_information)

// The lookup waits out the maintenance; what needs no network must answer meanwhile.
BOOST_DATA_TEST_CASE(lookups_waiting_out_a_maintenance_leave_path_conversions_free, networkLookups, lookup)
{
    AccountInfo info;
    MaintenanceOn maintenance;
    const auto since = emulator().lastSeq();
    std::thread waiting([&] { lookup.call(info); });
    // Once the GET has been seen the lookup is known to be under way, so the conversions started
    // below really compete with a waiting one.
    BOOST_REQUIRE(eventually([&] { return !callsOf(since, "GET", lookup.route).empty(); }));
    // Runs on its own thread with a time limit, so a lock held during the network wait shows as a
    // failed check while the maintenance can still be ended.
    auto conversions = std::async(std::launch::async, [&info] {
        info.getHostName();
        return info.toRealPath("/docs").string() + " " + info.getFsRoot().string();
    });
    const bool answeredDuringMaintenance =
        conversions.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The maintenance has to end before the join: the lookup returns only when the service answers
    // again, and conversions blocked behind it would also stay stuck.
    maintenance.off();
    waiting.join();
    BOOST_TEST(answeredDuringMaintenance);
    BOOST_TEST(conversions.get() == "/docs /");
}

BOOST_AUTO_TEST_CASE(limits_and_usage_out_of_range_are_refused)
{
    AccountInfo info;
    info.setDeviceId(1);
    // The canned answer has status 200, so the request itself succeeds and only the values in the
    // body can be the reason for a refusal.
    const auto answer = [](const std::string& path, const nlohmann::json& body) {
        emulator().control("POST", "/faults",
                           {{"method", "GET"}, {"path", path}, {"status", 200}, {"body", body}});
    };
    LogCapture log;
    // A size cannot be -2, and 1e30 is far above the 64-bit maximum of about 1.8e19. Both limits
    // must end as UNKNOWN, with one error line for the pair.
    answer("/account/subscription/limits", {{"capacityInBytes", -2}, {"maxFileLength", 1e30}});
    info.updateInfo(true);
    BOOST_TEST(info.getMaxAccountSize() == AccountInfo::UNKNOWN);
    BOOST_TEST(info.getMaxFileSize() == AccountInfo::UNKNOWN);
    BOOST_TEST(log.count(logs::ERROR, "Retrieve account limits error") == 1);

    // With a capacity of 1000, a used size taken from the 1e30 below would block uploads. The
    // checks expect the usage to stay 0 and uploads to stay open.
    info.getStats().capacity = 1000;
    answer("/account/usage", {{"activeSize", -2},
                              {"archivedSize", 0},
                              {"versionSize", 0},
                              {"trashSize", 0},
                              {"totalAccountSize", 1e30}});
    info.updateInfo(true);
    BOOST_TEST(info.getStats().activeSize == 0u);
    BOOST_TEST(info.getAccountUsedSize() == 0u);
    BOOST_TEST(!info.isBlockUploads());
    BOOST_TEST(log.count(logs::ERROR, "Retrieve account usage error") == 1);
}

BOOST_AUTO_TEST_CASE(device_registered_on_first_start_and_found_on_the_second)
{
    HostName host("it-first-start");
    ProcessDeviceFacts restore;
    const auto since = emulator().lastSeq();
    Events events;
    AccountInfo first;
    describeDeviceBy(first);
    first.updateHost();
    BOOST_TEST(first.getDeviceId() != 0);
    BOOST_TEST(first.getHostName() == "it-first-start");
    // The first start looks for the device by name, reports the miss as an error with its key, and
    // only then creates the device with a single POST.
    BOOST_TEST(events.count("deviceFound", "it-first-start|DEVICE_NOT_FOUND") == 1);
    BOOST_TEST(events.count("deviceCreate", "\"it-first-start\"") == 1);
    BOOST_TEST(callsOf(since, "POST", "/devices").size() == 1u);

    const auto second_since = emulator().lastSeq();
    // Connected after the first start, so it counts the events of the second one alone.
    Events later;
    // Shares no memory with the first instance and so has to find the device by its host name: one
    // GET by name, no POST, and the same id.
    AccountInfo second;
    describeDeviceBy(second);
    second.updateHost();
    BOOST_TEST(second.getDeviceId() == first.getDeviceId());
    BOOST_TEST(later.count("deviceFound", "\"it-first-start\"") == 1);
    BOOST_TEST(callsOf(second_since, "POST", "/devices").empty());
    BOOST_TEST(callsOf(second_since, "GET", "/devices/" + http::urlEncode("it-first-start")).size() == 1u);

    const auto record = rest::getDeviceById(first.getDeviceId());
    BOOST_TEST(record.at("deviceName") == "it-first-start");
}

BOOST_AUTO_TEST_CASE(limits_line_is_logged)
{
    HostName host("it-limits");
    ProcessDeviceFacts restore;
    setQuota({{"capacity", 10'000'000'000LL}, {"maxFileLength", 5'000'000'000LL}, {"usage", nullptr}});
    LogCapture log;
    AccountInfo info;
    describeDeviceBy(info);
    info.updateInfo();
    // Both sizes are above 4,294,967,295, so a value cut to 32 bits anywhere on the way would fail
    // here.
    BOOST_TEST(info.getMaxAccountSize() == 10'000'000'000ULL);
    BOOST_TEST(info.getMaxFileSize() == 5'000'000'000ULL);
    BOOST_TEST(log.count(logs::INFO, "Maximum File Size ") == 1);
    BOOST_TEST(log.count(logs::INFO, ", Full Account Space ") == 1);
    BOOST_TEST(!info.isBlockUploads());
}

BOOST_AUTO_TEST_CASE(usage_at_capacity_blocks_uploads)
{
    HostName host("it-limits");
    // The parts add up to 800 + 100 + 50 + 50 = 1000, exactly the capacity. Free space is then 0,
    // and reaching the limit is already enough to block uploads.
    setQuota({{"capacity", 1000},
              {"usage",
               {{"activeSize", 800},
                {"archivedSize", 100},
                {"versionSize", 50},
                {"trashSize", 50},
                {"totalAccountSize", 1000}}}});
    ProcessDeviceFacts restore;
    LogCapture log;
    Events events;
    AccountInfo info;
    describeDeviceBy(info);
    info.updateInfo();
    // Widened at once so the account has room again; info keeps what it read before until its next
    // updateInfo().
    setQuota({{"capacity", 10'000'000'000LL}, {"usage", nullptr}});
    BOOST_TEST(info.isBlockUploads());
    BOOST_TEST(info.getAccountFreeSize() == 0u);
    BOOST_TEST(log.count(logs::WARNING, "Account storage over limit. Uploads blocked") == 1);
    BOOST_TEST(events.count("cloudFreeSpace",
                            "Account storage over limit. Uploads blocked|ERROR_NO_FREE_SPACE_LEFT") == 1);

    // Reads the wide quota, which lifts the block and sends a second cloudFreeSpace event, this
    // time as a success.
    info.updateInfo();
    BOOST_TEST(!info.isBlockUploads());
    BOOST_TEST(events.count("cloudFreeSpace", "") == 1);
}

BOOST_AUTO_TEST_CASE(trash_devices_and_device_roots_are_found)
{
    const auto& info = svc<AccountInfo>();
    // Comes first because the device root is compared below with the registered device id, which
    // must not be 0.
    info->updateHost();
    BOOST_REQUIRE(info->getDeviceId() != 0);
    BOOST_TEST(info->getTrashRoot().getType() == QFSObject::TRASH_ROOT);
    BOOST_TEST(info->getDevicesRoot().getType() == QFSObject::SCHED_ROOT);
    const QFSObject& device = info->getDeviceRoot();
    BOOST_TEST(device.getType() == QFSObject::HOST);
    BOOST_TEST(device.getId() == info->getDeviceId());
    // On the local side the device root stands for the whole file system; in the cloud it is a
    // direct child of the devices root.
    BOOST_TEST(device.getLocalPath().string() == "/");
    BOOST_TEST(device.getTrunkPath().parent_path() == info->getDevicesRoot().getTrunkPath());
    const auto sync = info->getSyncRoot();
    BOOST_REQUIRE(sync);
    BOOST_TEST(sync->getType() == QFSObject::SYNC_ROOT);
}

BOOST_AUTO_TEST_CASE(run_token_restores_session_and_phrase)
{
    AccountInfo info;
    const std::string phrase = info.getBasicPhrase();
    BOOST_TEST(!phrase.empty());
    BOOST_TEST(phrase.find('|') == std::string::npos);
    const std::string session = rest::getSession(false).str();
    LogCapture log;
    const std::string token = info.getReentrantRunToken();

    AccountInfo later;
    later.setReentrantRunToken(token);
    BOOST_TEST(later.getBasicPhrase() == phrase);
    BOOST_TEST(rest::getSession(false).str() == session);
    // The capture starts before the token is made, so these five levels cover both making the
    // token and reading it back.
    BOOST_TEST(log.count(logs::FATAL, token) + log.count(logs::ERROR, token) +
                   log.count(logs::WARNING, token) + log.count(logs::INFO, token) +
                   log.count(logs::TRACE, token) ==
               0);
}

BOOST_AUTO_TEST_CASE(service_features_become_run_arguments)
{
    emulator().control("POST", "/features", {{"sync", true}, {"link", false}});
    // The settings start so that each feature has something to show: link is off and must turn "1"
    // into "0", while sync is on and must leave SyncStop at "0".
    setSetting("SharedLinksSupport", "1");
    setSetting("SyncStop", "0");
    AccountInfo().updateServiceConfiguration();
    // Switches the link feature on again before the checks, which read only what the call above
    // has written to the settings.
    emulator().control("POST", "/features", {{"sync", true}, {"link", true}});
    BOOST_TEST(getSetting("SharedLinksSupport") == "0");
    BOOST_TEST(getSetting("SyncStop") == "0");
}

BOOST_AUTO_TEST_CASE(compression_list_is_fetched_once)
{
    AccountInfo info;
    const auto since = emulator().lastSeq();
    const auto first = info.listCompressionExts();
    const auto second = info.listCompressionExts();
    BOOST_TEST(!first.empty());
    BOOST_TEST((first == second));
    // Two calls and one request: the second answer comes from the instance's own cache, which a
    // new AccountInfo would have to fill again.
    BOOST_TEST(callsOf(since, "GET", "/files/metadata/default").size() == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
