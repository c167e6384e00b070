/*
 * Holds the desktop window's parts. Build numbers make the titles, and a guard keeps one copy per
 * user: a lock file, a local socket through which a second copy raises the first, a D-Bus Activate
 * call, and a /proc scan by process name. In the window, the updater view and the splash share one
 * grid cell until a timer fades the splash. The menus switch between updater and engineering mode.
 * A copy that finds another copy, or lumoRunning, shows only an alert, and quitting hands the user
 * over to the running application.
 */
#include "Views/UpdaterMainViewController.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <unistd.h>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "Views/AlertView.h"
#include "Views/EngineeringView.h"
#include "Views/UpdaterStyle.h"
#include "Views/UpdaterView.h"

#ifndef VELORIN_VERSION
// With either build value empty, the title falls back to the plain name and the splash shows no
// version.
#define VELORIN_VERSION ""
#endif
#ifndef VELORIN_BUILD_NUMBER
#define VELORIN_BUILD_NUMBER ""
#endif

// ---- the application's own data -------------------------------------------------------------

BundleInfo BundleInfo::current() {
  BundleInfo bundle;
  bundle.shortVersion = QStringLiteral(VELORIN_VERSION);
  bundle.buildVersion = QStringLiteral(VELORIN_BUILD_NUMBER);
  bundle.identifier = QStringLiteral("io.velorin.Update");
  bundle.name = QStringLiteral("Velorin Update");
  return bundle;
}

QString BundleInfo::windowTitle() const {
  // Both parts are needed: shortVersion "2.3" with build "41" gives "Velorin Update v2.3.41"; one
  // missing would leave a dangling "v2.3.".
  if (shortVersion.isEmpty() || buildVersion.isEmpty()) return QStringLiteral("Velorin Update");
  return QStringLiteral("Velorin Update v") + shortVersion + "." + buildVersion;
}

QString BundleInfo::splashVersion() const {
  if (shortVersion.isEmpty() || buildVersion.isEmpty()) return {};
  return QStringLiteral("Updater v") + shortVersion + "." + buildVersion;
}

// ---- one copy at a time -----------------------------------------------------------------------

AppInstance::AppInstance(QString identifier) : identifier_(std::move(identifier)) {}

AppInstance::~AppInstance() {
  // The server is deleted before the lock, so the lock is released last.
  delete server_;
  delete lock_;
}

QString AppInstance::lockPath() const {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // When the platform gives no runtime folder, the lock goes to the temporary folder.
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(identifier_ + ".lock");
}

// The user id in the name keeps copies run by different users from reaching each other's server.
QString AppInstance::serverName() const { return identifier_ + "-" + QString::number(::getuid()); }

bool AppInstance::acquire() {
  if (!lock_) {
    lock_ = new QLockFile(lockPath());
    // A lock left by a copy that crashed is taken over.
    lock_->setStaleLockTime(0);
  }
  // tryLock waits up to 100 ms. Later calls reuse the same QLockFile, and another_ records the
  // latest outcome.
  another_ = !lock_->tryLock(100);
  return !another_;
}

void AppInstance::listen(std::function<void()> raise) {
  // Listens once; a second call keeps the first server and its raise callback.
  if (server_) return;
  server_ = new QLocalServer;
  // listen fails while a socket file of that name exists, so any leftover is removed first.
  QLocalServer::removeServer(serverName());  // a socket file left by a crash
  server_->listen(serverName());
  // raise runs for each incoming connection. What the client writes is never read, so any
  // connection raises the window. The server as context disconnects the lambda once the server is
  // deleted.
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this, raise] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (raise) raise();
    }
  });
}

bool AppInstance::activateOther() const {
  QLocalSocket socket;
  socket.connectToServer(serverName());
  // True means only that a connection was made; the write's outcome is not checked.
  if (!socket.waitForConnected(1000)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

bool AppInstance::activateApplication(const QString& identifier) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QString path = QLatin1Char('/') + identifier;
  // The identifier becomes an object path: "io.velorin.Update" gives "/io/velorin/Update". '-'
  // becomes '_' because D-Bus path elements may not contain '-'.
  path.replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));
  QDBusMessage call =
      QDBusMessage::createMethodCall(identifier, path, QStringLiteral("org.freedesktop.Application"),
                                     QStringLiteral("Activate"));
  // Activate takes one dictionary of platform data, sent here empty.
  call << QVariantMap();
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  // Blocks for up to 2 s; an error reply or a timeout gives false.
  return reply.type() == QDBusMessage::ReplyMessage;
}

