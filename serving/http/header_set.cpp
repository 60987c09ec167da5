/*
 * Keeps the fields in a flat vector, so lookups and removals are linear scans that ignore case in
 * names.
 */
#include "serving/http/header_set.h"

#include <algorithm>

#include "serving/base/ascii.h"

namespace serving::http {

void HeaderSet::set(std::string_view name, std::string_view value) {
  // Removal must come first, or it would erase the new value too. It also frees the old strings,
  // so value must not be a view of one of them.
  remove(name);
  add(name, value);
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{name, std::string(value)});
}

void HeaderSet::remove(std::string_view name) {
  std::erase_if(fields_, [name](const HeaderField& f) { return base::equal_fold(f.name, name); });
}

std::string_view HeaderSet::get(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (base::equal_fold(f.name, name)) return f.value;
  }
  // A field with an empty value gives the same result; has() tells the two apart.
  return {};
}

bool HeaderSet::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const HeaderField& f) { return base::equal_fold(f.name, name); });
}

void HeaderSet::sort() {
  std::stable_sort(fields_.begin(), fields_.end(),
                   [](const HeaderField& a, const HeaderField& b) { return a.name < b.name; });
}

}  // namespace serving::http
