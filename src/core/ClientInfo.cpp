/*
 * Gathers the facts that identify this device and its account and assembles them into one JSON
 * document. getDeviceInfo is where they meet: it fetches the account facts, then calls the other
 * getters and the helpers of the unnamed namespace. The local address, the account facts source
 * and the accepted backup folder list share one non-recursive mutex, so a method that locks it
 * must not be called while it is held. Address lookups and folder detection run before the mutex
 * is taken to store their results.
 */
#include "core/ClientInfo.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/DeviceFacts.h"
#include "core/EndpointsManager.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/Redact.h"
#include "core/RestCrypto.h"
#include "core/SettingsManager.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

// Stands for an unknown hardware address: the loopback interface reports it, getMAC falls back to
// it and addMacAddresses leaves it out.
constexpr const char* ZERO_MAC = "00:00:00:00:00:00";

std::string setting(const std::string& key)
{
    return svc<SettingsManager>()->get(key);
}

std::string macToString(const unsigned char* bytes)
{
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3],
                       bytes[4], bytes[5]);
}

// One interface as listInterfaces merges it; an address that was not found stays an empty string.
struct InterfaceFacts {
    std::string name;
    std::string ipv4;
    std::string mac;
};

// Every interface with its first IPv4 address and hardware address; reads the kernel's tables only.
std::vector<InterfaceFacts> listInterfaces()
{
    std::vector<InterfaceFacts> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return interfaces;
    // getifaddrs gives one item per address, so an interface turns up several times; this finds
    // its entry by name or adds one. The reference holds only until the next push_back, so it is
    // fetched anew for each item.
    const auto entryFor = [&interfaces](const std::string& name) -> InterfaceFacts& {
        for (auto& facts : interfaces) {
            if (facts.name == name)
                return facts;
        }
        interfaces.push_back({name, {}, {}});
        return interfaces.back();
    };
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address.
        if (!item->ifa_addr || !item->ifa_name)
            continue;
        InterfaceFacts& facts = entryFor(item->ifa_name);
        if (item->ifa_addr->sa_family == AF_INET && facts.ipv4.empty()) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
            // The kernel's address is in network byte order, while address_v4 takes the number in
            // host order.
            facts.ipv4 = boost::asio::ip::address_v4(ntohl(address->sin_addr.s_addr)).to_string();
        } else if (item->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            // macToString reads exactly six bytes, so hardware addresses of other lengths are not
            // recorded.
            if (link->sll_halen == 6)
                facts.mac = macToString(link->sll_addr);
        }
    }
    freeifaddrs(list);
    return interfaces;
}

// Host and port of an http or https URL; the port is the scheme's default when the URL has none.
std::pair<std::string, std::string> hostAndPort(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0)
        throw std::runtime_error("Bad URL: " + url);
    // With https as the scheme, the rest u@host:8443/api is cut to u@host:8443, then to host:8443,
    // which gives host and 8443.
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    const auto colon = authority.rfind(':');
    // A colon with nothing after it counts as no port: "host:" under http gives host and 80.
    if (colon != std::string::npos && colon + 1 < authority.size())
        return {authority.substr(0, colon), authority.substr(colon + 1)};
    const bool https = url.compare(0, scheme, "https") == 0 || url.compare(0, scheme, "HTTPS") == 0;
    return {authority.substr(0, colon), https ? "443" : "80"};
}

// The local address of a socket aimed at the service host. A connected UDP socket sends nothing;
// it only asks the kernel which source address it would use.
std::string addressTowardsService()
{
    // A bad URL or a failed lookup throws from here on; detectLocalIPAddress catches it and turns
    // to the interfaces.
    const auto [host, port] = hostAndPort(getEndpointsInfo(setting(KEY_USER_NAME)).restUrl);
    boost::asio::io_context io;
    boost::asio::ip::udp::resolver resolver(io);
    // Only IPv4 is asked for: getMAC later matches the result against the IPv4 addresses of
    // listInterfaces.
    const auto endpoints = resolver.resolve(boost::asio::ip::udp::v4(), host, port);
    if (endpoints.empty())
        return {};
    boost::asio::ip::udp::socket socket(io);
    socket.connect(*endpoints.begin());
    const std::string address = socket.local_endpoint().address().to_string();
    // The unspecified address names no interface; an empty result makes detectLocalIPAddress fall
    // back.
    return address == "0.0.0.0" ? std::string() : address;
}

