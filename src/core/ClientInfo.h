// What this client tells the rest of the daemon and the cloud service about itself: the account's
// user name and password hash, the personal key, the edition's API key, the device's name,
// addresses and versions, the host's backup folders and the device information document.
// Credentials are read from the settings on every call; the service keeps only the last backup
// folder list, the measured upload speed and the last local address. Any thread may call;
// detectLocalIPAddress and getDeviceInfo may block briefly on the network (the configured service
// host only); the backup folder questions read the Samba file and list folders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/BackupDirs.h"
#include "core/CoreModule.h"
#include "core/Platform.h"
#include "utils/Version.h"

namespace qv {

// The account's view of this device, which the account information supplies.
struct DeviceAccountFacts {
    std::int64_t deviceId = 0;
    std::string fsRoot;
    std::string hostName;
};

class ClientInfo {
public:
    using AccountFactsSource = std::function<DeviceAccountFacts()>;

    ClientInfo();
    ~ClientInfo();

    std::string getUserName() const;
    std::string getPasswordHash() const;
    std::string getPersonalKey() const;
    std::string getProductCode() const;
    int getHostType() const { return 4000; }
    std::string detectHostName() const;
    std::string detectLocalIPAddress();
    std::string getMAC();
    std::string getVersionFinal() const;
    std::string getVersionExt() const;
    std::uint64_t getAverageUploadSpeed() const;
    void setAverageUploadSpeed(std::uint64_t kbitPerSecond);
    nlohmann::json getDeviceInfo();
    void logout();

    // The host's backup folders: detects them again when the Samba file changed (or a parent
    // folder of default jobs is set) and accepts a changed list. Never empty once detected.
    std::shared_ptr<const BackupDirs> getBackupDirs();
    // Whether a detection now would differ from the accepted list; accepts nothing.
    bool isBackupDirsChanged();
    // Forgets the accepted list, so that the next question detects again.
    void reset();

    // Until the account information exists, the device id, root and name come from here.
    void setAccountFactsSource(AccountFactsSource source);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv
