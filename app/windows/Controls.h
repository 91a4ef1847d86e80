#pragma once

#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace roduvera {

// Builders for the items the guided windows stack up.

// The guided windows' vertical stack on owner: 14 between items, margin on every side.
QVBoxLayout* makeStack(QWidget* owner, int margin);

// The application icon, scaled to fill a square of the given side.
QLabel* makeAppIcon(int side);

enum class ControlSize { Regular, Large };
QPushButton* makeButton(const QString& title, ControlSize size = ControlSize::Regular);

// Wraps a widget with extra space above and below it.
QWidget* withSpace(QWidget* item, int above, int below);

// Two buttons side by side, 10 apart, with 2 of extra space above.
QWidget* makeButtonRow(QPushButton* left, QPushButton* right);

// A horizontal separator line.
QWidget* makeSeparator();

}  // namespace roduvera
