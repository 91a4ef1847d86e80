#include "QtAlerts.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "StatusIcons.h"

namespace roduvera {

void styleAsAlert(QMessageBox& box) {
    box.setIconPixmap(StatusIcons::applicationIcon().pixmap(64, 64));
    box.setTextFormat(Qt::PlainText);
    // A readable width: QMessageBox alone wraps a sentence into a narrow column.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(400, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

int QtAlerts::runModal(const AlertSpec& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("roduvera"));
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    styleAsAlert(box);

    std::vector<QAbstractButton*> buttons;
    if (alert.buttons.empty()) {
        buttons.push_back(box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole));
    }
    QAbstractButton* cancel = nullptr;
    for (const std::string& title : alert.buttons) {
        // One role for all, so the dialog keeps the order they were given in.
        QPushButton* b = box.addButton(QString::fromStdString(title), QMessageBox::ActionRole);
        buttons.push_back(b);
        if (title == "Cancel" && cancel == nullptr) {
            cancel = b;
        }
    }
    box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    if (cancel == nullptr) {
        // Escape and the window's close button end the alert without choosing any button.
        QPushButton* none = box.addButton(QString(), QMessageBox::RejectRole);
        none->hide();
        cancel = none;
    }
    box.setEscapeButton(cancel);

    box.show();
    box.raise();
    box.activateWindow();
    box.exec();

    QAbstractButton* clicked = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked) {
            return kAlertFirstButtonReturn + static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace roduvera
