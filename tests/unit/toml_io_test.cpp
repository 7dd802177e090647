/*
 * Pins how TOML text is read, written and reported on failure, using documents built in memory, so
 * the tests share no state and need no order. Values go through serialize_toml and back through
 * parse_toml, which shows that the written form loses nothing. The failure tests expect
 * std::runtime_error and then read its message, which has to name the source and line without
 * quoting the content. The rest covers UTF-8 checking and the nesting limit.
 */
#include <gtest/gtest.h>

#include "config/toml_io.h"
#include "support/encoding.h"

namespace pellora {
namespace {

TEST(TomlIo, TextsAreBasicStringsWithEscapes) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {R"(C:\Users\kim\Downloads)", R"("C:\\Users\\kim\\Downloads")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"two\nlines\tand\rcr", R"("two\nlines\tand\rcr")"},
        {std::string("bell\x07") + "del\x7f", R"("bell\u0007del\u007F")"},
        {"스캔함", "\"스캔함\""},
    };
    for (const auto& c : cases) {
        TomlTable section;
        section["k"] = TomlValue(c.value);
        TomlTable root;
        root["t"] = TomlValue(section);
        const std::string text = serialize_toml(TomlValue(root));
        // Comparing the whole text also fixes the layout: header, one key line, no blank lines.
        EXPECT_EQ(text, "[t]\nk = " + c.written + "\n");
        EXPECT_EQ(toml::find<std::string>(parse_toml(text, "x"), "t", "k"), c.value);
    }
}

TEST(TomlIo, OtherValueTypesSurviveARoundTrip) {
    const std::string source = R"(top = "root value"
[config]
ints = [1, 2, 3]
mixed = [[1, 2], ["a"]]
ratio = 0.1
big = 1e300
whole = 3.0
neg_inf = -inf
when = 1979-05-27T07:32:00Z
local_dt = 1979-05-27T07:32:00.5
day = 1979-05-27
clock = 07:32:00
inline = { a = 1, b = { c = "d" } }
empty_array = []
[config.nested]
deep = true
[[config.list]]
name = "one"
[[config.list]]
name = "two"
[extra]
"key with blank" = 1
)";
    const TomlValue original = parse_toml(source, "source");
    const std::string written = serialize_toml(original);
    const TomlValue reread = parse_toml(written, "written");
    // Equality includes the value types, so 3.0 written as 3 would come back as an integer and
    // fail here.
    EXPECT_EQ(reread, original) << written;
    // Table order and key order are the file's.
    EXPECT_LT(written.find("[config]"), written.find("[extra]"));
    EXPECT_LT(written.find("ints ="), written.find("ratio ="));
    // The short form is required; 0.10000000000000001 would read back as the same double but
    // clutter the user's file.
    EXPECT_NE(written.find("ratio = 0.1\n"), std::string::npos) << written;
    EXPECT_NE(written.find("whole = 3.0\n"), std::string::npos) << written;
}

TEST(TomlIo, RejectsInvalidInput) {
    EXPECT_THROW(parse_toml("a = \"\xff\"", "bad"), std::runtime_error);
    EXPECT_THROW(parse_toml("[config\n", "bad"), std::runtime_error);
    EXPECT_THROW(parse_toml("a = \n", "bad"), std::runtime_error);
}

TEST(TomlIo, ParseErrorsDoNotQuoteTheFile) {
    struct Case {
        std::string text;
        std::string secret;
        std::string line;  // where the parser found the fault
    };
    const Case cases[] = {
        {"[settings]\nhttp_auth_token = \"s3cr3t-value\n", "s3cr3t", " line 2"},
        {"[settings]\nhttp_auth_token = 's3cr3t-value\n", "s3cr3t", " line 2"},
        // The remark "expected newline, but got 'a'" would give away a character too.
        {"[connection]\nlast_ip = \"10.0.0.5\"\npin = 12ab34\n", "ab34", " line 3"},
        {"[connection]\npin = \"\"\"8642\n", "8642", " line 2"},
        {"[connection]\npin = \"1357\"\npin = \"2468\"\n", "2468", " line 3"},
        // A file with Windows line ends: the quoted line keeps its carriage return.
        {"[connection]\r\nlast_ip = \"10.0.0.5\"\r\npin = 12ab34\r\n", "ab34", " line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_toml(c.text, "/home/kim/.pellora/Pellora_config.toml");
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
            EXPECT_NE(message.find("/home/kim/.pellora/Pellora_config.toml"), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.line), std::string::npos) << message;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(message.rfind("[error] toml::", 0), 0u) << message;
        }
    }
}

TEST(TomlIo, ValueTypeErrorsAreRedactedToo) {
    // Reading a key as the wrong type fails with a message that quotes the line as well.
    const TomlValue doc = parse_toml("[connection]\n\npin = 97531\n", "config.toml");
    try {
        toml::find<std::string>(doc, "connection", "pin");
        ADD_FAILURE() << "converted";
    } catch (const std::exception& e) {
        // If the library's own message did not contain the value, the redaction check below would
        // pass without proving anything.
        ASSERT_NE(std::string(e.what()).find("97531"), std::string::npos) << "library text";
        const std::string redacted = redact_toml_error(e.what());
        EXPECT_EQ(redacted.find("97531"), std::string::npos) << redacted;
        EXPECT_NE(redacted.find(" line 3: the actual type is integer"), std::string::npos)
            << redacted;
    }
    // A message that quotes no line passes through unchanged.
    EXPECT_EQ(redact_toml_error("config.toml: the file is not valid UTF-8"),
              "config.toml: the file is not valid UTF-8");
}

TEST(TomlIo, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The rejected inputs are, in order, an overlong form, a surrogate, a code point above
    // U+10FFFF, a sequence cut short and a lone continuation byte.
    const Case cases[] = {
        {"plain", true},     {"\xed\x95\x9c", true},  {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false}, {"\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace pellora

namespace pellora {
namespace {

TEST(TomlIo, DeepNestingIsRejectedNotFollowed) {
    // Builds one key with a nested value: depth 2 with square brackets gives "a = [[1]]".
    const auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string s = "a = ";
        for (int i = 0; i < depth; ++i) {
            s += open;
        }
        s += "1";
        for (int i = 0; i < depth; ++i) {
            s += close;
        }
        return s + "\n";
    };
    EXPECT_NO_THROW(parse_toml(nested(60, "[", "]"), "ok"));
    EXPECT_THROW(parse_toml(nested(5000, "[", "]"), "deep"), std::runtime_error);
    EXPECT_THROW(parse_toml(nested(5000, "{b=", "}"), "deep"), std::runtime_error);
    // Dotted headers nest without any repeated bracket: t plus 100 times .k makes 101 levels,
    // which must be refused as well.
    std::string dotted = "[t";
    for (int i = 0; i < 100; ++i) {
        dotted += ".k";
    }
    EXPECT_THROW(parse_toml(dotted + "]\nx = 1\n", "dotted"), std::runtime_error);
    // Brackets inside strings and comments do not count.
    const std::string many(200, '[');
    // The multi-line string ends in an escaped quote directly before its closing three. A depth
    // scan that missed the escape would close the string one quote early and take the last quote
    // as a new opening.
    EXPECT_NO_THROW(parse_toml("a = \"" + many + "\"\nb = '" + many + "'\n# " + many +
                                   "\nc = \"\"\"\n" + many + "\\\"\"\"\"\n",
                               "strings"));
}

}  // namespace
}  // namespace pellora