// Without a route to the service: the first IPv4 address of a local interface that is not the
// loopback. No name is resolved, so no query leaves the host.
std::string firstInterfaceAddress()
{
    for (const auto& facts : listInterfaces()) {
        if (!facts.ipv4.empty() && facts.ipv4.rfind("127.", 0) != 0)
            return facts.ipv4;
    }
    return {};
}

// The proxy address without the user and password it may carry.
std::string withoutCredentials(const std::string& proxyUrl)
{
    const auto scheme = proxyUrl.find("://");
    const std::size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto authorityEnd = proxyUrl.find('/', authorityStart);
    // The search stops at the first slash after the authority, so an '@' in a path is left alone.
    // It takes the last '@', so a password may contain one: u:p@q@proxy:3128 becomes proxy:3128,
    // with any scheme kept in front.
    const auto at = proxyUrl.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return proxyUrl;
    return proxyUrl.substr(0, authorityStart) + proxyUrl.substr(at + 1);
}

// Every value is filtered before it enters the document: the proxy keeps its address and loses its
// credentials, the others go through redact::settingValue.
nlohmann::json settingsDocument()
{
    nlohmann::json settings = nlohmann::json::object();
    svc<SettingsManager>()->forEachSettings([&settings](const std::string& key, const std::string& value) {
        if (key == "HttpProxy")
            settings[key] = withoutCredentials(value);
        else
            settings[key] = redact::settingValue(key, value);
    });
    return settings;
}

// Empty facts are left out, so readers must expect a key to be absent.
void addDeviceFacts(nlohmann::json& document)
{
    platform::fillDeviceInfo([&document](const std::string& key, const std::string& value) {
        if (!value.empty())
            document[key] = value;
    });
}

// The set drops repeated addresses, such as a bridge sharing one with its port, and sorts them, so
// the order of the interfaces does not alter the document.
void addMacAddresses(nlohmann::json& document)
{
    std::set<std::string> addresses;
    for (const auto& facts : listInterfaces()) {
        if (!facts.mac.empty() && facts.mac != ZERO_MAC)
            addresses.insert(facts.mac);
    }
    if (!addresses.empty())
        document["macAddresses"] = addresses;
}

// The file system's size and free space at a job path; none for a path that is no job path (a
// relative default job folder), so that one mistyped setting cannot stop the device's registration.
boost::filesystem::space_info spaceAt(const boost::filesystem::path& jobPath)
{
    try {
        return util::space(svc<AccountInfo>()->toRealPath(jobPath));
    } catch (const std::exception&) {
        return {0, 0, 0};
    }
}

// The backup folders as the service's device record lists them: by alias, and with their space.
void addBackupDirs(nlohmann::json& document, const BackupDirs& found)
{
    if (found.dirs.empty())
        return;
    nlohmann::json shares = nlohmann::json::object();
    nlohmann::json defaults = nlohmann::json::array();
    for (const auto& dir : found.dirs) {
        // Keyed by alias, so of two folders with the same alias the later one stays here, while
        // the array below gets an entry for both.
        shares[dir.alias] = dir.path.string();
        const auto space = spaceAt(dir.path);
        defaults.push_back({{"name", dir.alias},
                            {"path", dir.path.string()},
                            {"capacity", std::uint64_t(space.capacity)},
                            {"available", std::uint64_t(space.available)}});
    }
    document["shares"] = std::move(shares);
    document["defaultBackups"] = std::move(defaults);
}

// The outcome of the change test: whether the list changed and, when a detection ran, its result.
struct BackupDirsTest {
    bool changed = false;
    // Null when testBackupDirs skipped the detection.
    std::shared_ptr<const BackupDirs> detected;
};

// Chooses between a cheap comparison of file times and a full detection. It stores nothing:
// getBackupDirs accepts the result, isBackupDirsChanged reads only the flag.
BackupDirsTest testBackupDirs(const std::shared_ptr<const BackupDirs>& accepted)
{
    // Read before the detection: if the file changes meanwhile, the stored time is the older one
    // and the next test detects again.
    const auto time = backupdirs::smbConfWriteTime();
    // Two absent times compare equal, so a host without a Samba file can skip as well. With a
    // parent folder set nothing is skipped, as a new subfolder leaves the Samba file's time
    // untouched.
    if (accepted && accepted->smbConfTime == time && confDefaultJobDirsParent.get().empty())
        return {};
    auto detected = std::make_shared<BackupDirs>(backupdirs::detectBackupDirs(*svc<AccountInfo>()));
    detected->smbConfTime = time;
    // The vectors compare element by element, so a new order is a change too. Without an accepted
    // list any result is a change, even an empty one.
    const bool changed = !accepted || accepted->dirs != detected->dirs;
    return {changed, std::move(detected)};
}

} // namespace

