/*
 * Builds the in-window alert. description() turns an alert kind into its texts and buttons, and
 * AlertViewController shows them on a dimming overlay. The constructor lays out the panel once;
 * setup() then fills the labels and buttons for one alert and can be called again for another. The
 * buttons and Escape only run the closeAction and cancelAction functions that the raising view
 * sets, so that view decides whether the overlay goes away. An event filter on the parent keeps
 * the overlay the parent's size, and showing the overlay moves keyboard focus to its buttons and
 * raises an accessibility alert.
 */
#include "Views/AlertView.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/UpdaterStyle.h"

// The application name is upper-cased and used only by the two start-up alerts. Fields a case
// leaves alone keep the struct's defaults: explanation shown, close button shown, cancel button
// hidden and titled CANCEL.
UpdaterAlertDescription UpdaterAlertTypes::description() const {
  const QString name = appName_.toUpper();
  UpdaterAlertDescription d;
  switch (kind_) {
    case anotherInstanceIsRunning:
      d.title = "INFORMATION";
      d.description = "ANOTHER COPY OF " + name + " IS ALREADY RUNNING.";
      d.explanation = "THIS INSTANCE WILL BE CLOSED.";
      d.closeButtonTitle = "CLOSE APPLICATION";
      break;
    case lumoIsRunning:
      d.title = "INFORMATION";
      d.description = "LUMO APPLICATION IS RUNNING.";
      d.explanation = name + " WILL BE CLOSED.";
      d.closeButtonTitle = "CLOSE APPLICATION";
      break;
    case incompatibleFirmware:
      d.title = "ATTENTION";
      d.description = "FIRMWARE FILE IS NOT COMPATIBLE WITH DEVICE TYPE.";
      d.explanation = "Would you like to continue?";
      d.closeButtonTitle = "CONTINUE";
      d.showCancelButton = true;
      d.cancelButtonTitle = "CANCEL";
      break;
    // The develop variant hides the close button, so CANCEL is the only way out of it.
    case incompatibleFirmwareDevelop:
      d.title = "ATTENTION";
      d.description = "FIRMWARE FILE IS NOT COMPATIBLE WITH DEVICE TYPE.";
      d.explanation = "Please try with a correct firmware file.";
      d.showCloseButton = false;
      d.closeButtonTitle = "CLOSE";
      d.showCancelButton = true;
      d.cancelButtonTitle = "CANCEL";
      break;
    // The two reconnect alerts set no explanation, so that label gets an empty text.
    case midiChain:
      d.title = "RECONNECT PEDALS";
      d.description = "To update this pedal, please disconnect other pedals connected via 5-pin DIN MIDI.";
      d.closeButtonTitle = "CLOSE";
      break;
    case invalidConnection:
      d.title = "RECONNECT PEDAL";
      d.description = "To update this pedal, please disconnect TRS MIDI and connect via direct USB connection.";
      d.closeButtonTitle = "CLOSE";
      break;
  }
  return d;
}

namespace {

// Each style sheet is scoped by the button's object name, so the two buttons' colours stay apart.
QPushButton* makeButton(const QString& objectName, const QColor& background, const QColor& text) {
  auto* button = new QPushButton;
  button->setObjectName(objectName);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(LumoFont::get(LumoFontType::bold, 14));
  // The 2px border in the style below is drawn in the background colour, so focus only recolours
  // it to white and the button keeps its size.
  button->setMinimumHeight(34);
  // The keyboard's button shows a ring (the style sheet hides the usual one).
  button->setStyleSheet(QStringLiteral("QPushButton#%1 { background-color: %2; color: %3; border: 2px solid %2;"
                                       " border-radius: 4px; padding: 4px 16px; }"
                                       " QPushButton#%1:focus { border: 2px solid #ffffff; }")
                            .arg(objectName, UpdaterStyle::cssColor(background), UpdaterStyle::cssColor(text)));
  return button;
}

}  // namespace

