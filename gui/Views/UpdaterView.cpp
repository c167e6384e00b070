/*
 * Builds and drives the updater's screen. It has a tab bar whose button slides out a side panel
 * listing the connected pedals, a search screen with turning gears, and a pedal screen whose lower
 * part shows one of five panels: actions, progress, result, power cycle or error. The view model
 * reports from its own threads; queued connections bring each report to this thread, where
 * updateUIToState picks a screen and updateDeviceInfo refreshes the pedal panel.
 * RightPanelViewController rebuilds its rows of UpdaterDeviceCell only when the device list
 * changes, and turns a click into either an alert or a pedal choice. Only one alert is shown at a
 * time.
 */
#include "Views/UpdaterView.h"

#include <QAccessible>
#include <QDesktopServices>
#include <algorithm>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "support/Trace.h"
#include "Views/AlertView.h"
#include "Views/UpdaterStyle.h"
#include "Views/Widgets.h"

namespace {

// Open width of the side panel: the animation runs between 0 and this value, and each row's size
// hint is 4 less.
constexpr int kRightPanelWidth = 220;
constexpr int kDeviceImageHeight = 150;
// Pedals whose picture the model marks as tall get this height instead of kDeviceImageHeight.
constexpr int kEuroRackImageHeight = 230;

// Every label gets a transparent background so the background painted on its parent shows through.
QLabel* makeLabel(const QString& objectName, const QFont& font, const QColor& colour, const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(UpdaterStyle::cssColor(colour)));
  return label;
}

// Goes through setStyleSheetIfChanged, so the repeated calls made on each report restyle the label
// only when the colour really changes.
void setTextColour(QLabel* label, const QColor& colour) {
  UpdaterStyle::setStyleSheetIfChanged(
      label, QStringLiteral("color: %1; background: transparent;").arg(UpdaterStyle::cssColor(colour)));
}

// A drawn button: a rounded frame with a caption in its middle.
DrawnButton* makeButton(const QString& objectName, QLabel** caption, const QString& text, int width) {
  // The caption is handed back through the out parameter so callers can recolour and retitle it
  // later; it lets mouse events through, so a click on the text reaches the button. Every such
  // button is 40 high.
  auto* button = new DrawnButton(objectName);
  button->setFixedSize(width, 40);
  *caption = makeLabel(objectName + "Label", LumoFont::get(LumoFontType::bold, 14), ColorSet::AccentText());
  (*caption)->setAlignment(Qt::AlignCenter);
  (*caption)->setAttribute(Qt::WA_TransparentForMouseEvents);
  button->setCaption(*caption, text);
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(*caption);
  return button;
}

// A bare widget with an object name, which paintBackground's selector needs.
QWidget* makeScreen(const QString& objectName) {
  auto* screen = new QWidget;
  screen->setObjectName(objectName);
  return screen;
}

}  // namespace

// ---- side panel -------------------------------------------------------------------------

UpdaterDeviceCell::UpdaterDeviceCell(QWidget* parent) : QWidget(parent) {
  // One pedal row: picture, name, and a ribbon shown when the pedal cannot be chosen. The fixed
  // height kHeight matches the row size hint set in reloadData.
  setObjectName("UpdaterDeviceCell");
  setFixedHeight(kHeight);
  image = new QLabel;
  image->setObjectName("image");
  image->setFixedHeight(kImageHeight);
  image->setAlignment(Qt::AlignCenter);
  name = makeLabel("name", LumoFont::get(LumoFontType::bold, 13), ColorSet::SecondaryText());
  isChainedRibbonView = makeLabel("isChainedRibbonView", LumoFont::get(LumoFontType::bold, 9), ColorSet::AccentText(),
                                  QStringLiteral("RECONNECT"));
  isChainedRibbonView->setAlignment(Qt::AlignCenter);
  // Replaces the sheet makeLabel gave it, so the ribbon is filled with the close colour.
  isChainedRibbonView->setStyleSheet(QStringLiteral("color: %1; background-color: %2; border-radius: 3px; padding: 1px 4px;")
                                         .arg(UpdaterStyle::cssColor(ColorSet::AccentText()),
                                              UpdaterStyle::cssColor(ColorSet::named("Close"))));
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addStretch();
  column->addWidget(name);
  column->addWidget(isChainedRibbonView, 0, Qt::AlignLeft);
  column->addStretch();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(10);
  row->addWidget(image);
  row->addLayout(column, 1);
}

void UpdaterDeviceCell::configure(const UpdaterDeviceWrapper& device, int row) {
  // The row index is stored; reloadData calls this once for each row it makes.
  index = row;
  name->setText(device.name);
  const QString asset = UpdaterStyle::deviceImageName(device.fidpid);
  const QPixmap picture = UpdaterStyle::deviceImage(device.fidpid, kImageHeight);
  image->setPixmap(picture);
  image->setAccessibleName(device.name);
  // As wide as the picture is at this height.
  image->setFixedWidth(asset.isEmpty() ? kImageHeight : qRound(kImageHeight * UpdaterStyle::aspectRatio(asset)));
  // These are the same two flags that make rowClicked show an alert instead of choosing the pedal.
  isChainedRibbonView->setVisible(device.isChained || device.isConnectionUnsupported);
}

