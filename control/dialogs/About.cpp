/*
 * Builds the about dialog in code and decides what a click on it does. AddLabel makes plain labels
 * whose clicks pass through eventFilter and close the dialog; AddLink makes labels that run a
 * member function instead and leave it open. The links open the web page or the mail program, or
 * show a text file through ShowDocument.
 */
#include "dialogs/About.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/TextViewer.h"
#include "vask/AppUtils.h"
#include "vask/Tverinf.h"
#include "vask/Utils.h"
#include "widgets/MessageDialogs.h"
#include "widgets/Styles.h"

namespace {

constexpr char MakerWeb[] = "https://www.morvent.example";
constexpr char MakerMail[] = "support@morvent.example";

// A label with a plain callback in place of a signal, so it needs no Q_OBJECT.
class TLinkLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> onClick;

 protected:
  // The base class is not called, since it would ignore the event and pass it up to the panel,
  // whose filter closes the dialog. The event stays accepted here.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onClick) onClick();
  }
};

}  // namespace

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {
  setWindowTitle("About");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setAutoFillBackground(true);
  QPalette p = Panel1->palette();
  p.setColor(QPalette::Window, StyleListBoxColor());
  Panel1->setPalette(p);
  // The panel fills the dialog without margins, so clicks between the labels land on it and must
  // be caught here.
  Panel1->installEventFilter(this);
  outer->addWidget(Panel1);

  auto* grid = new QGridLayout(Panel1);
  grid->setContentsMargins(20, 18, 20, 18);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  auto* image = new QLabel(Panel1);
  image->setObjectName("Image2");
  // Falls back to ApplicationIcon() when the application has no window icon set.
  image->setPixmap(QApplication::windowIcon().isNull() ? ApplicationIcon().pixmap(64, 64)
                                                       : QApplication::windowIcon().pixmap(64, 64));
  image->installEventFilter(this);
  grid->addWidget(image, 0, 0, 3, 1, Qt::AlignTop);

  QLabel* name = AddLabel("lblName", "Korvane");
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  name->setFont(big);
  grid->addWidget(name, 0, 1, 1, 2);

  // The name is appended directly, so this relies on AppPath() ending with a separator, as
  // ShowDocument does.
  const std::string service = AppPath() + "Korvane";
  QLabel* serviceCaption = AddLabel("Label1", "Service:");
  QLabel* serviceVersion =
      AddLabel("lblServerVersion", "v" + QString::fromStdString(GetFileVersionString(service, "FileVersion")));
  grid->addWidget(serviceCaption, 1, 1);
  grid->addWidget(serviceVersion, 1, 2);
  // Without the service's file beside the program there is no version to show. Hidden labels take
  // no room in the grid, and the size fixed at the end allows for that.
  if (!QFile::exists(QString::fromStdString(service))) {
    serviceCaption->hide();
    serviceVersion->hide();
  }
  grid->addWidget(AddLabel("Label4", "Service control:"), 2, 1);
  grid->addWidget(AddLabel("lblFileVersion", "v" + QString::fromStdString(TVerInfo().FileVersion())), 2, 2);

  // Counts the grid rows from here on: row 3 is a gap, the five maker lines take rows 4 to 8 and
  // the two links after them 9 and 10. A line added in between shifts the rest by itself.
  int row = 3;
  grid->setRowMinimumHeight(row++, 12);
  for (auto [labelName, text] : {std::pair{"Label2", "Morvent"},
                                 {"Label9", "14 Harbour Lane"},
                                 {"Label10", "Kestrel Bay"},
                                 {"Label11", "Northland"},
                                 {"Label16", "Office: +00 100 200 300"}})
    grid->addWidget(AddLabel(labelName, text), row++, 1, 1, 2);
  grid->addWidget(AddLink("Label8", MakerWeb, &TAboutForm::Label8Click), row++, 1, 1, 2);
  grid->addWidget(AddLink("Label17", MakerMail, &TAboutForm::Label17Click), row++, 1, 1, 2);
  grid->setRowMinimumHeight(row++, 12);
  grid->addWidget(AddLink("Label14", "View License Agreement", &TAboutForm::Label14Click), row++, 1, 1, 2);
  grid->addWidget(AddLink("Label5", "Acknowledgments", &TAboutForm::Label5Click), row++, 1, 1, 2);
  grid->setRowMinimumHeight(row++, 12);
  QLabel* legal = AddLabel("Label6",
                           "This program is protected by copyright law. Unauthorised copying or "
                           "distribution of it, or of any part of it, is prohibited.");
  legal->setWordWrap(true);
  QFont small = legal->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  legal->setFont(small);
  grid->addWidget(legal, row++, 0, 1, 3);
  grid->addWidget(AddLink("Label20", MakerWeb, &TAboutForm::Label20Click), row++, 0, 1, 3);
  grid->setColumnStretch(2, 1);
  // At least 420 wide, while the height follows from the contents.
  setFixedSize(sizeHint().expandedTo(QSize(420, 0)));
}

// The event filter is what makes a click on the label close the dialog; without it the label would
// need a handler of its own.
QLabel* TAboutForm::AddLabel(const char* name, const QString& text) {
  auto* label = new QLabel(text, Panel1);
  label->setObjectName(name);
  label->installEventFilter(this);
  return label;
}

// No event filter is installed here, unlike in AddLabel: it would see the release first, close the
// dialog and keep the click from the link.
QLabel* TAboutForm::AddLink(const char* name, const QString& text, void (TAboutForm::*slot)()) {
  auto* label = new TLinkLabel(text, Panel1);
  label->setObjectName(name);
  label->setCursor(Qt::PointingHandCursor);
  QFont f = label->font();
  f.setUnderline(true);
  label->setFont(f);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::Link));
  label->setPalette(p);
  // Runs inside Qt's event delivery, which an exception must not cross, so errors from the slot
  // are shown in a message instead.
  label->onClick = [this, slot] {
    try {
      (this->*slot)();
    } catch (const std::exception& e) {
      ExtMsgError(QString::fromStdString(e.what()));
    }
  };
  return label;
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
  // Acts on the release of any mouse button. Returning true stops the event, so it does not go on
  // to the label or the panel.
  if (event->type() == QEvent::MouseButtonRelease) {
    accept();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// The base class is not called, so Escape and Enter get no treatment of their own: whatever key
// arrives here accepts the dialog.
void TAboutForm::keyPressEvent(QKeyEvent*) { accept(); }
// Covers releases that reach the dialog itself, on which no filter is installed.
void TAboutForm::mouseReleaseEvent(QMouseEvent*) { accept(); }

void TAboutForm::Label8Click() { QDesktopServices::openUrl(QUrl(MakerWeb)); }
void TAboutForm::Label20Click() { QDesktopServices::openUrl(QUrl(MakerWeb)); }
void TAboutForm::Label17Click() { QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + MakerMail)); }
void TAboutForm::Label14Click() { ShowDocument("License Agreement", "LicenseAgreement.txt"); }
void TAboutForm::Label5Click() { ShowDocument("Acknowledgments", "Acknowledgments.txt"); }

void TAboutForm::ShowDocument(const QString& caption, const QString& fileName) {
  // A local object is enough because exec returns only once the viewer is closed. The about dialog
  // stays open behind it.
  TInfoForm info(this);
  info.LoadInfo(caption, QString::fromStdString(AppPath()) + fileName);
  info.exec();
}
