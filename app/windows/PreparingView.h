#pragma once

#include <QWidget>

#include "PreparingModel.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace roduvera {

class Spinner;

// The preparing window's content, drawn from its model: the waiting, failed or needs-move
// face, chosen again at every redraw. Redraws on every assignment of a model flag.
class PreparingView : public QWidget {
    Q_OBJECT
  public:
    enum class Face { Waiting, Failed, NeedsMove };

    explicit PreparingView(PreparingModel& model, QWidget* parent = nullptr);
    ~PreparingView() override;

    Face face() const { return face_; }
    // The buttons of the face on screen that Return and Escape run; null where there is none.
    QAbstractButton* defaultButton() const;
    QAbstractButton* cancelButton() const;

  signals:
    void redrawn();

  private:
    void redraw();
    QWidget* buildWaiting();
    QWidget* buildFailed();
    QWidget* buildNeedsMove();
    // A button whose click runs the model's callback held at the moment of the click.
    QPushButton* actionButton(const QString& title,
                              PreparingModel::Callback PreparingModel::*action);

    PreparingModel& model_;
    Face face_ = Face::Waiting;
    QWidget* waiting_ = nullptr;
    QWidget* failed_ = nullptr;
    QWidget* needsMove_ = nullptr;
    Spinner* spinner_ = nullptr;
    QLabel* moveExplanation_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* quit_ = nullptr;
};

}  // namespace roduvera
