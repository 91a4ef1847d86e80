#include "QtAppShell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <string_view>

#include "StatusIcons.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {

namespace {

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The licence as people read it, with the page that holds its text; an identifier this table
// does not know stands as it is.
struct Licence {
    QString name;
    QString url;
};
Licence licenceOf(std::string_view spdx) {
    if (spdx == "GPL-3.0-or-later") {
        return {QStringLiteral("GNU General Public License, version 3 or later"),
                QStringLiteral("https://www.gnu.org/licenses/gpl-3.0.html")};
    }
    return {fromView(spdx), QString()};
}

QString link(const QString& url, const QString& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

// A line of rich text takes its links' colour from the palette when the text is set, so it is
// set again when the palette changes (the desktop turned dark or light).
class AboutLabel final : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && textFormat() == Qt::RichText) {
            const QString rich = text();
            clear();
            setText(rich);
        }
    }
};

// A centred line of the About dialog; links open in the desktop's browser.
QLabel* aboutLine(QWidget* parent, const QString& text, Qt::TextFormat format = Qt::PlainText) {
    auto* label = new AboutLabel(text, parent);
    label->setTextFormat(format);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (format == Qt::RichText) {
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    }
    return label;
}

}  // namespace

QtAppShell::QtAppShell() = default;

QtAppShell::~QtAppShell() {
    delete about_.data();
}

void QtAppShell::activate() {
    QWidget* front = QApplication::activeModalWidget();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !w->isMinimized() && w->windowType() != Qt::Popup) {
            w->raise();
            if (front == nullptr) {
                front = w;
            }
        }
    }
    if (front != nullptr) {
        front->activateWindow();
    }
}

// Not quit(): that first asks every window to close, and a window that may not be closed (the
// preparing window, the stand-in for a missing tray) would cancel the quit.
void QtAppShell::terminate() {
    QCoreApplication::exit(0);
}

// As GNOME and KDE show an application: its icon, name and version, what it does in one line,
// its website and its licence.
void QtAppShell::showAboutPanel() {
    if (!about_) {
        auto* dialog = new QDialog;
        dialog->setWindowTitle(QStringLiteral("About roduvera"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(28, 24, 28, 20);
        layout->setSpacing(8);

        auto* icon = new QLabel(dialog);
        icon->setPixmap(StatusIcons::applicationIcon().pixmap(64, 64));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);

        QLabel* name = aboutLine(dialog, QCoreApplication::applicationName());
        QFont bold = name->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.3);
        name->setFont(bold);
        layout->addWidget(name);

        layout->addWidget(aboutLine(
            dialog, QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion())));
        layout->addSpacing(4);
        layout->addWidget(aboutLine(dialog, fromView(build::kSummary)));

        const QString homepage = fromView(build::kHomepage);
        QString shown = homepage;
        shown.remove(QRegularExpression(QStringLiteral("^https?://")));
        layout->addWidget(aboutLine(dialog, link(homepage, shown), Qt::RichText));

        layout->addSpacing(4);
        const Licence licence = licenceOf(build::kLicense);
        QLabel* terms =
            aboutLine(dialog,
                      QStringLiteral(
                          "This program comes with absolutely no warranty. See the %1 for details.")
                          .arg(licence.url.isEmpty() ? licence.name.toHtmlEscaped()
                                                     : link(licence.url, licence.name)),
                      Qt::RichText);
        QFont small = terms->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        terms->setFont(small);
        terms->setMinimumWidth(320);
        layout->addWidget(terms);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::hide);
        layout->addWidget(buttons);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        about_ = dialog;
    }
    about_->show();
    about_->raise();
    about_->activateWindow();
}

void QtAppShell::openUrl(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

}  // namespace roduvera