struct ClientInfo::Impl {
    // Atomic, so it is read and written without the mutex, which guards the other members.
    std::atomic<std::uint64_t> averageUploadSpeed{0};
    std::mutex mutex;
    std::string localIpAddress;
    AccountFactsSource accountFacts;
    // Replaced as a whole under the mutex; callers keep the list they got.
    std::shared_ptr<const BackupDirs> backupDirs;

    std::string storedLocalIp()
    {
        std::lock_guard lock(mutex);
        return localIpAddress;
    }

    std::shared_ptr<const BackupDirs> acceptedBackupDirs()
    {
        std::lock_guard lock(mutex);
        return backupDirs;
    }
};

ClientInfo::ClientInfo() = default;
ClientInfo::~ClientInfo() = default;

std::string ClientInfo::getUserName() const
{
    return getEndpointsInfo(setting(KEY_USER_NAME)).userName;
}

// A plain password in the settings takes precedence and is hashed on each call; the stored hash
// serves only when there is none.
std::string ClientInfo::getPasswordHash() const
{
    const std::string password = setting(KEY_PASSWORD);
    if (!password.empty())
        return rest::passwordHashOf(password);
    return setting(KEY_HASHED_PASSWORD);
}

// The plain password, when set, is itself the personal key. Otherwise the stored key is decrypted
// with the stored password hash, so the two settings must belong together; without a stored key
// the result is empty.
std::string ClientInfo::getPersonalKey() const
{
    const std::string password = setting(KEY_PASSWORD);
    if (!password.empty())
        return password;
    const std::string stored = setting(KEY_HASHED_PERSONAL_KEY);
    if (stored.empty())
        return {};
    return rest::decryptStoredPersonalKey(stored, setting(KEY_HASHED_PASSWORD));
}

std::string ClientInfo::getProductCode() const
{
    return getEndpointsInfo(setting(KEY_USER_NAME)).apiKey;
}

// A forced name is returned unchanged, dots included. The system's name is cut at its first dot,
// so nas.home.lan becomes nas; a fixed name stands in when the system gives none.
std::string ClientInfo::detectHostName() const
{
    const std::string forced = confForceHostname.get();
    if (!forced.empty())
        return forced;
    try {
        const std::string name = boost::asio::ip::host_name();
        return name.substr(0, name.find('.'));
    } catch (const std::exception&) {
        return "Kessom";
    }
}

// Asks the routing first and the interface list second, then stores the result for getMAC, even
// when it is empty. The mutex is taken only after the lookup, which may block.
std::string ClientInfo::detectLocalIPAddress()
{
    std::string address;
    try {
        address = addressTowardsService();
    } catch (const std::exception& e) {
        QV_TRACE("Local address towards the service not found: {}", e.what());
    }
    if (address.empty())
        address = firstInterfaceAddress();
    std::lock_guard lock(m_impl->mutex);
    m_impl->localIpAddress = address;
    return address;
}

// Finds the interface that carries the local address and returns its hardware address. A stored
// address is reused without a new detection; if several interfaces match, the last one wins, and
// if none does, the zero address is returned.
std::string ClientInfo::getMAC()
{
    std::string local = m_impl->storedLocalIp();
    if (local.empty())
        local = detectLocalIPAddress();
    std::string mac = ZERO_MAC;
    for (const auto& facts : listInterfaces()) {
        if (!facts.ipv4.empty() && facts.ipv4 == local && !facts.mac.empty())
            mac = facts.mac;
    }
    return mac;
}

// A UI version of 5.0 over a built-in 4.1 gives "5.0 (4.1)", and the configured version is then
// ignored. Without a UI version the configured one replaces the built-in one.
std::string ClientInfo::getVersionFinal() const
{
    std::string version = QV_VERSION_FINAL;
    const std::string uiVersion = confUiVersion.get();
    if (!uiVersion.empty())
        return fmt::format("{} ({})", uiVersion, version);
    const std::string configured = confVersionFinal.get();
    return configured.empty() ? version : configured;
}

