// Shared by the sync folder's integration tests: the suite's emulator with this device signed in to
// the sync account, a second account that offers shares, and a sync folder of the test's own with
// the sync job and restorer that bring the cloud's changes into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/SyncPlacing.h"
#include "daemon/SyncRestorer.h"

namespace qv::test {

inline constexpr const char* SYNC_EMAIL = "sync@example.com";
inline constexpr const char* SYNC_OWNER_EMAIL = "sync-owner@example.com";
inline constexpr const char* SYNC_PASSWORD = "sync secret";

// A sync folder (inside a private scratch folder, beside a sentinel file that must never change),
// its sync job and a restorer; the event store and the mirror are emptied first, as on a new device.
class SyncDevice {
public:
    SyncDevice();
    ~SyncDevice();
    SyncDevice(const SyncDevice&) = delete;
    SyncDevice& operator=(const SyncDevice&) = delete;

    const boost::filesystem::path& folder() const { return m_folder; }
    const boost::filesystem::path& scratch() const { return m_scratch; }
    DeviceSet::Ptr job() const { return m_job; }
    DeviceConfiguration::Ptr configuration() const { return m_configuration; }
    sync::Restorer& restorer() { return *m_restorer; }
    // What the sync service's poll does, then the event run on this thread.
    void pollAndApply();
    // A new restorer, as after a restart of the daemon (held events become pending again).
    void restart();
    // Every file and folder below the scratch folder, relative to it, "/" after folders.
    std::string scratchListing() const;

private:
    boost::filesystem::path m_scratch;
    boost::filesystem::path m_folder;
    DeviceConfiguration::Ptr m_configuration;
    DeviceSet::Ptr m_job;
    std::unique_ptr<sync::Restorer> m_restorer;
};

// Another device of the account (or of `email`) writes, renames or deletes in the sync folder.
nlohmann::json cloudPut(const std::string& path, const std::string& name, const std::string& content,
                        const std::string& email = SYNC_EMAIL);
inline std::int64_t idOf(const nlohmann::json& object)
{
    return object.at("objectId").get<std::int64_t>();
}
void cloudRename(std::int64_t objectId, const std::string& name, const std::string& email = SYNC_EMAIL);
void cloudDelete(std::int64_t objectId, const std::string& email = SYNC_EMAIL);
std::string readText(const boost::filesystem::path& path);

} // namespace qv::test
