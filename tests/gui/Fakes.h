/*
 * Two view-model subclasses let the views run without MIDI or a repository. Every getter returns a
 * public field the test sets beforehand, and most actions count or record their call, so a test
 * can check what a view called and with which arguments. FakeEngineeringModel also keeps the
 * callback of the last send, so the test decides when and how an answer comes. The two inline
 * helpers save a widget as a PNG in VELORIN_SCREENSHOT_DIR, or in ./screenshots when that variable
 * is empty.
 */
#pragma once
// Stand-ins for the view models, so that the views can be driven and
// watched without MIDI ports or a repository.
#include <QDir>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "Bridge/EngineeringViewModelWrapper.h"
#include "Bridge/UpdaterViewModelWrapper.h"

class FakeUpdaterModel : public UpdaterViewModelWrapper {
 public:
  int state = 0;
  int status = 0;
  QString name = "Fennick";
  QString deviceVersion = "1.20";
  QString latestVersion = "1.30";
  uint16_t type = 0x1701;
  bool localUpdate = true;
  bool rightPanel = true;
  QList<int> chained;
  QList<int> unsupported;
  bool compatible = true;
  QString refusal;  // why INSTALL UPDATE cannot work; empty: it can

  int updates = 0;
  int cancels = 0;
  int reinstalls = 0;
  int closes = 0;
  int reopens = 0;
  QList<int> selected;
  QList<QStringList> performed;

  // Hands the list to the base class's setDevices, so views see devices as the real wrapper stores
  // them.
  void setList(QList<UpdaterDeviceWrapper> list) { setDevices(std::move(list)); }

  int getState() const override { return state; }
  QString getName() const override { return name; }
  QString getDeviceVersion() const override { return deviceVersion; }
  QString getLatestVersion() const override { return latestVersion; }
  uint16_t getDeviceType() const override { return type; }
  int isUpdateAvailable() const override { return status; }
  bool isLocalUpdateAvailable() const override { return localUpdate; }
  bool isRightPanelAvailable() const override { return rightPanel; }
  // Only the indexes listed in chained, or in unsupported below, answer true.
  bool isDeviceChained(int index) const override { return chained.contains(index); }
  bool isConnectionUnsupported(int index) const override { return unsupported.contains(index); }
  QString updateRefusal() const override { return refusal; }
  void cancelUpdate() override { ++cancels; }
  void reinstall() override { ++reinstalls; }
  void viewLoaded() override {}
  void selectDevice(int index) override { selected.append(index); }
  void close() override { ++closes; }
  void reopen() override { ++reopens; }
  void performUpdateToLatestVersion() override { ++updates; }
  // An empty list of paths is never compatible, even with compatible set.
  bool isCompatible(const QStringList& paths) const override { return compatible && !paths.isEmpty(); }
  // Each call appends its whole list of paths, so the order of calls is kept.
  void performUpdate(const QStringList& paths) override { performed.append(paths); }
};

class FakeEngineeringModel : public EngineeringViewModelWrapper {
 public:
  QStringList ins;
  QStringList outs;
  int selectedIn = 0;
  int selectedOut = 0;
  QList<int> inSelections;
  QList<int> outSelections;
  QString sentText;
  SendCallback pending;
  int cancels = 0;
  bool waitType = false;
  bool delayOn = false;
  int delayMs = 0;

  FakeEngineeringModel() : EngineeringViewModelWrapper(NoModel{}, nullptr) {}
  void start() override {}
  // QStringList::value gives an empty string for an index out of range.
  QString inPortName(int i) const override { return ins.value(i); }
  QString outPortName(int i) const override { return outs.value(i); }
  int inPortCount() const override { return static_cast<int>(ins.size()); }
  int outPortCount() const override { return static_cast<int>(outs.size()); }
  int selectedInPort() const override { return selectedIn; }
  int selectedOutPort() const override { return selectedOut; }
  // Each selection is recorded and also becomes the selected port, so later reads see it.
  void selectInPort(int index) override {
    inSelections.append(index);
    selectedIn = index;
  }
  void selectOutPort(int index) override {
    outSelections.append(index);
    selectedOut = index;
  }
  void setSendType(bool wait) override { waitType = wait; }
  void setDelayTime(bool enabled, int ms) override {
    delayOn = enabled;
    delayMs = ms;
  }
  // The callback is kept so the test can answer later. A second send replaces the first one's
  // callback.
  void send(const QString& text, SendCallback callback) override {
    sentText = text;
    pending = std::move(callback);
  }
  void cancel() override { ++cancels; }
};

// Where the tests leave pictures of the screens they show.
inline QString screenshotPath(const QString& name) {
  // An unset or empty variable falls back to the current folder's "screenshots". mkpath creates
  // the folder when it is missing.
  QString folder = qEnvironmentVariable("VELORIN_SCREENSHOT_DIR");
  if (folder.isEmpty()) folder = QDir::currentPath() + "/screenshots";
  QDir().mkpath(folder);
  return QDir(folder).filePath(name + ".png");
}

// The widget is rendered to a pixmap and saved. A failed save is not reported.
inline void saveScreenshot(QWidget* widget, const QString& name) { widget->grab().save(screenshotPath(name)); }
