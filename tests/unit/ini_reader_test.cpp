#include <gtest/gtest.h>

#include "config/ini_reader.h"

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
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Version", "Version2"}));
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

}  // namespace
}  // namespace pellora
