/*
 * Defines the setting for web link keys with its default.
 */
#include "cli/CliSettings.h"

namespace qv {

Setting confWebLinkKey("WebLinkKey", "plumvex427!", "Key text of the access key in web links");

} // namespace qv
