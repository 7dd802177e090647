#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace pellora {

// The language when the locale names none, and the folder of catalogue files ("{code}.json")
// beside the executable.
inline constexpr const char* DEFAULT_LANGUAGE = "en";
inline constexpr const char* LOCALE_DIR_NAME = "locale";

// The table of one language: English key -> text. Empty means English.
using TranslationTable = std::unordered_map<std::string, std::string>;

// The built-in Korean catalogue as a table.
const TranslationTable& DEFAULT_TRANSLATIONS();

class TranslationManager {
  public:
    // Starts with a copy of the built-in catalogue until load_translations sets the table.
    TranslationManager(std::string locale_dir, std::string default_lang);

    // Sets the table for `lang_code`: "ko" starts from the built-in catalogue, any other code
    // from an empty one; "{code}.json" in the locale folder, when present, extends it. A code
    // other than "en" and "ko" without a file gets the built-in catalogue.
    void load_translations(const std::string& lang_code);

    // The table's text for `message`, else `default_text` when given, else `message`.
    std::string gettext(std::string_view message,
                        std::optional<std::string_view> default_text = std::nullopt) const;

    const std::string& locale_dir() const { return locale_dir_; }
    const std::string& default_lang() const { return default_lang_; }
    const TranslationTable& translations() const { return translations_; }

  private:
    std::string locale_dir_;
    std::string default_lang_;
    TranslationTable translations_;
};

// The language code of the process's current character-classification locale: its name up to
// the first underscore, lower-cased, "korean" read as "ko" and "english" as "en"; "en" for the
// C/POSIX locale.
std::string language_from_locale_name(std::string_view locale_name);

// The languages the program can show: "en", "ko" and every "{code}.json" in `locale_dir` (the
// catalogue folder beside the executable when empty), sorted, each once.
std::vector<std::string> available_languages(const std::string& locale_dir = "");

// Chooses the language (`lang_code` as given, even empty; else the process locale), creates the
// process's manager for the "locale" folder beside the executable and loads its table.
// Runs once, before any other thread exists.
void init_locale(std::optional<std::string> lang_code);

// The current language's text for `message`; before init_locale `default_text` or `message`.
std::string _(std::string_view message,
              std::optional<std::string_view> default_text = std::nullopt);

// Fills the placeholders of a (translated) pattern: "{}" in order, "{name}" through fmt::arg.
// A pattern whose placeholders do not fit the arguments comes back unfilled rather than
// throwing, so a faulty catalogue file never stops the program.
template <class... Args>
std::string tpl_format(std::string_view pattern, Args&&... args) {
    try {
        return fmt::vformat(pattern, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
        return std::string(pattern);
    }
}

// Translates `message` and fills its placeholders; a translation that does not fit the
// arguments falls back to the English text.
template <class... Args>
std::string tr(std::string_view message, Args&&... args) {
    const std::string pattern = _(message);
    try {
        return fmt::vformat(pattern, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
        return tpl_format(message, std::forward<Args>(args)...);
    }
}

}  // namespace pellora
