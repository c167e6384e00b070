#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWindow>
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

class GearTrainView;

// One gear of a GearTrainView: an image turning about its centre. It is
// drawn once per step of its turn, at the screen's pixel density, until its
// picture repeats (a gear looks the same again after 1/repeats of a turn);
// no frame turns or scales a picture.
class GearView : public QWidget {
  Q_OBJECT

 public:
  // The angle it is drawn at in the frame shown, in degrees.
  qreal angle() const;
  bool isTurning() const;
  // The angle it turns each frame: even steps, one repeat of its picture is
  // a whole number of them.
  qreal stepDegrees() const { return stepDegrees_; }
  // How many pictures of it there are to draw: one per step of a repeat.
  int pictureCount() const { return steps_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class GearTrainView;
  GearView(const QString& imageName, int radius, qreal speed, int repeats, GearTrainView* train);
  int step() const;
  GearTrainView* train_;
  QString imageName_;
  int steps_ = 1;
  qreal stepDegrees_ = 0;
  QList<QPixmap> pictures_;  // drawn when first shown
  qreal pixelRatio_ = 0;     // of the pictures drawn
};

// Gears turning without end while they are on screen, stepping together on
// one clock at 25 frames a second: for gears this slow a tooth moves a few
// pixels a frame, which reads as smooth. A frame costs one timer wake-up,
// one repaint of the train and a few blits: the train paints its own
// one-colour background, so nothing beneath it is redrawn, and it stops
// while its window is hidden, minimised or not exposed. The frame shown
// follows the clock, so the speed holds however late a frame comes, and each
// frame on time turns every gear by the same angle.
class GearTrainView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameMs = 40;

  explicit GearTrainView(const QColor& background, QWidget* parent = nullptr);
  // A gear centred at centre (in the train), above those added before; the
  // train grows to hold it. speed: turns per two seconds, negative the other
  // way; repeats: how often its picture repeats in one turn.
  GearView* addGear(const QString& imageName, int radius, qreal speed, int repeats, QPoint centre);
  bool isTurning() const { return frames_.isActive(); }
  // Frames since the gears first turned (the clock's count, not the paints').
  qint64 frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void nextFrame();
  void resume();
  QColor background_;
  QRect bounds_;
  QTimer frames_;
  QElapsedTimer clock_;
  qint64 frame_ = 0;
  qint64 resumedAt_ = 0;  // frame_ when the clock last started
  QPointer<QWindow> window_;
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
