/*
 * Implements Error as a shared pointer to an immutable Rep, so copies share text and cause. Wrap
 * joins the texts once and links to the cause's Rep, which keeps the whole chain alive; is()
 * follows those links and compares addresses.
 */
#include "core/error/error.h"

namespace core {

struct Error::Rep {
  std::string message;
  std::shared_ptr<const Rep> cause;
  std::source_location where;
};

Error Error::New(std::string message, std::source_location where) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, where}));
}

Error Error::Wrap(const Error& cause, std::string_view phrase, std::source_location where) {
  if (cause.ok()) return Error();
  std::string text;
  text.reserve(phrase.size() + 2 + cause.message().size());
  text.append(phrase).append(": ").append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, where}));
}

const std::string& Error::message() const {
  // Static, so the reference returned for an empty error stays valid after the call.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

std::source_location Error::where() const { return rep_ ? rep_->where : std::source_location(); }

bool Error::is(const Error& target) const {
  if (target.ok()) return ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace core
