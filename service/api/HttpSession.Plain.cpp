/*
 * Starts a session directly on the TCP stream, reading requests without a handshake first.
 */
#include "api/HttpSession.h"

void StartPlainSession(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP,
                       bool loopback) {
  httpserver::StartSession<false>(std::move(server), std::move(socket), std::move(remoteIP), loopback);
}
