#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>

class QAction;
class QLocalServer;
class QLockFile;

#include "Views/AlertView.h"
#include "Views/EngineeringView.h"
#include "Views/UpdaterView.h"

// What the application knows of itself.
struct BundleInfo {
  QString shortVersion;  // "0.1.0"
  QString buildVersion;  // "57"; may be empty
  QString identifier;    // "io.velorin.Update"
  QString name;          // "Velorin Update"

  static BundleInfo current();
  // "Velorin Update v0.1.0.57", or "Velorin Update" without both versions.
  QString windowTitle() const;
  // "Updater v0.1.0.57", or empty without both versions.
  QString splashVersion() const;
};

// Whether this copy may run: no other copy of the application (a lock in the
// user's runtime folder, and a local socket through which a second copy asks
// the first to come to the front), and the sibling editor not running.
class AppInstance {
 public:
  explicit AppInstance(QString identifier);
  ~AppInstance();
  // Takes the lock; false when another copy holds it.
  bool acquire();
  bool anotherInstanceIsRunning() const { return another_; }
  // Listens for a second copy; raise runs when one asks.
  void listen(std::function<void()> raise);
  // From the second copy: asks the first to come to the front.
  bool activateOther() const;
  // The number of running processes named like the sibling editor.
  static int runningProcesses(const QString& processName);
  // Asks the desktop application with this identifier to come to the front
  // (org.freedesktop.Application.Activate on the session bus); false when
  // it did not answer.
  static bool activateApplication(const QString& identifier);
  // The sibling editor's application identifier.
  static constexpr const char* kSiblingIdentifier = "io.velorin.Lumo";
  QString lockPath() const;
  QString serverName() const;

 private:
  QString identifier_;
  QLockFile* lock_ = nullptr;
  QLocalServer* server_ = nullptr;
  bool another_ = false;
};

enum class EngineeringMode { Updater = 0, Engineering = 1 };

class SplashScreenController : public QWidget {
  Q_OBJECT

 public:
  explicit SplashScreenController(const BundleInfo& bundle, QWidget* parent = nullptr);
  class QLabel* versionLabel = nullptr;
};

// The application's one window: start-up checks, the splash, and the two
// modes (updater and engineering console) with the menu that switches them.
class UpdaterMainViewController : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    BundleInfo bundle = BundleInfo::current();
    bool anotherInstance = false;
    bool lumoRunning = false;
    int splashMs = 2000;
    // Makes the updater's view model; by default the core's, in standalone mode.
    std::function<UpdaterViewModelWrapper*(QObject*)> makeViewModel;
    // Makes the console's model when the engineering mode is first shown;
    // by default the core's.
    std::function<EngineeringViewModelWrapper*(QObject*)> makeEngineeringModel;
    // Quits the application (after raising the other copy).
    std::function<void()> quit;
    // Brings the other copy to the front.
    std::function<void()> activateOther;
    // Brings the sibling editor to the front (it runs, so this copy quits).
    std::function<void()> activateSibling;
  };

  explicit UpdaterMainViewController(Options options, QWidget* parent = nullptr);
  ~UpdaterMainViewController() override;

  EngineeringMode mode() const { return mode_; }
  UpdaterView* updaterView() const { return updaterView_; }
  EngineeringView* engineeringView() const { return engineeringView_; }
  QWidget* splashScreen() const { return splash_; }
  AlertViewController* alertView() const { return alertView_; }
  QAction* updateMenuItem = nullptr;
  QAction* engineeringMenuItem = nullptr;
  QAction* processMenuItem = nullptr;

 public slots:
  void updaterMenuPressed();
  void engineeringMenuPressed();
  void showEngineeringMode();
  void showUpdateMode();
  void transitionToMain();
  void sendPressed();
  void cancelPressed();
  void addIdentityRequest();
  void localUpdatePressed();
  void bringToFront();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildMenus();
  void quitAction();

  Options options_;
  EngineeringMode mode_ = EngineeringMode::Updater;
  QWidget* container_ = nullptr;
  QPointer<UpdaterView> updaterView_;
  QPointer<EngineeringView> engineeringView_;
  QPointer<QWidget> splash_;
  QPointer<AlertViewController> alertView_;
  bool splashScheduled_ = false;
  QSize updaterSize_{860, 540};
  QSize engineeringSize_{1100, 680};
};
