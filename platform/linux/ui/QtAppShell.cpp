#include "QtAppShell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "StatusIcons.h"

namespace roduvera {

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

void QtAppShell::setRegularActivationPolicy() {}

void QtAppShell::installEditMenu() {}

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

        auto* name = new QLabel(QCoreApplication::applicationName(), dialog);
        QFont bold = name->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.3);
        name->setFont(bold);
        name->setAlignment(Qt::AlignCenter);
        layout->addWidget(name);

        auto* version = new QLabel(
            QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()), dialog);
        version->setAlignment(Qt::AlignCenter);
        layout->addWidget(version);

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
