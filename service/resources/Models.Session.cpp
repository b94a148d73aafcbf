/*
 * Maps the session model's properties to columns of t_user_sessions; only the id is marked
 * Required, payload and last_active carry no flag.
 */
#include "resources/Models.Session.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField SessionFields[] = {
    {"id", "id", Key | Required},
    {"payload", "f_payload"},
    {"last_active", "f_last_active"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroSession::Layout{"session", "t_user_sessions", SessionFields};
