#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QKeyEvent;
class QLabel;
class QPushButton;

// What an alert says and which buttons it has.
struct UpdaterAlertDescription {
  QString title;
  QString description;
  QString explanation;
  bool showExplanation = true;
  bool showCloseButton = true;
  bool showCancelButton = false;
  QString closeButtonTitle;
  QString cancelButtonTitle = QStringLiteral("CANCEL");
};

// Every message that stops the user.
class UpdaterAlertTypes {
 public:
  enum Kind {
    anotherInstanceIsRunning,
    lumoIsRunning,
    incompatibleFirmware,
    incompatibleFirmwareDevelop,
    midiChain,
    invalidConnection,
  };

  static UpdaterAlertTypes makeAnotherInstanceIsRunning(const QString& appName) {
    return {anotherInstanceIsRunning, appName};
  }
  static UpdaterAlertTypes makeLumoIsRunning(const QString& appName) { return {lumoIsRunning, appName}; }
  UpdaterAlertTypes(Kind kind, QString appName = {}) : kind_(kind), appName_(std::move(appName)) {}

  Kind kind() const { return kind_; }
  UpdaterAlertDescription description() const;

 private:
  Kind kind_;
  QString appName_;  // for the two start-up alerts
};

// The in-window alert panel: laid over the view that raises it, covering and
// blocking it. The raising view says what the buttons do; the panel never
// removes itself.
class AlertViewController : public QWidget {
  Q_OBJECT

 public:
  explicit AlertViewController(QWidget* parent = nullptr);

  void setup(const UpdaterAlertTypes& type);

  std::function<void()> closeAction;
  std::function<void()> cancelAction;

  QLabel* alertTitle = nullptr;
  QLabel* alertDescription = nullptr;
  QLabel* explanation = nullptr;
  QPushButton* closeButton = nullptr;
  QPushButton* cancelButton = nullptr;

 public slots:
  void close();
  void cancel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape chooses the cancel button, where the alert has one.
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void focusFirstButton();
};
