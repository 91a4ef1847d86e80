/*
 * Builds a QMenu whose entries run caller-supplied actions. Each item is a QAction parented to the
 * menu and wrapped in a QtMenuItem that items_ owns, so the pointer addItem returns is borrowed
 * and lasts as long as this object. The menu's aboutToShow signal runs whichever handler is set at
 * that moment.
 */
#include "QtStatusMenu.h"

#include <QKeySequence>
#include <utility>

namespace roduvera {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

QtStatusMenu::QtStatusMenu() : menu_(std::make_unique<QMenu>()) {
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
        if (onWillOpen_) {
            onWillOpen_();
        }
    });
}

QtStatusMenu::~QtStatusMenu() {
    items_.clear();
    // Reset by hand so that the menu goes while onWillOpen_, which its signal handler reads, still
    // exists.
    menu_.reset();
}

MenuItem* QtStatusMenu::addItem(const std::string& title, const std::string& keyEquivalent,
                                std::function<void()> action) {
    // Item texts are shown as they are: no mnemonics.
    QString text = qs(title);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto* qaction = new QAction(text, menu_.get());
    if (!keyEquivalent.empty()) {
        // "q" becomes Ctrl+Q.
        qaction->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + qs(keyEquivalent).toUpper()));
        qaction->setShortcutVisibleInContextMenu(true);
    }
    items_.push_back(std::make_unique<QtMenuItem>(qaction, std::move(action)));
    // Added once complete: whatever shows the menu sees the item as it is.
    menu_->addAction(qaction);
    return items_.back().get();
}

void QtStatusMenu::addSeparator() {
    menu_->addSeparator();
}

void QtStatusMenu::setOnWillOpen(std::function<void()> handler) {
    onWillOpen_ = std::move(handler);
}

}  // namespace roduvera
