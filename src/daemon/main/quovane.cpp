// The `quovane` program: daemon, supervisor, control commands and command line in one executable.
#include "daemon/ProcessEntry.h"

int main(int argc, char** argv)
{
    qv::programMain(argc, argv);
}
