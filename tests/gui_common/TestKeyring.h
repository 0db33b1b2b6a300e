// A desktop keyring of the test's own: the keyring daemon on this process's session bus, its login
// keyring in $HOME unlocked with a password the test knows, so that nothing ever asks on a screen.
// Its checks talk to the Secret Service with secret-tool, never through the product's code.
#pragma once

#include <QString>
#include <QStringList>

namespace qvtest {

// Starts gnome-keyring-daemon and stores, reads back and clears a probe secret with secret-tool;
// the reason when any of that fails, empty when the keyring answers.
QString startTestKeyring();

// The secret the Secret Service holds under the attributes (name, value, name, value...); null
// when it holds none or cannot be asked.
QString secretStoredUnder(const QStringList& attributes);

// Locks the login keyring, and unlocks it again with its password as the user would (through the
// keyring daemon's own unattended unlock, since no prompt can be answered here); the reason when
// that fails, empty when it worked.
QString lockTestKeyring();
QString unlockTestKeyring();

} // namespace qvtest
