// The settings of the daemon's process entry and start-up sign-in that the foundation's
// catalogues do not define. Process-wide objects built at static initialisation; read from any
// thread.
#pragma once

#include "core/Setting.h"

namespace qv {

extern Setting confSingleton;
// The key under which the token sign-in keeps its refresh token in the settings (16 characters).
extern Setting confRefreshTokenKey;
extern Setting confDeviceActionsCheckInterval;

} // namespace qv
