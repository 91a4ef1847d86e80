#pragma once

#include <QString>
#include <QStringList>

class QAbstractButton;
class QWidget;

namespace roduvera::testing {

// Labels inside root that are on screen, top to bottom.
QStringList visibleTexts(const QWidget& root);
// Titles of the push buttons inside root that are on screen, top to bottom, left to right.
QStringList visibleButtons(const QWidget& root);
// The push button on screen with exactly this title, else null.
QAbstractButton* visibleButton(const QWidget& root, const QString& title);

// Presses a key where the window's keyboard focus is (the window itself without a focus).
void pressKey(QWidget& window, int key);

// Lets the event loop deliver what is pending (activation, layout, paint).
void settle();

// Where the screenshot of that name goes: screenshots/<name>.png in the build tree.
QString screenshotPath(const QString& name);
// Saves what the window shows as that screenshot; returns the path.
QString saveScreenshot(QWidget& window, const QString& name);

}  // namespace roduvera::testing
