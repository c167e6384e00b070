// velorin-update-gui: the desktop application.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "repository/Network.h"
#include "support/Trace.h"
#include "Views/PreferencesDialog.h"
#include "Views/UpdaterMainViewController.h"
#include "Views/UpdaterStyle.h"

namespace {

// Both ends of a local socket pair: the signal handler writes into [1], and Qt's notifier watches
// [0].
int signalPipe[2] = {-1, -1};

// Only write() runs here, which is allowed in a signal handler; the quit itself happens in the
// event loop when the byte arrives.
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM (logout, a service manager) and SIGINT quit like the window's close
// button: the scanner stops and the MIDI ports are closed, not cut off.
void quitOnSignals(QApplication& app) {
  // On failure the handlers are not installed and the signals keep their default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte = 0;
    // The byte is read so that the notifier does not fire again for it.
    [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
    // Closing the windows first gives them the same close events as the close button.
    QApplication::closeAllWindows();
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by the signal are restarted rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const BundleInfo bundle = BundleInfo::current();
  QApplication::setApplicationName(bundle.name);
  QApplication::setApplicationVersion(bundle.shortVersion);
  QApplication::setDesktopFileName(QStringLiteral("velorin-update"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/app-icon.svg")));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Keeps Velorin pedals up to date."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption repository(
      QStringLiteral("repository"),
      QStringLiteral("The firmware repository's base URL (http://, https:// or file://); default: "
                     "$VELORIN_REPOSITORY, else the built-in one."),
      QStringLiteral("url"));
  parser.addOption(repository);
  parser.process(app);
  const QString url = parser.value(repository);
  // Only a scheme given on the command line is checked here.
  if (parser.isSet(repository) && !url.startsWith("http://") && !url.startsWith("https://") &&
      !url.startsWith("file://")) {
    qCritical("velorin-update-gui: --repository needs an http://, https:// or file:// URL");
    // 64 is the usage-error exit status of the sysexits convention.
    return 64;
  }
  // Before anything asks the repository.
  Trace::print("Firmware repository: %s\n", Updater::Network::chooseServerPath(url.toStdString()).c_str());
  PreferencesDialog::apply();

  LumoFont::registerBundled();
  quitOnSignals(app);

  AppInstance instance(bundle.identifier);
  UpdaterMainViewController::Options options;
  options.bundle = bundle;
  // acquire fails when another instance already holds the identifier.
  options.anotherInstance = !instance.acquire();
  options.lumoRunning = !options.anotherInstance && AppInstance::runningProcesses(QStringLiteral("Lumo")) == 1;
  options.activateOther = [&instance] { instance.activateOther(); };
  options.activateSibling = [] { AppInstance::activateApplication(QString::fromLatin1(AppInstance::kSiblingIdentifier)); };
  UpdaterMainViewController window(options);
  // Only the instance that holds the identifier listens; its callback brings this window to the
  // front.
  if (!options.anotherInstance) instance.listen([&window] { window.bringToFront(); });
  window.show();
  // Where no window manager hands it the keyboard (a kiosk, a virtual
  // display), the window takes it: keyboard users start on it.
  window.activateWindow();
  return QApplication::exec();
}
