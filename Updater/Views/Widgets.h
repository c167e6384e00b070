#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <QElapsedTimer>
#include <QVariantAnimation>

// A drawn button: a rounded, style-sheet painted surface with a caption
// label in it. A real button for keyboards and assistive technology: it
// takes focus by Tab, is pressed with Space or Enter, draws a ring while
// it has the focus, and is announced as a push button named by its caption.
class DrawnButton : public QAbstractButton {
  Q_OBJECT

 public:
  DrawnButton(const QString& objectName, QWidget* parent = nullptr);
  // The text drawn by the caption label and read by screen readers.
  void setCaption(QLabel* caption, const QString& text);
  // The button's opacity (1 full, 0.4 dimmed), also of what it holds.
  void setOpacity(qreal opacity);
  qreal opacity() const { return opacity_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  qreal opacity_ = 1.0;
};

// An image turning about its centre without end, as long as it is visible.
// Redrawn kFrameMs apart (25 frames a second: a gear's teeth move a few
// degrees a frame, which reads as smooth, at a fraction of the processor
// time of one frame per screen refresh); the angle follows the clock, so
// the speed holds however late a frame comes.
class GearView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameMs = 40;
  // speed: turns per two seconds; negative turns the other way.
  GearView(const QString& imageName, int radius, qreal speed, QWidget* parent = nullptr);
  qreal angle() const { return angle_; }
  bool isTurning() const { return frames_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void nextFrame();
  QPixmap image_;
  qreal angle_ = 0;
  qreal startAngle_ = 0;
  qreal degreesPerMs_ = 0;
  QTimer frames_;
  QElapsedTimer clock_;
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
