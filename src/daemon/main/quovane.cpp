// The `quovane` program: daemon, supervisor, control commands and command line in one executable.
#include "daemon/BackupService.h"
#include "daemon/ProcessEntry.h"
#include "daemon/RestoreService.h"

int main(int argc, char** argv)
{
    qv::provideBackupService();
    qv::provideRestoreService();
    qv::programMain(argc, argv);
}
