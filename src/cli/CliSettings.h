// The settings of the `cli` commands. Process-wide objects built before main; read from any thread.
#pragma once

#include "core/Setting.h"

namespace qv {

// The key text from which the access key of a web link (cli cloudfs) is decrypted.
extern Setting confWebLinkKey;

} // namespace qv
