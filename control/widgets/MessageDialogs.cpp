/*
 * Turns a message or question into a TTaskDialogRequest and runs it as a modal TTaskDialogForm.
 * ExtMsgDlg and ConfirmPermanentChange fill the request, TaskDialogExecute runs the form, and the
 * pressed button's number comes back through done. Numbers start at 100 in the order of the
 * captions, clear of the mr results, so a press can be told from a cancelled dialog.
 */
#include "widgets/MessageDialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCommandLinkButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QVBoxLayout>

#include <vector>

namespace {

struct TButtonInfo {
  const char* Caption;
  int Result;
};

// The order must follow TMsgDlgBtn, because ExtMsgDlg uses the bit number as the index: bit 2 is
// mbOK and finds "OK" with mrOk. An ampersand marks the shortcut letter.
constexpr TButtonInfo Buttons[] = {
    {"&Yes", mrYes},     {"&No", mrNo},         {"OK", mrOk},    {"Cancel", mrCancel},      {"&Abort", mrAbort},
    {"&Retry", mrRetry}, {"&Ignore", mrIgnore}, {"&All", mrAll}, {"N&o to All", mrNoToAll}, {"Yes to &All", mrYesToAll},
    {"Help", mrHelp},    {"&Close", mrClose}};

QString KindCaption(TMsgDlgType kind) {
  switch (kind) {
    case mtWarning: return QStringLiteral("Warning");
    case mtError: return QStringLiteral("Error");
    case mtInformation: return QStringLiteral("Information");
    case mtConfirmation: return QStringLiteral("Confirm");
    default: return QStringLiteral("Message");
  }
}

// Kinds and icons are numbered differently, so a cast would not do: mtConfirmation is 3, but
// tdiQuestion is 2.
int KindIcon(TMsgDlgType kind) {
  switch (kind) {
    case mtWarning: return tdiWarning;
    case mtError: return tdiError;
    case mtInformation: return tdiInformation;
    case mtConfirmation: return tdiQuestion;
    default: return tdiNone;
  }
}

QWidget* MainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMainWindow*>(w) != nullptr) return w;
  return nullptr;
}

QString DialogTitle() {
  // The main window takes the application's title as its caption when it is made, so a message shown while
  // it is still being created carries the same title.
  QWidget* main = MainWindow();
  if (main != nullptr && !main->windowTitle().isEmpty()) return main->windowTitle();
  return QApplication::applicationDisplayName();
}

// A modal dialog comes first, so that a message raised from it lies over it and not behind it. The
// result is null when there is no window to use.
QWidget* DefaultParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (QWidget* active = QApplication::activeWindow()) return active;
  return MainWindow();
}

}  // namespace

