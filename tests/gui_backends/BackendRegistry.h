// The suite's registration of the QML back ends, made as the Controller makes it: one singleton
// type per back end under "QuovaneQml.<Name>" 1.0, named like its class, handed out by the class's
// qmlInstance. Safe to call more than once.
#pragma once

namespace qvtest {

void registerBackends();

} // namespace qvtest
