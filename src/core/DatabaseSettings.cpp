// The settings service's values that the local database and the upload rules read. Kept apart from
// the table code, which works from the shared SQL constants.
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/Lifecycle.h"
#include "core/SettingsManager.h"
#include "core/UploadRules.h"

namespace qv {

db::DatabaseSettings db::DAOService::settingsFromService()
{
    const auto& settings = svc<SettingsManager>();
    AccountFacts facts = currentAccountFacts();
    if (facts.userName.empty())
        facts.userName = settings->get(KEY_USER_NAME);
    DatabaseSettings result;
    result.varDir = settings->getVarDir(true);
    result.tmpDir = settings->getTmpDir(true);
    result.userId = settings->get("UserID");
    result.userName = facts.userName;
    result.persistentCache = settings->getBool("PersistentCache", true);
    result.halted = settings->getBool("Halted", false);
    result.exiting = prepareExit.load();
    result.deviceId = facts.deviceId;
    result.productCode = facts.productCode;
    // Read through the settings objects: an unset key reads as its default, not as empty text
    // (which would turn statement tracing on, or make an explicit "LIVE" a foreign backend).
    result.serviceBackend = confServiceBackend.get();
    result.logSqlite = confLogSqlite.get();
    result.journalMode = confSqliteJournalMode.get();
    return result;
}

UploadRuleSettings UploadRules::settingsFromService()
{
    const auto& settings = svc<SettingsManager>();
    UploadRuleSettings result;
    result.vetoFiles = settings->get("VetoFiles");
    result.allowInvalidUtf8Names = settings->getBool("AllowInvalidUtf8Names", true);
    result.revertLastModifyTime = settings->getBool("RevertLastModifyTime", false);
    result.logObjectDifferentiation = settings->getBool("LogObjectDifferentiation", false);
    return result;
}

} // namespace qv
