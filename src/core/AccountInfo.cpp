/*
 * Keeps what the program knows about its account and device: identity, storage limits and usage,
 * special cloud folders, the file-system root and the basic phrase. Most values are fetched from
 * the cloud service when first needed, then stored and served from memory. updateInfo registers
 * the device before it reads limits and usage, and limits come before usage because the usage step
 * returns at once while the capacity is unknown. Device registration and the folder lookups wait
 * ten minutes after repeated or lasting failures, so their callers may block for long.
 */
#include "core/AccountInfo.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <boost/assert.hpp>
#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/LogSubmission.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/ReplyNumbers.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/Message.h"
#include "utils/Error.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr unsigned CONFIGURE_RETRY_SECONDS = 600;
constexpr int HOST_ATTEMPTS = 3;

std::mutex& configureWaitMutex()
{
    static std::mutex mutex;
    return mutex;
}

AccountInfo::ConfigureWait& configureWait()
{
    static AccountInfo::ConfigureWait wait = [](unsigned seconds) { util::sleep(seconds); };
    return wait;
}

void waitBeforeRetry()
{
    AccountInfo::ConfigureWait wait;
    {
        // The function is copied under the lock and called after its release, so a ten-minute wait
        // does not hold up setConfigureWait or another thread's wait.
        std::lock_guard lock(configureWaitMutex());
        wait = configureWait();
    }
    wait(CONFIGURE_RETRY_SECONDS);
}

// A configuration step that cannot succeed now: tell the clients, log, wait; the caller retries.
void unableToConfigure(const std::string& message)
{
    const std::string text = fmt::format("Service error. {}. Will try repair in 10 minutes", message);
    lifecycleEventError("appStart", text, "ERROR_CONFIGURATION");
    QV_FATAL("{}", text);
    waitBeforeRetry();
}

// Creating the device record was refused by the service.
class DeviceCreationRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool hasParentStep(const boost::filesystem::path& path)
{
    // Compares whole components, so `/a/../b` is caught while a file named `a..b` passes.
    return std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; });
}

// An fs root the service sends must be an absolute path that does not climb.
std::optional<std::string> acceptableFsRoot(const nlohmann::json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    // The empty test must come before front(). An embedded null is refused because system calls
    // would end the path there: `/data`, a null and `/x` would be used as /data.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos || hasParentStep(text))
        return std::nullopt;
    return util::normalizedPathText(text);
}

} // namespace

// Holds the cached state and the steps behind AccountInfo's methods. The mutex is not recursive,
// and owner.setHostName and owner.getHostName take it, so a step must not call them while holding
// it.
struct AccountInfo::Impl {
    struct SpecialObjects {
        QFSObject trashRoot;
        QFSObject devicesRoot;
    };

    explicit Impl(AccountInfo& owner) : owner(owner) {}

    AccountInfo& owner;
    // Guards the cached values below. It is held only to read or store them, never across a
    // network call or a wait: a lookup that waits out an outage must not stall the accessors.
    // Lookups test their value before the network and again under the lock when they store it.
    std::mutex mutex;
    nlohmann::json compressionDefaults;
    std::string basicPhrase;
    std::string hostName;
    std::optional<Path> fsRoot;
    // Zero means not registered yet; updateHost asks the service only while it is zero. It is
    // atomic and read without the mutex.
    std::atomic<std::int64_t> deviceId{0};
    // True until the first updateInfo ends; until then the usage is reported even when the blocked
    // state did not change.
    bool firstUpdate = true;
    bool printMode = false;
    // Each object is stored once, under the mutex, before its flag is raised; from then on it
    // is only read.
    std::atomic<bool> specialObjectsReady{false};
    QFSObject trashRoot;
    QFSObject devicesRoot;
    std::atomic<bool> deviceRootReady{false};
    QFSObject deviceRoot;
    LogSubmission logSubmission;

    void findOrCreateDevice(const std::string& detectedHost);
    void readFoundDevice(const nlohmann::json& device);
    void updateSubType();
    void updateCurrentUsage();
    void logAccountStats();
    void initSpecialObjects();
    SpecialObjects findSpecialObjects();
    QFSObject findDeviceRoot();
};

void AccountInfo::setConfigureWait(ConfigureWait wait)
{
    std::lock_guard lock(configureWaitMutex());
    configureWait() = std::move(wait);
}

