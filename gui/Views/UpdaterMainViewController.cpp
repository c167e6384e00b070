/*
 * Runs the single window. When neither another copy nor the sibling editor is running, it stacks
 * the updater view and the splash in one grid cell, with the splash on top until it fades out;
 * otherwise it shows only an alert that leads to quitting. The View menu swaps the updater for the
 * engineering console in the same cell: the updater view is told to disappear before the console
 * shows and to reappear after it, and the window has a fixed size in updater mode but can be
 * resized in engineering mode. Console menu actions are passed on only while the console is the
 * mode shown.
 */
#include "Views/UpdaterMainViewController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>
#include <unistd.h>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "Views/AlertView.h"
#include "Views/EngineeringView.h"
#include "Views/PreferencesDialog.h"
#include "Views/UpdaterStyle.h"
#include "Views/UpdaterView.h"

UpdaterMainViewController::UpdaterMainViewController(Options options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
  setObjectName("UpdaterMainViewController");
  setWindowTitle(options_.bundle.windowTitle());
  container_ = new QWidget;
  container_->setObjectName("mainContainer");
  auto* grid = new QGridLayout(container_);
  grid->setContentsMargins(0, 0, 0, 0);
  setCentralWidget(container_);
  buildMenus();

  // Both flags false is the only case with a working updater; the factory in Options, when set, is
  // used instead of the core's view model.
  if (!options_.anotherInstance && !options_.lumoRunning) {
    UpdaterViewModelWrapper* model = options_.makeViewModel
                                         ? options_.makeViewModel(this)
                                         : UpdaterMainViewModel().getUpdaterViewModel(this);
    updaterView_ = new UpdaterView(model);
    grid->addWidget(updaterView_, 0, 0);
    splash_ = new SplashScreenController(options_.bundle);
    // The splash shares the updater's cell, and raise() keeps it above the updater until
    // transitionToMain removes it.
    grid->addWidget(splash_, 0, 0);
    splash_->raise();
  } else {
    // Nothing scans: the alert is all this copy shows.
    alertView_ = new AlertViewController;
    grid->addWidget(alertView_, 0, 0);
    const QString name = options_.bundle.name;
    alertView_->setup(options_.anotherInstance ? UpdaterAlertTypes::makeAnotherInstanceIsRunning(name)
                                               : UpdaterAlertTypes::makeLumoIsRunning(name));
    alertView_->closeAction = [this] { quitAction(); };
    // With no updater view the mode switches return at once anyway; disabling the items makes that
    // visible in the menu.
    updateMenuItem->setEnabled(false);
    engineeringMenuItem->setEnabled(false);
  }
  // 860 by 540 in updater mode; showEngineeringMode lifts this limit and showUpdateMode puts it
  // back.
  setFixedSize(updaterSize_);
}

UpdaterMainViewController::~UpdaterMainViewController() {
  if (updaterView_) updaterView_->viewWillDisappear();
}

void UpdaterMainViewController::buildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* local = file->addAction(QStringLiteral("Install Firmware from File…"), this,
                                   &UpdaterMainViewController::localUpdatePressed);
  local->setShortcut(QKeySequence::Open);
  QAction* preferences = file->addAction(QStringLiteral("Preferences…"), this,
                                         &UpdaterMainViewController::preferencesPressed);
  preferences->setShortcut(QKeySequence::Preferences);
  preferences->setMenuRole(QAction::PreferencesRole);
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
  quit->setShortcut(QKeySequence::Quit);

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  updateMenuItem = view->addAction(QStringLiteral("Updater"), this, &UpdaterMainViewController::updaterMenuPressed);
  updateMenuItem->setCheckable(true);
  updateMenuItem->setChecked(true);
  updateMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
  // The engineering mode is for the maker's engineers: it has no button, only
  // this menu item and its key.
  engineeringMenuItem = view->addAction(QStringLiteral("Engineering Mode"), this,
                                        &UpdaterMainViewController::engineeringMenuPressed);
  engineeringMenuItem->setCheckable(true);
  engineeringMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_E));

  QMenu* console = menuBar()->addMenu(QStringLiteral("&Console"));
  processMenuItem = console->menuAction();
  QAction* send = console->addAction(QStringLiteral("Send"), this, &UpdaterMainViewController::sendPressed);
  send->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  QAction* cancel = console->addAction(QStringLiteral("Cancel"), this, &UpdaterMainViewController::cancelPressed);
  cancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  QAction* identity = console->addAction(QStringLiteral("Add Identity Request"), this,
                                         &UpdaterMainViewController::addIdentityRequest);
  identity->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
}

void UpdaterMainViewController::preferencesPressed() {
  PreferencesDialog dialog(this);
  dialog.exec();
}

