/*
 * Defines the process settings with their names, defaults and descriptions.
 */
#include "daemon/ProcessSettings.h"

namespace qv {

Setting confSingleton("Singleton", "Yes", "Kill another processes on start");
Setting confRefreshTokenKey("RefreshTokenKey", "Qv7rT3kLm9xW2pZa",
                            "Key of the refresh token kept in the configuration (16 characters)");
// Counted in seconds, so the default of 30 means two checks a minute.
Setting confDeviceActionsCheckInterval("DeviceActionsCheckInterval", 30,
                                       "Interval of device actions and configuration checks in seconds", 1,
                                       3600);

} // namespace qv
