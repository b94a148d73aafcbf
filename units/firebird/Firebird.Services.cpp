#include "firebird/Firebird.Services.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "firebird/Firebird.Abandonable.h"
#include "firebird/Firebird.Attachment.h"
#include "firebird/Firebird.Client.h"
#include "vask/TextUtils.h"

using namespace Firebird;
using FbClient::TRef;
using FbClient::TStatus;
using FbClient::TXpb;

struct TFbServices::Impl {
  IMaster* master = nullptr;
  TRef<IProvider> provider;
  TRef<IService> svc;
  std::atomic<bool> cancelled{false};

  void CheckCancelled() const {
    if (cancelled) throw EFbError("The service action was cancelled", isc_cancelled, true);
  }

  // One call of a running action: ask(service, status). The embedded engine has no server to stop answering, and
  // its calls return within PollSeconds. A server's may never return (a frozen one), and the client has nothing to
  // cancel them with: they run on a thread of their own, which holds the service and the call's buffers, and are
  // given up at a cancel or when the server has not answered for the deadline. The service then goes to that
  // thread, which detaches it once the call returns.
  template <class Result, class Ask>
  Result Call(const TFbServiceParams& params, Ask ask) {
    if (Trim(params.Server).empty()) {
      TStatus st(master);
      return ask(svc.Get(), st);
    }
    const auto wait =
        std::max<std::chrono::milliseconds>(params.CallDeadline, std::chrono::seconds(PollSeconds) + FbCancelGrace);
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    bool gaveUp = false;
    try {
      return FbClient::CallAbandonable<Result>(
          "fb-service",
          [master = master, held = TRef<IService>::Shared(svc.Get()), ask = std::move(ask)]() mutable {
            TStatus st(master);
            return ask(held.Get(), st);
          },
          [master = master, held = TRef<IService>::Shared(svc.Get())](std::optional<Result>&) mutable {
            held.EndQuietly(master, [](auto* service, auto* s) { service->detach(s); });
          },
          [&] {
            gaveUp = true;
            CheckCancelled();
            if (params.CallDeadline.count() > 0 && std::chrono::steady_clock::now() >= giveUp) {
              const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
              throw EFbError("The database server stopped answering: its services manager sent nothing for " +
                                 std::to_string(seconds) + " seconds",
                             0, true);
            }
            gaveUp = false;
          });
    } catch (const EFbError&) {
      if (gaveUp) svc.Reset();  // the call's thread detaches it
      throw;
    }
  }
};

TFbServices::TFbServices(TFbServiceParams params) : fParams(std::move(params)), fImpl(new Impl) {
  fImpl->master = FbClient::MasterFor(fParams.ClientLibrary);
  fImpl->provider = TRef<IProvider>(fImpl->master->getDispatcher());
}

TFbServices::~TFbServices() { Detach(); }

void TFbServices::Attach() {
  if (fImpl->svc) return;
  TXpb spb(fImpl->master, IXpbBuilder::SPB_ATTACH);
  if (fParams.ConnectDeadline.count() > 0)
    spb.Int(isc_spb_connect_timeout, static_cast<int>((fParams.ConnectDeadline.count() + 999) / 1000));
  if (!fParams.User.empty()) spb.Str(isc_spb_user_name, fParams.User);
  if (!fParams.Password.empty()) spb.Str(isc_spb_password, fParams.Password);
  const std::string server = Trim(fParams.Server);
  const std::string name = server.empty() ? "service_mgr" : server + ":service_mgr";
  auto attach = [master = fImpl->master, provider = TRef<IProvider>::Shared(fImpl->provider.Get()), name,
                 block = spb.Bytes()] {
    TStatus st(master);
    return st.Call([&](auto* s) {
      return provider->attachServiceManager(s, name.c_str(), static_cast<unsigned>(block.size()), block.data());
    });
  };
  if (server.empty() || fParams.ConnectDeadline.count() <= 0) {
    fImpl->svc = TRef<IService>(attach());
    return;
  }
  // The connect time-out bounds only the server's first answer: one that stops answering later in the attach is
  // given up as an attach of a database is.
  const auto giveUp = std::chrono::steady_clock::now() + fParams.ConnectDeadline + FbCancelGrace;
  fImpl->svc = TRef<IService>(FbClient::CallAbandonable<IService*>(
      "fb-service", std::move(attach),
      [master = fImpl->master](std::optional<IService*>& late) {
        if (!late) return;
        TRef<IService> svc(*late);
        svc.EndQuietly(master, [](auto* service, auto* s) { service->detach(s); });
      },
      [&] {
        fImpl->CheckCancelled();
        if (std::chrono::steady_clock::now() >= giveUp)
          throw EFbError("The database server did not complete the attach in time", 0, true);
      }));
}