AccountInfo::AccountInfo() : m_impl(*this) {}

AccountInfo::~AccountInfo() = default;

// Connects the new object to the database and client-info services, which call back for account
// facts. The callbacks hold weak pointers, so they do not keep AccountInfo alive; once it is gone
// they answer with device id 0 or default facts.
InjectPtr<AccountInfo> ServiceFactory<AccountInfo>::make()
{
    return InjectPtr<AccountInfo>([] {
        auto info = std::make_shared<AccountInfo>();
        db::DAOService::setAccountFactsProvider([weak = std::weak_ptr<AccountInfo>(info)] {
            const auto account = weak.lock();
            db::AccountFacts facts;
            facts.deviceId = account ? account->getDeviceId() : 0;
            facts.productCode = svc<ClientInfo>()->getProductCode();
            return facts;
        });
        svc<ClientInfo>()->setAccountFactsSource([weak = std::weak_ptr<AccountInfo>(info)] {
            const auto account = weak.lock();
            if (!account)
                return DeviceAccountFacts{};
            return DeviceAccountFacts{account->getDeviceId(), account->getFsRoot().string(),
                                      account->getHostName()};
        });
        return info;
    });
}

// ---- Device registration

void AccountInfo::Impl::readFoundDevice(const nlohmann::json& device)
{
    owner.setHostName(device.value("deviceName", std::string()));
    lifecycleEventSuccessJson("deviceFound", nlohmann::json(owner.getHostName()));
    deviceId = rest::memberInteger<std::int64_t>(device, "deviceId", 1);
    // A refused root is logged and leaves fsRoot as it was, so getFsRoot can still use the
    // setting. An accepted one replaces even a value already cached from the setting.
    if (device.contains("fsRoot")) {
        const auto root = acceptableFsRoot(device.at("fsRoot"));
        if (!root)
            QV_WARNING("Ignoring the device's file-system root from the service: not an absolute path");
        std::lock_guard lock(mutex);
        if (root)
            fsRoot = Path(*root);
    }
    // The upload speed is optional: a bad value must not make updateHost treat a found device as a
    // failed lookup.
    try {
        svc<ClientInfo>()->setAverageUploadSpeed(
            rest::memberInteger<std::uint64_t>(device, "averageUploadSpeed"));
    } catch (const std::exception& e) {
        QV_TRACE("averageUploadSpeed not found: {}", e.what());
    }
}

void AccountInfo::Impl::findOrCreateDevice(const std::string& detectedHost)
{
    const nlohmann::json device = rest::getDeviceByHostName(detectedHost);
    if (device.is_object())
        return readFoundDevice(device);

    // Set before getDeviceInfo, because ClientInfo can ask for the host name through the source
    // that make() installed.
    owner.setHostName(detectedHost);
    lifecycleEventError("deviceFound", detectedHost, "DEVICE_NOT_FOUND");
    const nlohmann::json info = svc<ClientInfo>()->getDeviceInfo();
    nlohmann::json created;
    try {
        created = rest::postDevice(info);
    } catch (const http::HttpError& e) {
        throw DeviceCreationRefused(e.what());
    }
    if (created.is_object())
        deviceId = rest::memberInteger<std::int64_t>(created, "deviceId", 1);
    lifecycleEventSuccessJson("deviceCreate", nlohmann::json(detectedHost));
}

void AccountInfo::updateHost()
{
    if (getDeviceId() != 0)
        return;
    QV_TRACE("Retrieve host state ...");
    const std::string detectedHost = svc<ClientInfo>()->detectHostName();
    // Refusals and other failures are counted differently. Three refusals in a row, each followed
    // by a wait, end the loop with the id still 0. Other failures retry at once and wait only on
    // attempt 2; the counter then drops to 0 and is raised to 1, so the loop goes on, with two
    // lookups before each later wait.
    for (int attempt = 0;;) {
        try {
            m_impl->findOrCreateDevice(detectedHost);
            return;
        } catch (const DeviceCreationRefused&) {
            // This handler must stand before the std::exception one, which would otherwise catch
            // the refusal too.
            lifecycleEventError("deviceCreate", detectedHost, "DEVICE_NOT_FOUND");
            unableToConfigure("Unable configure device in cloud");
        } catch (const std::exception& e) {
            QV_TRACE("Device lookup failed: {}", e.what());
            if (attempt == 2) {
                unableToConfigure("Unable get device configuration from cloud");
                attempt = 0;
            }
        }
        if (++attempt >= HOST_ATTEMPTS)
            return;
    }
}

