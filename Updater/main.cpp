// velorin-update-gui: the desktop application.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "Updater/Network.h"
#include "Views/UpdaterMainViewController.h"
#include "Views/UpdaterStyle.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const BundleInfo bundle = BundleInfo::current();
  QApplication::setApplicationName(bundle.name);
  QApplication::setApplicationVersion(bundle.shortVersion);
  // Ties the running windows to the velorin-update desktop entry.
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
  // Handles --help and --version itself and ends the program on an unknown option.
  parser.process(app);
  if (parser.isSet(repository)) {
    const QString url = parser.value(repository);
    if (!url.startsWith("http://") && !url.startsWith("https://") && !url.startsWith("file://")) {
      qCritical("velorin-update-gui: --repository needs an http://, https:// or file:// URL");
      return 64;
    }
    // Set before any window exists, so all later network access uses this base URL.
    Updater::Network::setServerPath(url.toStdString());
  }

  LumoFont::registerBundled();

  AppInstance instance(bundle.identifier);
  UpdaterMainViewController::Options options;
  options.bundle = bundle;
  // acquire() fails when another copy holds the lock. That copy is the one to bring forward.
  options.anotherInstance = !instance.acquire();
  // The editor is checked only by the first copy, and only exactly one running process counts.
  options.lumoRunning = !options.anotherInstance && AppInstance::runningProcesses(QStringLiteral("Lumo")) == 1;
  // Captures instance by reference. instance is declared before window, so it outlives it.
  options.activateOther = [&instance] { instance.activateOther(); };
  UpdaterMainViewController window(options);
  // Only the copy holding the lock listens for later copies asking it to come forward.
  if (!options.anotherInstance) instance.listen([&window] { window.bringToFront(); });
  window.show();
  return QApplication::exec();
}
