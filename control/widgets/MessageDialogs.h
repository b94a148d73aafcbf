#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "maintenance/PanelError.h"

class QPushButton;

// Every message of the panel goes through here, shown as a task dialog: a title, an emphasised main
// instruction, the text, one or more buttons and the kind's icon.

// Message kinds: 0 warning, 1 error, 2 information, 3 confirmation, 4 and above a plain message.
using TMsgDlgType = std::uint8_t;
inline constexpr TMsgDlgType mtWarning = 0, mtError = 1, mtInformation = 2, mtConfirmation = 3, mtCustom = 4;

// Buttons: a 16-bit set, bit n for button n (bits 12 to 15 select nothing).
enum TMsgDlgBtn : std::uint8_t {
  mbYes,
  mbNo,
  mbOK,
  mbCancel,
  mbAbort,
  mbRetry,
  mbIgnore,
  mbAll,
  mbNoToAll,
  mbYesToAll,
  mbHelp,
  mbClose
};
using TMsgDlgButtons = std::uint16_t;
constexpr TMsgDlgButtons MsgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
  TMsgDlgButtons set = 0;
  for (TMsgDlgBtn b : buttons) set |= static_cast<TMsgDlgButtons>(1u << b);
  return set;
}

// The dialog results of the buttons.
inline constexpr int mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7, mrClose = 8,
                     mrHelp = 9, mrAll = 12, mrNoToAll = 13, mrYesToAll = 14;

// Shows the message modally and returns the pressed button's result, or 2 when it was closed without one.
int ExtMsgDlg(const QString& instruction, const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons,
              QWidget* parent = nullptr);
void ExtMsgError(const QString& text);
void ExtMsgError(const QString& instruction, const QString& text);
void ExtMsgInfo(const QString& text);
void ExtMsgInfo(const QString& instruction, const QString& text);
// 6 for Yes; anything else means no.
int ExtMsgConfirm(const QString& text);
int ExtMsgConfirm(const QString& instruction, const QString& text);

// The task dialog itself.
inline constexpr int tdfAllowDialogCancellation = 0x08;  // Esc and the close box end it with 2
inline constexpr int tdfUseCommandLinks = 0x10;          // the buttons are large command links
inline constexpr int tdiNone = 0, tdiWarning = 1, tdiQuestion = 2, tdiError = 3, tdiInformation = 4;

struct TTaskDialogRequest {
  QString Title;
  QString Inst;     // the main instruction
  QString Content;  // the text below it
  // One caption per line (lines split at any run of control characters); numbered 100, 101, ...
  QString Buttons;
  int DefaultButton = 100;
  int Flags = 0;
  int MainIcon = tdiNone;
};

// Shows the request modally; the pressed button's number, or 2 when it was closed without one.
int TaskDialogExecute(const TTaskDialogRequest& request, QWidget* parent);

// The two questions before a change to the database that cannot be undone: a task dialog with the command
// links yes (yesCaption) and "Cancel", then the yes/no question. True only when both were answered yes.
bool ConfirmPermanentChange(QWidget* parent, const QString& title, const QString& instruction, const QString& content,
                            const QString& yesCaption);

// The dialog window of a task dialog; its buttons are named "button100", "button101", ...
class TTaskDialogForm : public QDialog {
  Q_OBJECT
 public:
  TTaskDialogForm(const TTaskDialogRequest& request, QWidget* parent);

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool fCancellable;
};