// ---- Limits and usage

void AccountInfo::Impl::updateSubType()
{
    try {
        if (firstUpdate)
            QV_TRACE("Retrieve account limits ...");
        const nlohmann::json limits = rest::getAccountSubscriptionLimits();
        if (!limits.is_object())
            return;
        // Both numbers are read before either is stored, so a reply that fails to parse changes
        // neither.
        const auto capacity = rest::memberInteger<std::uint64_t>(limits, "capacityInBytes");
        const auto maxFileLength = rest::memberInteger<std::uint64_t>(limits, "maxFileLength");
        // A capacity of 0 is ignored and the old value stays; storing it would make isBlockUploads
        // true whatever the usage.
        if (capacity != 0)
            owner.m_stats.capacity = capacity;
        owner.m_stats.maxFileLength = maxFileLength;
    } catch (const std::exception& e) {
        QV_ERROR("Retrieve account limits error: {}", e.what());
        if (printMode)
            throw;
    }
}

void AccountInfo::Impl::updateCurrentUsage()
{
    Stats& stats = owner.m_stats;
    // Without a capacity isBlockUploads cannot judge the usage, so it is not fetched. printInfo
    // goes on regardless, to show the figures.
    if (!printMode && stats.capacity == UNKNOWN)
        return;
    try {
        if (firstUpdate)
            QV_TRACE("Retrieve account info ...");
        const bool wasBlocked = owner.isBlockUploads();
        const nlohmann::json usage = rest::getAccountUsage();
        if (usage.is_object()) {
            stats.activeSize = rest::memberInteger<std::uint64_t>(usage, "activeSize");
            stats.archivedSize = rest::memberInteger<std::uint64_t>(usage, "archivedSize");
            stats.versionSize = rest::memberInteger<std::uint64_t>(usage, "versionSize");
            stats.trashSize = rest::memberInteger<std::uint64_t>(usage, "trashSize");
            if (usage.contains("totalAccountSize"))
                stats.accountUsedSize = rest::memberInteger<std::uint64_t>(usage, "totalAccountSize");
            else
                QV_TRACE("GET /account/usage : totalAccountSize field not found");
        }
        // The limits may have been raised since they were last read, so they are read again before
        // uploads are reported as blocked. `blocked` must therefore be computed after this step.
        if (owner.isBlockUploads())
            updateSubType();
        const bool blocked = owner.isBlockUploads();
        // Reports the first result and then only changes of state, not every refresh. A first
        // result that is not blocked is logged without an event.
        if (!firstUpdate && blocked == wasBlocked)
            return;
        logAccountStats();
        if (blocked) {
            lifecycleEventError("cloudFreeSpace", "Account storage over limit. Uploads blocked",
                                "ERROR_NO_FREE_SPACE_LEFT");
            QV_WARNING("Account storage over limit. Uploads blocked");
        } else if (!firstUpdate) {
            lifecycleEventSuccess("cloudFreeSpace", "");
        }
    } catch (const std::exception& e) {
        QV_ERROR("Retrieve account usage error: {}", e.what());
        if (printMode)
            throw;
    }
}

void AccountInfo::Impl::logAccountStats()
{
    const Stats& stats = owner.m_stats;
    // Computed in double and held at 0, because the used size may pass the capacity: 100 and 130
    // give -30, shown as 0, where unsigned subtraction would wrap to a huge number.
    const double free = std::max(0.0, double(stats.capacity.load()) - double(stats.accountUsedSize.load()));
    const auto size = [](std::uint64_t value) { return util::humanReadableSize(double(value)); };
    if (printMode) {
        fmt::print(
            "Maximum File Size {}\nFull Account Space {}\nUsed Space {}\nFree Space {}\nActive Files {}\n"
            "Archived Files {}\nVersions {}\nTrash {}\n",
            size(stats.maxFileLength), size(stats.capacity), size(stats.accountUsedSize),
            util::humanReadableSize(free), size(stats.activeSize), size(stats.archivedSize),
            size(stats.versionSize), size(stats.trashSize));
        std::fflush(stdout);
        return;
    }
    QV_INFO("Maximum File Size {}, Full Account Space {}, Used Space {}, Free Space {}, Active Files {}, "
            "Archived "
            "Files {}, Versions {}, Trash {}",
            size(stats.maxFileLength), size(stats.capacity), size(stats.accountUsedSize),
            util::humanReadableSize(free), size(stats.activeSize), size(stats.archivedSize),
            size(stats.versionSize), size(stats.trashSize));
}

