#pragma once

#include <string>

#include "maintenance/PanelDatabase.h"

class QWidget;
class TVaskKestroSettingsHelper;

// What a dialog of the panel works with, in place of the main form: the window it belongs to, the panel's one
// settings object and its modified flag, the database connection the settings give, and the word to the service
// after a save. The main form provides it, so no dialog needs to know the main form.
class IPanelContext {
 public:
  virtual ~IPanelContext() = default;

  virtual QWidget* OwnerWindow() = 0;
  virtual TVaskKestroSettingsHelper& Settings() = 0;
  // False after a dialog saved the settings: the main form saves them on exit only while it is true.
  virtual void SetSettingsModified(bool value) = 0;
  // The panel's connection as the settings give it.
  virtual TPanelConnectionParams ConnectionParams() const = 0;
  // After a dialog saved the settings: TRACE command ("/reboot", "/reloadcontrolersettings") to the service,
  // with the outcome told; a failure adds that the service has to be restarted by hand.
  virtual void TellServiceAfterSave(QWidget* dialog, const std::string& command) = 0;
};
