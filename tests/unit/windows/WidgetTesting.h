#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <ostream>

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

// The ways a person flips a switch: the pointer, the Space key with the keyboard focus on it,
// and the two accessible actions of a button: Press clicks it after a short press animation,
// Toggle (the only one Qt lists for a switch, what a screen reader finds) flips it without any
// click.
enum class Flip { mouseClick, spaceKey, pressAction, toggleAction };
inline constexpr std::array kEveryFlip{Flip::mouseClick, Flip::spaceKey, Flip::pressAction,
                                       Flip::toggleAction};
const char* flipName(Flip way);
inline void PrintTo(Flip way, std::ostream* os) {
    *os << flipName(way);
}
// Flips the switch that way and returns once the flip is done. The switch's window must be on
// screen.
void flip(QAbstractButton& toggle, Flip way);

// Lets the event loop deliver what is pending (activation, layout, paint).
void settle();

// Where the screenshot of that name goes: screenshots/<name>.png in the build tree.
QString screenshotPath(const QString& name);
// Saves what the window shows as that screenshot; returns the path.
QString saveScreenshot(QWidget& window, const QString& name);

}  // namespace roduvera::testing