void AccountInfo::updateInfo(bool force)
{
    // After the first call, an unforced call asks the service only while uploads are blocked; that
    // is how a block is noticed to have ended.
    if (force || m_impl->firstUpdate || isBlockUploads()) {
        updateHost();
        if (m_stats.capacity == UNKNOWN)
            m_impl->updateSubType();
        m_impl->updateCurrentUsage();
    }
    m_impl->firstUpdate = false;
}

std::uint64_t AccountInfo::getAccountFreeSize() const
{
    const std::uint64_t capacity = m_stats.capacity;
    const std::uint64_t used = m_stats.accountUsedSize;
    // The test keeps the unsigned subtraction from wrapping when usage is over the limit.
    return used >= capacity ? 0 : capacity - used;
}

void AccountInfo::setOverlimit()
{
    // isBlockUploads never blocks on an UNKNOWN capacity, so the value just below it is used
    // instead. Raising the used size to the capacity then makes isBlockUploads true until a
    // refresh changes the figures.
    if (m_stats.capacity == UNKNOWN)
        m_stats.capacity = UNKNOWN - 1;
    if (m_stats.accountUsedSize < m_stats.capacity)
        m_stats.accountUsedSize = m_stats.capacity.load();
}

bool AccountInfo::isBlockUploads() const
{
    return m_stats.capacity != UNKNOWN && m_stats.accountUsedSize >= m_stats.capacity;
}

int AccountInfo::printInfo()
{
    // Makes the two steps rethrow, so that a failure reaches the exit code; the flag stays set
    // afterwards.
    m_impl->printMode = true;
    try {
        m_impl->updateSubType();
        m_impl->updateCurrentUsage();
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

std::int64_t AccountInfo::getDeviceId() const
{
    return m_impl->deviceId;
}

void AccountInfo::setDeviceId(std::int64_t id)
{
    m_impl->deviceId = id;
}

std::string AccountInfo::getHostName() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hostName;
}

void AccountInfo::setHostName(const std::string& name)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->hostName = name;
}

// ---- Special objects

AccountInfo::Impl::SpecialObjects AccountInfo::Impl::findSpecialObjects()
{
    svc<WatchDog>()->updateThread("AccountInfo::initSpecialObjects");
    const auto& mirror = svc<db::QFSDAO>();
    SpecialObjects found;
    QFSObject root;
    svc<QFSObjectSource>()->forEachDirectChildren(root, false, [&](const QFSObject& child) {
        // The sync root goes straight to the mirror, and only when the mirror has none, so a
        // stored record is not overwritten.
        if (child.getType() == QFSObject::SYNC_ROOT && !mirror->getSyncRoot())
            mirror->store(child);
        else if (child.getType() == QFSObject::TRASH_ROOT)
            found.trashRoot = child;
        else if (child.getType() == QFSObject::SCHED_ROOT)
            found.devicesRoot = child;
    });
    if (found.devicesRoot.getTrunkPath().empty())
        QV_THROW(std::runtime_error("Devices node object not found in cloud filesystem"));
    if (!svc<QFSObjectSource>()->getObject(found.devicesRoot.getParentId(), {}, found.devicesRoot))
        QV_THROW(std::runtime_error("Cloud root object not found in cloud filesystem"));
    return found;
}

void AccountInfo::Impl::initSpecialObjects()
{
    // Does not return before the objects are known, so a caller may block through many waits. The
    // search runs without the lock: two threads may both search, and the later one finds the flag
    // raised and drops its result.
    while (!specialObjectsReady) {
        try {
            const SpecialObjects found = findSpecialObjects();
            std::lock_guard lock(mutex);
            if (specialObjectsReady)
                return;
            trashRoot = found.trashRoot;
            devicesRoot = found.devicesRoot;
            // Raised last, because the loop test reads the flag without the lock and callers then
            // use the objects.
            specialObjectsReady = true;
        } catch (const std::exception& e) {
            unableToConfigure(e.what());
        }
    }
}

