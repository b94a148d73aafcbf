#include "maintenance/PanelServices.h"

#include <firebird/Interface.h>

#include <filesystem>
#include <utility>

#include "vask/TextUtils.h"

using namespace Firebird;

namespace {

// Runs f with a throwing status; a failure comes out as EPanelDatabaseError with the server's text.
template <class F>
void Checked(IMaster* master, F f) {
  ThrowStatusWrapper status(master->getStatus());
  try {
    f(status);
  } catch (const FbException& e) {
    char text[2048];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    status.dispose();
    throw EPanelDatabaseError(Trim(text));
  }
  status.dispose();
}

// A services parameter block, built by the client library's builder (attach and start blocks differ in their
// layouts); its bytes are copied out, so the builder goes at once.
class TSpb {
 public:
  TSpb(IMaster* master, unsigned kind) : fMaster(master) {
    Call([&](ThrowStatusWrapper& s) { fBuilder = master->getUtilInterface()->getXpbBuilder(&s, kind, nullptr, 0); });
  }
  ~TSpb() {
    if (fBuilder != nullptr) fBuilder->dispose();
  }
  TSpb(const TSpb&) = delete;
  TSpb& operator=(const TSpb&) = delete;

  TSpb& Tag(unsigned char tag) {
    Call([&](ThrowStatusWrapper& s) { fBuilder->insertTag(&s, tag); });
    return *this;
  }
  TSpb& Str(unsigned char tag, const std::string& value) {
    Call([&](ThrowStatusWrapper& s) { fBuilder->insertString(&s, tag, value.c_str()); });
    return *this;
  }
  TSpb& Int(unsigned char tag, unsigned value) {
    Call([&](ThrowStatusWrapper& s) { fBuilder->insertInt(&s, tag, static_cast<int>(value)); });
    return *this;
  }
  std::string Bytes() {
    std::string bytes;
    Call([&](ThrowStatusWrapper& s) {
      bytes.assign(reinterpret_cast<const char*>(fBuilder->getBuffer(&s)), fBuilder->getBufferLength(&s));
    });
    return bytes;
  }

 private:
  template <class F>
  void Call(F f) {
    Checked(fMaster, f);
  }

  IMaster* fMaster;
  IXpbBuilder* fBuilder = nullptr;
};

constexpr unsigned char PollSeconds = 1;

}  // namespace

struct TPanelServices::Impl {
  IMaster* master = fb_get_master_interface();
  IService* svc = nullptr;

  template <class Call>
  void Run(Call call) {
    Checked(master, call);
  }
};

TPanelServices::TPanelServices(std::string server, std::string user, std::string password, std::string settingsFolder)
    : fServer(Trim(server)),
      fUser(std::move(user)),
      fPassword(std::move(password)),
      fSettingsFolder(std::move(settingsFolder)),
      fImpl(new Impl) {}

TPanelServices::~TPanelServices() { Detach(); }

void TPanelServices::Attach() {
  if (fImpl->svc != nullptr) return;
  if (fServer.empty()) PrepareSharedEmbeddedEngine(fSettingsFolder);
  const TSignalHandlersKept keep;
  TSpb spb(fImpl->master, IXpbBuilder::SPB_ATTACH);
  if (!fUser.empty()) spb.Str(isc_spb_user_name, fUser);
  if (!fPassword.empty()) spb.Str(isc_spb_password, fPassword);
  const std::string name = fServer.empty() ? "service_mgr" : fServer + ":service_mgr";
  const std::string bytes = spb.Bytes();
  IProvider* provider = fImpl->master->getDispatcher();
  try {
    fImpl->Run([&](ThrowStatusWrapper& s) {
      fImpl->svc = provider->attachServiceManager(&s, name.c_str(), static_cast<unsigned>(bytes.size()),
                                                  reinterpret_cast<const unsigned char*>(bytes.data()));
    });
  } catch (...) {
    provider->release();
    throw;
  }
  provider->release();
}

void TPanelServices::Detach() {
  if (fImpl->svc == nullptr) return;
  IService* svc = std::exchange(fImpl->svc, nullptr);
  CheckStatusWrapper quiet(fImpl->master->getStatus());
  svc->detach(&quiet);
  if (quiet.getState() & IStatus::STATE_ERRORS) svc->release();  // a lost server: only the handle goes
  quiet.dispose();
}

void TPanelServices::Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine) {
  TSpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_backup);
  spb.Str(isc_spb_dbname, database).Str(isc_spb_bkp_file, backupFile);
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(spb.Bytes(), onLine);
}

void TPanelServices::Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize,
                             const TLineHandler& onLine) {
  TSpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_restore);
  spb.Str(isc_spb_bkp_file, backupFile).Str(isc_spb_dbname, database);
  spb.Int(isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
  if (pageSize > 0) spb.Int(isc_spb_res_page_size, static_cast<unsigned>(pageSize));
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(spb.Bytes(), onLine);
}

void TPanelServices::Validate(const std::string& database, const TLineHandler& onLine) {
  TSpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_repair)
      .Str(isc_spb_dbname, database)
      .Int(isc_spb_options, isc_spb_rpr_validate_db | isc_spb_rpr_full);
  Run(spb.Bytes(), onLine);
}

// Starts the action and reads its output until the server has no more. Each query waits on the server up to
// PollSeconds for output, so a long silent step costs no busy loop. A failure of the action comes back as the
// status of a query (or of the start), which Run turns into an exception.
void TPanelServices::Run(const std::string& request, const TLineHandler& onLine) {
  if (fImpl->svc == nullptr) throw EPanelDatabaseError("Not attached to the services manager");
  IService* svc = fImpl->svc;
  fImpl->Run([&](ThrowStatusWrapper& s) {
    svc->start(&s, static_cast<unsigned>(request.size()), reinterpret_cast<const unsigned char*>(request.data()));
  });
  const unsigned char sendItems[] = {isc_info_svc_timeout, 4, 0, PollSeconds, 0, 0, 0};
  const unsigned char receiveItems[] = {isc_info_svc_line};
  std::string results(16384, '\0');
  for (;;) {
    fImpl->Run([&](ThrowStatusWrapper& s) {
      svc->query(&s, sizeof sendItems, sendItems, sizeof receiveItems, receiveItems,
                 static_cast<unsigned>(results.size()), reinterpret_cast<unsigned char*>(results.data()));
    });
    bool more = false;
    const auto* p = reinterpret_cast<const unsigned char*>(results.data());
    const unsigned char* const end = p + results.size();
    while (p < end && *p != isc_info_end) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_line) {
        if (end - p < 2) break;
        const unsigned length = p[0] | (p[1] << 8);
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

void CheckBackupWritten(const std::string& server, const std::string& backupFile) {
  if (!IsLocalServer(server)) return;
  std::error_code ec;
  if (!std::filesystem::exists(backupFile, ec) || std::filesystem::file_size(backupFile, ec) == 0)
    throw EPanelDatabaseError("The database server reported the backup done, but " + backupFile +
                              " is missing or empty");
}