RightPanelViewController::RightPanelViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("rightPanelController");
  table = new QListWidget;
  table->setObjectName("rightPanelTable");
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setFrameShape(QFrame::NoFrame);
  table->setStyleSheet(QStringLiteral("QListWidget { background-color: %1; border: none; }"
                                      " QListWidget::item:selected { background-color: %2; }")
                           .arg(UpdaterStyle::cssColor(ColorSet::named("RightPanelBackground")),
                                UpdaterStyle::cssColor(ColorSet::Secondary())));
  table->setAccessibleName(QStringLiteral("Pedals"));
  // The row is looked up when the click happens, so it stays correct after the list is rebuilt.
  connect(table, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { rowClicked(table->row(item)); });
  // Enter on a row chooses it as a click does.
  connect(table, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { rowClicked(table->row(item)); });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(table);
}

void RightPanelViewController::setViewModel(UpdaterViewModelWrapper* viewModel) {
  viewModel_ = viewModel;
  reloadData();
}

void RightPanelViewController::reloadData() {
  // With no model the list is empty, and an empty list clears the table.
  const QList<UpdaterDeviceWrapper> devices = viewModel_ ? viewModel_->devices() : QList<UpdaterDeviceWrapper>();
  // The view model reports several times a second; the rows are made again
  // only when the list changed.
  if (devices == shown_ && table->count() == devices.size()) return;
  shown_ = devices;
  table->clear();
  for (int row = 0; row < devices.size(); ++row) {
    auto* item = new QListWidgetItem(table);
    item->setSizeHint(QSize(kRightPanelWidth - 4, UpdaterDeviceCell::kHeight));
    const UpdaterDeviceWrapper& device = devices.at(row);
    item->setData(Qt::AccessibleTextRole, device.name);
    // Screen readers hear why a pedal cannot be chosen.
    if (device.isChained || device.isConnectionUnsupported)
      item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("Cannot be updated as it is connected"));
    auto* cell = new UpdaterDeviceCell;
    cell->configure(devices.at(row), row);
    table->setItemWidget(item, cell);
  }
}

void RightPanelViewController::rowClicked(int row) {
  // Checked against the model's current count, since the click may come from a row made before the
  // list shrank.
  if (!viewModel_ || row < 0 || row >= viewModel_->deviceCount()) return;
  if (viewModel_->isDeviceChained(row)) {
    // Chained is checked before unsupported, so a pedal that is both gets the chain alert.
    if (showAlert) showAlert(ConnectionAlertType::chain);
  } else if (viewModel_->isConnectionUnsupported(row)) {
    if (showAlert) showAlert(ConnectionAlertType::unsupported);
  } else {
    viewModel_->selectDevice(row);
    // The updater view sets this callback to close the panel once a pedal is chosen.
    if (deviceSelected) deviceSelected();
  }
}

// ---- the updater view --------------------------------------------------------------------

UpdaterView::UpdaterView(UpdaterViewModelWrapper* viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("UpdaterView");
  build();
  setupMainViewStyle();

  // The button shows only when the model offers the panel; the badge waits for the first list
  // report.
  rightPanelButton->setVisible(viewModel_ && viewModel_->isRightPanelAvailable());
  rightPanelBadge->hide();

  rightPanelController->setViewModel(viewModel_);
  rightPanelController->deviceSelected = [this] { makeRightPanelVisible(false); };
  rightPanelController->showAlert = [this](RightPanelViewController::ConnectionAlertType type) {
    showInvalidConnectionAlert(type);
  };

  if (viewModel_) {
    // The view model reports on its own threads; queued connections bring
    // every report to this view's thread.
    connect(viewModel_, &UpdaterViewModelWrapper::viewStateUpdated, this,
            [this](int state) {
              updateUIToState(state);
              rightPanelController->reloadData();
            },
            Qt::QueuedConnection);
    // State and device reports both reload the rows; reloadData returns early when the list is
    // unchanged, so the repeated calls cost little.
    connect(viewModel_, &UpdaterViewModelWrapper::deviceDataUpdated, this,
            [this](const UpdaterDeviceWrapper&) {
              updateDeviceInfo();
              rightPanelController->reloadData();
            },
            Qt::QueuedConnection);
    connect(viewModel_, &UpdaterViewModelWrapper::loadProcessUpdated, this,
            [this](const QString& text, float value) {
              // Each progress report is written to the trace before it moves the bar.
              Trace::print("%s %f\n", text.toUtf8().constData(), static_cast<double>(value));
              setProgress(text, value);
            },
            Qt::QueuedConnection);
    connect(viewModel_, &UpdaterViewModelWrapper::deviceListUpdated, this,
            [this] {
              // The badge count, the button's visibility and the rows all follow each change of
              // the list.
              rightPanelBadgeUpdate(viewModel_->deviceCount());
              rightPanelButton->setVisible(viewModel_->isRightPanelAvailable());
              rightPanelController->reloadData();
            },
            Qt::QueuedConnection);
  }
  // Sets the first screen from the model's current state, or from state 0 with no model.
  // viewLoaded comes last, after the connections are made, so no report sent from then on is lost.
  updateUIToState(viewModel_ ? viewModel_->getState() : 0);
  updateDeviceInfo();
  if (viewModel_) viewModel_->viewLoaded();
}

UpdaterView::~UpdaterView() = default;

