#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace roduvera {

class FormBox;

// One section of a grouped form: an optional header above a rounded box whose rows are
// separated by thin lines. A hidden row leaves the box entirely, with its separator.
class FormSection : public QWidget {
    Q_OBJECT
  public:
    // An empty header means a section without one.
    explicit FormSection(const QString& header, QWidget* parent = nullptr);

    // Adds a row; the section owns it.
    void addRow(QWidget* row);

    QLabel* header() const { return header_; }

  private:
    QLabel* header_ = nullptr;
    FormBox* box_;
};

// A row of a form: a leading widget that takes the free width and an optional trailing one.
QWidget* makeFormRow(QWidget* leading, QWidget* trailing = nullptr);

}  // namespace roduvera
