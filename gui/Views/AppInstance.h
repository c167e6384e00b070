#pragma once

#include <QString>
#include <functional>

class QLocalServer;
class QLockFile;

// Whether this copy may run: no other copy of the application (a lock in the
// user's runtime folder, and a local socket through which a second copy asks
// the first to come to the front), and the sibling editor not running.
class AppInstance {
 public:
  explicit AppInstance(QString identifier);
  ~AppInstance();
  // Takes the lock; false when another copy holds it.
  bool acquire();
  bool anotherInstanceIsRunning() const { return another_; }
  // Listens for a second copy; raise runs when one asks.
  void listen(std::function<void()> raise);
  // From the second copy: asks the first to come to the front.
  bool activateOther() const;
  // The number of running processes named like the sibling editor.
  static int runningProcesses(const QString& processName);
  // Asks the desktop application with this identifier to come to the front
  // (org.freedesktop.Application.Activate on the session bus); false when
  // it did not answer.
  static bool activateApplication(const QString& identifier);
  // The sibling editor's application identifier.
  static constexpr const char* kSiblingIdentifier = "io.velorin.Lumo";
  QString lockPath() const;
  QString serverName() const;

 private:
  QString identifier_;
  QLockFile* lock_ = nullptr;
  QLocalServer* server_ = nullptr;
  bool another_ = false;
};
