#include "LoginItemsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "FormSection.h"
#include "Icons.h"
#include "TextStyle.h"
#include "ToggleSwitch.h"

namespace roduvera {

LoginItemsView::LoginItemsView(BackgroundRegistration& registration, QWidget* parent)
    : QWidget(parent),
      registration_(registration),
      switch_(new ToggleSwitch(QStringLiteral("roduvera"))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);

    auto* section = new FormSection(tr("Allow in the Background"));
    auto* item = new QWidget;
    auto* itemLayout = new QHBoxLayout(item);
    itemLayout->setContentsMargins(0, 0, 0, 0);
    itemLayout->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(Icons::application().pixmap(QSize(24, 24), icon->devicePixelRatioF()));
    itemLayout->addWidget(icon, 0, Qt::AlignVCenter);
    QLabel* name = makeText(QStringLiteral("roduvera"), TextStyle::Body, Tone::Primary, false);
    name->setWordWrap(false);
    itemLayout->addWidget(name, 1, Qt::AlignVCenter);
    section->addRow(makeFormRow(item, switch_));
    layout->addWidget(section);

    connect(switch_, &ToggleSwitch::switched, this, [this](bool on) {
        registration_.setOn(on);
        // Shows what the registration now is, also when the change did not take.
        refresh();
    });
    refresh();
}

void LoginItemsView::refresh() {
    switch_->setOn(registration_.isOn());
}

}  // namespace roduvera