void TFbServices::Detach() {
  if (!fImpl->svc) return;
  const auto detach = [](auto* svc, auto* s) { svc->detach(s); };
  if (Trim(fParams.Server).empty()) {
    fImpl->svc.EndQuietly(fImpl->master, detach);
    return;
  }
  // A frozen server never answers the detach either, and a cancel that came between two calls (a stop) would wait
  // for it: the detach runs on a thread of its own, which owns the service, and is given up as any call is.
  const auto giveUp = std::chrono::steady_clock::now() + fParams.CallDeadline;
  try {
    FbClient::CallAbandonable<bool>(
        "fb-service",
        [master = fImpl->master, svc = std::move(fImpl->svc), detach]() mutable {
          svc.EndQuietly(master, detach);
          return true;
        },
        [](std::optional<bool>&) {},
        [&] {
          fImpl->CheckCancelled();
          if (fParams.CallDeadline.count() > 0 && std::chrono::steady_clock::now() >= giveUp)
            throw EFbError("The database server did not answer the detach in time", 0, true);
        });
  } catch (const std::exception&) {
    // Its thread ends it when the server answers.
  }
}

bool TFbServices::Attached() const { return static_cast<bool>(fImpl->svc); }

void TFbServices::Cancel() { fImpl->cancelled = true; }

void TFbServices::Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_backup).Str(isc_spb_dbname, database).Str(isc_spb_bkp_file, backupFile);
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(spb.Bytes(), onLine);
}

void TFbServices::Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize,
                          const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_restore).Str(isc_spb_bkp_file, backupFile).Str(isc_spb_dbname, database);
  spb.Int(isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
  if (pageSize > 0) spb.Int(isc_spb_res_page_size, pageSize);
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(spb.Bytes(), onLine);
}

void TFbServices::Validate(const std::string& database, const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_repair).Str(isc_spb_dbname, database);
  spb.Int(isc_spb_options, isc_spb_rpr_validate_db | isc_spb_rpr_full);
  Run(spb.Bytes(), onLine);
}

// Starts the action and reads its output until the service says it has no more. Each query waits on the
// server up to PollSeconds for a line, so a silent backup is polled about once a second. A failure of the
// action comes back as the status of a query.
void TFbServices::Run(const std::vector<unsigned char>& request, const TLineHandler& onLine) {
  fImpl->CheckCancelled();
  if (!fImpl->svc) throw EFbError("Not attached to the services manager");
  // The manager ends an action a little after its last output line, and until then refuses the next one as
  // busy: a backup followed at once by a restore must wait for it.
  for (int attempt = 0;; ++attempt) {
    try {
      fImpl->Call<bool>(fParams, [request](IService* svc, TStatus& st) {
        st.Call([&](auto* s) { svc->start(s, static_cast<unsigned>(request.size()), request.data()); });
        return true;
      });
      break;
    } catch (const EFbError& e) {
      if (e.Code() != isc_svc_in_use || attempt >= 500) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  for (;;) {
    fImpl->CheckCancelled();
    const std::vector<unsigned char> results =
        fImpl->Call<std::vector<unsigned char>>(fParams, [](IService* svc, TStatus& st) {
          // isc_info_svc_timeout with a 2-byte length and a 4-byte little-endian value.
          const unsigned char sendItems[] = {isc_info_svc_timeout, 4, 0, PollSeconds, 0, 0, 0};
          const unsigned char receiveItems[] = {isc_info_svc_line};
          std::vector<unsigned char> buffer(16384);
          st.Call([&](auto* s) {
            svc->query(s, sizeof sendItems, sendItems, sizeof receiveItems, receiveItems,
                       static_cast<unsigned>(buffer.size()), buffer.data());
          });
          return buffer;
        });
    bool more = false;
    const unsigned char* p = results.data();
    const unsigned char* const end = p + results.size();
    while (p < end && *p != isc_info_end) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_line) {
        if (end - p < 2) break;
        const unsigned length = p[0] | (p[1] << 8);  // little-endian, as the services protocol sends it
        p += 2;
        if (length > static_cast<unsigned>(end - p)) break;
        if (length > 0) {
          more = true;
          if (onLine) onLine(std::string(reinterpret_cast<const char*>(p), length));
        }
        p += length;
      } else if (item == isc_info_svc_timeout || item == isc_info_data_not_ready || item == isc_info_truncated) {
        more = true;
      } else {
        break;
      }
    }
    if (!more) break;
  }
}
