#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace roduvera {

// A top-level window of the application: titled, never resizable, with or without a close
// button, never minimised or zoomed. Return runs its default button and Escape its cancel
// button, whichever widget inside has the focus. A window whose close button cancels leaves
// the screen only when its owner hides it: the close button, and Escape where no cancel button
// is shown, ask the owner through cancelRequested().
class GuidedWindow : public QWidget {
    Q_OBJECT
  public:
    enum class CloseButton { Shown, None, Cancels };

    GuidedWindow(const QString& title, CloseButton closeButton);

    // The buttons the keys run; null for none. Only a visible, enabled button is run.
    void setDefaultButton(QAbstractButton* button);
    void setCancelButton(QAbstractButton* button);
    QAbstractButton* defaultButton() const { return defaultButton_; }
    QAbstractButton* cancelButton() const { return cancelButton_; }

    // Puts the view (the window's one child) edge to edge into the window.
    void setContent(QWidget* view, Qt::Alignment alignment = {});

    // Fixes the window to the given width and the height its content needs at that width. The
    // window keeps its position.
    void fitTo(int width);

    // Shows the window in front and activates it; the first time it is centred on the screen.
    void present();

  signals:
    // The window left the screen.
    void hidden();
    // The user closed the window, or pressed Escape with no cancel button shown (a window whose
    // close button cancels only).
    void cancelRequested();

  protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QPointer<QAbstractButton> defaultButton_;
    QPointer<QAbstractButton> cancelButton_;
    CloseButton closeButton_;
    bool placed_ = false;
};

}  // namespace roduvera
