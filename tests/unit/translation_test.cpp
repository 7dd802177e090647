/*
 * Checks the translated texts and how one is chosen: the built-in Korean table, JSON catalogues
 * laid over it or replacing it, and the language code derived from a locale name. Fixture tests
 * write catalogue files into a sandbox folder, load a language into a manager of their own, then
 * compare lookups and log messages. The last test goes through the process-wide init_locale and _
 * instead, so its order of calls matters: each init_locale changes what later lookups return.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "config/toml_io.h"
#include "i18n/default_translations.h"
#include "i18n/translation_v2.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Lists the brace fields of a text in the order they appear, braces included: "Downloading {}...
// ({}/{})" gives three "{}". Comparing two such lists therefore checks names, number and order
// together.
std::vector<std::string> placeholders(const std::string& text) {
    // Static, so the pattern is compiled once rather than for both texts of every entry.
    static const std::regex re(R"(\{[^{}]*\})");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back(it->str());
    }
    return out;
}

TEST(BuiltInCatalogue, EveryKoreanTextKeepsItsKeysPlaceholders) {
    // Identifier keys name a text rather than being it; their callers pass the English default.
    const std::set<std::string> identifiers = {
        "File not found details",    "unknown_name",    "ip_placeholder",
        "scan_box_name_placeholder", "pin_placeholder", "Search devices tooltip",
        "Manual Input Warning"};
    const auto& entries = default_translation_entries();
    // 231 original keys and the texts added since.
    EXPECT_EQ(entries.size(), 564u);
    // Duplicates have to be caught while walking the list, because a lookup table holds only one
    // text per key.
    std::set<std::string> keys;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.key);
        EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key";
        EXPECT_FALSE(e.text.empty());
        EXPECT_TRUE(is_valid_utf8(e.text));
        // For identifier keys the comparison would be wrong: "File not found details" has no
        // braces, yet its text has two placeholders and a line break.
        if (!identifiers.count(e.key)) {
            // Unnamed "{}" fields are filled by position, so a text that lost one would drop a
            // value.
            EXPECT_EQ(placeholders(e.text), placeholders(e.key));
            EXPECT_EQ(std::count(e.text.begin(), e.text.end(), '\n'),
                      std::count(e.key.begin(), e.key.end(), '\n'));
            // A key ending in a space is meant to be followed by more text, so the translation has
            // to keep that space too.
            if (e.key.back() == ' ') {
                EXPECT_EQ(e.text.back(), ' ');
            }
        }
    }
    EXPECT_EQ(DEFAULT_TRANSLATIONS().size(), entries.size());
    EXPECT_EQ(DEFAULT_TRANSLATIONS().at("Downloading {}... ({}/{})"), "{} 다운로드 중... ({}/{})");
    EXPECT_EQ(DEFAULT_TRANSLATIONS().at("File not found details"),
              "'{}' 파일을 찾을 수 없습니다.\n경로: {}");
}

class TranslationTest : public ::testing::Test {
  protected:
    // Returns a new manager on each call, so a language loaded in one case cannot influence the
    // next.
    TranslationManager manager() const { return TranslationManager(path_to_utf8(dir), "en"); }
    void write(const std::string& name, const std::string& bytes) {
        sandbox.write(dir / name, bytes);
    }

    test::Sandbox sandbox;
    // Members are initialised in the order they are declared, so sandbox has to stay above dir,
    // whose value is built from it.
    fs::path dir = sandbox.root() / "locale";
    test::LogCapture log;
};

TEST_F(TranslationTest, LanguageTables) {
    struct Case {
        const char* name;
        std::string code;
        // File name and raw bytes, so that a row can hold invalid JSON or invalid UTF-8.
        std::vector<std::pair<std::string, std::string>> files;
        std::string download;  // what "Download" shows
        std::string settings;  // what "Settings" shows
        LogLevel level;
        std::string message;  // logged at `level`; empty: nothing at warning or above
    };
    // Korean is the only language with built-in texts, and a ko file is laid over them: keys it
    // lacks, or gives a non-text value for, keep the built-in text. Another language with no file
    // falls back to Korean with a warning, except en, which shows the keys quietly. A ja file that
    // exists but is incomplete or unreadable shows the English keys, not Korean. A byte order mark
    // or trailing comma counts as a decoding error.
    const Case cases[] = {
        {"ko built in", "ko", {}, "다운로드", "설정", LogLevel::info, ""},
        {"en without file", "en", {}, "Download", "Settings", LogLevel::info, ""},
        {"unknown code",
         "ja",
         {},
         "다운로드",
         "설정",
         LogLevel::warn,
         "Translation file not found for ja. Using Korean default."},
        {"empty code",
         "",
         {},
         "다운로드",
         "설정",
         LogLevel::warn,
         "Translation file not found for . Using Korean default."},
        {"ja file alone",
         "ja",
         {{"ja.json", R"({"Download": "ダウンロード"})"}},
         "ダウンロード",
         "Settings",
         LogLevel::info,
         "Loaded translations for 'ja' from "},
        {"ko file overrides",
         "ko",
         {{"ko.json", R"({"Download": "받기", "Extra": "추가"})"}},
         "받기",
         "설정",
         LogLevel::info,
         "Loaded translations for 'ko' from "},
        {"en file",
         "en",
         {{"en.json", R"({"Download": "Fetch"})"}},
         "Fetch",
         "Settings",
         LogLevel::info,
         "Loaded translations for 'en'"},
        {"ko with BOM",
         "ko",
         {{"ko.json", "\xEF\xBB\xBF{\"Download\": \"x\"}"}},
         "다운로드",
         "설정",
         LogLevel::err,
         "Error decoding JSON from "},
        {"ko trailing comma",
         "ko",
         {{"ko.json", R"({"Download": "x",})"}},
         "다운로드",
         "설정",
         LogLevel::err,
         "Error decoding JSON from "},
        {"ja not an object",
         "ja",
         {{"ja.json", R"(["Download"])"}},
         "Download",
         "Settings",
         LogLevel::err,
         "Error loading translations from "},
        {"ja not UTF-8",
         "ja",
         {{"ja.json", "{\"Download\": \"\xff\"}"}},
         "Download",
         "Settings",
         LogLevel::err,
         "Error loading translations from "},
        {"non-text value ignored",
         "ko",
         {{"ko.json", R"({"Download": 5, "Settings": "환경"})"}},
         "다운로드",
         "환경",
         LogLevel::info,
         "Loaded translations for 'ko'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A catalogue left by an earlier row would be picked up by a later one with the same code,
        // so the folder starts empty for each row.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : c.files) {
            write(name, bytes);
        }
        // A capture per row, so a message logged by an earlier row cannot satisfy this one's
        // check.
        test::LogCapture local;
        TranslationManager m = manager();
        m.load_translations(c.code);
        EXPECT_EQ(m.gettext("Download"), c.download);
        EXPECT_EQ(m.gettext("Settings"), c.settings);
        if (c.message.empty()) {
            for (const auto& r : local.records()) {
                EXPECT_LT(r.level, LogLevel::warn) << r.text;
            }
        } else {
            EXPECT_TRUE(local.contains(c.level, c.message)) << local.all_text();
        }
    }
}

// No trimming or case folding takes place: a near miss counts as missing. A missing key yields the
// caller's default if one is given, otherwise the key itself.
TEST_F(TranslationTest, LookupIsExact) {
    TranslationManager m = manager();
    m.load_translations("ko");
    EXPECT_EQ(m.gettext("Download "), "Download ");
    EXPECT_EQ(m.gettext("download"), "download");
    EXPECT_EQ(m.gettext("ip_placeholder"), "장치 IP나 Hostname을 입력하세요.");
    EXPECT_EQ(m.gettext("Not in any catalogue", "caller default"), "caller default");
    // Loading a second language replaces the first: ip_placeholder had a Korean text above and now
    // comes back as the bare key.
    m.load_translations("en");
    EXPECT_EQ(m.gettext("Manual Input Warning", "Search may fail."), "Search may fail.");
    EXPECT_EQ(m.gettext("ip_placeholder"), "ip_placeholder");
}

TEST(LocaleName, GivesTheLanguageCode) {
    // The language is what stands before '_', '.' or '@', in lower case. An empty name, C and
    // POSIX count as English. Korean and English spelled out become ko and en, while another
    // spelled-out name stays a word, as "german" shows.
    const std::pair<const char*, const char*> cases[] = {
        {"ko_KR.UTF-8", "ko"},
        {"Korean_Korea.949", "ko"},
        {"en_US.UTF-8", "en"},
        {"C", "en"},
        {"POSIX", "en"},
        {"C.UTF-8", "en"},
        {"de_DE@euro", "de"},
        {"", "en"},
        {"fr", "fr"},
        // Windows spells the language out; English has no catalogue file and must not fall
        // back to the Korean default.
        {"English_United States.1252", "en"},
        {"english_United Kingdom.utf8", "en"},
        {"English", "en"},
        {"German_Germany.1252", "german"},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(language_from_locale_name(name), code) << name;
    }
}

TEST(Translate, FillsPlaceholdersAndSurvivesAFaultyPattern) {
    EXPECT_EQ(tr("Downloading {}... ({}/{})", "a.pdf", 1, 3), "Downloading a.pdf... (1/3)");
    EXPECT_EQ(tr("PIN must be at least {min_length} characters long.", fmt::arg("min_length", 4)),
              "PIN must be at least 4 characters long.");
    // A pattern with a placeholder the caller does not fill falls back to the English text.
    EXPECT_EQ(tr("Value {missing}", 5), "Value {missing}");
}

// init_locale and _ act on the process's one manager; this runs last in its own process under
// ctest, and leaves the manager in place afterwards.
TEST(TranslateGlobal, BeforeAndAfterInitLocale) {
    test::Sandbox sandbox;
    // Before init_locale (or after another test's English one): the key or its default.
    EXPECT_EQ(_("Download"), "Download");
    EXPECT_EQ(_("ip_placeholder", "Device address"), "Device address");
    // The capture starts before the first init_locale call, so the messages checked below fall
    // within it.
    test::LogCapture log;
    // The catalogue files are read from the "locale" folder beside the executable.
    sandbox.write(sandbox.exe_dir() / "locale" / "de.json", R"({"Download": "Herunterladen"})");
    init_locale(std::string("de"));
    EXPECT_EQ(_("Download"), "Herunterladen");
    // Switching from de to ko must drop the German text as well; no ko file is written here, so
    // the Korean comes from the built-in table.
    init_locale(std::string("ko"));
    EXPECT_EQ(_("Download"), "다운로드");
    EXPECT_TRUE(log.contains(LogLevel::info, "Attempting to set language to ko."));
    // With no language given, the code is taken from the process's locale, and the C locale maps
    // to en.
    init_locale(std::nullopt);  // the test process runs in the C locale
    EXPECT_EQ(_("Download"), "Download");
    EXPECT_TRUE(log.contains(LogLevel::info, "Attempting to set language to en."));
}

}  // namespace
}  // namespace pellora
