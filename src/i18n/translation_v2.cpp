/*
 * Turns English message keys into the chosen language's text through one in-memory table.
 * init_locale takes a language code from its caller or the C locale, has a new TranslationManager
 * load the table, then stores the manager in g_manager, where `_` reads it without a lock. Loading
 * prepares a fallback table first and swaps in the result last, so a faulty catalogue file never
 * leaves a half-filled table.
 */
#include "i18n/translation_v2.h"

#include <algorithm>
#include <clocale>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "i18n/default_translations.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/json_limits.h"
#include "support/logging_config.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

Logger logger() {
    return get_logger("translation_v2");
}

// Written once by init_locale before other threads exist, only read afterwards.
std::unique_ptr<TranslationManager> g_manager;

}  // namespace

const TranslationTable& DEFAULT_TRANSLATIONS() {
    static const TranslationTable table = [] {
        TranslationTable t;
        for (const auto& entry : default_translation_entries()) {
            t.emplace(entry.key, entry.text);
        }
        return t;
    }();
    return table;
}

TranslationManager::TranslationManager(std::string locale_dir, std::string default_lang)
    : locale_dir_(std::move(locale_dir)),
      default_lang_(std::move(default_lang)),
      translations_(DEFAULT_TRANSLATIONS()) {}

void TranslationManager::load_translations(const std::string& lang_code) {
    const fs::path path = utf8_to_path(locale_dir_) / utf8_to_path(lang_code + ".json");
    const std::string path_text = path_to_utf8(path);
    TranslationTable prepared = lang_code == "ko" ? DEFAULT_TRANSLATIONS() : TranslationTable{};

    std::error_code ec;
    // With an error code exists() does not throw; a path that cannot be examined counts as a
    // missing file.
    if (!fs::exists(path, ec)) {
        // Without a file, "en" keeps the empty table, so keys show as they are. "fr" gets Korean
        // here, but a "fr.json" that is present and fails to load ends with the empty table, hence
        // English.
        if (lang_code != "en" && lang_code != "ko") {
            logger()->warn("Translation file not found for {}. Using Korean default.", lang_code);
            prepared = DEFAULT_TRANSLATIONS();
        }
        translations_ = std::move(prepared);
        return;
    }

    try {
        const std::string bytes = read_file_bytes(path);
        if (!is_valid_utf8(bytes)) {
            throw std::runtime_error("the file is not valid UTF-8");
        }
        nlohmann::json doc;
        std::string decode_error;
        // The file format has no byte-order mark; the JSON library would skip it silently.
        if (bytes.starts_with("\xEF\xBB\xBF")) {
            decode_error = "unexpected UTF-8 byte-order mark at the start of the file";
        } else if (!json_nesting_within(bytes)) {
            // Tested before parsing, so no document deeper than the limit is ever built.
            decode_error =
                "values are nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep";
        } else {
            try {
                doc = nlohmann::json::parse(bytes);
            } catch (const nlohmann::json::parse_error& e) {
                decode_error = e.what();
            }
        }
        if (!decode_error.empty()) {
            logger()->error(
                "Error decoding JSON from {}: {}. Falling back to default translations.", path_text,
                decode_error);
            translations_ = std::move(prepared);
            return;
        }
        if (!doc.is_object()) {
            throw std::runtime_error("the file does not hold a JSON object");
        }
        // Copied, not moved: the handler below still needs `prepared` intact if the loop throws.
        // Starting from it lets a "ko.json" with one key replace that text and keep the other
        // built-in ones.
        TranslationTable table = prepared;
        for (const auto& [key, value] : doc.items()) {
            // Only texts can be shown; any other value leaves the key as it was.
            if (value.is_string()) {
                table[key] = value.get<std::string>();
            }
        }
        translations_ = std::move(table);
        logger()->info("Loaded translations for '{}' from {}", lang_code, path_text);
    } catch (const std::exception& e) {
        logger()->error(
            "Error loading translations from {}: {}. Falling back to default translations.",
            path_text, e.what());
        translations_ = std::move(prepared);
    }
}

std::string TranslationManager::gettext(std::string_view message,
                                        std::optional<std::string_view> default_text) const {
    // Only a missing key falls back; an entry with empty text is returned as empty.
    if (const auto it = translations_.find(std::string(message)); it != translations_.end()) {
        return it->second;
    }
    return std::string(default_text.value_or(message));
}

std::string language_from_locale_name(std::string_view locale_name) {
    // "C", "POSIX" and their UTF-8 variants are the classic locale, which names no language.
    const std::string_view base = locale_name.substr(0, locale_name.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") {
        return DEFAULT_LANGUAGE;
    }
    // Without an underscore find gives npos and the whole base is taken. "ko_KR.UTF-8" is cut to
    // "ko_KR", then "ko"; "German_Germany.1252" ends as "german", which is not mapped below.
    std::string code = ascii_lower(base.substr(0, base.find('_')));
    // Windows names its locales in English words ("Korean_Korea.949").
    if (code == "korean") {
        code = "ko";
    } else if (code == "english") {
        code = "en";
    }
    return code;
}

std::vector<std::string> available_languages(const std::string& locale_dir) {
    std::vector<std::string> codes = {DEFAULT_LANGUAGE, "ko"};
    const fs::path folder =
        utf8_to_path(locale_dir.empty() ? get_exe_adjacent_path(LOCALE_DIR_NAME) : locale_dir);
    std::error_code ec;
    // A folder that cannot be opened gives the end iterator, leaving "en" and "ko"; an error while
    // advancing ends the scan with the codes found so far.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& file = it->path();
        // Separate from `ec`, so one file whose type cannot be read does not end the scan.
        std::error_code type_ec;
        if (file.extension() == ".json" && fs::is_regular_file(file, type_ec)) {
            codes.push_back(path_to_utf8(file.stem()));
        }
    }
    // unique drops only neighbouring duplicates, so the sort must come first: en, ko, ko, de
    // becomes de, en, ko.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

void init_locale(std::optional<std::string> lang_code) {
    std::string code;
    if (lang_code) {
        code = *lang_code;
    } else {
        // A null locale only queries. A C program starts in the "C" locale, so unless setlocale
        // ran earlier this leads to "en".
        const char* name = std::setlocale(LC_CTYPE, nullptr);
        if (name == nullptr) {
            logger()->warn(
                "Could not determine system locale, falling back to default: the locale "
                "could not be queried");
            code = "en";
        } else {
            code = language_from_locale_name(name);
        }
    }
    logger()->info("Attempting to set language to {}.", code);
    auto manager = std::make_unique<TranslationManager>(get_exe_adjacent_path(LOCALE_DIR_NAME),
                                                        DEFAULT_LANGUAGE);
    manager->load_translations(code);
    // Stored after loading, so `_` finds either no manager or one with its table complete.
    g_manager = std::move(manager);
}

std::string _(std::string_view message, std::optional<std::string_view> default_text) {
    if (g_manager) {
        return g_manager->gettext(message, default_text);
    }
    return std::string(default_text.value_or(message));
}

}  // namespace pellora
