// `cli selftest`: a round trip through the cloud (sign-in, upload, lookup, download) with a small
// random file, cleaned up when the process ends. Runs on the main thread and blocks on the
// transfers for at most a minute each.
// `cli unittest`: the self-test suite built into the program, which the program's entry provides
// (programs built without it answer that none is present).
#pragma once

#include "cli/CliArgs.h"

namespace qv::cli {

int selftest();

// The runner receives the words from "unittest" on.
using UnitTestRunner = int (*)(int argc, char* argv[]);
void provideUnitTests(UnitTestRunner runner);
int unittest(const CliArgs& args);

} // namespace qv::cli
