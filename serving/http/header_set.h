#pragma once
// A handler's reply headers. Names are given in canonical form by the code
// that sets them (string literals: the set keeps views of them); values are
// copied. The set allocates only when a handler sets a header.

#include <string>
#include <string_view>
#include <vector>

namespace serving::http {

struct HeaderField {
  std::string_view name;  // must outlive the reply: a literal
  std::string value;
};

class HeaderSet {
 public:
  // Replaces every value of name with value.
  void set(std::string_view name, std::string_view value);
  // Adds one more value for name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // First value of name (names compare without regard to case), or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  bool empty() const { return fields_.empty(); }

  // The fields sorted by name in byte order, values of one name kept in
  // the order they were added.
  void sort();
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace serving::http
