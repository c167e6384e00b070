#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "Bridge/UpdaterDeviceWrapper.h"
#include "Bridge/UpdaterViewModelWrapper.h"

class QLabel;
class QListWidget;
class AlertViewController;
class AnimatedImageView;
class DrawnButton;
class GearTrainView;
class GearView;

// The address that the error screen's support link writes to.
inline constexpr const char* kSupportEmail = "support@velorin.example";

// One row of the side panel: the pedal's picture and name, and a ribbon
// when the pedal cannot be updated from here as it is connected.
class UpdaterDeviceCell : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 58;
  static constexpr int kImageHeight = 38;
  explicit UpdaterDeviceCell(QWidget* parent = nullptr);
  void configure(const UpdaterDeviceWrapper& device, int index);

  QLabel* name = nullptr;
  QLabel* image = nullptr;
  QLabel* isChainedRibbonView = nullptr;
  int index = -1;
};

// The side panel: every pedal found, one row each; a click selects one.
class RightPanelViewController : public QWidget {
  Q_OBJECT

 public:
  enum class ConnectionAlertType { chain, unsupported };

  explicit RightPanelViewController(QWidget* parent = nullptr);
  void setViewModel(UpdaterViewModelWrapper* viewModel);
  void reloadData();
  // A click on row r; ignored when r is not a row.
  void rowClicked(int row);

  std::function<void()> deviceSelected;
  std::function<void(ConnectionAlertType)> showAlert;
  QListWidget* table = nullptr;

 private:
  QPointer<UpdaterViewModelWrapper> viewModel_;
  QList<UpdaterDeviceWrapper> shown_;
};

// The updater's screen: searching, the selected pedal with its versions and
// install button, update progress, the result, the power-cycle hint after a
// DFU download, and the error screen; a side panel lists all pedals.
// Everything the view model reports arrives through queued connections, so
// the view is only ever touched on the user-interface thread.
class UpdaterView : public QWidget {
  Q_OBJECT

 public:
  explicit UpdaterView(UpdaterViewModelWrapper* viewModel, QWidget* parent = nullptr);
  ~UpdaterView() override;

  UpdaterViewModelWrapper* viewModel() const { return viewModel_; }

  // The view leaves the window (the engineering mode is shown, the window
  // closes): the view model's scanning stops. And comes back: it starts again.
  void viewWillDisappear();
  void viewWillAppear();

  void updateUIToState(int state);
  void updateDeviceInfo();
  void setProgress(const QString& message, float value);
  void rightPanelBadgeUpdate(int count);
  void makeRightPanelVisible(bool visible);
  void performLocalUpdate();
  // The chosen files that a local update may use: existing files (not
  // folders) ending in .dfu or .syx (exactly so), as canonical paths.
  static QStringList filterPickedFiles(const QStringList& chosen);

  // Replaces the open-file panel (tests, automation).
  std::function<QStringList()> pickFiles;
  // Runs once at the next change of screen.
  std::function<void()> customSwitchStateAction;
  bool isAlertShown = false;
  bool isRightPanelShown = false;

  // Screens and controls, by the names the program uses for them.
  QWidget* connectionView = nullptr;
  GearTrainView* gearsView = nullptr;
  GearView* gearR1View = nullptr;
  GearView* gearR2View = nullptr;
  QWidget* mainView = nullptr;
  QWidget* tabBar = nullptr;
  QWidget* titleStack = nullptr;
  DrawnButton* rightPanelButton = nullptr;
  QLabel* rightPanelBadge = nullptr;
  QLabel* rightPanelLabel = nullptr;
  QLabel* deviceImage = nullptr;
  QLabel* deviceNameLabel = nullptr;
  QLabel* deviceTypeLabel = nullptr;
  QLabel* deviceVersionLabel = nullptr;
  QLabel* availableVersionLabel = nullptr;
  QLabel* deviceVersionValueLabel = nullptr;
  QLabel* availableVersionValueLabel = nullptr;
  DrawnButton* updateButton = nullptr;
  QLabel* updateButtonLabel = nullptr;
  DrawnButton* localUpdateButton = nullptr;
  // Beneath the buttons: why INSTALL UPDATE cannot work now.
  QLabel* updateReasonLabel = nullptr;
  bool euroRackLayout = false;  // the picture of a tall module
  RightPanelViewController* rightPanelController = nullptr;
  QWidget* rightPanel = nullptr;
  QWidget* infoView = nullptr;
  QWidget* updateProcessView = nullptr;
  QWidget* progressBar = nullptr;
  QWidget* progressValue = nullptr;
  QLabel* progressLabel = nullptr;
  DrawnButton* cancelButton = nullptr;
  QLabel* cancelButtonText = nullptr;
  DrawnButton* reinstallButton = nullptr;
  QLabel* reinstallButtonText = nullptr;
  QWidget* errorView = nullptr;
  QWidget* reconnectView = nullptr;
  AnimatedImageView* powerImage = nullptr;
  QWidget* resultView = nullptr;
  QLabel* resultIcon = nullptr;
  QLabel* resultLabel = nullptr;
  QPointer<AlertViewController> alert;

 public slots:
  void updatePressed();
  void cancelUpdate();
  void reinstall();
  void showFilePicker();
  void mailClicked();
  void rightPanelButtonPressed();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void setupMainViewStyle();
  void cleanState();
  void setScanState();
  void setDeviceInfoState();
  void setUpdateProcessState();
  void setUpdateResultState(bool isOk);
  void setDFUUpdateState();
  void setReconnectState();
  void setErrorState();
  void styleUpdateButton(int status);
  void showCompatibilityAlert(std::function<void()> onContinue);
  void showInvalidConnectionAlert(RightPanelViewController::ConnectionAlertType type);
  AlertViewController* raiseAlert();
  void layoutProgress();
  // Tells assistive technology to read the label out now.
  static void announce(QLabel* label);

  QPointer<UpdaterViewModelWrapper> viewModel_;
  float progress_ = 0;
  QVariantAnimation* rightPanelAnimation_ = nullptr;
  bool closed_ = false;
  QString lastShown_;  // the pedal and version last put on the panel
  int shownType_ = -1;      // the pedal whose picture is shown
  int styledStatus_ = -1;   // the status the install button is styled for
};
