#pragma once

#include <vector>

// The configuration's document type by name only, without the TOML library's headers: enough
// to pass a document by reference or declare a function that returns one. Code that reads,
// builds or writes a document includes config/toml_io.h.
namespace toml {
struct discard_comments;
template <typename Comment, template <typename...> class Table, template <typename...> class Array>
class basic_value;
}  // namespace toml

namespace tsl {
template <class Key, class T, class Hash, class KeyEqual, class Allocator, class ValueTypeContainer,
          class IndexType>
class ordered_map;
}  // namespace tsl

namespace pellora {

// A parsed TOML document whose tables keep the file's key order (new keys are appended).
using TomlValue = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

}  // namespace pellora
