/*
 * Brings the process-wide client services into the signed-in state against the emulator. The order
 * matters: run arguments and the CA file come first, then the database is opened, and only then do
 * the sign-in and the host update run.
 */
#include "common/ClientSignIn.h"

#include <stdexcept>

#include "common/EmulatorFixture.h"
#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/CoreModule.h"
#include "http/HttpConfig.h"

namespace qv::test {

db::DatabaseSettings emulatorDatabase(const boost::filesystem::path& varDir, const boost::filesystem::path& tmpDir,
                                      const std::string& email)
{
    db::DatabaseSettings settings;
    settings.varDir = varDir;
    settings.tmpDir = tmpDir;
    settings.userName = email;
    settings.deviceId = 1;
    settings.productCode = "QV-LINUX";
    settings.serviceBackend = "emulator";
    return settings;
}

void signInClient(const Emulator& emu, const ClientSignIn& client)
{
    std::vector<std::string> words{client.program,
                                   "ConfigDir=none",
                                   "ServiceRestUrl=" + emu.baseUrl(),
                                   "S3Endpoint=" + emu.baseUrl(),
                                   "SslCaFile=" + emu.caFile(),
                                   "UserName=" + client.email,
                                   "Password=" + client.password,
                                   "Auth=PASSWORD",
                                   "VarDir=" + client.varDir.string(),
                                   "TmpDir=" + client.tmpDir.string()};
    // Added last, after the fixed arguments.
    words.insert(words.end(), client.moreRunArgs.begin(), client.moreRunArgs.end());
    // These pointers borrow from the strings in words, which must not change or go away until
    // fillRunArgs has returned.
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
    http::config::set(http::config::SSL_CA_FILE, emu.caFile());

    auto database = client.database;
    // Captures a copy of client, so the function stays usable if the database service keeps it
    // after this call returns.
    if (!database)
        database = [client] { return emulatorDatabase(client.varDir, client.tmpDir, client.email); };
    // The database service's own statics must outlive the process-wide services that hold it.
    db::DAOService(database).getConnection();
    // Any code other than 0 counts as a refusal, and the host update is then not reached.
    if (rest::auth(true, client.email, svc<ClientInfo>()->getPasswordHash(), client.hostName).code != 0)
        throw std::runtime_error("The emulator refused the sign-in of " + client.email);
    svc<AccountInfo>()->updateHost();
}

} // namespace qv::test