void UpdaterView::build() {
  // Tab bar: the title, and the button that opens the side panel.
  tabBar = new QWidget;
  tabBar->setObjectName("tabBar");
  tabBar->setFixedHeight(54);
  titleStack = new QWidget;
  titleStack->setObjectName("titleStack");
  auto* titleLayout = new QHBoxLayout(titleStack);
  titleLayout->setContentsMargins(0, 0, 0, 0);
  auto* logo = new QLabel;
  logo->setObjectName("appLogo");
  logo->setPixmap(UpdaterStyle::image("app-icon", QSize(28, 28)));
  titleLayout->addWidget(logo);
  titleLayout->addWidget(makeLabel("appTitle", LumoFont::get(LumoFontType::bold, 16), ColorSet::SecondaryText(),
                                   QStringLiteral("VELORIN UPDATE")));
  rightPanelButton = new DrawnButton("rightPanelButton");
  rightPanelButton->setFixedSize(116, 34);
  rightPanelButton->setText(QStringLiteral("PEDALS"));
  rightPanelButton->setAccessibleDescription(QStringLiteral("Shows or hides the list of connected pedals"));
  auto* pedalsCaption = makeLabel("rightPanelCaption", LumoFont::get(LumoFontType::bold, 13), ColorSet::SecondaryText(),
                                  QStringLiteral("PEDALS"));
  // The caption and the badge let mouse events through, so a click anywhere on the button reaches
  // it.
  pedalsCaption->setAttribute(Qt::WA_TransparentForMouseEvents);
  rightPanelBadge = new QLabel;
  rightPanelBadge->setObjectName("rightPanelBadge");
  rightPanelBadge->setAttribute(Qt::WA_TransparentForMouseEvents);
  rightPanelBadge->setFixedSize(22, 16);
  rightPanelLabel = makeLabel("rightPanelLabel", LumoFont::get(LumoFontType::bold, 10), ColorSet::AccentText(), "0");
  rightPanelLabel->setAlignment(Qt::AlignCenter);
  auto* badgeLayout = new QHBoxLayout(rightPanelBadge);
  badgeLayout->setContentsMargins(0, 0, 0, 0);
  badgeLayout->addWidget(rightPanelLabel);
  auto* buttonLayout = new QHBoxLayout(rightPanelButton);
  buttonLayout->setContentsMargins(12, 0, 8, 0);
  buttonLayout->addWidget(pedalsCaption);
  buttonLayout->addStretch();
  buttonLayout->addWidget(rightPanelBadge);
  connect(rightPanelButton, &DrawnButton::clicked, this, &UpdaterView::rightPanelButtonPressed);
  auto* tabLayout = new QHBoxLayout(tabBar);
  tabLayout->setContentsMargins(16, 0, 16, 0);
  tabLayout->addWidget(titleStack);
  tabLayout->addStretch();
  tabLayout->addWidget(rightPanelButton);

  // Search screen: two gears turning against each other.
  connectionView = makeScreen("connectionView");
  // Centres 60 points apart: the teeth mesh. The small gear has ten teeth
  // and five holes, the large one fourteen teeth and six holes.
  gearsView = new GearTrainView(ColorSet::DefaultBackground());
  gearR1View = gearsView->addGear("Gear_r1", 27, 5.0 / 7.0, 5, QPoint(27, 43));
  gearR2View = gearsView->addGear("Gear_r2", 43, -0.5, 2, QPoint(87, 43));
  gearsView->setObjectName("gearsView");
  auto* gears = new QHBoxLayout;
  gears->setSpacing(0);
  gears->addStretch();
  gears->addWidget(gearsView, 0, Qt::AlignVCenter);
  gears->addStretch();
  auto* searching = new QVBoxLayout(connectionView);
  searching->addStretch();
  searching->addLayout(gears);
  searching->addSpacing(18);
  auto* searchTitle = makeLabel("searchTitle", LumoFont::get(LumoFontType::bold, 18), ColorSet::SecondaryText(),
                                QStringLiteral("SEARCHING FOR PEDALS"));
  auto* searchHint = makeLabel("searchHint", LumoFont::get(LumoFontType::regular, 13), ColorSet::SecondaryText(),
                               QStringLiteral("Connect your pedal to this computer with its USB cable."));
  searchTitle->setAlignment(Qt::AlignCenter);
  searchHint->setAlignment(Qt::AlignCenter);
  searching->addWidget(searchTitle);
  searching->addWidget(searchHint);
  searching->addStretch();

  // The selected pedal.
  mainView = makeScreen("mainView");
  deviceImage = new QLabel;
  deviceImage->setObjectName("deviceImage");
  deviceImage->setAlignment(Qt::AlignCenter);
  deviceImage->setMinimumWidth(200);
  deviceImage->setAccessibleDescription(QStringLiteral("Picture of the pedal"));
  deviceNameLabel = makeLabel("deviceNameLabel", LumoFont::get(LumoFontType::bold, 26), ColorSet::SecondaryText());
  deviceTypeLabel = makeLabel("deviceTypeLabel", LumoFont::get(LumoFontType::light, 12), ColorSet::SecondaryText(),
                              QStringLiteral("MIDI CONTROLLER"));
  deviceVersionLabel = makeLabel("deviceVersionLabel", LumoFont::get(LumoFontType::regular, 13),
                                 ColorSet::SecondaryText(), QStringLiteral("INSTALLED FIRMWARE"));
  availableVersionLabel = makeLabel("availableVersionLabel", LumoFont::get(LumoFontType::regular, 13),
                                    ColorSet::SecondaryText(), QStringLiteral("LATEST FIRMWARE"));
  deviceVersionValueLabel = makeLabel("deviceVersionValueLabel", LumoFont::get(LumoFontType::bold, 13),
                                      ColorSet::SecondaryText());
  availableVersionValueLabel = makeLabel("availableVersionValueLabel", LumoFont::get(LumoFontType::bold, 13),
                                         ColorSet::SecondaryText());
  auto* versions = new QGridLayout;
  versions->setHorizontalSpacing(16);
  versions->addWidget(deviceVersionLabel, 0, 0);
  versions->addWidget(deviceVersionValueLabel, 0, 1);
  versions->addWidget(availableVersionLabel, 1, 0);
  versions->addWidget(availableVersionValueLabel, 1, 1);
  // The empty third column takes the spare width, keeping the labels and values packed at the
  // left.
  versions->setColumnStretch(2, 1);

  // What the lower part of the pedal panel shows, one at a time.
  infoView = makeScreen("infoView");
  // updateButtonLabel is kept for styleUpdateButton; the local button's caption is held only here
  // and is found again by object name in setupMainViewStyle.
  updateButton = makeButton("updateButton", &updateButtonLabel, QStringLiteral("INSTALL UPDATE"), 200);
  QLabel* localUpdateCaption = nullptr;
  localUpdateButton = makeButton("localUpdateButton", &localUpdateCaption, QStringLiteral("UPDATE FROM FILE"), 170);
  connect(updateButton, &DrawnButton::clicked, this, &UpdaterView::updatePressed);
  connect(localUpdateButton, &DrawnButton::clicked, this, &UpdaterView::showFilePicker);
  updateButton->setAccessibleDescription(QStringLiteral("Installs the latest firmware into the pedal"));
  localUpdateButton->setAccessibleDescription(QStringLiteral("Installs firmware from .syx or .dfu files you choose"));
  updateReasonLabel = makeLabel("updateReasonLabel", LumoFont::get(LumoFontType::regular, 13),
                                ColorSet::SecondaryText());
  updateReasonLabel->setWordWrap(true);
  // Room for a reason of three lines is kept while there is none, so that
  // the panel, centred on the screen, does not jump when one comes or goes.
  updateReasonLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Three lines in the label's own font, measured once when the view is built.
  updateReasonLabel->setMinimumHeight(3 * updateReasonLabel->fontMetrics().lineSpacing());
  QSizePolicy reasonPolicy = updateReasonLabel->sizePolicy();
  reasonPolicy.setRetainSizeWhenHidden(true);
  updateReasonLabel->setSizePolicy(reasonPolicy);
  updateReasonLabel->hide();
  auto* infoButtons = new QHBoxLayout;
  infoButtons->setContentsMargins(0, 0, 0, 0);
  infoButtons->addWidget(updateButton);
  infoButtons->addWidget(localUpdateButton);
  infoButtons->addStretch();
  auto* infoLayout = new QVBoxLayout(infoView);
  infoLayout->setContentsMargins(0, 0, 0, 0);
  infoLayout->addLayout(infoButtons);
  infoLayout->addWidget(updateReasonLabel);

  updateProcessView = makeScreen("updateProcessView");
  progressLabel = makeLabel("progressLabel", LumoFont::get(LumoFontType::regular, 13), ColorSet::SecondaryText());
  progressBar = new QWidget;
  progressBar->setObjectName("progressBar");
  progressBar->setAccessibleName(QStringLiteral("Update progress"));
  progressBar->setFixedHeight(6);
  // The bar's fill is a child placed by hand rather than by a layout; layoutProgress sets its
  // width from the stored progress.
  progressValue = new QWidget(progressBar);
  progressValue->setObjectName("progressValue");
  cancelButton = makeButton("cancelButton", &cancelButtonText, QStringLiteral("CANCEL"), 120);
  cancelButton->setAccessibleDescription(QStringLiteral("Stops the update"));
  connect(cancelButton, &DrawnButton::clicked, this, &UpdaterView::cancelUpdate);
  auto* processLayout = new QVBoxLayout(updateProcessView);
  processLayout->setContentsMargins(0, 0, 0, 0);
  processLayout->addWidget(progressLabel);
  processLayout->addWidget(progressBar);
  processLayout->addSpacing(10);
  processLayout->addWidget(cancelButton);

  resultView = makeScreen("resultView");
  resultIcon = new QLabel;
  resultIcon->setObjectName("resultIcon");
  resultIcon->setFixedSize(32, 32);
  resultLabel = makeLabel("resultLabel", LumoFont::get(LumoFontType::bold, 18), ColorSet::Accent());
  auto* resultLayout = new QHBoxLayout(resultView);
  resultLayout->setContentsMargins(0, 0, 0, 0);
  resultLayout->addWidget(resultIcon);
  resultLayout->addWidget(resultLabel);
  resultLayout->addStretch();

  reconnectView = makeScreen("reconnectView");
  powerImage = new AnimatedImageView({"powerCycle_1", "powerCycle_2", "powerCycle_3", "powerCycle_4"}, 700,
                                     QSize(120, 72));
  powerImage->setObjectName("powerImage");
  auto* reconnectText = makeLabel("reconnectText", LumoFont::get(LumoFontType::regular, 13), ColorSet::SecondaryText(),
                                  QStringLiteral("Waiting for the pedal to start its new firmware.\n"
                                                 "If it does not come back, switch it off and on again."));
  reconnectText->setWordWrap(true);
  auto* reconnectLayout = new QHBoxLayout(reconnectView);
  reconnectLayout->setContentsMargins(0, 0, 0, 0);
  reconnectLayout->addWidget(powerImage);
  reconnectLayout->addWidget(reconnectText, 1);

  errorView = makeScreen("errorView");
  auto* errorText = makeLabel("errorText", LumoFont::get(LumoFontType::bold, 15), ColorSet::Destructive(),
                              QStringLiteral("The connection to the pedal was lost during the update."));
  errorText->setWordWrap(true);
  auto* errorHint = makeLabel("errorHint", LumoFont::get(LumoFontType::regular, 12), ColorSet::SecondaryText(),
                              QStringLiteral("Reconnect the pedal and press REINSTALL. Need help? "
                                             "<a style=\"color:#3ccf6e\" href=\"mailto:%1\">%1</a>")
                                  .arg(QString::fromLatin1(kSupportEmail)));
  errorHint->setWordWrap(true);
  // Rich text is needed for the link, and since the label does not open links itself,
  // linkActivated opens the mail through mailClicked.
  errorHint->setTextFormat(Qt::RichText);
  errorHint->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(errorHint, &QLabel::linkActivated, this, [this](const QString&) { mailClicked(); });
  reinstallButton = makeButton("reinstallButton", &reinstallButtonText, QStringLiteral("REINSTALL"), 140);
  reinstallButton->setAccessibleDescription(
      QStringLiteral("Looks for the pedal again and goes back to the list of pedals"));
  connect(reinstallButton, &DrawnButton::clicked, this, &UpdaterView::reinstall);
  auto* errorLayout = new QVBoxLayout(errorView);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->addWidget(errorText);
  errorLayout->addWidget(errorHint);
  errorLayout->addWidget(reinstallButton);

  auto* lower = new QGridLayout;
  // All five panels share one cell; cleanState hides them all and each state shows only the one it
  // needs.
  for (QWidget* screen : {infoView, updateProcessView, resultView, reconnectView, errorView}) {
    lower->addWidget(screen, 0, 0);
  }
  auto* details = new QVBoxLayout;
  details->addStretch();
  details->addWidget(deviceNameLabel);
  details->addWidget(deviceTypeLabel);
  details->addSpacing(14);
  details->addLayout(versions);
  details->addSpacing(22);
  details->addLayout(lower);
  details->addStretch();
  auto* mainLayout = new QHBoxLayout(mainView);
  mainLayout->setContentsMargins(28, 16, 28, 16);
  mainLayout->setSpacing(28);
  mainLayout->addWidget(deviceImage);
  mainLayout->addLayout(details, 1);

  // Side panel, closed at first.
  rightPanel = new QWidget;
  rightPanel->setObjectName("rightPanel");
  // Starts at zero width and hidden; makeRightPanelVisible animates its fixed width.
  rightPanel->setFixedWidth(0);
  rightPanelController = new RightPanelViewController;
  auto* panelLayout = new QVBoxLayout(rightPanel);
  panelLayout->setContentsMargins(2, 2, 2, 2);
  panelLayout->addWidget(rightPanelController);
  rightPanelAnimation_ = new QVariantAnimation(this);
  rightPanelAnimation_->setDuration(200);
  // Each step sets the fixed width, which also sets the maximum width that the next animation
  // starts from.
  connect(rightPanelAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& width) { rightPanel->setFixedWidth(width.toInt()); });
  // A closed panel is hidden, so that Tab does not lead into a list nobody
  // sees.
  connect(rightPanelAnimation_, &QVariantAnimation::finished, this, [this] {
    if (!isRightPanelShown) rightPanel->hide();
  });
  rightPanel->hide();

  auto* screens = new QGridLayout;
  // The search and pedal screens share a cell as well, and only one of them is shown at a time.
  screens->addWidget(connectionView, 0, 0);
  screens->addWidget(mainView, 0, 0);
  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  body->addLayout(screens, 1);
  body->addWidget(rightPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(tabBar);
  column->addLayout(body, 1);

  // Tab goes through the pedal's actions first, then to the list of pedals.
  QWidget::setTabOrder(updateButton, localUpdateButton);
  QWidget::setTabOrder(localUpdateButton, cancelButton);
  QWidget::setTabOrder(cancelButton, errorHint);
  QWidget::setTabOrder(errorHint, reinstallButton);
  QWidget::setTabOrder(reinstallButton, rightPanelButton);
  QWidget::setTabOrder(rightPanelButton, rightPanelController->table);
}

