// How many of the service's replies this thread has read as JSON in restCall
// (core/QvRestClientCommon.h). A reply is read at most once, and only where its body is used: for
// the call's answer, a refusal's message, or the text that a spent call shows. Tests count the
// readings; any thread may ask about its own.
#pragma once

#include <cstdint>

namespace qv::rest {

std::uint64_t repliesReadOnThisThread();

} // namespace qv::rest