int AppInstance::runningProcesses(const QString& processName) {
  int count = 0;
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    entry.toInt(&numeric);
    // Only the numeric entries of /proc are processes. Any entry whose comm cannot be read is
    // skipped rather than counted.
    if (!numeric) continue;
    QFile comm(proc.filePath(entry + "/comm"));
    if (!comm.open(QIODevice::ReadOnly)) continue;
    if (QString::fromUtf8(comm.readAll()).trimmed().compare(processName, Qt::CaseInsensitive) == 0) ++count;
  }
  return count;
}

// ---- splash -------------------------------------------------------------------------------------

SplashScreenController::SplashScreenController(const BundleInfo& bundle, QWidget* parent) : QWidget(parent) {
  setObjectName("SplashScreen");
  UpdaterStyle::paintBackground(this, ColorSet::SplashBackground());
  auto* icon = new QLabel;
  icon->setPixmap(UpdaterStyle::image("app-icon", QSize(96, 96)));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QStringLiteral("VELORIN UPDATE"));
  title->setObjectName("splashTitle");
  title->setFont(LumoFont::get(LumoFontType::bold, 26));
  title->setAlignment(Qt::AlignCenter);
  // Empty when the build numbers are unknown (see splashVersion).
  versionLabel = new QLabel(bundle.splashVersion());
  versionLabel->setObjectName("versionLabel");
  versionLabel->setFont(LumoFont::get(LumoFontType::light, 13));
  versionLabel->setAlignment(Qt::AlignCenter);
  for (QLabel* label : {title, versionLabel}) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(UpdaterStyle::cssColor(ColorSet::SecondaryText())));
  }
  auto* column = new QVBoxLayout(this);
  column->addStretch();
  column->addWidget(icon);
  column->addSpacing(12);
  column->addWidget(title);
  column->addWidget(versionLabel);
  column->addStretch();
}

// ---- the window ---------------------------------------------------------------------------------

UpdaterMainViewController::UpdaterMainViewController(Options options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
  setObjectName("UpdaterMainViewController");
  setWindowTitle(options_.bundle.windowTitle());
  container_ = new QWidget;
  container_->setObjectName("mainContainer");
  auto* grid = new QGridLayout(container_);
  grid->setContentsMargins(0, 0, 0, 0);
  setCentralWidget(container_);
  // The menus must exist before the alert branch below disables two of their items.
  buildMenus();

  // The splash goes into the same cell as the updater view and is raised above it until
  // transitionToMain removes it.
  if (!options_.anotherInstance && !options_.lumoRunning) {
    // A makeViewModel hook, when given, replaces the default view model.
    UpdaterViewModelWrapper* model = options_.makeViewModel
                                         ? options_.makeViewModel(this)
                                         : UpdaterMainViewModel().getUpdaterViewModel(this);
    updaterView_ = new UpdaterView(model);
    grid->addWidget(updaterView_, 0, 0);
    splash_ = new SplashScreenController(options_.bundle);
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
    // An alert-only copy has no updaterView_, so both mode switches would return early anyway;
    // disabling them shows that.
    updateMenuItem->setEnabled(false);
    engineeringMenuItem->setEnabled(false);
  }
  setFixedSize(updaterSize_);
}

UpdaterMainViewController::~UpdaterMainViewController() {
  // The same call closeEvent makes, so it may run twice for one window.
  if (updaterView_) updaterView_->viewWillDisappear();
}

void UpdaterMainViewController::buildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* local = file->addAction(QStringLiteral("Install Firmware from File…"), this,
                                   &UpdaterMainViewController::localUpdatePressed);
  local->setShortcut(QKeySequence::Open);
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
  // While a send is in progress, the send-button action stops it. Cancel does nothing otherwise.
  QAction* cancel = console->addAction(QStringLiteral("Cancel"), this, &UpdaterMainViewController::cancelPressed);
  cancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  QAction* identity = console->addAction(QStringLiteral("Add Identity Request"), this,
                                         &UpdaterMainViewController::addIdentityRequest);
  identity->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
}

