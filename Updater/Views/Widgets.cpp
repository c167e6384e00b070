/*
 * Provides three custom widgets: a keyboard-usable button painted by the style sheet, a set of
 * gears turned by a frame timer, and a looping image series. Each animated widget starts its timer
 * in showEvent and stops it in hideEvent. The gear view also watches its top-level window's expose
 * events, so it stops while the window is covered. Gear pictures are drawn on demand, one per
 * step, and cached until the screen density changes.
 */
#include "Views/Widgets.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOption>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Views/UpdaterStyle.h"

DrawnButton::DrawnButton(const QString& objectName, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(objectName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_StyledBackground, true);
}

void DrawnButton::setCaption(QLabel* caption, const QString& text) {
  if (caption) caption->setText(text);
  setText(text);
}

void DrawnButton::setOpacity(qreal opacity) {
  // Returns early only when the value is unchanged and the effect state already matches it. An
  // opacity below 1 with the effect removed elsewhere still gets a new effect.
  if (opacity == opacity_ && (opacity >= 1.0) == (graphicsEffect() == nullptr)) return;
  opacity_ = opacity;
  if (opacity >= 1.0) {
    // Full opacity drops the effect entirely, so a fully opaque button is painted without an
    // offscreen pass.
    setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(this);
  effect->setOpacity(opacity);
  // Qt deletes the widget's previous effect when a new one is set, so repeated calls do not pile
  // up effects.
  setGraphicsEffect(effect);
}

void DrawnButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // Lets the style sheet paint the background that WA_StyledBackground enables.
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  if (hasFocus()) {
    // Seen on every background the buttons have: light ring, dark edge.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 0, 160), 4));
    // The dark 4 px pen goes under the white 2 px pen on the same path, so a dark edge shows on
    // each side of the white ring. The 2 px inset keeps the ring inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
    painter.setPen(QPen(QColor(255, 255, 255), 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
  }
}

void DrawnButton::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own key; Enter presses it too, as on a dialog.
  if (!event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    animateClick();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

GearTrainView::GearTrainView(const QList<Gear>& gears, const QColor& background, QWidget* parent)
    : QWidget(parent), background_(background) {
  // Safe because paintEvent fills the whole dirty rectangle with the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  QRect bounds;
  for (const Gear& gear : gears) {
    Turning turning;
    turning.gear = gear;
    // repeats is clamped to at least 1. The picture looks the same after each repeat, so only one
    // repeat's worth of steps is needed.
    const qreal repeat = 360.0 / std::max(1, gear.repeats);
    // One full turn in 2 / |speed| seconds; the step is rounded so that a
    // repeat is whole steps, which keeps the steps even.
    const qreal nominal = 360.0 * gear.speed / 2000.0 * kFrameMs;
    if (nominal != 0) {
      // Example: repeats 12 gives a 30° repeat; a nominal 7° per frame gives round(30/7) = 4
      // steps, each 7.5°. A speed of zero keeps Turning's defaults.
      turning.steps = std::max(1, qRound(repeat / std::abs(nominal)));
      turning.stepDegrees = std::copysign(repeat / turning.steps, nominal);
    }
    // One cached picture per step, filled lazily by paintEvent.
    turning.pictures.resize(turning.steps);
    gears_.append(turning);
    bounds |= QRect(gear.centre - QPoint(gear.radius, gear.radius), QSize(2 * gear.radius, 2 * gear.radius));
  }
  // The widget starts at the origin and reaches the farthest gear edge. QRect::right() is one less
  // than left plus width, hence the +1.
  setFixedSize(bounds.right() + 1, bounds.bottom() + 1);
  frames_.setTimerType(Qt::PreciseTimer);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, &GearTrainView::nextFrame);
}

// The shared frame counter wraps separately for each gear's step count.
int GearTrainView::stepOf(const Turning& turning) const { return static_cast<int>(frame_ % turning.steps); }

qreal GearTrainView::angle(int gear) const {
  if (gear < 0 || gear >= gears_.size()) return 0;
  const Turning& turning = gears_.at(gear);
  return stepOf(turning) * turning.stepDegrees;
}

qreal GearTrainView::stepDegrees(int gear) const {
  return gear >= 0 && gear < gears_.size() ? gears_.at(gear).stepDegrees : 0;
}

int GearTrainView::pictureCount(int gear) const {
  return gear >= 0 && gear < gears_.size() ? gears_.at(gear).steps : 0;
}

void GearTrainView::nextFrame() {
  // The frame index comes from the clock, rounded to the nearest frame. A tick at 1.6 frames after
  // resuming lands on frame 2, so late ticks skip ahead instead of slowing the gears.
  const qint64 now = resumedAt_ + (clock_.elapsed() + kFrameMs / 2) / kFrameMs;
  // An early tick that rounds to the same frame causes no repaint.
  if (now == frame_) return;
  frame_ = now;
  update();
}

void GearTrainView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), background_);
  const qreal ratio = devicePixelRatioF();
  if (ratio != pixelRatio_) {
    // Another screen: the pictures are drawn again at its density.
    pixelRatio_ = ratio;
    // Clearing the cache makes each picture be drawn again at the new density the next time it is
    // needed.
    for (Turning& turning : gears_) turning.pictures.fill(QPixmap());
  }
  for (Turning& turning : gears_) {
    const Gear& gear = turning.gear;
    const int step = stepOf(turning);
    QPixmap& picture = turning.pictures[step];
    if (picture.isNull()) {
      // Each step's picture is drawn once and reused on every later turn.
      picture = UpdaterStyle::turnedImage(gear.imageName, QSize(2 * gear.radius, 2 * gear.radius),
                                          step * turning.stepDegrees, ratio);
    }
    painter.drawPixmap(gear.centre - QPoint(gear.radius, gear.radius), picture);
  }
}

