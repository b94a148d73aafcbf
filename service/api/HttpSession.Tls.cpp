/*
 * Starts a session that reads requests only after a TLS handshake succeeds within ReadTimeout.
 */
#include "api/HttpSession.h"

void StartTlsSession(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP,
                     bool loopback) {
  httpserver::StartSession<true>(std::move(server), std::move(socket), std::move(remoteIP), loopback);
}