void UpdaterView::setupMainViewStyle() {
  setAttribute(Qt::WA_StyledBackground, true);
  // The id selector keeps this background from being passed on to child widgets.
  setStyleSheet(QStringLiteral("#UpdaterView { background-color: %1; }")
                    .arg(UpdaterStyle::cssColor(ColorSet::DefaultBackground())));
  UpdaterStyle::paintBackground(mainView, ColorSet::DefaultBackground());
  UpdaterStyle::paintBackground(connectionView, ColorSet::DefaultBackground());
  UpdaterStyle::paintBackground(tabBar, ColorSet::TabBarBackground(), 0, 2, ColorSet::BorderColor());
  UpdaterStyle::paintBackground(rightPanel, ColorSet::named("RightPanelBackground"), 0, 2, ColorSet::BorderColor());
  UpdaterStyle::paintBackground(rightPanelButton, Qt::transparent, 4, 2, ColorSet::BorderColor());
  UpdaterStyle::paintBackground(rightPanelBadge, ColorSet::Accent(), 8);
  // With no model the status is 0, which is styled as an install.
  styleUpdateButton(viewModel_ ? viewModel_->isUpdateAvailable() : 0);
  // Dim until the first device report sets the opacity from installAction.
  updateButton->setOpacity(0.4);
  styledStatus_ = -1;  // the first report styles it by its status
  UpdaterStyle::paintBackground(localUpdateButton, ColorSet::Secondary(), 4);
  // Hidden until setDeviceInfoState or updateDeviceInfo finds a local update available.
  localUpdateButton->hide();
  UpdaterStyle::paintBackground(cancelButton, ColorSet::Secondary(), 4);
  cancelButton->setOpacity(1.0);
  setTextColour(updateButtonLabel, ColorSet::AccentText());
  setTextColour(cancelButtonText, ColorSet::SecondaryText());
  setTextColour(reinstallButtonText, ColorSet::SecondaryText());
  // Found by object name because makeButton's caption for this button is not kept as a member.
  for (QLabel* caption : findChildren<QLabel*>("localUpdateButtonLabel")) setTextColour(caption, ColorSet::SecondaryText());
  UpdaterStyle::paintBackground(progressBar, ColorSet::Secondary(), 3);
  UpdaterStyle::paintBackground(progressValue, ColorSet::Accent(), 3);
  // The effect is a child of the label, so it goes when the label does.
  auto* dim = new QGraphicsOpacityEffect(progressLabel);
  dim->setOpacity(0.4);
  progressLabel->setGraphicsEffect(dim);
}

