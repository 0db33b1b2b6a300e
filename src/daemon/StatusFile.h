// The status file (setting `StatusFile`): two or three lines that tell a NAS's monitoring the
// outcome of the last sign-in or registration. Written by the lifecycle-event slots on the thread
// that raises the event; no lock, the last writer wins. Blocks on small file writes.
#pragma once

#include <string>

namespace qv {

// Writes "<word> successful" or "<word> failed" and the message for the events "register",
// "authenticate" and "login"; other events write nothing.
void writeStatusFile(const std::string& result, const std::string& event, const std::string& message);

// Connects the slots that write the status file on lifecycle events; nothing when `StatusFile`
// is empty.
void connectStatusFile();

} // namespace qv
