/*
 * Keeps the application to one copy per user and looks for the sibling editor. acquire() takes a
 * QLockFile in the runtime folder, or the temporary folder when there is none. The copy that gets
 * the lock can call listen(). A copy that does not get it can call activateOther(), which connects
 * to the first copy's local socket so that copy's raise function runs. activateApplication() asks
 * another desktop application to come forward over the session bus, and runningProcesses() counts
 * matching process names under /proc.
 */
#include "Views/AppInstance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QVariantMap>
#include <unistd.h>

AppInstance::AppInstance(QString identifier) : identifier_(std::move(identifier)) {}

AppInstance::~AppInstance() {
  delete server_;
  delete lock_;
}

QString AppInstance::lockPath() const {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(identifier_ + ".lock");
}

// The user id in the name keeps two users' copies from meeting on one socket.
QString AppInstance::serverName() const { return identifier_ + "-" + QString::number(::getuid()); }

bool AppInstance::acquire() {
  if (!lock_) {
    lock_ = new QLockFile(lockPath());
    // A lock left by a copy that crashed is taken over.
    lock_->setStaleLockTime(0);
  }
  // Waits up to 100 ms for the lock. The result is kept for anotherInstanceIsRunning().
  another_ = !lock_->tryLock(100);
  return !another_;
}

void AppInstance::listen(std::function<void()> raise) {
  if (server_) return;
  server_ = new QLocalServer;
  QLocalServer::removeServer(serverName());  // a socket file left by a crash
  server_->listen(serverName());
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this, raise] {
    // Each pending connection calls raise once; nothing the client writes is read.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (raise) raise();
    }
  });
}

bool AppInstance::activateOther() const {
  QLocalSocket socket;
  socket.connectToServer(serverName());
  if (!socket.waitForConnected(1000)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

bool AppInstance::activateApplication(const QString& identifier) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QString path = QLatin1Char('/') + identifier;
  // For example, identifier a.b-c gives the object path /a/b_c.
  path.replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));
  QDBusMessage call =
      QDBusMessage::createMethodCall(identifier, path, QStringLiteral("org.freedesktop.Application"),
                                     QStringLiteral("Activate"));
  // Activate takes a map of platform data; an empty one is sent.
  call << QVariantMap();
  // Blocks for at most 2 s waiting for the reply.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

int AppInstance::runningProcesses(const QString& processName) {
  int count = 0;
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    entry.toInt(&numeric);
    // Only numeric entries are processes. One that ends before its comm file is opened fails the
    // open and is skipped.
    if (!numeric) continue;
    QFile comm(proc.filePath(entry + "/comm"));
    if (!comm.open(QIODevice::ReadOnly)) continue;
    if (QString::fromUtf8(comm.readAll()).trimmed().compare(processName, Qt::CaseInsensitive) == 0) ++count;
  }
  return count;
}
