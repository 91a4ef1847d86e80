/*
 * Builds the small widgets that the guided windows stack up. Apart from makeStack, which installs
 * its layout on the given owner, the builders return widgets without a parent, so the caller has
 * to place them in a layout or under a parent that owns them. The wrapping builders take over the
 * widgets passed to them in the same way.
 */
#include "Controls.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Icons.h"
#include "TextStyle.h"

namespace roduvera {

QVBoxLayout* makeStack(QWidget* owner, int margin) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(14);
    return layout;
}

QLabel* makeAppIcon(int side) {
    auto* label = new QLabel;
    label->setFixedSize(side, side);
    label->setPixmap(Icons::application().pixmap(QSize(side, side), label->devicePixelRatioF()));
    label->setScaledContents(true);
    label->setAccessibleName(QStringLiteral("roduvera"));
    return label;
}

QPushButton* makeButton(const QString& title, ControlSize size) {
    auto* button = new QPushButton(title);
    // Keeps the button from becoming a dialog's default merely by holding the focus.
    button->setAutoDefault(false);
    // Room around the title as the desktop's push buttons leave it.
    if (size == ControlSize::Large) {
        // The font is set first because the size hint depends on it. A hint of 80 by 28 then gives
        // a minimum of 120 by 32, and a hint 110 wide gives 134.
        button->setFont(fontFor(TextStyle::Body, button->font()));
        const QSize hint = button->sizeHint();
        button->setMinimumSize(std::max(hint.width() + 24, 120), std::max(hint.height(), 32));
    } else {
        const QSize hint = button->sizeHint();
        button->setMinimumSize(hint.width() + 12, std::max(hint.height(), 24));
    }
    return button;
}

QWidget* withSpace(QWidget* item, int above, int below) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, above, 0, below);
    layout->setSpacing(0);
    layout->addWidget(item, 0, Qt::AlignHCenter);
    return box;
}

QWidget* makeButtonRow(QPushButton* left, QPushButton* right) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 0);
    layout->setSpacing(10);
    // This stretch and the equal one at the end share the spare width, which keeps the pair
    // centred.
    layout->addStretch(1);
    layout->addWidget(left, 0, Qt::AlignVCenter);
    layout->addWidget(right, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QWidget* makeSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedWidth(324);
    return line;
}

}  // namespace roduvera