void UpdaterMainViewController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // showEvent runs on every show, for example after a restore from minimised; the flag starts the
  // splash timer only on the first.
  if (splash_ && !splashScheduled_) {
    splashScheduled_ = true;
    QTimer::singleShot(options_.splashMs, this, &UpdaterMainViewController::transitionToMain);
  }
}

void UpdaterMainViewController::transitionToMain() {
  if (!splash_) return;
  auto* effect = new QGraphicsOpacityEffect(splash_);
  splash_->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", splash_);
  fade->setDuration(100);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // A checked copy is captured for the finished handler, so deleteLater never touches a splash
  // that is already gone; clearing splash_ afterwards makes later calls to this method return
  // early.
  QPointer<QWidget> splash = splash_;
  connect(fade, &QPropertyAnimation::finished, this, [this, splash] {
    if (splash) splash->deleteLater();
    splash_ = nullptr;
  });
  fade->start();
}

void UpdaterMainViewController::updaterMenuPressed() {
  updateMenuItem->setChecked(true);
  engineeringMenuItem->setChecked(false);
  showUpdateMode();
}

void UpdaterMainViewController::engineeringMenuPressed() {
  engineeringMenuItem->setChecked(true);
  updateMenuItem->setChecked(false);
  showEngineeringMode();
}

void UpdaterMainViewController::showEngineeringMode() {
  // Returns when already in this mode or when there is no updater (an alert-only copy), so
  // repeated menu presses do nothing.
  if (mode_ == EngineeringMode::Engineering || !updaterView_) return;
  mode_ = EngineeringMode::Engineering;
  setWindowTitle(QStringLiteral("Engineering mode"));
  // The updater lets go of the MIDI ports while the console has them.
  updaterView_->viewWillDisappear();
  updaterView_->hide();
  if (!engineeringView_) {
    // Made on first use; keeps its model while hidden.
    engineeringView_ = new EngineeringView(options_.makeEngineeringModel ? options_.makeEngineeringModel(this) : nullptr);
    // The console goes into the same cell at (0, 0) as the updater, so only the one not hidden is
    // seen.
    static_cast<QGridLayout*>(container_->layout())->addWidget(engineeringView_, 0, 0);
  }
  engineeringView_->show();
  // A splash that is still fading stays above the console.
  if (splash_) splash_->raise();
  // The fixed size from updater mode pins both minimum and maximum, so both are reset before the
  // window is resized to 1100 by 680.
  setMinimumSize(QSize(760, 480));
  setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  resize(engineeringSize_);
}

void UpdaterMainViewController::showUpdateMode() {
  if (mode_ == EngineeringMode::Updater || !updaterView_) return;
  mode_ = EngineeringMode::Updater;
  setWindowTitle(QStringLiteral("Velorin Update"));
  if (engineeringView_) engineeringView_->hide();
  updaterView_->show();
  // viewWillAppear reopens the model only if viewWillDisappear closed it, so each switch back
  // pairs one reopen with one close.
  updaterView_->viewWillAppear();
  setFixedSize(updaterSize_);
}

void UpdaterMainViewController::sendPressed() {
  if (engineeringView_ && mode_ == EngineeringMode::Engineering) engineeringView_->sendButtonPressed();
}

void UpdaterMainViewController::cancelPressed() {
  // Passes to the same slot as the send button, and only while isSendingInProgress is set;
  // otherwise the shortcut does nothing.
  if (engineeringView_ && engineeringView_->isSendingInProgress) engineeringView_->sendButtonPressed();
}

void UpdaterMainViewController::addIdentityRequest() {
  if (engineeringView_ && mode_ == EngineeringMode::Engineering) engineeringView_->addIdentityRequest();
}

void UpdaterMainViewController::localUpdatePressed() {
  // The Install Firmware from File item does nothing in engineering mode or in an alert-only copy.
  if (updaterView_ && mode_ == EngineeringMode::Updater) updaterView_->performLocalUpdate();
}

void UpdaterMainViewController::bringToFront() {
  // A minimised window is restored first; raise and activateWindow then bring it above other
  // windows and give it the focus.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void UpdaterMainViewController::quitAction() {
  // The user is left with the application that runs instead of this one.
  if (options_.anotherInstance) {
    if (options_.activateOther) options_.activateOther();
  } else if (options_.lumoRunning && options_.activateSibling) {
    options_.activateSibling();
  }
  // The quit hook, when given, is called instead of QApplication::quit.
  if (options_.quit) {
    options_.quit();
  } else {
    QApplication::quit();
  }
}

void UpdaterMainViewController::closeEvent(QCloseEvent* event) {
  // Releases the model before the window closes; the destructor calls this again, but the view's
  // closed_ flag makes the second call do nothing.
  if (updaterView_) updaterView_->viewWillDisappear();
  QMainWindow::closeEvent(event);
}
