// System notifications, for when the person is needed.
#pragma once

#include <string>

namespace dravik::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Callable from any thread; posted without waiting. A notification that
  // cannot be shown is dropped: nothing the caller could do differs.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace dravik::platform
