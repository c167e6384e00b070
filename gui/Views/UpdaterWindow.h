#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QProgressBar;
class DrawnButton;
class UpdaterView;
class UpdaterViewModelWrapper;

// The updater shown inside a host window (embedded use): a dimmed overlay
// over the whole host, with a panel in its middle that holds the updater
// view of one pedal. A busy indicator turns until the view model is given;
// CLOSE (or Escape) removes the overlay and tells the host.
class UpdaterWindow : public QWidget {
  Q_OBJECT

 public:
  // Covers parent, and keeps covering it as it is resized.
  explicit UpdaterWindow(QWidget* parent);

  // Shows the updater view for viewModel (not owned; typically one made for
  // a single pedal, UpdaterMainViewModel::getEmbeddedViewModel).
  void show(UpdaterViewModelWrapper* viewModel);
  // Removes the overlay (deleted later) and calls onClose.
  void close();

  std::function<void()> onClose;

  QWidget* windowContainer = nullptr;
  QWidget* topPanel = nullptr;
  DrawnButton* closeButton = nullptr;
  QWidget* content = nullptr;
  QProgressBar* progress = nullptr;
  QPointer<UpdaterView> updaterView;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool closed_ = false;
};
