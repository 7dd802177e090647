// The after-download actions as the configuration file holds them, their fields, and a copy
// into a consume folder.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/config.h"
#include "config/toml_io.h"
#include "download/handoff.h"
#include "support/fs_util.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Cases are written as configuration text and go through the same parser as a file would;
// "test.toml" is just the name passed along with the text. Mistakes come back in the result's
// problems, beside the actions, so a test can look at both.
AfterDownload read(const std::string& toml) {
    return read_after_download(parse_toml(toml, "test.toml"));
}

TEST(AfterDownloadConfig, EachTableIsReadAndItsMistakesAreSaid) {
    const std::string folder = path_to_utf8(fs::temp_directory_path() / "consume");
    const struct {
        const char* name;
        std::string toml;
        std::vector<std::string> problems;  // substrings, in order
    } cases[] = {
        {"a command",
         "[[after_download]]\naction = \"command\"\ncommand = [\"lpr\", \"{path}\"]\n",
         {}},
        {"unknown field",
         "[[after_download]]\naction = \"command\"\ncommand = [\"x\", \"{file}\"]\n",
         {"#1: the command uses the unknown field {file}"}},
        {"unmatched brace",
         "[[after_download]]\naction = \"command\"\ncommand = [\"x\", \"{path\"]\n",
         {"unmatched brace"}},
        {"replaces without output",
         "[[after_download]]\naction = \"command\"\ncommand = [\"x\", \"{path}\"]\n"
         "replaces_file = true\n",
         {"'replaces_file' needs {output}"}},
        {"no action", "[[after_download]]\nfolder = \"/x\"\n", {"'action' is missing"}},
        {"unknown action", "[[after_download]]\naction = \"print\"\n", {"'print' is no action"}},
        {"relative folder",
         "[[after_download]]\naction = \"copy_to\"\nfolder = \"consume\"\n",
         {"'folder' needs a full path"}},
        {"a consume folder",
         "[[after_download]]\naction = \"move_to\"\nfolder = " + toml_basic_string(folder) + "\n",
         {}},
        {"webdav without https",
         "[[after_download]]\naction = \"webdav\"\nurl = \"ftp://x/\"\n",
         {"'url' needs an https://", "'username' is missing"}},
        {"wrong type",
         "[[after_download]]\naction = \"ocr\"\ntimeout_seconds = \"10\"\n",
         {"'timeout_seconds' has the wrong type"}},
        {"unknown action with a command",
         "[[after_download]]\naction = \"shell\"\ncommand = [\"rm\", \"{path}\"]\n",
         {"'shell' is no action"}},
        {"time limit",
         "[[after_download]]\naction = \"ocr\"\ntimeout_seconds = 0\n",
         {"from 1 to 86400"}},
        {"not tables", "after_download = 3\n", {"[[after_download]] table"}},
        {"second of two",
         "[[after_download]]\naction = \"ocr\"\n[[after_download]]\naction = \"paperless\"\n",
         {"#2: 'url' needs the server's"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AfterDownload got = read(c.toml);
        // This has to be the fatal check: the last loop indexes got.problems by the positions of
        // c.problems and would read past its end if fewer had come back. The printed list shows
        // what was reported instead.
        ASSERT_EQ(got.problems.size(), c.problems.size()) << ::testing::PrintToString(got.problems);
        // A table with a mistake of its own (not of its kind's fields) is never run.
        for (const HandoffAction& a : got.actions) {
            // Picks the rows by the wording of their first expected problem. "'action' is
            // missing", "'print' is no action" and "'shell' is no action" contain the word, so
            // whatever actions they yield must be disabled. A row such as "'folder' needs a full
            // path" does not, and nothing is asked there about enabled. Rewording an expected text
            // can thus switch this check on or off.
            if (!c.problems.empty() && c.problems.front().find("action") != std::string::npos) {
                EXPECT_FALSE(a.enabled);
            }
        }
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_THAT(got.problems[i], HasSubstr(c.problems[i]));
        }
    }
}

// A front end's change is written back as it reads; the file's own tables stay otherwise.
TEST(AfterDownloadConfig, WrittenTablesReadBackTheSame) {
    // The three actions set different fields between them: an address with a user and a trust
    // flag, a command list with a time limit and enabled off, and a list of numbers with a title.
    HandoffAction webdav;
    webdav.kind = HandoffKind::webdav;
    webdav.url = "https://cloud.example/remote.php/dav/files/me/Scans";
    webdav.username = "me";
    webdav.trust_on_first_use = true;
    HandoffAction command;
    // No kind is set, so this action is written under the default one, and the comparison of its
    // command list depends on that default. The doubled braces must come back still doubled: they
    // are an escape that is resolved when the fields are filled, not when the file is written or
    // read.
    command.command = {"sh", "-c", "x {{literal}}", "{path}"};
    command.timeout_seconds = 30;
    command.enabled = false;
    HandoffAction paperless;
    paperless.kind = HandoffKind::paperless;
    paperless.url = "https://paperless.example";
    paperless.tags = {1, 5};
    paperless.title = "{box} {name}";
    TomlTable root;
    root["after_download"] = after_download_to_toml({webdav, command, paperless});
    // Goes all the way to text and through the parser again, so quoting and number types are
    // tested along with the table layout.
    const AfterDownload back = read(serialize_toml(TomlValue(root)));
    EXPECT_THAT(back.problems, IsEmpty());
    ASSERT_EQ(back.actions.size(), 3u);
    EXPECT_EQ(back.actions[0].url, webdav.url);
    EXPECT_TRUE(back.actions[0].trust_on_first_use);
    EXPECT_EQ(back.actions[1].command, command.command);
    EXPECT_FALSE(back.actions[1].enabled);
    EXPECT_EQ(back.actions[1].timeout_seconds, 30);
    EXPECT_EQ(back.actions[2].tags, (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(handoff_label(back.actions[0]), "webdav " + webdav.url);
    EXPECT_EQ(handoff_secret_account(back.actions[0]), "webdav:me@" + webdav.url);
}

// A save keeps the file's own tables (with keys this version does not know) unless the list
// was changed; a changed list is written as the model holds it.
TEST(AfterDownloadConfig, ASaveKeepsTheFilesTablesUnlessTheListChanged) {
    test::Sandbox sandbox;
    const fs::path file = sandbox.root() / "Pellora_config.toml";
    // future_key stands for a key the model has no member for. It can survive a save only if the
    // file's own table is kept instead of being written anew from the model.
    sandbox.write(file,
                  "[settings]\nunzip_archives = true\n\n[[after_download]]\naction = \"ocr\"\n"
                  "future_key = \"kept\"\n");
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger(),
                             path_to_utf8(file));
    AppConfiguration config = manager.load_config();
    ASSERT_EQ(config.after_download.size(), 1u);
    // Changes a setting but not the list, so this save has something to write while the
    // after_download table must stay as it was.
    config.settings.unzip_archives = false;
    ASSERT_TRUE(manager.save_config(config));
    EXPECT_THAT(sandbox.read(file), HasSubstr("future_key = \"kept\""));

    HandoffAction copy;
    copy.kind = HandoffKind::copy_to;
    copy.folder = path_to_utf8(sandbox.root() / "consume");
    config.after_download.push_back(copy);
    // Set together with the change to the list. The save before this one went without it and kept
    // the file's own table, so a caller that edits the list and leaves the flag alone cannot count
    // on its edit being written.
    config.after_download_edited = true;
    ASSERT_TRUE(manager.save_config(config));
    const AppConfiguration back = manager.load_config();
    ASSERT_EQ(back.after_download.size(), 2u);
    EXPECT_EQ(back.after_download[1].folder, copy.folder);
    EXPECT_FALSE(back.settings.unzip_archives);

    // Works on the edited config, not on the copy just loaded. With an empty list the name
    // after_download must be gone from the file altogether, so neither old tables nor an empty
    // array may remain.
    config.after_download.clear();
    ASSERT_TRUE(manager.save_config(config));
    EXPECT_THAT(sandbox.read(file), ::testing::Not(HasSubstr("after_download")));
}

TEST(HandoffFields, AreFilledAndBracesEscaped) {
    // Only the path, the box and the device are given; {name} and {folder} are worked out from the
    // path. It is built with fs::path so that the separators match those in the expected folder on
    // each platform, and the Korean name checks that UTF-8 text passes through whole.
    const HandoffDocument doc{path_to_utf8(fs::path("/scans") / utf8_to_path("스캔 1.pdf")), "box1",
                              "10.0.0.5"};
    const struct {
        const char* text;
        std::string filled;
    } cases[] = {
        {"{path}", doc.path},
        {"{name}|{box}|{device}", "스캔 1.pdf|box1|10.0.0.5"},
        {"{folder}", path_to_utf8(fs::path("/scans"))},
        {"--out={output}", "--out=/o.pdf"},
        {"{{path}} {unknown}", "{path} {unknown}"},
        {"no fields", "no fields"},
        {"unclosed {path", "unclosed {path"},
    };
    // Filling does not fail on odd input. "{{path}} {unknown}" becomes "{path} {unknown}": the
    // doubled braces shrink to single ones without the field being filled, and an unknown name
    // stays as written. An unclosed brace is copied as it is.
    for (const auto& c : cases) {
        EXPECT_EQ(fill_handoff_fields(c.text, doc, "/o.pdf"), c.filled) << c.text;
    }
}

// Copy and move into a consume folder: numbered on a clash, nothing left under a temporary
// name, the source kept by a copy and gone after a move; a missing folder fails and keeps it.
TEST(HandoffActions, CopyAndMoveIntoAConsumeFolder) {
    test::Sandbox sandbox;
    const fs::path scans = sandbox.root() / "scans";
    const fs::path consume = sandbox.root() / "consume";
    sandbox.write(scans / "a.pdf", "new");
    sandbox.write(consume / "a.pdf", "old");
    // The first two members are null and empty, so copying and moving must manage without them.
    HandoffContext ctx{nullptr, {}, get_logger(), std::make_shared<StopToken>()};

    HandoffAction copy;
    copy.kind = HandoffKind::copy_to;
    copy.folder = path_to_utf8(consume);
    const HandoffDocument doc{path_to_utf8(scans / "a.pdf"), "b", "d"};
    HandoffResult r = run_handoff(copy, 0, doc, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    // a.pdf is taken in the consume folder, so the copy becomes "a (1).pdf" and the older file
    // keeps its bytes. new_path stays empty because the document itself is still where doc says.
    EXPECT_EQ(sandbox.read(consume / "a (1).pdf"), "new");
    EXPECT_EQ(sandbox.read(consume / "a.pdf"), "old");
    EXPECT_TRUE(fs::exists(scans / "a.pdf"));
    EXPECT_TRUE(r.new_path.empty());

    // Keeps the folder of the copy. The same doc can be used again because copying left its source
    // in place; with a.pdf and "a (1).pdf" both taken, the next free name is "a (2).pdf".
    HandoffAction move = copy;
    move.kind = HandoffKind::move_to;
    r = run_handoff(move, 1, doc, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    EXPECT_EQ(r.new_path, path_to_utf8(consume / "a (2).pdf"));
    EXPECT_FALSE(fs::exists(scans / "a.pdf"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(consume)) {
        names.push_back(path_to_utf8(e.path().filename()));
    }
    // Directory order is unspecified, hence the sort; a space sorts before a dot, which puts the
    // numbered names first. The exact list also catches a leftover temporary file.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("a (1).pdf", "a (2).pdf", "a.pdf"));

    // A new source is needed, as the move above took a.pdf away.
    sandbox.write(scans / "b.pdf", "b");
    move.folder = path_to_utf8(sandbox.root() / "missing");
    r = run_handoff(move, 1, {path_to_utf8(scans / "b.pdf"), "b", "d"}, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::failed);
    EXPECT_THAT(r.text, HasSubstr("is not there"));
    EXPECT_EQ(sandbox.read(scans / "b.pdf"), "b");
}

}  // namespace
}  // namespace pellora
