#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class EngineeringViewModel;

// Stands between the engineering view and the console model. The model's
// callbacks arrive on its threads (port watcher, MIDI input, send queue) and
// become signals emitted there; the view connects with queued connections.
// Virtual so that the view can be tested against a stand-in.
class EngineeringViewModelWrapper : public QObject {
  Q_OBJECT

 public:
  using SendCallback = std::function<void(bool done, float progress)>;

  // Makes the console model (without starting it).
  explicit EngineeringViewModelWrapper(QObject* parent = nullptr);
  ~EngineeringViewModelWrapper() override;

  // Registers the callbacks and starts the model's port watcher.
  virtual void start();

  virtual QString inPortName(int index) const;   // 0-based
  virtual QString outPortName(int index) const;  // 0-based
  virtual int inPortCount() const;
  virtual int outPortCount() const;
  virtual int selectedInPort() const;   // 1-based, 0 none
  virtual int selectedOutPort() const;  // 1-based, 0 none
  virtual void selectInPort(int index);
  virtual void selectOutPort(int index);
  virtual void setSendType(bool waitForResponse);
  virtual void setDelayTime(bool enabled, int milliseconds);
  // callback runs on the model's send thread.
  virtual void send(const QString& text, SendCallback callback);
  virtual void cancel();

  static QString fileToMidiString(const QString& path);

 signals:
  void portListUpdated();
  void inputTextAdded(QString text);
  void systemOutput(QString text, int kind);
  void systemInput(QString text, int kind);

 protected:
  // A stand-in without a model.
  struct NoModel {};
  EngineeringViewModelWrapper(NoModel, QObject* parent);

 private:
  std::unique_ptr<EngineeringViewModel> model_;
};
