// The `cli` commands that change the cloud tree or move content: mkdir, rm, ren and cp.
// Run on the main thread; each blocks on the cloud service and returns the command's exit code.
#pragma once

#include "cli/CliArgs.h"

namespace qv::cli {

int mkdir(CliArgs& args);
int rm(CliArgs& args);
int ren(CliArgs& args);
// cp: a copy inside the cloud, an upload or a download, by which of the two paths are cloud paths.
int cp(CliArgs& args);

} // namespace qv::cli