QFSObject AccountInfo::Impl::findDeviceRoot()
{
    svc<WatchDog>()->updateThread("AccountInfo::getDeviceRoot");
    if (const auto host = svc<db::QFSDAO>()->getFirstByObjType(QFSObject::HOST))
        return *host;
    // devicesRoot must be filled by now, which is why getDeviceRoot calls initSpecialObjects
    // first.
    const auto found = svc<QFSObjectSource>()->getObject(owner.getDeviceId(), {}, devicesRoot);
    if (!found || found->getId() == 0)
        QV_THROW(std::runtime_error("Device node object not found in cloud filesystem"));
    QFSObject device = *found;
    // An object without a local path is given the file-system root and stored in the mirror; one
    // that has a path is returned unchanged and not stored here.
    if (device.getLocalPath().empty()) {
        device.setLocalPath(owner.getFsRoot());
        svc<db::QFSDAO>()->store(device);
    }
    return device;
}

QFSObject& AccountInfo::getTrashRoot()
{
    m_impl->initSpecialObjects();
    return m_impl->trashRoot;
}

QFSObject& AccountInfo::getDevicesRoot()
{
    m_impl->initSpecialObjects();
    return m_impl->devicesRoot;
}

QFSObject& AccountInfo::getDeviceRoot()
{
    if (m_impl->deviceRootReady)
        return m_impl->deviceRoot;
    m_impl->initSpecialObjects();
    while (!m_impl->deviceRootReady) {
        try {
            const QFSObject device = m_impl->findDeviceRoot();
            std::lock_guard lock(m_impl->mutex);
            if (m_impl->deviceRootReady)
                break;
            m_impl->deviceRoot = device;
            m_impl->deviceRootReady = true;
        } catch (const std::exception& e) {
            unableToConfigure(e.what());
        }
    }
    return m_impl->deviceRoot;
}

std::optional<QFSObject> AccountInfo::getSyncRoot()
{
    if (auto root = svc<db::QFSDAO>()->getSyncRoot())
        return root;
    // The listing may store a sync root in the mirror, hence the second query. It is not repeated
    // once it has succeeded, so the answer can still be empty.
    m_impl->initSpecialObjects();
    return svc<db::QFSDAO>()->getSyncRoot();
}

// ---- File-system root and path conversions

AccountInfo::Path AccountInfo::getFsRoot()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->fsRoot)
            return *m_impl->fsRoot;
    }
    // The setting serves when the service has sent no root. Trailing slashes are cut but one
    // character is kept: `/data//` becomes /data, and `/` stays.
    std::string text = confFsRoot.get();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text.empty())
        text = "/";
    {
        // Tested again because readFoundDevice or another caller may have stored a root since the
        // first test; that one wins.
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->fsRoot)
            return *m_impl->fsRoot;
        m_impl->fsRoot = Path(text);
    }
    if (text != "/")
        QV_INFO("Using {} as backup filesystem root", text);
    return text;
}

AccountInfo::Path AccountInfo::toRealPath(const Path& path)
{
    const Path root = getFsRoot();
    if (root == "/")
        return path;
    BOOST_ASSERT(!path.string().empty());
    const std::string text = path.generic_string();
    if (text.front() != '/' || hasParentStep(path))
        QV_THROW(std::runtime_error(fmt::format("Path {} is not a job path", path)));
    // With root /mnt/data, the job path /home/a becomes /mnt/data/home/a. The leading slash is cut
    // so that the remainder joins as a relative path; a `..` was refused above, since it could
    // climb out of the root.
    return root / text.substr(1);
}

AccountInfo::Path AccountInfo::toRelativePath(const Path& path)
{
    const Path root = getFsRoot();
    if (root == "/")
        return path;
    if (!isInFsRoot(path))
        QV_THROW(
            std::runtime_error(fmt::format("Path {} is outside the backup filesystem root {}", path, root)));
    // Undoes toRealPath: with root /mnt/data, /mnt/data/home/a leaves /home/a, and the root itself
    // leaves nothing and becomes /. Both texts are normalized so that the length cut off matches.
    const std::string text = util::normalizedPathText(path);
    const std::string rest = text.substr(util::normalizedPathText(root).size());
    if (rest.empty() || rest.front() != '/')
        return Path("/") / rest;
    return rest;
}