// ---- screens ------------------------------------------------------------------------------

void UpdaterView::updateUIToState(int state) {
  // Every state is mapped to one of eight screens by screenFor, and several states may share a
  // screen.
  switch (UpdaterViewModelWrapper::screenFor(state)) {
    case UpdaterScreen::Searching: setScanState(); break;
    case UpdaterScreen::Pedal: setDeviceInfoState(); break;
    case UpdaterScreen::Updating: setUpdateProcessState(); break;
    case UpdaterScreen::Updated: setUpdateResultState(true); break;
    case UpdaterScreen::Failed: setUpdateResultState(false); break;
    case UpdaterScreen::Downloading: setDFUUpdateState(); break;
    case UpdaterScreen::PowerCycle: setReconnectState(); break;
    case UpdaterScreen::PedalLost: setErrorState(); break;
  }
}

void UpdaterView::cleanState() {
  // Everything is hidden first, so each state method shows exactly the screens it needs.
  for (QWidget* screen : {mainView, infoView, updateProcessView, resultView, connectionView, reconnectView, errorView}) {
    screen->hide();
  }
  titleStack->show();
  if (customSwitchStateAction) {
    // The action is moved out and cleared before it runs, so it runs once, and any new action it
    // sets is kept for the next switch.
    const auto action = std::move(customSwitchStateAction);
    customSwitchStateAction = nullptr;
    action();
  }
}

