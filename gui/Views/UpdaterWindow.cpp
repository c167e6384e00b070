/*
 * Puts a dimmed overlay over its parent, with a fixed-size panel in the middle. The panel has a
 * top strip whose CLOSE button starts hidden, and a content area where an indeterminate progress
 * bar sits between two stretches. show() swaps that content for the UpdaterView, reveals CLOSE,
 * raises the overlay and puts the focus on the button. close() runs only once: it stops the view's
 * scanning, hides the overlay, schedules its deletion and then calls onClose. The parent's
 * resizes, seen through an event filter, keep the overlay covering it, and Escape closes it.
 */
#include "Views/UpdaterWindow.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Views/UpdaterStyle.h"
#include "Views/UpdaterView.h"
#include "Views/Widgets.h"

namespace {

constexpr int kPanelWidth = 860;
constexpr int kPanelHeight = 540;

}  // namespace

UpdaterWindow::UpdaterWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("UpdaterWindow");
  setAccessibleName(QStringLiteral("Firmware update"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#UpdaterWindow { background-color: rgba(0,0,0,0.7); }"));
  if (parent) {
    setGeometry(parent->rect());
    // From here eventFilter follows the parent's Resize events; with no parent the overlay neither
    // covers nor tracks anything.
    parent->installEventFilter(this);
  }

  windowContainer = new QWidget;
  windowContainer->setObjectName("windowContainer");
  // The panel is 860 by 580: the content's 540 plus the top strip's 40.
  windowContainer->setFixedSize(kPanelWidth, kPanelHeight + 40);
  UpdaterStyle::paintBackground(windowContainer, ColorSet::named("TopPanel"), 6, 2, ColorSet::BorderColor());
  auto* shadow = new QGraphicsDropShadowEffect(windowContainer);
  shadow->setColor(QColor(0, 0, 0, 178));
  shadow->setBlurRadius(16);  // a radius of 8
  shadow->setOffset(0, 0);
  windowContainer->setGraphicsEffect(shadow);

  topPanel = new QWidget;
  topPanel->setObjectName("topPanel");
  topPanel->setFixedHeight(40);
  UpdaterStyle::paintBackground(topPanel, ColorSet::named("TopPanel"), 0);
  closeButton = new DrawnButton("closeButton");
  closeButton->setFixedSize(90, 28);
  auto* caption = new QLabel;
  caption->setFont(LumoFont::get(LumoFontType::bold, 12));
  caption->setAlignment(Qt::AlignCenter);
  // Clicks pass through the caption to the button beneath it.
  caption->setAttribute(Qt::WA_TransparentForMouseEvents);
  caption->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                             .arg(UpdaterStyle::cssColor(ColorSet::SecondaryText())));
  closeButton->setCaption(caption, QStringLiteral("CLOSE"));
  closeButton->setAccessibleDescription(QStringLiteral("Closes the firmware update"));
  UpdaterStyle::paintBackground(closeButton, ColorSet::Secondary(), 4);
  auto* captionLayout = new QHBoxLayout(closeButton);
  captionLayout->setContentsMargins(0, 0, 0, 0);
  captionLayout->addWidget(caption);
  // show() reveals it once the view is in place.
  closeButton->hide();
  connect(closeButton, &DrawnButton::clicked, this, &UpdaterWindow::close);
  auto* top = new QHBoxLayout(topPanel);
  top->setContentsMargins(10, 6, 10, 6);
  top->addStretch();
  top->addWidget(closeButton);

  content = new QWidget;
  content->setObjectName("content");
  progress = new QProgressBar;
  progress->setObjectName("progress");
  progress->setAccessibleName(QStringLiteral("Loading"));
  progress->setRange(0, 0);  // turning: no known end
  progress->setTextVisible(false);
  progress->setFixedWidth(160);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addStretch();
  contentLayout->addWidget(progress, 0, Qt::AlignCenter);
  contentLayout->addStretch();

  auto* column = new QVBoxLayout(windowContainer);
  column->setContentsMargins(2, 2, 2, 2);
  column->setSpacing(0);
  column->addWidget(topPanel);
  column->addWidget(content, 1);

  // The container has a fixed size, so the grid's centre alignment keeps it in the middle whatever
  // size the host has.
  auto* centre = new QGridLayout(this);
  centre->addWidget(windowContainer, 0, 0, Qt::AlignCenter);
}

void UpdaterWindow::show(UpdaterViewModelWrapper* viewModel) {
  // The indicator and its stretches give way to the view, pinned to all
  // four edges (taking an item out leaves its widget alone).
  QLayout* layout = content->layout();
  while (QLayoutItem* item = layout->takeAt(0)) delete item;
  // Taken out of the layout, the bar is still a child of content, so it has to be hidden as well.
  progress->hide();
  // The view is made on the first call only; adding it to content's layout makes it a child of
  // content.
  if (!updaterView) updaterView = new UpdaterView(viewModel);
  layout->addWidget(updaterView);
  updaterView->show();
  closeButton->show();
  QWidget::show();
  raise();
  closeButton->setFocus(Qt::OtherFocusReason);
}

void UpdaterWindow::close() {
  // CLOSE and Escape can both arrive; without the flag, onClose would run twice.
  if (closed_) return;
  closed_ = true;
  // The view model stops watching the pedal with the overlay.
  if (updaterView) updaterView->viewWillDisappear();
  hide();
  // Deletion is deferred, so the click or key handler that called close returns before the object
  // is destroyed, and onClose still runs on a live object.
  deleteLater();
  if (onClose) onClose();
}

bool UpdaterWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void UpdaterWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}
