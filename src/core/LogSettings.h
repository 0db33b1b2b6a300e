// The log settings that both the working daemon and a command-line run read before their logger
// starts: the `LogLevel` word and the test time shift. Called on the main thread at start-up;
// nothing here blocks.
#pragma once

#include "core/Log.h"

namespace qv::logs {

// The `LogLevel` setting as a level; an unknown word gives INFO and a line on standard error.
LogLevel configuredLevel();

// Sets util::fakeTimeShift from the `FakeTimeShift` setting; a bad value is reported on standard
// output and leaves the shift as it was.
void applyFakeTimeShift();

} // namespace qv::logs
