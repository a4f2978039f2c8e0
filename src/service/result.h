// Internal to src/service.
// The value a step of the service gives its route: what it made, or the
// failure it expects (`Failure`: why there is none). Such a failure travels
// as this value up to the route, which answers it as its own reply; only
// what nobody expects is thrown.
//
// A value type: copy and share it like any const object. Never throws
// (except std::bad_alloc, and std::bad_variant_access for the accessor of
// the side it does not hold).
#pragma once

#include <utility>
#include <variant>

namespace scriv::service {

template <class T, class Failure>
class result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  // Only when ok.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  // Only when not ok.
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace scriv::service