bool AccountInfo::isInFsRoot(const Path& path)
{
    // The second test is needed because /mnt/data/../etc starts with the root and still leads out
    // of it.
    return util::hasParentOrEquals(path, getFsRoot()) && !hasParentStep(path);
}

// ---- Phrases and the run token

std::string AccountInfo::getBasicPhrase()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->basicPhrase.empty())
            return m_impl->basicPhrase;
    }
    try {
        QV_TRACE("Retrieve basic phrase ...");
        const std::string key = rest::getAccountSecurityKeychain().at("defaultKey").get<std::string>();
        std::lock_guard lock(m_impl->mutex);
        // Keeps the part before the first bar: `abc|def` gives abc, and a key without a bar is
        // kept whole, as find then returns npos. A phrase stored meanwhile by another thread is
        // left in place.
        if (m_impl->basicPhrase.empty())
            m_impl->basicPhrase = key.substr(0, key.find('|'));
        return m_impl->basicPhrase;
    } catch (const std::exception& e) {
        QV_FATAL("Unable retrieve basic phrase: {}", e.what());
    }
    // After a failure this returns whatever is cached by now, possibly an empty phrase, which
    // callers must expect. An empty phrase also makes the next call ask the service again.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->basicPhrase;
}

std::string AccountInfo::buildUserPhrase(const std::string& text)
{
    return text + text;
}

void AccountInfo::cacheBasicPhrase(const std::string& phrase)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->basicPhrase = phrase;
}

// ---- Service features and device description

std::vector<std::string> AccountInfo::listCompressionExts()
{
    nlohmann::json defaults;
    {
        std::lock_guard lock(m_impl->mutex);
        defaults = m_impl->compressionDefaults;
    }
    // Null means not fetched yet. Two threads may both fetch; the first to store wins and logs the
    // list, and the other takes the stored value, so both return the same.
    if (defaults.is_null()) {
        QV_TRACE("Retrieve compression list ...");
        defaults = rest::getFilesMetadataDefault();
        bool stored = false;
        {
            std::lock_guard lock(m_impl->mutex);
            if (m_impl->compressionDefaults.is_null()) {
                m_impl->compressionDefaults = defaults;
                stored = true;
            } else {
                defaults = m_impl->compressionDefaults;
            }
        }
        if (stored)
            QV_INFO("Compressible file types: {}", defaults.at("compressionExtensions").dump());
    }
    return defaults.at("compressionExtensions").get<std::vector<std::string>>();
}

void AccountInfo::populateDeviceInfo()
{
    try {
        // A failure ends in the log and is not passed on, so the caller cannot tell that the
        // service was not updated.
        rest::putDevice(svc<ClientInfo>()->getDeviceInfo());
    } catch (const std::exception& e) {
        QV_ERROR("Put device information failed: {}", e.what());
    }
}

// ---- Diagnostics and log upload

std::shared_ptr<const AccountInfo::Path> AccountInfo::prepareDiagnostics()
{
    return m_impl->logSubmission.prepareDiagnostics();
}

void AccountInfo::submitLogs()
{
    m_impl->logSubmission.submitLogs();
}

void AccountInfo::submitLogEntiries()
{
    m_impl->logSubmission.submitLogEntiries(getDeviceId());
}

// ---- The routes of the callers above

namespace rest {

nlohmann::json getFilesMetadataDefault()
{
    return restGet("/files/metadata/default");
}

nlohmann::json getAccountSecurityKeychain()
{
    return restGet("/account/security/keychain");
}

nlohmann::json getServiceConfiguration()
{
    return restGet("/service/configuration");
}

void putDevice(const nlohmann::json& deviceInfo)
{
    // at() throws when deviceInfo has no deviceId, before a request is sent.
    restPut(fmt::format("/devices/{}", deviceInfo.at("deviceId").get<std::int64_t>()), deviceInfo);
}

nlohmann::json postLogInformation()
{
    // The id in the route is 0 until updateHost has registered the device or setDeviceId was
    // called.
    return restPost(fmt::format("/devices/log/{}", svc<AccountInfo>()->getDeviceId()), nlohmann::json(""));
}

nlohmann::json postDevicesLogentries(const nlohmann::json& entries)
{
    return restPost(fmt::format("/devices/logentries/{}", svc<AccountInfo>()->getDeviceId()), entries);
}

} // namespace rest
} // namespace qv
