// The `quovane` program: daemon, supervisor, control commands and command line in one executable.
#include "daemon/BackupService.h"
#include "daemon/BackupTask.h"
#include "daemon/ClientUpkeepService.h"
#include "daemon/ProcessEntry.h"
#include "daemon/RestoreService.h"
#include "daemon/RestoreTask.h"
#include "daemon/SyncService.h"
#include "daemon/TransferPauseService.h"
#include "test/common/UnitTestMain.h"

int main(int argc, char** argv)
{
    qv::provideBackupService();
    qv::provideRestoreService();
    qv::sync::provideSyncService();
    qv::provideTransferPause();
    qv::provideClientUpkeep();
    qv::installUploader();
    qv::installDownloader();
    qv::installUnitTests(argc, argv);
    qv::programMain(argc, argv);
}
