#include "Views/Widgets.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOption>
#include <QPainter>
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
  if (opacity == opacity_ && (opacity >= 1.0) == (graphicsEffect() == nullptr)) return;
  opacity_ = opacity;
  if (opacity >= 1.0) {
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
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  if (hasFocus()) {
    // Seen on every background the buttons have: light ring, dark edge.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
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

GearView::GearView(const QString& imageName, int radius, qreal speed, QWidget* parent) : QWidget(parent) {
  setObjectName(imageName);
  const QSize size(2 * radius, 2 * radius);
  setFixedSize(size);
  image_ = UpdaterStyle::image(imageName, size);
  // One full turn in 2 / |speed| seconds.
  degreesPerMs_ = 360.0 * speed / 2000.0;
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, &GearView::nextFrame);
}

void GearView::nextFrame() {
  angle_ = std::fmod(startAngle_ + degreesPerMs_ * static_cast<qreal>(clock_.elapsed()), 360.0);
  update();
}

void GearView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(angle_);
  painter.translate(-width() / 2.0, -height() / 2.0);
  painter.drawPixmap(rect(), image_);
}

void GearView::showEvent(QShowEvent* event) {
  if (degreesPerMs_ != 0) {
    startAngle_ = angle_;
    clock_.start();
    frames_.start();
  }
  QWidget::showEvent(event);
}

void GearView::hideEvent(QHideEvent* event) {
  // Nothing turns that nobody sees.
  frames_.stop();
  QWidget::hideEvent(event);
}

AnimatedImageView::AnimatedImageView(const QStringList& frameNames, int frameMs, QSize size, QWidget* parent)
    : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedSize(size);
  for (const QString& name : frameNames) {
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
  showFrame(0);
  if (frames_.size() > 1) timer_.start();
  QLabel::showEvent(event);
}

void AnimatedImageView::hideEvent(QHideEvent* event) {
  timer_.stop();
  QLabel::hideEvent(event);
}
