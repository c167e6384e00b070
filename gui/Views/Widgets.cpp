/*
 * Holds three painted widgets. DrawnButton paints its style-sheet background through the PE_Widget
 * primitive, adds a focus ring and presses on Enter. GearTrainView owns one precise 40 ms timer
 * and an elapsed clock; each tick turns the clock's time into a frame number. Every GearView child
 * takes that number modulo its step count and paints a picture cached per step. AnimatedImageView
 * scales its frames once and loops them only while shown.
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
  // Nothing to do when the value is unchanged and an effect exists exactly when the opacity is
  // below 1.
  if (opacity == opacity_ && (opacity >= 1.0) == (graphicsEffect() == nullptr)) return;
  opacity_ = opacity;
  if (opacity >= 1.0) {
    // At full opacity the effect is removed (the widget deletes the one it had), so the button
    // paints without it.
    setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(this);
  effect->setOpacity(opacity);
  setGraphicsEffect(effect);
}

void DrawnButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // A custom widget paints its style-sheet background only through this primitive.
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  if (hasFocus()) {
    // Seen on every background the buttons have: light ring, dark edge.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The 4 px dark pen, then the 2 px white one on the same path, leave a white line with 1 px of
    // dark on each side; the 2 px inset keeps the wider pen inside the widget.
    painter.setPen(QPen(QColor(0, 0, 0, 160), 4));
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

GearView::GearView(const QString& imageName, int radius, qreal speed, int repeats, GearTrainView* train)
    : QWidget(train), train_(train), imageName_(imageName) {
  setObjectName(imageName);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(2 * radius, 2 * radius);
  const qreal repeat = 360.0 / std::max(1, repeats);
  // One full turn in 2 / |speed| seconds; the step is rounded so that a
  // repeat is whole steps, which keeps the steps even.
  const qreal nominal = 360.0 * speed / 2000.0 * GearTrainView::kFrameMs;
  // With speed 0 the gear keeps one step of 0 degrees and never turns.
  if (nominal != 0) {
    steps_ = std::max(1, qRound(repeat / std::abs(nominal)));
    stepDegrees_ = std::copysign(repeat / steps_, nominal);
  }
  pictures_.resize(steps_);
}

int GearView::step() const { return static_cast<int>(train_->frame() % steps_); }

qreal GearView::angle() const { return step() * stepDegrees_; }

bool GearView::isTurning() const { return train_->isTurning(); }

void GearView::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  if (ratio != pixelRatio_) {
    // Another screen: the pictures are drawn again at its density.
    pixelRatio_ = ratio;
    pictures_.fill(QPixmap());
  }
  const int shown = step();
  QPixmap& picture = pictures_[shown];
  if (picture.isNull()) {
    picture = UpdaterStyle::turnedImage(imageName_, size(), shown * stepDegrees_, ratio);
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture);
}

GearTrainView::GearTrainView(const QColor& background, QWidget* parent) : QWidget(parent), background_(background) {
  // The train fills every pixel it paints, so Qt paints nothing beneath it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  frames_.setTimerType(Qt::PreciseTimer);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, &GearTrainView::nextFrame);
}

GearView* GearTrainView::addGear(const QString& imageName, int radius, qreal speed, int repeats, QPoint centre) {
  auto* gear = new GearView(imageName, radius, speed, repeats, this);
  gear->move(centre - QPoint(radius, radius));
  bounds_ |= gear->geometry();
  setFixedSize(bounds_.right() + 1, bounds_.bottom() + 1);
  return gear;
}

void GearTrainView::nextFrame() {
  // Rounded to the nearest frame: 99 ms after a resume at frame 5 gives 5 + (99 + 20) / 40 = 7. A
  // late tick skips frames, so the gears keep their speed.
  const qint64 now = resumedAt_ + (clock_.elapsed() + kFrameMs / 2) / kFrameMs;
  // A tick that lands in the frame already shown repaints nothing.
  if (now == frame_) return;
  frame_ = now;
  update();
}

void GearTrainView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), background_);
}

void GearTrainView::resume() {
  if (frames_.isActive() || !isVisible()) return;
  if (window_ && !window_->isExposed()) return;
  // The clock counts on from the frame already shown, so the gears go on from where they stopped
  // instead of jumping.
  resumedAt_ = frame_;
  clock_.start();
  frames_.start();
}

void GearTrainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Nothing turns in a window nobody sees: it tells when it is covered or
  // shown again through its expose events.
  QWindow* window = this->window()->windowHandle();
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
  return QWidget::eventFilter(watched, event);
}

AnimatedImageView::AnimatedImageView(const QStringList& frameNames, int frameMs, QSize size, QWidget* parent)
    : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedSize(size);
  for (const QString& name : frameNames) {
    // Fits the width first and, when that is too tall, the height. For example, in a 100 by 60 box
    // a ratio of 2 gives 100 by 50, while a ratio of 1 gives 100 by 100, which is too tall, so 60
    // by 60.
    const qreal ratio = UpdaterStyle::aspectRatio(name);
    QSize fitted(size.width(), qRound(size.width() / ratio));
    if (fitted.height() > size.height()) fitted = QSize(qRound(size.height() * ratio), size.height());
    frames_.append(UpdaterStyle::image(name, fitted));
  }
  timer_.setInterval(frameMs);
  connect(&timer_, &QTimer::timeout, this, [this] { showFrame(frame_ + 1); });
  showFrame(0);
}

void AnimatedImageView::showFrame(int index) {
  if (frames_.isEmpty()) return;
  frame_ = index % static_cast<int>(frames_.size());
  setPixmap(frames_.at(frame_));
}

void AnimatedImageView::showEvent(QShowEvent* event) {
  // Each showing starts again at the first frame; a single frame needs no timer.
  showFrame(0);
  if (frames_.size() > 1) timer_.start();
  QLabel::showEvent(event);
}

void AnimatedImageView::hideEvent(QHideEvent* event) {
  timer_.stop();
  QLabel::hideEvent(event);
}
