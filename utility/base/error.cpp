#include "base/error.hpp"

namespace base {

Error::Error(std::string message, Error cause)
    : data_(std::make_shared<const Data>(Data{std::move(message), std::move(cause.data_)})) {}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.data_) return !data_;
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

}  // namespace base
