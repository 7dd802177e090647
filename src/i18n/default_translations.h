#pragma once

#include <string>
#include <vector>

namespace pellora {

struct CatalogueEntry {
    std::string key;   // the English text exactly as the program passes it to `_`
    std::string text;  // its Korean text, with the key's placeholders
};

// The built-in Korean catalogue in its fixed order.
const std::vector<CatalogueEntry>& default_translation_entries();

}  // namespace pellora
