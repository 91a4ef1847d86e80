/*
 * Finds, operates and captures widgets for the window cases, and holds the main() that runs them.
 * Lookups share one helper that returns the visible children of a root in reading order. flip()
 * turns a way of flipping into mouse, key or accessibility input and then settles, so the caller
 * can check the result straight away. main() prepares platform and message handler before it
 * creates the application the widgets need.
 */
#include "WidgetTesting.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace roduvera::testing {
namespace {

// isVisibleTo() asks whether a widget would show if root did, so a hidden row is left out even
// when root itself isn't on screen.
template <typename T>
std::vector<T*> onScreen(const QWidget& root) {
    std::vector<T*> found;
    for (T* w : root.findChildren<T*>()) {
        if (w->isVisibleTo(&root)) {
            found.push_back(w);
        }
    }
    // Positions are mapped to root because pos() is relative to each widget's own parent. The
    // smaller y comes first and x breaks ties, so (200, 10) precedes (5, 40); widgets at the same
    // point keep their findChildren order.
    std::stable_sort(found.begin(), found.end(), [&root](const T* a, const T* b) {
        const QPoint pa = a->mapTo(&root, QPoint(0, 0));
        const QPoint pb = b->mapTo(&root, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return found;
}

}  // namespace

QStringList visibleTexts(const QWidget& root) {
    QStringList texts;
    for (const QLabel* label : onScreen<QLabel>(root)) {
        // A label without text would add an empty entry to the lists that cases compare exactly.
        if (!label->text().isEmpty()) {
            texts << label->text();
        }
    }
    return texts;
}

QStringList visibleButtons(const QWidget& root) {
    QStringList titles;
    for (const QPushButton* button : onScreen<QPushButton>(root)) {
        titles << button->text();
    }
    return titles;
}

// With equal titles, the first in reading order is returned.
QAbstractButton* visibleButton(const QWidget& root, const QString& title) {
    for (QPushButton* button : onScreen<QPushButton>(root)) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

void pressKey(QWidget& window, int key) {
    QWidget* target = window.focusWidget() != nullptr ? window.focusWidget() : &window;
    QTest::keyClick(target, static_cast<Qt::Key>(key));
}

const char* flipName(Flip way) {
    switch (way) {
        case Flip::mouseClick:
            return "mouseClick";
        case Flip::spaceKey:
            return "spaceKey";
        case Flip::pressAction:
            return "pressAction";
        case Flip::toggleAction:
            return "toggleAction";
    }
    // Reached only for a value outside the enum, since each named way returns above.
    return "?";
}

namespace {

// Qt lists only Toggle for a checkable button (that is what a screen reader finds on a
// switch) but carries out Press too when asked.
void doAccessibleAction(QAbstractButton& toggle, const QString& action) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(iface, nullptr);
    QAccessibleActionInterface* actions = iface->actionInterface();
    ASSERT_NE(actions, nullptr);
    // Toggle is looked for even when Press is about to be done, because Press isn't in the list.
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()))
        << "offered: " << actions->actionNames().join(", ").toStdString();
    actions->doAction(action);
}

}  // namespace

void flip(QAbstractButton& toggle, Flip way) {
    switch (way) {
        case Flip::mouseClick:
            QTest::mouseClick(&toggle, Qt::LeftButton);
            break;
        case Flip::spaceKey:
            // hasFocus() needs an active window, so the window is activated before the switch gets
            // the focus.
            QApplication::setActiveWindow(toggle.window());
            toggle.setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(toggle.hasFocus());
            QTest::keyClick(&toggle, Qt::Key_Space);
            break;
        case Flip::pressAction:
            doAccessibleAction(toggle, QAccessibleActionInterface::pressAction());
            // The press shows the switch down for a moment, then clicks it.
            ASSERT_TRUE(QTest::qWaitFor([&toggle] { return !toggle.isDown(); }))
                << "the press never ended in a click";
            break;
        case Flip::toggleAction:
            doAccessibleAction(toggle, QAccessibleActionInterface::toggleAction());
            break;
    }
    settle();
}

void settle() {
    // Handling one event can post others, such as a layout request that leads to a repaint, so one
    // round may not be enough.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

QString screenshotPath(const QString& name) {
    QDir dir(QStringLiteral(RODUVERA_SCREENSHOT_DIR));
    // Creates the directory with any missing parents, because saving an image doesn't.
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name + QStringLiteral(".png"));
}

QString saveScreenshot(QWidget& window, const QString& name) {
    settle();
    const QString path = screenshotPath(name);
    // A failed save marks the case as failed but doesn't end it, and the path is still returned.
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    return path;
}

}  // namespace roduvera::testing

namespace {

// The offscreen platform says at every show what it cannot do (raise, size hints).
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Drops messages with exactly this beginning; the rest still go to stderr in Qt's usual
    // format.
    if (message.startsWith(QLatin1String("This plugin does not support "))) {
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

// One application for all the cases, on the offscreen platform unless told otherwise, with
// a fixed style so the screenshots compare.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // QApplication picks its platform while it is constructed, so the variable has to be set
    // before that. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return RUN_ALL_TESTS();
}