void UpdaterView::setScanState() {
  cleanState();
  connectionView->show();
}

void UpdaterView::setDeviceInfoState() {
  cleanState();
  mainView->show();
  infoView->show();
  // Checked again each time this state is entered, because the model's answer can change between
  // pedals.
  localUpdateButton->setVisible(viewModel_ && viewModel_->isLocalUpdateAvailable());
}

void UpdaterView::setUpdateProcessState() {
  cleanState();
  mainView->show();
  updateProcessView->show();
  cancelButton->setOpacity(1.0);
  // Turned back on here because setDFUUpdateState turns it off.
  cancelButton->setEnabled(true);
  cancelButton->setAccessibleDescription(QStringLiteral("Stops the update"));
}

void UpdaterView::setUpdateResultState(bool isOk) {
  cleanState();
  mainView->show();
  resultView->show();
  resultLabel->setText(isOk ? QStringLiteral("Firmware is updated") : QStringLiteral("Firmware update failed"));
  setTextColour(resultLabel, isOk ? ColorSet::Accent() : ColorSet::Destructive());
  resultIcon->setPixmap(UpdaterStyle::image(isOk ? "UpdateOK" : "FailIcon", resultIcon->size()));
  resultIcon->setAccessibleName(resultLabel->text());
  // Screen readers announce the result whatever has the focus.
  announce(resultLabel);
}

void UpdaterView::setDFUUpdateState() {
  cleanState();
  mainView->show();
  updateProcessView->show();
  // A DFU download cannot be stopped half way.
  cancelButton->setOpacity(0.4);
  // Disabling also makes cancelUpdate ignore a press, since it checks isEnabled.
  cancelButton->setEnabled(false);
  cancelButton->setAccessibleDescription(QStringLiteral("A firmware download into the pedal's loader cannot be stopped"));
}

void UpdaterView::setReconnectState() {
  cleanState();
  mainView->show();
  reconnectView->show();
}

void UpdaterView::setErrorState() {
  cleanState();
  mainView->show();
  errorView->show();
  // The button's look is set again each time the error screen shows.
  UpdaterStyle::paintBackground(reinstallButton, ColorSet::Secondary(), 4);
  reinstallButton->setOpacity(1.0);
  reinstallButton->setEnabled(true);
  // The error text is found by object name, as it is not kept as a member.
  announce(findChild<QLabel*>("errorText"));
}