TTaskDialogForm::TTaskDialogForm(const TTaskDialogRequest& request, QWidget* parent)
    : QDialog(parent), fCancellable((request.Flags & tdfAllowDialogCancellation) != 0) {
  setWindowTitle(request.Title);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setMinimumWidth(420);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* top = new QWidget(this);
  top->setObjectName("content");
  top->setAutoFillBackground(true);
  top->setBackgroundRole(QPalette::Base);
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(16, 16, 16, 16);
  topLayout->setSpacing(14);
  // Indexed by MainIcon, so the order must follow the tdi constants. Entry 0 only fills the place
  // of tdiNone, which the range check below keeps out.
  QStyle::StandardPixmap pixmaps[] = {QStyle::SP_CustomBase, QStyle::SP_MessageBoxWarning,
                                      QStyle::SP_MessageBoxQuestion, QStyle::SP_MessageBoxCritical,
                                      QStyle::SP_MessageBoxInformation};
  if (request.MainIcon > tdiNone && request.MainIcon <= tdiInformation) {
    auto* icon = new QLabel(top);
    icon->setObjectName("icon");
    icon->setPixmap(style()->standardIcon(pixmaps[request.MainIcon], nullptr, this).pixmap(40, 40));
    icon->setAlignment(Qt::AlignTop);
    topLayout->addWidget(icon);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  auto* inst = new QLabel(request.Inst, top);
  inst->setObjectName("instruction");
  QFont instFont = inst->font();
  instFont.setPointSizeF(instFont.pointSizeF() * 1.35);
  instFont.setBold(true);
  inst->setFont(instFont);
  inst->setWordWrap(true);
  texts->addWidget(inst);
  auto* content = new QLabel(request.Content, top);
  content->setObjectName("contentText");
  content->setWordWrap(true);
  content->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(content);
  topLayout->addLayout(texts, 1);
  outer->addWidget(top);

  // Empty pieces take no number: "Yes\n\nCancel" gives buttons 100 and 101.
  const QStringList captions = request.Buttons.split(QRegularExpression("[\\x00-\\x1F]+"), Qt::SkipEmptyParts);
  const bool links = (request.Flags & tdfUseCommandLinks) != 0;
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setContentsMargins(16, 10, 16, 12);
  buttonRow->addStretch(1);
  for (int k = 0; k < captions.size(); ++k) {
    const int number = 100 + k;
    // Command links belong to the content area, below the text; plain buttons go into the row
    // under it.
    QPushButton* button = links ? new QCommandLinkButton(captions[k], top) : new QPushButton(captions[k], this);
    button->setObjectName(QStringLiteral("button%1").arg(number));
    // An auto-default button would become the default on getting the focus, and so take Enter from
    // the one chosen below.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, number] { done(number); });
    if (links)
      texts->addWidget(button);
    else
      buttonRow->addWidget(button);
    if (number == request.DefaultButton) {
      button->setDefault(true);
      button->setFocus();
    }
  }
  if (!links) outer->addLayout(buttonRow);
}

// Esc arrives here. Without the cancellation flag it does nothing, so that only a button ends the
// dialog; with it the result is mrCancel instead of QDialog's 0.
void TTaskDialogForm::reject() {
  if (fCancellable) done(mrCancel);
}

// Ignoring the event keeps the window open when the request does not allow cancellation.
void TTaskDialogForm::closeEvent(QCloseEvent* event) {
  if (fCancellable)
    QDialog::closeEvent(event);
  else
    event->ignore();
}

int TaskDialogExecute(const TTaskDialogRequest& request, QWidget* parent) {
  TTaskDialogForm dialog(request, parent);
  const int result = dialog.exec();
  // QDialog's own close (the window manager's close box) ends it with 0.
  return result == QDialog::Rejected ? mrCancel : result;
}

int ExtMsgDlg(const QString& instruction, const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons,
              QWidget* parent) {
  TTaskDialogRequest request;
  request.Title = DialogTitle();
  request.Content = text;
  std::vector<int> results;  // results[k] is the result of button 100 + k
  // Captions and results grow together, so their positions match. For mbYes and mbNo the captions
  // are "&Yes" and "&No" and the results 6 and 7; pressing button 101 then returns results[1],
  // which is mrNo.
  for (int bit = 0; bit < static_cast<int>(std::size(Buttons)); ++bit) {
    if ((buttons & (1u << bit)) == 0) continue;
    if (!results.empty()) request.Buttons += '\n';
    request.Buttons += QString::fromLatin1(Buttons[bit].Caption);
    results.push_back(Buttons[bit].Result);
  }
  request.Inst = instruction.isEmpty() ? KindCaption(kind) : instruction;
  // The first button in table order is the default, whatever order the caller named them in; for a
  // confirmation that is Yes.
  request.DefaultButton = 100;
  request.Flags = tdfAllowDialogCancellation;
  request.MainIcon = KindIcon(kind);
  const int pressed = TaskDialogExecute(request, parent != nullptr ? parent : DefaultParent());
  // A value outside the button numbers, such as mrCancel after Esc, is returned as it is, even
  // when the message has no Cancel button.
  if (pressed >= 100 && pressed - 100 < static_cast<int>(results.size())) return results[pressed - 100];
  return pressed;
}

void ExtMsgError(const QString& text) { ExtMsgDlg(QString(), text, mtError, MsgButtons({mbOK})); }
void ExtMsgError(const QString& instruction, const QString& text) {
  ExtMsgDlg(instruction, text, mtError, MsgButtons({mbOK}));
}
void ExtMsgInfo(const QString& text) { ExtMsgDlg(QString(), text, mtInformation, MsgButtons({mbOK})); }
void ExtMsgInfo(const QString& instruction, const QString& text) {
  ExtMsgDlg(instruction, text, mtInformation, MsgButtons({mbOK}));
}
// Esc gives mrCancel here, not mrNo, so a caller has to compare with mrYes.
int ExtMsgConfirm(const QString& text) { return ExtMsgDlg(QString(), text, mtConfirmation, MsgButtons({mbYes, mbNo})); }
int ExtMsgConfirm(const QString& instruction, const QString& text) {
  return ExtMsgDlg(instruction, text, mtConfirmation, MsgButtons({mbYes, mbNo}));
}

bool ConfirmPermanentChange(QWidget* parent, const QString& title, const QString& instruction, const QString& content,
                            const QString& yesCaption) {
  TTaskDialogRequest request;
  request.Title = title;
  request.Inst = instruction;
  request.Content = content;
  // yesCaption has to be a single line with text in it: a line break would make two buttons of it,
  // and an empty caption would leave "Cancel" as button 100.
  request.Buttons = yesCaption + "\nCancel";
  request.DefaultButton = 100;
  request.Flags = tdfAllowDialogCancellation | tdfUseCommandLinks;
  request.MainIcon = tdiWarning;
  // Cancel is button 101 and closing gives 2, so either one ends here without the second question.
  if (TaskDialogExecute(request, parent) != 100) return false;
  // No parent is passed, so ExtMsgDlg chooses one through DefaultParent once the first dialog has
  // closed.
  return ExtMsgConfirm(
             "Permanent changes will be made to the database. These changes cannot be rolled back. Do you "
             "want to continue?") == mrYes;
}
