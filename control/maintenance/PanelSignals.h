#pragma once

class QCoreApplication;

// SIGTERM and SIGINT end the panel as its window's close does: the event loop quits, and main shuts the
// database engine down on its way out. The handler only writes to a pipe that the event loop watches. A way out
// that takes longer than a moment (work still waiting for a database server) is cut short: the process ends.
void QuitOnSignals(QCoreApplication& app);
// True once a signal has been taken. One that came while the start still ran (a message's event loop took it)
// means the main event loop must not start at all.
bool QuitSignalled();

// Puts the panel's handlers back where another took them. The embedded database engine installs its own for
// both signals when it is first attached (they shut the engine down and leave the process running), so every
// attachment calls this afterwards. Does nothing before QuitOnSignals.
void ReassertSignalHandlers();
