/*
 * Shows the background registration as one row with a switch and passes the user's flips on to it.
 * A flip goes out through setOn, and its answer comes back in a callback that sets the switch to
 * what isOn reports. A reread ends in the same refresh. The changing_ flag ties the two together
 * by holding refresh back while a flip is unanswered.
 */
#include "LoginItemsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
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
    // The switch was created without a parent; the row's layout brings it into the widget tree,
    // which then owns it.
    section->addRow(makeFormRow(item, switch_));
    layout->addWidget(section);

    connect(switch_, &ToggleSwitch::switched, this, [this](bool on) {
        // The switch shows the flip and waits, out of reach, while the system decides (an
        // administrator may be asked); then it shows what the registration is, also when the
        // change did not take.
        changing_ = true;
        switch_->setEnabled(false);
        // The answer may arrive after the view is gone; the QPointer is then null and nothing is
        // touched.
        registration_.setOn(on, [view = QPointer<LoginItemsView>(this)] {
            if (view) {
                // Must come before refresh, which returns without setting the switch while the
                // flag is up.
                view->changing_ = false;
                view->switch_->setEnabled(true);
                view->refresh();
            }
        });
    });
    refresh();
}

void LoginItemsView::refresh() {
    // A reread answered in the middle of a change must not undo the flip on show; the change's own
    // answer refreshes later.
    if (!changing_) {
        switch_->setOn(registration_.isOn());
    }
}

void LoginItemsView::reread() {
    registration_.refresh([view = QPointer<LoginItemsView>(this)] {
        if (view) {
            view->refresh();
        }
    });
}

}  // namespace roduvera
