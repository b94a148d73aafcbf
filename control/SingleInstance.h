#pragma once

#include <QString>

#include <functional>

// One running panel per instance name: the first start holds a lock file and listens on a local socket named
// after the instance; a second start with the same name signals it there and ends. The socket and the lock
// lie in the user's runtime folder, so the rule holds per user, as a desktop session's would.

// Called on the first instance when another start signals; the main form sets it.
void SetOnInstanceRestore(std::function<void()> handler);

// True when this is the first instance of the name and the guard is in place; false when another instance
// runs (it has been signalled) or the guard cannot be set up. Taking the lock file is the one atomic step, so
// two starts in the same instant never both pass.
bool CheckPrevInstance(const QString& name);

// Shows the main window again when it is minimised or hidden, brings it to the front and flashes it.
void RestoreMainForm();

// Releases the guard (the program's end does it too).
void ReleasePrevInstance();
