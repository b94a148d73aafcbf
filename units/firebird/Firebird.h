#pragma once

// The service's thin layer over the Firebird client's C++ interface, by concern: errors (Firebird.Error.h),
// attachments and batch transactions (Firebird.Attachment.h), statements with parameters bound as text and
// result rows read as text (Firebird.Statement.h, its SQL text handled by Firebird.SqlText.h) and the services
// manager (Firebird.Services.h). Nothing outside Firebird.*.cpp sees the client's own headers.

#include "firebird/Firebird.Attachment.h"
#include "firebird/Firebird.Error.h"
#include "firebird/Firebird.Services.h"
#include "firebird/Firebird.Statement.h"
