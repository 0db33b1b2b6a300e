// The client's version texts, shared by the log header, the database's identity rows and the
// device information document.
#pragma once

namespace qv {

inline constexpr char QV_VERSION[] = "8.4";
inline constexpr char QV_VERSION_FINAL[] = "8.4";
// The build's platform tag.
inline constexpr char QV_BUILD_TAG[] = "linux-x86_64";

} // namespace qv
