#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>

class QAction;

#include "Views/AlertView.h"
#include "Views/AppInstance.h"
#include "Views/BundleInfo.h"
#include "Views/EngineeringView.h"
#include "Views/SplashScreen.h"
#include "Views/UpdaterView.h"

enum class EngineeringMode { Updater = 0, Engineering = 1 };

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
  void preferencesPressed();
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
