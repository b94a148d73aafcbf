#pragma once

#include <QDialog>
#include <QLabel>

#include <array>
#include <cstdint>

class IPanelContext;

// One alarm colour as the settings file stores it: 0x00BBGGRR, or the "no colour" value. A click opens the colour
// dialog; the value changes only when the user confirms a colour there.
class TColorPanel : public QLabel {
  Q_OBJECT
 public:
  explicit TColorPanel(QWidget* parent);
  int Value() const { return fValue; }
  void SetValue(int value);
  static QColor ToColor(int value);  // invalid for "no colour"
  static int FromColor(const QColor& color);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  int fValue = 0;
};

// "Controller Settings": the colours of the Vintor alarm states 0 to 6. State 2 is shown and cannot be changed.
// Save stores them and asks the service to reload its controller settings.
class TVaskKestroFormControllerSettings : public QDialog {
  Q_OBJECT
 public:
  explicit TVaskKestroFormControllerSettings(IPanelContext& context);

 private slots:
  void pState0Click();
  void btnSaveClick();

 private:
  void SaveControllerSettings();

  IPanelContext& fContext;
  std::array<TColorPanel*, 7> fStates{};
};
