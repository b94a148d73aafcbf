#pragma once

class QCoreApplication;

// SIGTERM and SIGINT end the panel as its window's close does: the event loop quits, and main shuts the
// database engine down on its way out. A way out that takes longer than a moment (work still waiting for a
// database server) is cut short: the process ends.
//
// No handler ever runs for either signal. The embedded database engine installs its own for both when it is
// first attached, on whichever thread attaches; one that ran would start the engine's shutdown on a thread of
// its own, which the process's end then tears the libraries down under. So both signals stay blocked in every
// thread and the event loop reads them from a descriptor.

// Blocks both signals in the calling thread and so in every thread started from it afterwards: the first
// thing main does, before any library starts a thread. One that comes before QuitOnSignals waits for it.
void BlockQuitSignals();
// Watches for both signals from app's event loop (every running one, a modal dialog's too).
void QuitOnSignals(QCoreApplication& app);
// True once a signal has been taken. One that came while the start still ran (a message's event loop took it)
// means the main event loop must not start at all.
bool QuitSignalled();
