#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

// Strings and string lists between the core (UTF-8 std::string) and the
// toolkit.
namespace StringConverter {

inline QString fromCPPString(const std::string& text) { return QString::fromStdString(text); }

inline std::string fromQString(const QString& text) { return text.toStdString(); }

inline std::vector<std::string> fromQStringList(const QStringList& list) {
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(list.size()));
  for (const QString& item : list) result.push_back(item.toStdString());
  return result;
}

}  // namespace StringConverter
