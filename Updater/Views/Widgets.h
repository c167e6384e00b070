#pragma once

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <QVariantAnimation>

// A drawn button: a frame that reports clicks while its gesture is enabled.
class ClickableFrame : public QFrame {
  Q_OBJECT

 public:
  explicit ClickableFrame(const QString& objectName, QWidget* parent = nullptr);
  void setGestureEnabled(bool enabled) { gestureEnabled_ = enabled; }
  bool isGestureEnabled() const { return gestureEnabled_; }
  // The frame's opacity (1 full, 0.4 dimmed), also of what it holds.
  void setOpacity(qreal opacity);
  qreal opacity() const { return opacity_; }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool gestureEnabled_ = true;
  qreal opacity_ = 1.0;
};

// An image turning about its centre without end, as long as it is visible.
class GearView : public QWidget {
  Q_OBJECT

 public:
  // speed: turns per two seconds; negative turns the other way.
  GearView(const QString& imageName, int radius, qreal speed, QWidget* parent = nullptr);
  qreal angle() const { return angle_; }
  bool isTurning() const { return rotation_.state() == QAbstractAnimation::Running; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QPixmap image_;
  qreal angle_ = 0;
  QVariantAnimation rotation_;
};

// Shows a series of images in a loop while it is visible, scaled to fit
// with their proportions kept.
class AnimatedImageView : public QLabel {
  Q_OBJECT

 public:
  AnimatedImageView(const QStringList& frameNames, int frameMs, QSize size, QWidget* parent = nullptr);
  int frame() const { return frame_; }
  bool isAnimating() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showFrame(int index);
  QList<QPixmap> frames_;
  int frame_ = 0;
  QTimer timer_;
};