// ---- the pedal panel ----------------------------------------------------------------------

void UpdaterView::styleUpdateButton(int status) {
  // The same status twice does nothing; setupMainViewStyle sets styledStatus_ to -1 so the first
  // report always styles the button. Statuses 0 and 2 are even and give the accent fill with
  // INSTALL UPDATE; 1 gives the secondary fill with REINSTALL UPDATE.
  if (status == styledStatus_) return;
  styledStatus_ = status;
  const bool even = status % 2 == 0;
  UpdaterStyle::paintBackground(updateButton, even ? ColorSet::Accent() : ColorSet::Secondary(), 4);
  updateButton->setCaption(updateButtonLabel, even ? QStringLiteral("INSTALL UPDATE") : QStringLiteral("REINSTALL UPDATE"));
  setTextColour(updateButtonLabel, even ? ColorSet::AccentText() : ColorSet::SecondaryText());
}

void UpdaterView::updateDeviceInfo() {
  if (!viewModel_) return;
  const int status = viewModel_->isUpdateAvailable();
  deviceNameLabel->setText(viewModel_->getName());
  deviceVersionValueLabel->setText(viewModel_->getDeviceVersion());
  availableVersionValueLabel->setText(viewModel_->getLatestVersion());
  const uint16_t type = viewModel_->getDeviceType();
  const QString shown = deviceNameLabel->text() + " " + deviceVersionValueLabel->text();
  // A type of 0xFFFF is never traced; otherwise a line is traced only when the name and version
  // text differ from the last line traced.
  if (type != 0xFFFF && shown != lastShown_) {
    Trace::print("Pedal shown: %s\n", shown.toUtf8().constData());
    lastShown_ = shown;
  }
  euroRackLayout = UpdaterViewModelWrapper::isTallPicture(type);
  // The picture is drawn again only when the type changes, although the tall-layout flag is worked
  // out on every report.
  if (type != shownType_) {
    shownType_ = type;
    deviceImage->setPixmap(
        UpdaterStyle::deviceImage(type, euroRackLayout ? kEuroRackImageHeight : kDeviceImageHeight));
  }
  styleUpdateButton(status);
  // A button that cannot work is off, and the line beneath it says why.
  const UpdaterAction install = viewModel_->installAction();
  updateButton->setEnabled(install.canPress);
  updateButton->setOpacity(install.canPress ? 1.0 : 0.4);
  const QString why = install.whyNot;
  // The text and the accessible description change only when the reason does; an empty reason puts
  // the default description back.
  if (updateReasonLabel->text() != why) {
    updateReasonLabel->setText(why);
    updateButton->setAccessibleDescription(why.isEmpty() ? QStringLiteral("Installs the latest firmware into the pedal")
                                                         : why);
  }
  // A hidden reason keeps its room, so the panel does not move when a reason comes or goes.
  updateReasonLabel->setVisible(!why.isEmpty());
  if (deviceImage->accessibleName() != deviceNameLabel->text()) deviceImage->setAccessibleName(deviceNameLabel->text());
  // Only a status of 2 colours the latest-version row in the accent colour.
  const QColor latest = status == 2 ? ColorSet::Accent() : ColorSet::SecondaryText();
  setTextColour(availableVersionLabel, latest);
  setTextColour(availableVersionValueLabel, latest);
  // isVisibleTo(mainView) is true only while the actions panel is the one shown, so the button
  // stays hidden on the progress, result, power-cycle and error screens.
  localUpdateButton->setVisible(viewModel_->isLocalUpdateAvailable() && infoView->isVisibleTo(mainView));
}

void UpdaterView::setProgress(const QString& message, float value) {
  if (progressLabel->text() != message) {
    progressLabel->setText(message);
    progressBar->setAccessibleDescription(message);
  }
  // Kept so resizeEvent can recompute the fill width.
  progress_ = value;
  layoutProgress();
}

void UpdaterView::layoutProgress() {
  const float value = std::clamp(progress_, 0.0f, 1.0f);
  // For example, a bar 400 wide at 0.25 gives a fill 100 wide; values outside 0 to 1 are clamped,
  // so 1.3 fills the bar and -0.2 empties it.
  progressValue->setGeometry(0, 0, qRound(progressBar->width() * value), progressBar->height());
}

void UpdaterView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutProgress();
}

void UpdaterView::rightPanelBadgeUpdate(int count) {
  rightPanelLabel->setText(QString::number(count));
  // For example, 1 gives "1 pedal", 3 gives "3 pedals" and 0 gives "0 pedals".
  const QString pedals = count == 1 ? QStringLiteral("1 pedal") : QStringLiteral("%1 pedals").arg(count);
  rightPanelBadge->setAccessibleName(pedals);
  rightPanelLabel->setAccessibleName(pedals);
  rightPanelButton->setAccessibleDescription(
      QStringLiteral("Shows or hides the list of connected pedals (%1)").arg(pedals));
  // The badge hides at zero or when the panel is not offered, though its label text is still
  // updated.
  rightPanelBadge->setVisible(count >= 1 && viewModel_ && viewModel_->isRightPanelAvailable());
}