// Adds the third part of the core version to the final version. With core 4.1.3, "4.1" becomes
// "4.1.3"; a core version of one or two parts adds nothing.
std::string ClientInfo::getVersionExt() const
{
    std::vector<std::string> parts;
    const std::string core = QV_VERSION;
    boost::split(
        parts, core, [](char c) { return c == '.'; }, boost::token_compress_on);
    const std::string version = getVersionFinal();
    if (parts.size() <= 2)
        return version;
    // In the form with a UI version the part belongs inside the parentheses: "5.0 (4.1)" becomes
    // "5.0 (4.1.3)".
    if (!version.empty() && version.back() == ')')
        return fmt::format("{}.{})", version.substr(0, version.size() - 1), parts[2]);
    return fmt::format("{}.{}", version, parts[2]);
}

std::uint64_t ClientInfo::getAverageUploadSpeed() const
{
    return m_impl->averageUploadSpeed.load();
}

void ClientInfo::setAverageUploadSpeed(std::uint64_t kbitPerSecond)
{
    m_impl->averageUploadSpeed = kbitPerSecond;
}

void ClientInfo::setAccountFactsSource(AccountFactsSource source)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->accountFacts = std::move(source);
}

nlohmann::json ClientInfo::getDeviceInfo()
{
    DeviceAccountFacts account;
    {
        std::lock_guard lock(m_impl->mutex);
        // The source runs under the mutex, so it must not call back into methods that lock it,
        // such as getMAC or getBackupDirs. Without a source the facts keep their defaults.
        if (m_impl->accountFacts)
            account = m_impl->accountFacts();
    }
    nlohmann::json document = nlohmann::json::object();
    // Comes first, so that the fields set below replace any platform fact with the same key.
    addDeviceFacts(document);
    document["deviceGuid"] = std::string(UUID(account.deviceId));
    document["deviceId"] = account.deviceId;
    document["productId"] = getProductCode();
    document["productName"] = svc<SettingsManager>()->getApplicationName();
    document["deviceType"] = std::to_string(getHostType());
    document["fsRoot"] = account.fsRoot;
    document["deviceName"] = account.hostName.empty() ? getMAC() : account.hostName;
    document["ipAddress"] = detectLocalIPAddress();
    addMacAddresses(document);
    document["version"] = getVersionFinal();
    document["coreVersion"] = QV_VERSION;
    document["buildTag"] = QV_BUILD_TAG;
    document["environmentTag"] = confEnvTag.get();
    try {
        document["buildSha1"] = platform::getCurrentProcessSha1();
    } catch (const std::exception& e) {
        QV_TRACE("Executable digest not available: {}", e.what());
    }
    // Zero stands for no measurement, and the field is then left out.
    if (const auto speed = getAverageUploadSpeed(); speed != 0)
        document["averageUploadSpeed"] = std::int32_t(speed);
    document["clientApplicationEnabled"] = !boost::filesystem::exists(platform::getDisabledFileName());
    // The temporary pointer lives until the end of this statement and keeps the list alive even if
    // another thread replaces it.
    addBackupDirs(document, *getBackupDirs());
    document["settings"] = settingsDocument();
    return document;
}

// The detection runs on a copy of the pointer without the mutex, so slow file reads do not hold up
// other callers.
std::shared_ptr<const BackupDirs> ClientInfo::getBackupDirs()
{
    const auto test = testBackupDirs(m_impl->acceptedBackupDirs());
    std::lock_guard lock(m_impl->mutex);
    // An unchanged detection still carries the Samba file's new time.
    if (test.detected)
        m_impl->backupDirs = test.detected;
    return m_impl->backupDirs;
}

bool ClientInfo::isBackupDirsChanged()
{
    return testBackupDirs(m_impl->acceptedBackupDirs()).changed;
}

// With the list gone, testBackupDirs cannot skip its detection and reports a change even if the
// folders are the same.
void ClientInfo::reset()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->backupDirs.reset();
}

// The database service logs out while the credentials are still in the settings; then the four
// keys are erased, the settings saved and the session replaced by a default UUID.
void ClientInfo::logout()
{
    prepareExit = true;
    svc<db::DAOService>()->logout();
    auto& settings = *svc<SettingsManager>();
    for (const char* key : {KEY_USER_NAME, KEY_PASSWORD, KEY_HASHED_PASSWORD, KEY_HASHED_PERSONAL_KEY})
        settings.erase(key);
    settings.save(false);
    rest::setSession(UUID());
    QV_INFO("Logged out");
}

} // namespace qv
