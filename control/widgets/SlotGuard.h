#pragma once

#include <QString>

#include <exception>

#include "widgets/MessageDialogs.h"

// Every slot runs its work through here: nothing a command raises escapes the event loop.
template <class Work>
void Guarded(Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    ExtMsgError(QString::fromStdString(e.what()));
  } catch (...) {
    ExtMsgError(QStringLiteral("Unexpected error"));
  }
}
