// Header fields of a request or an answer: names compared without letter
// case, order kept, a name may carry several values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace host {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

using utils::EqualFold;

}  // namespace host
