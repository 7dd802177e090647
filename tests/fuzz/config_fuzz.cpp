// The configuration file: parse, build the model, merge-style rewrite, and read the rewrite
// back. What the program writes must parse again to the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "config/config.h"
#include "config/toml_io.h"

namespace {

// Same values, ignoring the order of root keys (plain keys are written before tables).
bool equivalent(const pellora::TomlValue& a, const pellora::TomlValue& b) {
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_floating()) {
        const double x = a.as_floating();
        const double y = b.as_floating();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    if (a.is_string()) {
        return a.as_string().str == b.as_string().str;  // literal strings are written as basic
    }
    if (a.is_table()) {
        const auto& ta = a.as_table();
        const auto& tb = b.as_table();
        if (ta.size() != tb.size()) {
            return false;
        }
        for (const auto& [k, v] : ta) {
            const auto it = tb.find(k);
            if (it == tb.end() || !equivalent(v, it->second)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        const auto& xa = a.as_array();
        const auto& xb = b.as_array();
        if (xa.size() != xb.size()) {
            return false;
        }
        for (std::size_t i = 0; i < xa.size(); ++i) {
            if (!equivalent(xa[i], xb[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    pellora::TomlValue doc;
    try {
        doc = pellora::parse_toml(text, "fuzz.toml");
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::string written = pellora::serialize_toml(doc);
    const pellora::TomlValue reread = pellora::parse_toml(written, "written.toml");
    if (!equivalent(doc, reread)) {
        std::abort();
    }
    try {
        const auto model = pellora::AppConfiguration::from_dict(doc);
        (void)pellora::serialize_toml(model.to_dict());
    } catch (const std::runtime_error&) {
    }
    return 0;
}