void UpdaterView::makeRightPanelVisible(bool visible) {
  isRightPanelShown = visible;
  // The rows are refreshed before the panel opens or closes.
  rightPanelController->reloadData();
  rightPanelAnimation_->stop();
  // Shown before an opening animation; a closing panel is hidden only after its animation
  // finishes.
  if (visible) rightPanel->show();
  // Starting from the current maximum width, which equals the fixed width, lets a toggle in the
  // middle of an animation turn back from where the panel is.
  rightPanelAnimation_->setStartValue(rightPanel->maximumWidth());
  rightPanelAnimation_->setEndValue(visible ? kRightPanelWidth : 0);
  rightPanelAnimation_->start();
}

void UpdaterView::rightPanelButtonPressed() { makeRightPanelVisible(!isRightPanelShown); }

// ---- actions ------------------------------------------------------------------------------

void UpdaterView::updatePressed() {
  // Checked again here, so a press does nothing whenever the model's install action cannot be
  // pressed, whatever state the button is in.
  if (viewModel_ && viewModel_->installAction().canPress) viewModel_->performUpdateToLatestVersion();
}

// Neither depends on the update status: an update from files runs, and can
// end on the error screen, with no latest version known; CANCEL and
// REINSTALL must still work then, or the window has no way out.
void UpdaterView::cancelUpdate() {
  // Because isEnabled is checked, a press during a DFU download is ignored.
  if (viewModel_ && cancelButton->isEnabled()) viewModel_->cancelUpdate();
}

void UpdaterView::reinstall() {
  if (viewModel_) viewModel_->reinstall();
}

void UpdaterView::announce(QLabel* label) {
  // Nothing is sent when no accessibility client is active or the label is missing.
  if (!label || !QAccessible::isActive()) return;
  // Read out by screen readers at once, wherever the focus is.
  QAccessibleEvent event(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

// The button and the File menu item both end in performLocalUpdate.
void UpdaterView::showFilePicker() { performLocalUpdate(); }

void UpdaterView::mailClicked() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + QString::fromLatin1(kSupportEmail)));
}

QStringList UpdaterView::filterPickedFiles(const QStringList& chosen) {
  // Passes the chosen paths through the model's filter for usable firmware files.
  return UpdaterViewModelWrapper::usableFirmwareFiles(chosen);
}

void UpdaterView::performLocalUpdate() {
  if (!viewModel_ || !viewModel_->isLocalUpdateAvailable()) return;
  QStringList chosen;
  // The pickFiles hook, when set, replaces the dialog; a cancelled dialog returns with nothing
  // done.
  if (pickFiles) {
    chosen = pickFiles();
  } else {
    QFileDialog dialog(this, QStringLiteral("Choose a file"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(UpdaterViewModelWrapper::firmwareFileFilter());
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted) return;
    chosen = dialog.selectedFiles();
  }
  const QStringList paths = filterPickedFiles(chosen);
  // Compatible files are installed at once; other files wait on the alert, whose close action goes
  // on with the install and whose cancel action drops it.
  if (viewModel_->isCompatible(paths)) {
    viewModel_->performUpdate(paths);
  } else {
    showCompatibilityAlert([this, paths] {
      // viewModel_ is checked again because the install runs only later, when the alert is closed.
      if (viewModel_) viewModel_->performUpdate(paths);
    });
  }
}

void UpdaterView::viewWillDisappear() {
  // closed_ makes repeated calls close the model only once, and viewWillAppear reopens it only
  // after such a close.
  if (viewModel_ && !closed_) viewModel_->close();
  closed_ = true;
}

void UpdaterView::viewWillAppear() {
  if (viewModel_ && closed_) viewModel_->reopen();
  closed_ = false;
}

// ---- alerts -------------------------------------------------------------------------------

AlertViewController* UpdaterView::raiseAlert() {
  // The alert is a child of this view, raised above its other children; the flag set here is
  // cleared by the alert's own actions.
  isAlertShown = true;
  alert = new AlertViewController(this);
  alert->show();
  alert->raise();
  return alert;
}

void UpdaterView::showCompatibilityAlert(std::function<void()> onContinue) {
  // While an alert is showing a second one is not raised, so these files are dropped.
  if (isAlertShown) return;
  AlertViewController* panel = raiseAlert();
  panel->setup(UpdaterAlertTypes(UpdaterAlertTypes::incompatibleFirmwareDevelop));
  panel->closeAction = [this, panel, onContinue] {
    // deleteLater rather than delete, because this lambda is stored in the panel being removed.
    panel->deleteLater();
    isAlertShown = false;
    if (onContinue) onContinue();
  };
  panel->cancelAction = [this, panel] {
    panel->deleteLater();
    isAlertShown = false;
  };
}

void UpdaterView::showInvalidConnectionAlert(RightPanelViewController::ConnectionAlertType type) {
  if (isAlertShown) return;
  AlertViewController* panel = raiseAlert();
  // The chain type gives the chain alert; any other type gives the invalid-connection alert.
  panel->setup(UpdaterAlertTypes(type == RightPanelViewController::ConnectionAlertType::chain
                                     ? UpdaterAlertTypes::midiChain
                                     : UpdaterAlertTypes::invalidConnection));
  const auto remove = [this, panel] {
    panel->deleteLater();
    isAlertShown = false;
  };
  // Both buttons only dismiss this alert; the pedal stays unchosen.
  panel->closeAction = remove;
  panel->cancelAction = remove;
}