void UpdaterMainViewController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // splashScheduled_ arms the timer only on the first show, not on later shows such as restoring
  // from minimized.
  if (splash_ && !splashScheduled_) {
    splashScheduled_ = true;
    QTimer::singleShot(options_.splashMs, this, &UpdaterMainViewController::transitionToMain);
  }
}

void UpdaterMainViewController::transitionToMain() {
  if (!splash_) return;
  // The effect and the animation are children of the splash, so they are deleted with it.
  auto* effect = new QGraphicsOpacityEffect(splash_);
  splash_->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", splash_);
  fade->setDuration(100);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // The QPointer becomes null if the splash is deleted before the fade ends, and the lambda then
  // skips the deleteLater.
  QPointer<QWidget> splash = splash_;
  connect(fade, &QPropertyAnimation::finished, this, [this, splash] {
    if (splash) splash->deleteLater();
    // With splash_ null, a second transition returns early and showEngineeringMode no longer
    // raises the splash.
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
  // Nothing happens when the mode is already shown, or in an alert-only copy that has no updater
  // view.
  if (mode_ == EngineeringMode::Engineering || !updaterView_) return;
  mode_ = EngineeringMode::Engineering;
  setWindowTitle(QStringLiteral("Engineering mode"));
  // The updater lets go of the MIDI ports while the console has them.
  updaterView_->viewWillDisappear();
  updaterView_->hide();
  if (!engineeringView_) {
    // Made on first use; keeps its model while hidden.
    engineeringView_ = new EngineeringView(options_.makeEngineeringModel ? options_.makeEngineeringModel(this) : nullptr);
    static_cast<QGridLayout*>(container_->layout())->addWidget(engineeringView_, 0, 0);
  }
  engineeringView_->show();
  // A splash still fading stays on top of the newly shown view.
  if (splash_) splash_->raise();
  setMinimumSize(QSize(760, 480));
  // Clears the maximum that setFixedSize left, so this mode is resizable from 760 × 480 up.
  setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  resize(engineeringSize_);
}

void UpdaterMainViewController::showUpdateMode() {
  if (mode_ == EngineeringMode::Updater || !updaterView_) return;
  mode_ = EngineeringMode::Updater;
  setWindowTitle(QStringLiteral("Velorin Update"));
  if (engineeringView_) engineeringView_->hide();
  updaterView_->show();
  // Called after show, so the updater takes the MIDI ports back once it is visible again.
  updaterView_->viewWillAppear();
  // Restores the fixed updater size that the engineering mode lifted.
  setFixedSize(updaterSize_);
}

void UpdaterMainViewController::sendPressed() {
  // Console actions act only while the engineering view is shown, so their shortcuts do nothing in
  // updater mode.
  if (engineeringView_ && mode_ == EngineeringMode::Engineering) engineeringView_->sendButtonPressed();
}

void UpdaterMainViewController::cancelPressed() {
  if (engineeringView_ && engineeringView_->isSendingInProgress) engineeringView_->sendButtonPressed();
}

void UpdaterMainViewController::addIdentityRequest() {
  if (engineeringView_ && mode_ == EngineeringMode::Engineering) engineeringView_->addIdentityRequest();
}

void UpdaterMainViewController::localUpdatePressed() {
  // The local install runs only in updater mode; from the engineering mode the menu item does
  // nothing.
  if (updaterView_ && mode_ == EngineeringMode::Updater) updaterView_->performLocalUpdate();
}

void UpdaterMainViewController::bringToFront() {
  // A minimized window is restored first, because raise and activate alone leave it minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void UpdaterMainViewController::quitAction() {
  // The user is left with the application that runs instead of this one.
  if (options_.anotherInstance) {
    // Only another copy of this application is asked to come forward; activateSibling covers the
    // lumoRunning case.
    if (options_.activateOther) options_.activateOther();
  } else if (options_.lumoRunning && options_.activateSibling) {
    options_.activateSibling();
  }
  if (options_.quit) {
    // A quit hook, when given, replaces QApplication::quit.
    options_.quit();
  } else {
    QApplication::quit();
  }
}

void UpdaterMainViewController::closeEvent(QCloseEvent* event) {
  // The updater lets go of its ports before the window closes, whichever way the close was
  // started.
  if (updaterView_) updaterView_->viewWillDisappear();
  QMainWindow::closeEvent(event);
}
