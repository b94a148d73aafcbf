/*
 * Turns one HTTP GET to the device into one of three outcomes, reported through callbacks. Poll
 * and SendCommands pack their query and callbacks into a TExchange; Exchange builds the URL, sends
 * the request, has the applier parse and apply the body, then reports the outcome. A
 * std::exception thrown on the way, also while applying the document or in the answered callback,
 * is logged and counts as a failed request. Settings are looked up at each use and may be null:
 * debug output is then off and fixed time-outs apply.
 */
#include "devices/Classes.Poller.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "devices/Classes.DeviceClient.h"
#include "devices/Classes.StatusApplier.h"
#include "devices/Controllers.DataExtractor.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"

namespace {

void Log(const std::string& aText, TLogLevel aLevel = llError) { TVaskKestroShortcut::SystemLog(aText, true, aLevel); }

}  // namespace

TVaskKestroPoller::TVaskKestroPoller(IVaskKestroWorkerController& aController, TVaskKestroStatusApplier& aApplier,
                                     std::stop_token aStop)
    : fController(aController), fApplier(aApplier), fStop(std::move(aStop)) {}

std::string TVaskKestroPoller::Tag() const {
  return "-" + std::to_string(fController.ID()) + "- " + fController.DisplayName();
}

void TVaskKestroPoller::Poll(bool aStore, TVaskFunctionRef<bool()> aSendCommands) {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const bool debug = settings != nullptr && settings->DbgLogControllerConnections();
  if (debug) Log("[debug] START PROCESSING: " + Tag(), llDebug);
  if (!aSendCommands()) {
    const auto succeeded = [&](TVaskKestroControllerDataExtractor&) {
      if (debug) Log("[debug] PROCESSING SUCCEEDED: " + Tag(), llDebug);
    };
    const auto failed = [&] { fController.ContactFailed(); };
    // An unreadable document is an answer: the device is there, and no attempt is counted.
    const auto unreadable = [] {};
    Exchange({"", aStore, TVaskKestroCallingThread::Worker, debug, succeeded, failed, unreadable});
  }
  if (debug) Log("[debug] STOP PROCESSING: " + Tag(), llDebug);
}

void TVaskKestroPoller::SendCommands(const std::string& aCommands, TVaskKestroCallingThread aThread,
                                     TVaskFunctionRef<void(TVaskKestroControllerDataExtractor&)> aVerify,
                                     TVaskFunctionRef<void()> aRetry) {
  // aRetry serves both a failed request and an unreadable document: either way there is no
  // document to verify the commands against.
  Exchange({aCommands, true, aThread, false, aVerify, aRetry, aRetry});
}

void TVaskKestroPoller::Exchange(const TExchange& aExchange) {
  const std::string who = "Controller " + fController.DisplayName();
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const bool keepBad = settings != nullptr && settings->DbgCollectBadStatusXMLs();
  // Declared outside the try so that the catch can still keep the body, for instance one that came
  // with a failing status.
  TVaskKestroDeviceReply reply;
  try {
    if (aExchange.debug) Log("[debug] TRYING TO CONNECT: " + Tag(), llDebug);
    reply = Request(StatusURL(aExchange.query));
    if (aExchange.debug) Log("[debug] CONNECTED: " + Tag(), llDebug);
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (reply.body.empty()) {
      aExchange.failed();
      Log(who + ": Empty status xml received!");
    } else if (auto extractor = fApplier.CreateDataExtractor(reply.body)) {
      fApplier.ProcessExtractedData(*extractor, aExchange.store, aExchange.thread);
      // Reached only when the document was applied without throwing, so the answered callback runs
      // on values that are already in place.
      fController.ContactMade(aExchange.store);
      aExchange.answered(*extractor);
    } else {
      aExchange.unreadable();
      Log(who + ": Can't extract data! Invalid XML!" + (keepBad ? fApplier.StoreBadStatusXML(reply.body) : ""));
    }
  } catch (const std::exception& e) {
    aExchange.failed();
    Log(who + ": Error while parsing status xml" +
        (aExchange.query.empty() ? "! " : " after processing commands queue! ") + e.what() +
        (keepBad ? fApplier.StoreBadStatusXML(reply.body) : ""));
  }
}

std::string TVaskKestroPoller::StatusURL(const std::string& aQuery) const {
  std::string url = fController.Address();
  const std::string user = fController.AuthUsername();
  const std::string password = fController.AuthPassword();
  // User "u", password "p" and query "x=1" give "?a=u:p&x=1"; without credentials it is "?x=1".
  // Only the credentials are escaped here, so the query must arrive ready for a URL.
  if (!user.empty() || !password.empty()) {
    url += "?a=" + DeviceEscape(user) + ":" + DeviceEscape(password);
    if (!aQuery.empty()) url += "&" + aQuery;
  } else if (!aQuery.empty()) {
    url += "?" + aQuery;
  }
  return url;
}

TVaskKestroDeviceReply TVaskKestroPoller::Request(const std::string& aURL) {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const long connect = settings != nullptr ? settings->DataCollectorTimeoutConn() : 500;
  const long read = settings != nullptr ? settings->DataCollectorTimeoutRead() : 5000;
  // The total covers connecting and reading together: without settings 500 + 5000 = 5500 ms.
  return DeviceGet(aURL, fController.AuthUsername(), fController.AuthPassword(), connect, connect + read, fStop);
}