AlertViewController::AlertViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("alertView");
  setAccessibleName(QStringLiteral("Alert"));
  // Dims and blocks what lies under it.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#alertView { background-color: rgba(0,0,0,0.72); }");
  // Without a parent the overlay neither sizes itself nor follows resizes; with one it starts at
  // the parent's full rect and watches the parent's resizes.
  if (parent) {
    setGeometry(parent->rect());
    parent->installEventFilter(this);
  }

  auto* panel = new QWidget;
  panel->setObjectName("alertPanel");
  UpdaterStyle::paintBackground(panel, ColorSet::named("TopPanel"), 6, 2, ColorSet::BorderColor());
  // A fixed width, so the word-wrapped labels break at a known width.
  panel->setFixedWidth(420);

  alertTitle = new QLabel;
  alertTitle->setObjectName("alertTitle");
  alertTitle->setFont(LumoFont::get(LumoFontType::bold, 14));
  alertDescription = new QLabel;
  alertDescription->setObjectName("alertDescription");
  alertDescription->setFont(LumoFont::get(LumoFontType::regular, 14));
  alertDescription->setWordWrap(true);
  explanation = new QLabel;
  explanation->setObjectName("explanation");
  explanation->setFont(LumoFont::get(LumoFontType::regular, 11));
  explanation->setWordWrap(true);
  for (QLabel* label : {alertTitle, alertDescription, explanation}) {
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(UpdaterStyle::cssColor(ColorSet::SecondaryText())));
  }
  // Replaces the loop's style sheet for the title alone, giving it the accent colour instead of
  // the secondary one.
  alertTitle->setStyleSheet(QStringLiteral("color: %1;").arg(UpdaterStyle::cssColor(ColorSet::Accent())));

  closeButton = makeButton("closeButton", ColorSet::Accent(), ColorSet::AccentText());
  cancelButton = makeButton("cancelButton", ColorSet::Secondary(), ColorSet::SecondaryText());
  // Both buttons only forward to the slots below, which run the functions the raising view set.
  connect(closeButton, &QPushButton::clicked, this, &AlertViewController::close);
  connect(cancelButton, &QPushButton::clicked, this, &AlertViewController::cancel);

  // Cancel sits left of close, and the stretches on both sides centre the pair.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  buttons->addWidget(closeButton);
  buttons->addStretch();

  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(28, 24, 28, 24);
  column->setSpacing(12);
  column->addWidget(alertTitle);
  column->addWidget(alertDescription);
  column->addWidget(explanation);
  column->addSpacing(8);
  column->addLayout(buttons);

  // Centred by stretches rather than alignment, so that the wrapped texts get
  // the height they need at the panel's width.
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(panel);
  row->addStretch();
  auto* centre = new QVBoxLayout(this);
  centre->addStretch();
  centre->addLayout(row);
  centre->addStretch();
}

void AlertViewController::setup(const UpdaterAlertTypes& type) {
  const UpdaterAlertDescription d = type.description();
  alertTitle->setText(d.title);
  setAccessibleName(d.title);
  setAccessibleDescription(d.description);
  alertDescription->setText(d.description);
  explanation->setText(d.explanation);
  explanation->setVisible(d.showExplanation);
  closeButton->setVisible(d.showCloseButton);
  cancelButton->setVisible(d.showCancelButton);
  closeButton->setText(d.closeButtonTitle);
  cancelButton->setText(d.cancelButtonTitle);
  for (QPushButton* button : {closeButton, cancelButton}) {
    // Wide enough for the text plus padding and border, with some room to spare. For example, a
    // title 60 px wide gives a minimum of 108 px.
    button->setMinimumWidth(QFontMetrics(button->font()).horizontalAdvance(button->text()) + 48);
  }
  // Laid out now for the new texts, not at the next turn of the event loop.
  layout()->activate();
  // While the alert is hidden, focus is set later by showEvent.
  if (isVisible()) focusFirstButton();
}

void AlertViewController::keyPressEvent(QKeyEvent* event) {
  // isVisibleTo tests the button's own shown state within the alert, so it works even before the
  // alert is on screen. Without a cancel button, Escape goes on to QWidget's handling.
  if (event->key() == Qt::Key_Escape && cancelButton->isVisibleTo(this)) {
    event->accept();
    cancel();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AlertViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  focusFirstButton();
  // The accessibility alert is sent only while an assistive client is active.
  QAccessibleEvent alert(this, QAccessible::Alert);
  if (QAccessible::isActive()) QAccessible::updateAccessibility(&alert);
}

void AlertViewController::focusFirstButton() {
  // The keyboard starts on the alert, not on the view it covers: on the
  // button that goes ahead, else on the one that steps back.
  QPushButton* first = closeButton->isVisibleTo(this) ? closeButton : cancelButton;
  // When setup hid both buttons, focus stays where it was.
  if (first->isVisibleTo(this)) first->setFocus(Qt::OtherFocusReason);
}

void AlertViewController::close() {
  // An unset function makes the button do nothing. The overlay is not hidden here.
  if (closeAction) closeAction();
}

void AlertViewController::cancel() {
  if (cancelAction) cancelAction();
}

bool AlertViewController::eventFilter(QObject* watched, QEvent* event) {
  // Keeps covering the whole view that raised it.
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // Returns the base result, so the parent still receives its own resize.
  return QWidget::eventFilter(watched, event);
}
