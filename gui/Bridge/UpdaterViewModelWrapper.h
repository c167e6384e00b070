#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Bridge/UpdaterDeviceWrapper.h"

namespace Updater {
class CoreViewModel;
class DeviceInfo;
struct UpdaterDevice;
}  // namespace Updater

// The screens of the updater view, one per view state (Updater::ViewState
// 0-8; 1, never sent, is the search screen).
enum class UpdaterScreen { Searching, Pedal, Updating, Updated, Failed, Downloading, PowerCycle, PedalLost };

// Whether an action of the view can be pressed now, and why not.
struct UpdaterAction {
  bool canPress = false;
  QString whyNot;  // a sentence for a musician; empty when it can be pressed
};

// Stands between the updater's views and the core view model. The model's
// callbacks arrive on its own threads (scanner, dispatch queue, repository);
// the wrapper turns each into a signal, emitted on that thread. Views connect
// to the signals with queued connections, so that their slots run on the
// user-interface thread and no view is touched from another one.
//
// The queries are virtual so that views can be shown and tested against a
// stand-in without a core behind it.
class UpdaterViewModelWrapper : public QObject {
  Q_OBJECT

 public:
  // Without a view model: no pedals, nothing acts (stand-ins derive from it).
  explicit UpdaterViewModelWrapper(QObject* parent = nullptr);
  // Wraps model (not owned: it must outlive the wrapper) and registers the
  // wrapper's five callbacks on it.
  explicit UpdaterViewModelWrapper(Updater::CoreViewModel* model, QObject* parent = nullptr);
  // Wraps a model of its own, which goes with the wrapper: the callbacks are
  // cut first, then the model stops its threads (a running update ends at
  // its next cancellation point) and is destroyed.
  explicit UpdaterViewModelWrapper(std::unique_ptr<Updater::CoreViewModel> model, QObject* parent = nullptr);
  ~UpdaterViewModelWrapper() override;

  Updater::CoreViewModel* viewModel() const { return model_; }

  virtual int getState() const;
  virtual QString getName() const;
  virtual QString getDeviceVersion() const;
  virtual QString getLatestVersion() const;
  virtual uint16_t getDeviceType() const;
  virtual int isUpdateAvailable() const;
  virtual bool isLocalUpdateAvailable() const;
  virtual bool isRightPanelAvailable() const;
  virtual bool isDeviceChained(int index) const;
  virtual bool isConnectionUnsupported(int index) const;
  // Why INSTALL UPDATE cannot work now, in a sentence for a musician; empty
  // when it can (or when there is no view model).
  virtual QString updateRefusal() const;

  virtual void cancelUpdate();
  virtual void reinstall();
  virtual void viewLoaded();
  virtual void selectDevice(int index);
  virtual void close();
  // After close: the scanner's daemon and the view model's scanner run again.
  virtual void reopen();
  // Only while an update is available or the pedal is up to date.
  virtual void performUpdateToLatestVersion();
  // True without a view model.
  virtual bool isCompatible(const QStringList& paths) const;
  virtual void performUpdate(const QStringList& paths);

  // The device list as the views see it: the view model's rows, taken over
  // on the model's scanner thread, read on the user-interface thread.
  int deviceCount() const;
  UpdaterDeviceWrapper getDevice(int index) const;
  QList<UpdaterDeviceWrapper> devices() const;
  void fillDevices(const std::vector<Updater::UpdaterDevice>& rows);

  // What each model callback does; public so that the conversions can be
  // exercised without a running model.
  void onList(const std::vector<Updater::UpdaterDevice>& rows);
  void onModel(const std::shared_ptr<Updater::DeviceInfo>& device);
  void onState(int state);
  void onUpdate(const std::string& text, float progress);
  void onDfuUpdate(float progress);

  // What the views show and allow, decided here so that they only draw.
  static UpdaterScreen screenFor(int state);
  UpdaterScreen screen() const { return screenFor(getState()); }
  // INSTALL UPDATE (or REINSTALL UPDATE): pressable when an update is
  // available or the pedal is up to date and nothing stands in the way.
  UpdaterAction installAction() const;
  // The pedal's picture is a tall module's (Eurorack), drawn taller.
  static bool isTallPicture(uint16_t code);
  // The open-file panel's filter, and the chosen files a local update may
  // use: existing files (not folders) ending in .dfu or .syx (exactly so),
  // as canonical paths.
  static QString firmwareFileFilter();
  static QStringList usableFirmwareFiles(const QStringList& chosen);

  // The text of DFU progress: "Firmware loading 50%".
  static QString dfuProgressText(float progress);
  // A progress text with its percentage in whole percent, never rounded up
  // to a 100% that has not been reached: "Programming 34.7826%" gives
  // "Programming 34%". Other texts as they are.
  static QString wholePercent(const QString& text);
  // The view model's reason why an update cannot start (its lastFailure()
  // wording) as the window says it.
  static QString musicianReason(const std::string& reason);

 signals:
  void viewStateUpdated(int state);
  void deviceDataUpdated(UpdaterDeviceWrapper device);
  void deviceListUpdated();
  void loadProcessUpdated(QString text, float progress);

 protected:
  void setDevices(QList<UpdaterDeviceWrapper> devices);

 private:
  struct Lifeline {
    std::mutex mutex;
    UpdaterViewModelWrapper* wrapper = nullptr;  // guarded by mutex
  };

  std::unique_ptr<Updater::CoreViewModel> owned_;
  Updater::CoreViewModel* model_ = nullptr;
  std::shared_ptr<Lifeline> lifeline_;
  mutable QMutex devicesLock_;
  QList<UpdaterDeviceWrapper> devices_;  // guarded by devicesLock_
};

// Makes the updater's view model for the desktop application.
class UpdaterMainViewModel {
 public:
  // A core view model in standalone mode (its scanner starts at once), and
  // a wrapper that owns it. One such model at a time: they share the
  // process's device scanner, which the model stops when it goes.
  UpdaterViewModelWrapper* getUpdaterViewModel(QObject* parent = nullptr);
  // One following only the pedal with this ESN (embedded use, as in
  // UpdaterWindow), owned by its wrapper likewise.
  UpdaterViewModelWrapper* getEmbeddedViewModel(const std::string& esn, QObject* parent = nullptr);
};
