/*
 * Gives callers one non-returning function that throws the panel's user-facing exception.
 */
#include "maintenance/PanelError.h"

void RaiseExtMsgError(const std::string& msg) { throw ERaiseExtMsgError(msg); }
