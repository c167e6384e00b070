/*
 * Formats a failure as one line and prepends each place it passes on the way up, so the place
 * added last comes first.
 */
#include "support/Failure.h"

#include <utility>

namespace Updater {

Failure::Failure(What what, std::string reason, std::string value)
    : what_(what), reason_(std::move(reason)), value_(std::move(value)) {}

std::string Failure::text() const {
  if (!failed()) return {};
  std::string line;
  for (const std::string& place : where_) line += place + ": ";
  line += reason_;
  if (!value_.empty()) line += " (" + value_ + ")";
  return line;
}

Failure& Failure::within(const std::string& place) & {
  if (!failed() || place.empty()) return *this;
  // A layer that adds the place already at the front adds nothing, so one name is not doubled.
  if (!where_.empty() && where_.front() == place) return *this;
  where_.insert(where_.begin(), place);
  return *this;
}

Failure Failure::within(const std::string& place) && {
  within(place);
  return std::move(*this);
}

}  // namespace Updater
