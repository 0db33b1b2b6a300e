// The `quovane` program: daemon, supervisor, control commands and command line in one executable.
#include <malloc.h>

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
    // Each transferred file allocates and frees cipher, compression and network buffers of a few
    // hundred KiB. By default glibc gives the freed top of a thread's heap back at once (madvise),
    // and the next file takes the pages again, faulted in and cleared: a tenth of a restore's CPU.
    // Fixed limits keep up to 8 MiB free per heap and serve blocks under 2 MiB from the heap.
    mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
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
