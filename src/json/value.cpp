/*
 * Looks up object members and names a value's JSON type.
 */
#include "json/json.h"

namespace tavo::json {

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  const auto it = o.find(key);
  // A member holding JSON null still gives a pointer; nullptr means no such key.
  return it == o.end() ? nullptr : &it->second;
}

std::string_view TypeName(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "boolean";
  if (v.IsNumber()) return "number";
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  return "object";
}

}  // namespace tavo::json
