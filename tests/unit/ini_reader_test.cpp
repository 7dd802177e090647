#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "config/ini_reader.h"
#include "support/logging_config.h"
#include "support/utils.h"

namespace pellora {
namespace {

TEST(IniReader, SectionsExactKeysCaseInsensitiveValuesTrimmed) {
    const IniDocument ini = parse_ini(
        "\xEF\xBB\xBF# comment\r\n"
        "; another comment\n"
        "[Version]\n"
        "  VERSION =  1.2.3  \n"
        "Name: Pellora Suite\n"
        "url = https://host/a=b\n"
        "\n"
        "[Version2]\n"
        "empty =\n");
    EXPECT_EQ(ini.get("Version", "version"), "1.2.3");
    EXPECT_EQ(ini.get("Version", "Version"), "1.2.3");
    EXPECT_EQ(ini.get("Version", "name"), "Pellora Suite");
    EXPECT_EQ(ini.get("Version", "url"), "https://host/a=b");  // first separator splits
    EXPECT_EQ(ini.get("version", "version"), std::nullopt);    // section names are exact
    EXPECT_EQ(ini.get("Version2", "empty"), "");
    EXPECT_EQ(ini.get("Version2", "missing"), std::nullopt);
    EXPECT_TRUE(ini.has_section("Version"));
    EXPECT_TRUE(ini.has_section("Version2"));
    EXPECT_FALSE(ini.has_section("# comment"));  // comments are neither sections nor keys
}

TEST(IniReader, RepeatedSectionsMergeAndTheLastValueWins) {
    const IniDocument ini = parse_ini("[a]\nx = 1\n[b]\ny = 2\n[a]\nX = 3\n");
    EXPECT_EQ(ini.get("a", "x"), "3");
    EXPECT_EQ(ini.get("b", "y"), "2");
}

TEST(IniReader, RejectsMalformedLines) {
    for (const char* text : {"x = 1\n", "[a]\njust words\n", "[a]\n= value\n", "[unclosed\n"}) {
        EXPECT_THROW(parse_ini(text), std::runtime_error) << text;
    }
}

TEST(IniReader, DecodesUtf16) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {std::string("\xFF\xFE"
                     "a\0\x5C\xD5",
                     6),
         "a\xED\x95\x9C"},                                         // LE BOM, U+D55C
        {std::string("\xFE\xFF\0a\xD5\x5C", 6), "a\xED\x95\x9C"},  // BE BOM
        {std::string("a\0b\0", 4), "ab"},                          // LE without BOM
        {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // surrogate pair
        {std::string(""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf16(c.bytes), c.utf8);
    }
    for (const std::string& bad :
         {std::string("a\0b", 3), std::string("\x3D\xD8", 2), std::string("\x00\xDE", 2),
          std::string("\x3D\xD8"
                      "a\0",
                      4)}) {
        EXPECT_THROW(decode_utf16(bad), std::runtime_error) << testing::PrintToString(bad);
    }
}

// Switches the process locale for one test and restores it. The program takes LC_CTYPE from
// the environment, so the user's locale is what these functions run under.
class ScopedLocale {
  public:
    explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

TEST(AsciiCase, DoesNotFollowATurkishLocale) {
#ifdef _WIN32
    GTEST_SKIP() << "the locales are named the POSIX way";
#endif
    // In Turkish "I" lowers to a dotless i and "i" uppers to a dotted I.
    for (const char* name : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
        SCOPED_TRACE(name);
        ScopedLocale locale(name);
        // scripts/setup-deps generates both; without them this test would prove nothing.
        ASSERT_TRUE(locale.ok()) << "locale " << name << " is missing: run scripts/setup-deps";
        EXPECT_EQ(ascii_lower("IMMEDIATE Port"), "immediate port");
        EXPECT_EQ(ascii_upper("warning critical"), "WARNING CRITICAL");
        EXPECT_EQ(ascii_lower("스캔 \xC4\xB0"), "스캔 \xC4\xB0");  // non-ASCII bytes unchanged
        EXPECT_EQ(parse_level_name("warning"), LogLevel::warn);
        EXPECT_EQ(parse_level_name("critical"), LogLevel::critical);
        const IniDocument ini =
            parse_ini("[InstallOptions]\nIMMEDIATE = 1\n[latest]\nUserId = u\n");
        EXPECT_EQ(ini.get("InstallOptions", "immediate"), "1");
        EXPECT_EQ(ini.get("latest", "userid"), "u");
    }
}

TEST(Trim, AsciiAndUnicodeWhiteSpaceAtEitherEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"  192.168.0.10\t\r\n", "192.168.0.10"},
        {"\xC2\xA0"
         "192.168.0.10"
         "\xC2\xA0",
         "192.168.0.10"},                              // U+00A0
        {"\xE3\x80\x80스캔함\xE3\x80\x80", "스캔함"},  // U+3000
        {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
         "box"
         "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\x1C\x1F\v\f",
         "box"},
        {" \xC2\xA0 \xE3\x80\x80 mixed\xE3\x80\x80 \xC2\xA0", "mixed"},
        {"inner\xC2\xA0space", "inner\xC2\xA0space"},  // only the ends
        {"\xE2\x80\x8B"
         "zero"
         "\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "zero"
         "\xE2\x80\x8B"},  // U+200B is no space
        {"\xEF\xBB\xBF"
         "bom",
         "\xEF\xBB\xBF"
         "bom"},                             // nor U+FEFF
        {"\xA0latin\xA0", "\xA0latin\xA0"},  // a lone byte is not UTF-8 space
        {"끝\xC2", "끝\xC2"},                // a cut sequence stays
        {"\xC2\xA0\xE3\x80\x80", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim(text), trimmed) << testing::PrintToString(text);
    }
    // INI values and keys are trimmed the same way.
    const IniDocument ini =
        parse_ini("[latest]\n\xC2\xA0userid\xE3\x80\x80=\xE3\x80\x80user01\xC2\xA0\n");
    EXPECT_EQ(ini.get("latest", "userid"), "user01");
}

}  // namespace
}  // namespace pellora