void GearTrainView::resume() {
  if (frames_.isActive() || !isVisible()) return;
  // A covered window keeps the timer off. The expose filter resumes it later.
  if (window_ && !window_->isExposed()) return;
  // Counting on from the last frame shown, with the clock restarted, keeps the gears from jumping
  // after a pause.
  resumedAt_ = frame_;
  clock_.start();
  frames_.start();
}

void GearTrainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Nothing turns in a window nobody sees: it tells when it is covered or
  // shown again through its expose events.
  QWindow* window = this->window()->windowHandle();
  // The widget may now sit in a different top-level window, so the filter moves to the new one.
  if (window != window_) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
  }
  resume();
}

void GearTrainView::hideEvent(QHideEvent* event) {
  frames_.stop();
  QWidget::hideEvent(event);
}

bool GearTrainView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Expose) {
    if (window_->isExposed()) {
      resume();
    } else {
      frames_.stop();
    }
  }
  // The event still goes on to the window after it has been checked.
  return QWidget::eventFilter(watched, event);
}

AnimatedImageView::AnimatedImageView(const QStringList& frameNames, int frameMs, QSize size, QWidget* parent)
    : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedSize(size);
  for (const QString& name : frameNames) {
    const qreal ratio = UpdaterStyle::aspectRatio(name);
    QSize fitted(size.width(), qRound(size.width() / ratio));
    // The width is fitted first; if that makes the image too tall, the height is fitted instead.
    // Example: a 200×100 box with ratio 1 gives 200×200 first, which is too tall, so 100×100.
    if (fitted.height() > size.height()) fitted = QSize(qRound(size.height() * ratio), size.height());
    frames_.append(UpdaterStyle::image(name, fitted));
  }
  timer_.setInterval(frameMs);
  connect(&timer_, &QTimer::timeout, this, [this] { showFrame(frame_ + 1); });
  showFrame(0);
}

void AnimatedImageView::showFrame(int index) {
  if (frames_.isEmpty()) return;
  // The modulo wraps the timer's frame_ + 1 back to the first frame.
  frame_ = index % static_cast<int>(frames_.size());
  setPixmap(frames_.at(frame_));
}

void AnimatedImageView::showEvent(QShowEvent* event) {
  showFrame(0);
  // Each showing restarts at the first frame. A single image needs no timer.
  if (frames_.size() > 1) timer_.start();
  QLabel::showEvent(event);
}

void AnimatedImageView::hideEvent(QHideEvent* event) {
  timer_.stop();
  QLabel::hideEvent(event);
}
