// The after-download actions as the configuration file holds them, their fields, and a copy
// into a consume folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/app_config.h"
#include "config/config.h"
#include "config/pin_protection.h"
#include "config/toml_io.h"
#include "download/handoff.h"
#include "download/history.h"
#include "download_fixture.h"
#include "i18n/translation_v2.h"
#include "memory_credential_store.h"
#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/platform/system.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests' own command (no shell on every system): `pellora_action_child MODE ...`.
std::vector<std::string> child(std::vector<std::string> args) {
    // The helper program is looked up beside the running test executable, so the tests do not
    // depend on the working directory. Its full path becomes the first element of the command and
    // the mode and its arguments follow.
    const fs::path exe = executable_path().parent_path() /
                         (is_windows() ? "pellora_action_child.exe" : "pellora_action_child");
    args.insert(args.begin(), path_to_utf8(exe));
    return args;
}

// Takes the configuration text straight through the parser and the reader, with no file involved.
// Mistakes in a table come back in `problems` next to the actions that were read, so a test can
// look at both.
AfterDownload read(const std::string& toml) {
    return read_after_download(parse_toml(toml, "test.toml"));
}

TEST(AfterDownloadConfig, EachTableIsReadAndItsMistakesAreSaid) {
    // Built from the system's temporary folder so that it is a full path on each platform, which
    // 'folder' has to be. The cases pass it through toml_basic_string, since a Windows path has
    // backslashes that TOML would take as escapes.
    const std::string folder = path_to_utf8(fs::temp_directory_path() / "consume");
    const struct {
        const char* name;
        std::string toml;
        // The number of problems has to match exactly and the order too: "webdav without https"
        // expects the url's problem first and the missing username second. An empty list means
        // that the table must be read without complaint.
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
        {"misspelt action",
         "[[after_download]]\naction = \"copyto\"\nfolder = " + toml_basic_string(folder) + "\n",
         {"'copyto' is no action — did you mean copy_to?"}},
        {"misspelt key of an action",
         "[[after_download]]\naction = \"copy_to\"\nfoldr = " + toml_basic_string(folder) + "\n",
         {"#1: unknown key 'foldr' — did you mean folder?"}},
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
        // Fatal on a mismatch, because the loop at the end indexes got.problems by the expected
        // count.
        ASSERT_EQ(got.problems.size(), c.problems.size()) << ::testing::PrintToString(got.problems);
        // A table with a mistake of its own (not of its kind's fields) is never run.
        for (const HandoffAction& a : got.actions) {
            // The choice is made on the expected substring, not on the message that came back. It
            // picks the cases whose action is missing or unknown, such as "'print' is no action";
            // a misspelt 'foldr' does not contain "action", so that case makes no claim about
            // `enabled`.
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
    HandoffAction webdav;
    webdav.kind = HandoffKind::webdav;
    webdav.url = "https://cloud.example/remote.php/dav/files/me/Scans";
    webdav.username = "me";
    webdav.trust_on_first_use = true;
    HandoffAction command;
    // The kind is left at its default, which the tests here rely on being a command. The doubled
    // braces and {path} have to come back exactly as typed: fields are filled when an action runs,
    // so filling or unescaping them during a save would change the user's command.
    command.command = {"sh", "-c", "x {{literal}}", "{path}"};
    command.timeout_seconds = 30;
    command.enabled = false;
    HandoffAction paperless;
    paperless.kind = HandoffKind::paperless;
    paperless.url = "https://paperless.example";
    paperless.tags = {1, 5};
    paperless.title = "{box} {name}";
    TomlTable root;
    // The list goes through the same text form a configuration file has, so a key that the writer
    // and the reader name differently shows up as a lost value or as an entry in `problems`.
    root["after_download"] = after_download_to_toml({webdav, command, paperless});
    const AfterDownload back = read(serialize_toml(TomlValue(root)));
    EXPECT_THAT(back.problems, IsEmpty());
    ASSERT_EQ(back.actions.size(), 3u);
    EXPECT_EQ(back.actions[0].url, webdav.url);
    EXPECT_TRUE(back.actions[0].trust_on_first_use);
    EXPECT_EQ(back.actions[1].command, command.command);
    EXPECT_FALSE(back.actions[1].enabled);
    EXPECT_EQ(back.actions[1].timeout_seconds, 30);
    EXPECT_EQ(back.actions[2].tags, (std::vector<std::int64_t>{1, 5}));
    // No name was given to this action, so the label is made from the kind and the url.
    EXPECT_EQ(handoff_label(back.actions[0]), "webdav " + webdav.url);
    // The account under which the secret is kept is built from kind, username and url. The exact
    // form matters: if it changed, a secret stored under the earlier form would no longer be
    // found.
    EXPECT_EQ(handoff_secret_account(back.actions[0]), "webdav:me@" + webdav.url);
}

// A save keeps the file's own tables (with keys this version does not know) unless the list
// was changed; a changed list is written as the model holds it.
TEST(AfterDownloadConfig, ASaveKeepsTheFilesTablesUnlessTheListChanged) {
    test::Sandbox sandbox;
    const fs::path file = sandbox.root() / "Pellora_config.toml";
    sandbox.write(file,
                  "[settings]\nunzip_archives = true\n\n[[after_download]]\naction = \"ocr\"\n"
                  "future_key = \"kept\"\n");
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger(),
                             path_to_utf8(file));
    AppConfiguration config = manager.load_config();
    ASSERT_EQ(config.after_download.size(), 1u);
    // Only a setting is changed here and after_download_edited is left alone. The save therefore
    // has to write the new setting and still carry over future_key, which the model has no field
    // for.
    config.settings.unzip_archives = false;
    ASSERT_TRUE(manager.save_config(config));
    EXPECT_THAT(sandbox.read(file), HasSubstr("future_key = \"kept\""));

    HandoffAction copy;
    copy.kind = HandoffKind::copy_to;
    copy.folder = path_to_utf8(sandbox.root() / "consume");
    config.after_download.push_back(copy);
    // Adding to the list is not enough by itself: this flag tells save_config to write the list
    // from the model instead of keeping the tables in the file.
    config.after_download_edited = true;
    ASSERT_TRUE(manager.save_config(config));
    const AppConfiguration back = manager.load_config();
    ASSERT_EQ(back.after_download.size(), 2u);
    EXPECT_EQ(back.after_download[1].folder, copy.folder);
    EXPECT_FALSE(back.settings.unzip_archives);

    // An emptied list has to remove the tables from the file. If the save took it for "nothing to
    // write" and kept the old ones, actions the user deleted would run again.
    config.after_download.clear();
    ASSERT_TRUE(manager.save_config(config));
    EXPECT_THAT(sandbox.read(file), ::testing::Not(HasSubstr("after_download")));
}

TEST(HandoffFields, AreFilledAndBracesEscaped) {
    // The name has a space and Korean letters, so the path is built through utf8_to_path and
    // path_to_utf8; a plain narrow string could be read in another encoding on Windows.
    const HandoffDocument doc{path_to_utf8(fs::path("/scans") / utf8_to_path("스캔 1.pdf")), "box1",
                              "10.0.0.5"};
    const struct {
        // {output} takes the third argument, "/o.pdf". Doubled braces become single ones and the
        // result is not filled again, so "{{path}}" ends as "{path}". An unknown or unclosed field
        // stays as typed here; the reader of the configuration is what reports those.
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
    HandoffContext ctx{nullptr, {}, get_logger(), std::make_shared<StopToken>(), nullptr};

    HandoffAction copy;
    copy.kind = HandoffKind::copy_to;
    copy.folder = path_to_utf8(consume);
    const HandoffDocument doc{path_to_utf8(scans / "a.pdf"), "b", "d"};
    // The folder already holds an a.pdf, so the copy becomes "a (1).pdf" and the old file keeps
    // its bytes. The move below finds both names taken and becomes "a (2).pdf".
    HandoffResult r = run_handoff(copy, 0, doc, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    EXPECT_EQ(sandbox.read(consume / "a (1).pdf"), "new");
    EXPECT_EQ(sandbox.read(consume / "a.pdf"), "old");
    EXPECT_TRUE(fs::exists(scans / "a.pdf"));
    // new_path is set when the document itself has gone somewhere else. A copy leaves it in place,
    // so the path stays empty and later actions go on with the original file.
    EXPECT_TRUE(r.new_path.empty());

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
    // Directory order is unspecified, hence the sort. A space sorts before a dot, which puts "a
    // (1).pdf" ahead of "a.pdf". The listing includes hidden files, so a leftover temporary would
    // break the exact match.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("a (1).pdf", "a (2).pdf", "a.pdf"));

    sandbox.write(scans / "b.pdf", "b");
    // The target folder is deliberately not created. The action has to report that instead of
    // making the folder, and the source must still be readable afterwards, since a move that
    // failed may not cost the user the scan.
    move.folder = path_to_utf8(sandbox.root() / "missing");
    r = run_handoff(move, 1, {path_to_utf8(scans / "b.pdf"), "b", "d"}, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::failed);
    EXPECT_THAT(r.text, HasSubstr("is not there"));
    EXPECT_EQ(sandbox.read(scans / "b.pdf"), "b");
}

// Text the printer or a document chose never begins a command's argument as an option; where
// the argument does not begin with the field, or in a title, it stays as it is.
TEST(HandoffFields, PrinterChosenTextNeverBeginsAnOption) {
    // A relative path whose parts begin with a dash: the name is "-v.pdf" and the folder "-r", so
    // each field would look like an option if it were put in unchanged.
    const HandoffDocument doc{"-r/-v.pdf", "-box", "-dev"};
    const struct {
        // Fields that are paths get "./", which still names the same file; box and device are
        // plain words and get "_" instead. The guard applies where the argument begins with the
        // field: in "x{name}" it begins with x, and in "-{box}" the dash was typed by the user, so
        // the box goes in as it is and gives "--box".
        const char* text;
        FieldUse use;
        std::string filled;
    } cases[] = {
        {"{name}", FieldUse::argument, "./-v.pdf"},
        {"{path}", FieldUse::argument, "./-r/-v.pdf"},
        {"{folder}", FieldUse::argument, "./-r"},
        {"{output}", FieldUse::argument, "./-o.pdf"},
        {"{box}", FieldUse::argument, "_-box"},
        {"{device}", FieldUse::argument, "_-dev"},
        {"{name}.bak", FieldUse::argument, "./-v.pdf.bak"},
        {"x{name}", FieldUse::argument, "x-v.pdf"},
        {"--file={name}", FieldUse::argument, "--file=-v.pdf"},
        {"-{box}", FieldUse::argument, "--box"},
        {"{{name}}", FieldUse::argument, "{name}"},
        {"{box}: {name}", FieldUse::text, "-box: -v.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill_handoff_fields(c.text, doc, "-o.pdf", c.use), c.filled) << c.text;
    }
    // An absolute path begins with a slash, not a dash, so it needs no prefix even though its file
    // name is "-v.pdf".
    const HandoffDocument absolute{"/scans/-v.pdf", "b", "d"};
    EXPECT_EQ(fill_handoff_fields("{path}", absolute, ""), "/scans/-v.pdf");
}

// Paperless takes 128 characters of a title: longer ones are cut there, never inside a
// character.
TEST(HandoffFields, PaperlessTitlesAreCutToTheCharactersPaperlessTakes) {
    // Each of these characters takes three bytes in UTF-8, so the string is 390 bytes long and its
    // first 128 characters are 384 bytes. A cut at byte 128 would land inside the 43rd character.
    std::string hangul_130;
    for (int i = 0; i < 130; ++i) {
        hangul_130 += "스";
    }
    const struct {
        // In "a character across 128" the 127 letters leave room for one more character. The first
        // Korean one is kept whole, making 130 bytes, and the second is dropped; counting bytes
        // would have split the first.
        const char* name;
        std::string title;
        std::string cut;
    } cases[] = {
        {"short", "demo: scan.pdf", "demo: scan.pdf"},
        {"exactly 128", std::string(128, 'a'), std::string(128, 'a')},
        {"129", std::string(129, 'a'), std::string(128, 'a')},
        {"three bytes each", hangul_130, hangul_130.substr(0, 128 * 3)},
        {"a character across 128", std::string(127, 'a') + "스캔", std::string(127, 'a') + "스"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paperless_title(c.title), c.cut) << c.name;
    }
}

// A document's name at the file system's limit: every action that writes a temporary file
// beside it still works, because the temporary names are short.
TEST(HandoffActions, NamesAtTheFileSystemsLimitAreHandedOn) {
    // The length of the temporary name must not depend on the document's name. Adding a suffix to
    // a name of 255 characters would go over the limit of common file systems and make the action
    // fail.
    EXPECT_EQ(temporary_name_for(std::string(255, 'x')).size(), temporary_name_for("a.pdf").size());
    // 251 letters and the four of ".pdf" make 255. The letters are ASCII, so characters and bytes
    // are the same number here.
    const std::string name = std::string(251, 'n') + ".pdf";
    const struct {
        const char* name;
        HandoffKind kind;
        bool replaces;
    } cases[] = {
        {"copy_to", HandoffKind::copy_to, false},
        {"move_to", HandoffKind::move_to, false},
        {"a command replacing the file", HandoffKind::command, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case keeps the target folder empty. A clash would call for a
        // numbered name, and there is no room left for " (1)" in this one.
        test::Sandbox sandbox;
        const fs::path file = sandbox.root() / "scans" / name;
        sandbox.write(file, "scan");
        fs::create_directories(sandbox.root() / "consume");
        HandoffAction a;
        a.kind = c.kind;
        a.folder = path_to_utf8(sandbox.root() / "consume");
        // Folder and command are set for all cases alike; the kind decides which of them is used.
        // The child's "upper" mode reads {path} and writes {output}, so a replaced file can be
        // told from an untouched one by its capitals.
        a.command = child({"upper", "{path}", "{output}"});
        a.replaces_file = c.replaces;
        HandoffContext ctx{nullptr, {}, get_logger(), std::make_shared<StopToken>(), nullptr};
        const HandoffResult r = run_handoff(a, 0, {path_to_utf8(file), "b", "d"}, ctx);
        EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
        // A command that replaces the file leaves its result under the document's own path, while
        // copy and move leave theirs in the consume folder.
        const fs::path result =
            c.kind == HandoffKind::command ? file : sandbox.root() / "consume" / name;
        EXPECT_EQ(sandbox.read(result), c.replaces ? "SCAN" : "scan");
    }
}

// Two documents of one name handed into one folder at the same moment: each keeps its file,
// the second under a numbered name, however the two runs interleave.
TEST(HandoffActions, TwoOfOneNameIntoOneFolderAtOnceKeepBoth) {
    for (const HandoffKind kind : {HandoffKind::copy_to, HandoffKind::move_to}) {
        SCOPED_TRACE(handoff_kind_name(kind));
        // How the two threads interleave differs from run to run, so one round could pass by luck.
        // Each round starts with a new sandbox and an empty target folder.
        for (int round = 0; round < 10; ++round) {
            test::Sandbox sandbox;
            const fs::path consume = sandbox.root() / "consume";
            fs::create_directories(consume);
            const std::string contents[] = {std::string(512 * 1024, 'a'),
                                            std::string(512 * 1024, 'b')};
            HandoffAction a;
            a.kind = kind;
            a.folder = path_to_utf8(consume);
            std::atomic<int> ready{0};
            std::vector<std::thread> runs;
            // Sized before the threads start: each one writes its own element, so no lock is
            // needed and the vector cannot reallocate under them. The results are read after both
            // joins.
            std::vector<HandoffResult> results(2);
            for (int i = 0; i < 2; ++i) {
                const fs::path file = sandbox.root() / std::to_string(i) / "scan.pdf";
                sandbox.write(file, contents[i]);
                // `i` and `file` belong to one pass of the loop and are copied into the thread; a
                // reference to them would dangle once the pass ends. The rest is captured by
                // reference and outlives the threads, which are joined in the same round.
                runs.emplace_back([&, i, file] {
                    HandoffContext ctx;
                    ctx.logger = get_logger();
                    ctx.stop = std::make_shared<StopToken>();
                    ++ready;
                    // Both threads spin here until the other has arrived, so that they enter
                    // run_handoff as close together as possible. Without this the first could
                    // finish its copy before the second is even created, and nothing would
                    // collide.
                    while (ready.load() < 2) {
                    }
                    results[static_cast<std::size_t>(i)] =
                        run_handoff(a, 0, {path_to_utf8(file), "b", "d"}, ctx);
                });
            }
            for (std::thread& t : runs) {
                t.join();
            }
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(consume)) {
                found.push_back(sandbox.read(e.path()));
            }
            // Which thread gets the plain name is left open, so the contents are compared and not
            // the names. Two full 512 KiB bodies have to be there: a lost, mixed or half-written
            // file, or a third entry, fails the match.
            std::sort(found.begin(), found.end());
            ASSERT_THAT(found, ElementsAre(contents[0], contents[1]))
                << "round " << round << ": " << results[0].text << " / " << results[1].text;
        }
    }
}

// What an interrupted copy left in the target folder goes: its own temporary when the action
// runs again, another run's once it is old. Other hidden files stay.
TEST(HandoffActions, AnInterruptedCopysTemporaryGoesWhenItRunsAgain) {
    test::Sandbox sandbox;
    const fs::path file = sandbox.root() / "scans" / "a.pdf";
    const fs::path consume = sandbox.root() / "consume";
    sandbox.write(file, "complete");
    // The temporary's name follows from the source path, the target folder and the action's index,
    // so a later run of the same action can work it out again and find what it left. The 0 here
    // has to be the index given to run_handoff below.
    const std::string own = copy_temporary_name(path_to_utf8(file), path_to_utf8(consume), 0);
    EXPECT_TRUE(is_copy_temporary_name(own));
    EXPECT_NE(own, copy_temporary_name(path_to_utf8(file), path_to_utf8(consume), 1));
    const std::string old_other = ".pellora-copy-0123456789abcdef.tmp";
    const std::string young_other = ".pellora-copy-fedcba9876543210.tmp";
    // The last character, g, is not a hexadecimal digit, so the name does not fit the pattern. It
    // is made old below to show that age alone does not get a file removed.
    const std::string not_ours = ".pellora-copy-0123456789abcdeg.tmp";
    for (const std::string& n : {own, old_other, young_other, not_ours}) {
        sandbox.write(consume / n, "half");
    }
    // Only the two files changed below are dated back. `young_other` keeps its present time, as it
    // would if another run were still writing it, and so has to stay; `own` is just as young but
    // goes, because this very action runs again.
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(consume / old_other, two_days_ago);
    fs::last_write_time(consume / not_ours, two_days_ago);

    HandoffAction copy;
    copy.kind = HandoffKind::copy_to;
    copy.folder = path_to_utf8(consume);
    HandoffContext ctx{nullptr, {}, get_logger(), std::make_shared<StopToken>(), nullptr};
    const HandoffResult r = run_handoff(copy, 0, {path_to_utf8(file), "b", "d"}, ctx);
    EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(consume)) {
        names.push_back(path_to_utf8(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(not_ours, young_other, "a.pdf"));
    EXPECT_EQ(sandbox.read(consume / "a.pdf"), "complete");
}

// Gives each test a history with one saved document, a.pdf, and its file on disk. `id` ties the
// action rows to that document. The sandbox is declared before the history, so the history is
// destroyed, and its database closed, while the sandbox still exists.
class HandoffHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        history = History::open(sandbox.root() / "history.sqlite3", get_logger());
        ASSERT_TRUE(history);
        sandbox.write(file, "scan");
        HistoryEntry e;
        e.time_utc = history_time_now();
        e.device = "d";
        e.box = "b";
        e.trigger = "command";
        e.file_name = "a.pdf";
        // The entry is made in two steps: add() yields the id, and finish() then fills in the
        // outcome and the path under which the file was saved. The retries depend on that path,
        // since they are given no document of their own.
        const auto made = history->add(e);
        ASSERT_TRUE(made);
        id = *made;
        e.outcome = HistoryOutcome::saved;
        e.paths = {path_to_utf8(file)};
        ASSERT_TRUE(history->finish(id, e));
    }
    // Outcome and number of attempts for each action of the document. The tests compare the pairs
    // in order, so a row that is missing, doubled or out of place shows up as well.
    std::vector<std::pair<std::string, int>> rows() const {
        std::vector<std::pair<std::string, int>> out;
        for (const HandoffRecord& h : history->handoffs_of(id)) {
            out.emplace_back(h.outcome, h.attempts);
        }
        return out;
    }
    // New tokens at each call, so a stop requested through one context does not reach the next.
    HandoffContext context() const {
        return {nullptr,
                {},
                get_logger(),
                std::make_shared<StopToken>(),
                std::make_shared<StopToken>()};
    }
    // The paths the history now holds for the document. at(0) throws if the history is empty,
    // which fails the test instead of reading past the end.
    std::vector<std::string> paths() const {
        HistoryFilter all;
        return history->query(all).at(0).paths;
    }

    test::Sandbox sandbox;
    fs::path file = sandbox.root() / "scans" / "a.pdf";
    fs::path consume = sandbox.root() / "consume";
    fs::path log = sandbox.root() / "log.txt";
    std::unique_ptr<History> history;
    std::int64_t id = 0;
};

// The soft stop starts no action, the next run does them all in order; a move takes the
// document's record and its later actions along.
TEST_F(HandoffHistory, ActionsLeftByTheSoftStopRunAtTheNextRun) {
    fs::create_directories(consume);
    HandoffAction note;
    note.command = child({"append", path_to_utf8(log), "{path}"});
    HandoffAction move;
    move.kind = HandoffKind::move_to;
    move.folder = path_to_utf8(consume);
    // The same note runs before and after the move. As it logs the path it is given, the two lines
    // show whether the later action was told where the document went.
    const std::vector<HandoffAction> actions = {note, move, note};

    HandoffContext soft = context();
    soft.finish->request_stop();
    // Nothing runs, yet the rows are written: three pending actions with 0 attempts. Without them
    // the next run could not know that anything was left to do.
    EXPECT_THAT(run_handoffs(actions, {path_to_utf8(file), "b", "d"}, soft, history.get(), id),
                IsEmpty());
    EXPECT_THAT(retry_handoffs(actions, 3, soft, *history), IsEmpty());
    EXPECT_FALSE(fs::exists(log));
    using P = std::pair<std::string, int>;
    EXPECT_THAT(rows(), ElementsAre(P{"pending", 0}, P{"pending", 0}, P{"pending", 0}));

    // The actions are handed in again, but no document: that comes from the history. The tokens
    // are new, so nothing holds the retry back this time.
    const std::vector<HandoffResult> ran = retry_handoffs(actions, 3, context(), *history);
    ASSERT_EQ(ran.size(), 3u);
    for (const HandoffResult& r : ran) {
        EXPECT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    }
    const std::string moved = path_to_utf8(consume / "a.pdf");
    // The first line has the path in scans and the second the one in consume, so the third action
    // followed the move. The attempts each go from 0 to 1.
    EXPECT_EQ(sandbox.read(log), path_to_utf8(file) + "\n" + moved + "\n");
    EXPECT_THAT(rows(), ElementsAre(P{"done", 1}, P{"done", 1}, P{"done", 1}));
    EXPECT_THAT(paths(), ElementsAre(moved));
    // Rows marked done are not picked up again; otherwise every retry would repeat the move and
    // add lines to the log.
    EXPECT_THAT(retry_handoffs(actions, 3, context(), *history), IsEmpty());
}

// An action cut off by the stop stays pending and runs again; of two runs that read the same
// row, one takes it; one another process still runs is left to it.
TEST_F(HandoffHistory, AnActionCutOffByAStopRunsAgainOnce) {
    const fs::path go_on = sandbox.root() / "go-on";
    HandoffAction wait;
    // The child writes its process id to the first file and then waits for `go_on` to appear. As
    // that file is not there yet, the action is still running when the stop comes.
    wait.command = child({"hold", path_to_utf8(sandbox.root() / "pid"), path_to_utf8(go_on), "20"});
    const std::vector<HandoffAction> actions = {wait};
    HandoffContext ctx = context();
    // The token is copied into the thread, so it stays valid there whatever happens to the
    // context. The request has to come from another thread because run_handoffs blocks this one.
    std::thread stopper([stop = ctx.stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop->request_stop();
    });
    const std::vector<HandoffResult> cut =
        run_handoffs(actions, {path_to_utf8(file), "b", "d"}, ctx, history.get(), id);
    stopper.join();
    ASSERT_EQ(cut.size(), 1u);
    // The caller is told that the action failed, while its row stays pending with the attempt
    // counted. That difference is what lets a later run take it up again.
    EXPECT_EQ(cut[0].outcome, HandoffResult::Outcome::failed);
    using P = std::pair<std::string, int>;
    EXPECT_THAT(rows(), ElementsAre(P{"pending", 1}));

    const std::vector<HandoffRecord> read = history->failed_handoffs(3);
    ASSERT_EQ(read.size(), 1u);
    // A claim is a copy of the row that was read, passed with the number of attempts seen in it.
    // start_handoff accepts it while the row still has that number.
    HandoffRecord claim = read[0];
    claim.time_utc = history_time_now_ms();
    // Another process that is there while the claim is read: as if it had taken the action
    // and ran it now.
    const fs::path other_pid = sandbox.root() / "other-pid";
    // run_process returns when the child has ended, so it needs a thread of its own while the test
    // goes on to use the living process's id.
    std::thread other([&] {
        ProcessRequest holder;
        holder.argv = child({"hold", path_to_utf8(other_pid), path_to_utf8(go_on), "20"});
        holder.time_limit = std::chrono::seconds(30);
        run_process(holder, nullptr);
    });
    if (!test::wait_until(
            [&] {
                std::error_code ec;
                // The file can exist for a moment before the id is in it, so the size is checked
                // and not mere existence. On an error file_size returns a huge value that is also
                // above 0, which is why `ec` has to be looked at too.
                return fs::file_size(other_pid, ec) > 0 && !ec;
            },
            std::chrono::seconds(10))) {
        // Giving up still has to release the child and join the thread first: FAIL() returns from
        // the test, and destroying a thread that is still joinable ends the whole program.
        sandbox.write(go_on, "");
        other.join();
        FAIL() << "the other process did not start";
    }
    claim.detail = "running in process " + sandbox.read(other_pid);
    // read[0].attempts is 1. The first claim matches and raises the row to 2, so the second, made
    // from the same reading, no longer matches and is turned down. This is how one of two
    // competing runs gets the action.
    EXPECT_TRUE(history->start_handoff(claim, read[0].attempts));
    EXPECT_FALSE(history->start_handoff(claim, read[0].attempts));
    EXPECT_THAT(rows(), ElementsAre(P{"pending", 2}));
    EXPECT_THAT(retry_handoffs(actions, 5, context(), *history), IsEmpty());
    // A process that is gone (no such id) left it.
    claim.detail = "running in process 999999999";
    // Claimed with the current count of 2, the row now stands at 3 and names a process that does
    // not exist, so the next retry may take it over.
    EXPECT_TRUE(history->start_handoff(claim, 2));

    // Written before the retry, so that its child finds the file there and ends at once. It also
    // lets the other child go, without which join() would wait for that one's time limit.
    sandbox.write(go_on, "");
    other.join();
    const std::vector<HandoffResult> again = retry_handoffs(actions, 5, context(), *history);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].outcome, HandoffResult::Outcome::done) << again[0].text;
    // Four attempts in all: the run that was cut off, the claim for the living process, the claim
    // for the one that is gone, and this last run.
    EXPECT_THAT(rows(), ElementsAre(P{"done", 4}));
}

// A history that cannot record the actions never holds them up: they run unrecorded.
TEST_F(HandoffHistory, AHistoryThatCannotBeWrittenHoldsUpNoAction) {
    sqlite3* db = nullptr;
    // A second connection to the same database file, beside the one the history holds open. It
    // takes the table away behind the history's back and is closed before the action starts, so it
    // holds no lock during the run.
    ASSERT_EQ(sqlite3_open(path_to_utf8(sandbox.root() / "history.sqlite3").c_str(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE handoffs", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    HandoffAction note;
    note.command = child({"write", path_to_utf8(log), "ran"});
    // The missing table must cost no more than the record: one result comes back, done, and the
    // log shows that the command ran.
    const std::vector<HandoffResult> ran =
        run_handoffs({note}, {path_to_utf8(file), "b", "d"}, context(), history.get(), id);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].outcome, HandoffResult::Outcome::done) << ran[0].text;
    EXPECT_EQ(sandbox.read(log), "ran\n");
}

// A check that finds nothing new runs what earlier checks left and ends with its results, so
// that every front end reports them; after the soft stop it runs nothing and they stay.
TEST(HandoffCheck, ACheckThatFindsNothingNewEndsWithWhatItRanAgain) {
    test::CheckHarness h;
    auto opener = std::make_shared<HistoryOpener>(h.sandbox.root() / "history.sqlite3");
    History* history = opener->get(get_logger());
    ASSERT_NE(history, nullptr);
    const fs::path file = h.folder / "old.pdf";
    const fs::path log = h.sandbox.root() / "log.txt";
    h.sandbox.write(file, "old");
    HistoryEntry e;
    e.time_utc = history_time_now();
    // Device and box are the ones CheckHarness puts into its request, so the entry looks like one
    // left by an earlier check of the same box.
    e.device = "10.0.0.5";
    e.box = "scan01";
    e.trigger = "automatic";
    e.file_name = "old.pdf";
    e.outcome = HistoryOutcome::saved;
    e.paths = {path_to_utf8(file)};
    const auto id = history->add(e);
    ASSERT_TRUE(id);
    HandoffAction note;
    note.command = child({"append", path_to_utf8(log), "{name}"});
    // Writes the pending row without running the action, which is the state an earlier check
    // leaves behind after a soft stop.
    record_pending_handoffs({note}, path_to_utf8(file), *history, *id);
    // Row and check are both stamped with the time, the check in milliseconds. The pause makes
    // started_utc clearly later, so the row counts as left by an earlier check and not by one
    // running at the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    h.request.history = opener;
    h.request.after_download = {note};
    h.request.started_utc = history_time_now_ms();
    h.device->listing = test::CheckHarness::listing_of({});
    // run() replaces ctx.stop but not ctx.finish, so this request is still in force during the
    // first check. The second check needs the new token set further down.
    h.ctx.finish->request_stop();
    h.run();
    ASSERT_EQ(h.ui->ends.size(), 1u);
    EXPECT_EQ(h.ui->ends[0].status, CheckStatus::nothing_new);
    EXPECT_THAT(h.ui->ends[0].handoffs, IsEmpty());
    EXPECT_FALSE(fs::exists(log));

    h.ctx.finish = std::make_shared<StopToken>();
    h.run();
    ASSERT_EQ(h.ui->ends.size(), 2u);
    // The command's result arrives in the outcome of a check that downloaded nothing. The first
    // check left the row pending, so the action runs here for the first time and the log has a
    // single line.
    ASSERT_EQ(h.ui->ends[1].handoffs.size(), 1u);
    EXPECT_EQ(h.ui->ends[1].handoffs[0].outcome, HandoffResult::Outcome::done)
        << h.ui->ends[1].handoffs[0].text;
    EXPECT_EQ(h.sandbox.read(log), "old.pdf\n");
}

// Each action's result line is in the program's language; the English lines stay as they were.
// The action's name and the file's name are the user's and the printer's, never translated.
TEST(HandoffLog, ResultLinesAreInTheProgramsLanguage) {
    test::Sandbox sandbox;
    const fs::path scans = sandbox.root() / "scans";
    const fs::path consume = sandbox.root() / "consume";
    const std::string missing = path_to_utf8(sandbox.root() / "missing");
    sandbox.write(scans / "a.pdf", "scan");
    sandbox.write(scans / "a.txt", "text");
    fs::create_directories(consume);
    const std::string copied = path_to_utf8(consume / "a.pdf");
    const auto action = [](HandoffKind kind, const std::string& folder) {
        HandoffAction a;
        a.name = "archive";
        a.kind = kind;
        a.folder = folder;
        // Fields that a kind does not use do no harm, so one helper serves all cases. The child
        // does not know this mode and exits with status 2, which is the number in the last case's
        // text.
        a.command = child({"nonsense"});
        return a;
    };
    const struct {
        const char* name;
        HandoffAction action;
        const char* file;
        // A skipped action is logged as information, like a finished one; a failed one is logged
        // as an error. The level is checked together with the text.
        LogLevel level;
        std::string english;
        std::string korean;
    } cases[] = {
        {"copied", action(HandoffKind::copy_to, path_to_utf8(consume)), "a.pdf", LogLevel::info,
         "After download: 'archive' done for a.pdf: copied to " + copied,
         "다운로드 후 작업: 'archive' 완료 (a.pdf): " + copied + "(으)로 복사했습니다"},
        {"no folder", action(HandoffKind::copy_to, missing), "a.pdf", LogLevel::err,
         "After download: 'archive' failed for a.pdf: the folder " + missing + " is not there",
         "다운로드 후 작업: 'archive' 실패 (a.pdf): " + missing + " 폴더가 없습니다"},
        {"not for OCR", action(HandoffKind::ocr, ""), "a.txt", LogLevel::info,
         "After download: 'archive' skipped for a.txt: not a PDF or an image",
         "다운로드 후 작업: 'archive' 건너뜀 (a.txt): PDF나 이미지 파일이 아닙니다"},
        {"exit status", action(HandoffKind::command, ""), "a.txt", LogLevel::err,
         "After download: 'archive' failed for a.txt: exit status 2",
         "다운로드 후 작업: 'archive' 실패 (a.txt): 종료 상태 2"},
    };
    for (const char* language : {"en", "ko"}) {
        init_locale(std::string(language));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(language) + " " + c.name);
            // The copy from the first language would still be there for the second. The next one
            // would then be called "a (1).pdf", and the expected line, which names a.pdf, would
            // not match.
            fs::remove(consume / "a.pdf");
            // A new capture for each case, so a line logged by an earlier case cannot satisfy this
            // one.
            test::LogCapture log;
            const HandoffContext ctx{
                nullptr, {}, get_logger(), std::make_shared<StopToken>(), nullptr};
            const std::vector<HandoffResult> results =
                run_handoffs({c.action}, {path_to_utf8(scans / c.file), "b", "d"}, ctx, nullptr, 0);
            ASSERT_EQ(results.size(), 1u);
            const std::string& line = std::string(language) == "ko" ? c.korean : c.english;
            EXPECT_TRUE(log.contains(c.level, line)) << log.all_text();
            // The history and the command line keep the English text.
            EXPECT_TRUE(c.english.ends_with(results[0].text)) << results[0].text;
        }
    }
    // The language holds for the whole process, so it is set back for the tests that run after
    // this one.
    init_locale(std::string("en"));
}

}  // namespace
}  // namespace pellora

namespace pellora {
namespace {

TEST(HandoffSecrets, ComeFromTheirFileTheirTableOrTheStore) {
    test::Sandbox sandbox;
    const fs::path credentials = sandbox.root() / "credentials";
    // Where a relative file name is looked for when CREDENTIALS_DIRECTORY is not set. Both folders
    // hold a dav.pass with different contents, so the secret that comes back tells which one was
    // read.
    const fs::path config_folder = sandbox.user_data();
    sandbox.write(sandbox.root() / "full" / "dav.pass", "from-full-path\n");
    // A single line end is taken off, no more: "kept\n\n" gives "kept\n". A secret may itself end
    // in a newline, and trimming them all would change it.
    sandbox.write(sandbox.root() / "full" / "two-newlines", "kept\n\n");
    sandbox.write(sandbox.root() / "full" / "crlf", "windows\r\n");
    sandbox.write(sandbox.root() / "full" / "empty", "\n");
    sandbox.write(credentials / "dav.pass", "from-credentials\n");
    sandbox.write(config_folder / "dav.pass", "beside-the-configuration\n");
    fs::create_directories(sandbox.root() / "full" / "folder");
    const std::string full = path_to_utf8(sandbox.root() / "full");
    const struct {
        const char* name;
        HandoffKind kind;
        std::string file;            // password_file / token_file
        bool credentials_directory;  // $CREDENTIALS_DIRECTORY is set
        // The order is file, table, store, and the first one that is set decides. If it cannot be
        // used, there is no secret: a missing or empty file and a text that cannot be decrypted
        // end in a problem even though the store has an entry. Falling back would hide the mistake
        // and send an outdated secret.
        std::string encrypted;       // in the table
        const char* stored;          // in the credential store
        std::optional<std::string> secret;
        std::string problem;  // a part of it, when there is no secret
    } cases[] = {
        {"a full path", HandoffKind::webdav, full + "/dav.pass", true, "", nullptr,
         "from-full-path", ""},
        {"one newline is taken off", HandoffKind::webdav, full + "/two-newlines", false, "",
         nullptr, "kept\n", ""},
        {"a CRLF is one newline", HandoffKind::paperless, full + "/crlf", false, "", nullptr,
         "windows", ""},
        {"relative: in CREDENTIALS_DIRECTORY", HandoffKind::webdav, "dav.pass", true, "", nullptr,
         "from-credentials", ""},
        {"relative: beside the configuration", HandoffKind::webdav, "dav.pass", false, "", nullptr,
         "beside-the-configuration", ""},
        {"a missing file", HandoffKind::paperless, "token", true, "", "stored", std::nullopt,
         path_to_utf8(credentials / "token") + " does not exist"},
        {"an empty file", HandoffKind::webdav, full + "/empty", false, "", "stored", std::nullopt,
         full + "/empty is empty"},
        {"a folder", HandoffKind::webdav, full + "/folder", false, "", nullptr, std::nullopt,
         full + "/folder"},
        {"the file wins over the table and the store", HandoffKind::webdav, full + "/dav.pass",
         false, encrypt("from-table"), "stored", "from-full-path", ""},
        {"encrypted in the table", HandoffKind::paperless, "", false, encrypt("from-table"),
         "stored", "from-table", ""},
        {"encrypted elsewhere", HandoffKind::paperless, "", false, "bm90IG91cnM=", "stored",
         std::nullopt, "token in the configuration file cannot be decrypted"},
        {"the credential store", HandoffKind::webdav, "", false, "", "stored", "stored", ""},
        {"nowhere", HandoffKind::webdav, "", false, "", nullptr, std::nullopt,
         "no password is stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable belongs to the process, so it is set or removed for each case; otherwise a
        // value from an earlier case would decide where the next relative name is read.
        test::set_environment("CREDENTIALS_DIRECTORY",
                              c.credentials_directory
                                  ? std::optional<std::string>(path_to_utf8(credentials))
                                  : std::nullopt);
        HandoffAction a;
        a.kind = c.kind;
        // url and username are part of the account name, so they have to be set before
        // handoff_secret_account is asked for it below. The same action is then used for the
        // lookup.
        a.url = "https://peer.example";
        a.username = "me";
        a.secret_file = c.file;
        a.secret_encrypted = c.encrypted;
        test::MemoryCredentialStore store;
        if (c.stored != nullptr) {
            store.write(Config::APP_NAME, handoff_secret_account(a), c.stored);
        }
        std::string problem;
        EXPECT_EQ(read_handoff_secret(a, &store, problem), c.secret);
        // The problem text matters only when no secret came back. For a file it has to name the
        // full path that was tried, so the user can see which folder a relative name led to.
        if (!c.secret) {
            EXPECT_THAT(problem, HasSubstr(c.problem));
        }
    }
    test::set_environment("CREDENTIALS_DIRECTORY", std::nullopt);
}

// Keeping a secret in its table writes that key alone: the file's other tables stay as they
// are, one this version cannot read among them.
TEST(HandoffSecrets, AnEncryptedSecretIsWrittenIntoItsOwnTableOnly) {
    test::Sandbox sandbox;
    const fs::path file = sandbox.root() / "Pellora_config.toml";
    sandbox.write(file,
                  "[config]\npin_storage_method = \"config\"\n\n"
                  "[[after_download]]\naction = \"copyto\"\nfolder = \"/srv/consume\"\n\n"
                  "[[after_download]]\naction = \"webdav\"\nurl = \"https://dav.example/\"\n"
                  "username = \"me\"\nfuture_key = \"kept\"\n");
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger(),
                             path_to_utf8(file));
    AppConfiguration config = manager.load_config();
    // The unknown "copyto" table still takes a place in the list, so the webdav action is at index
    // 1. Dropping the table on loading would shift the indexes and write the secret into the wrong
    // one.
    ASSERT_EQ(config.after_download.size(), 2u);
    test::MemoryCredentialStore store;
    // The configuration asks for secrets to be kept in the file, so the password is encrypted into
    // the action and not handed to the store. The test does not set after_download_edited: one new
    // key is no reason to rewrite the list.
    ASSERT_TRUE(store_handoff_secret(config, config.after_download[1], "dav-pass", store));
    ASSERT_TRUE(manager.save_config(config));
    const std::string text = sandbox.read(file);
    EXPECT_THAT(text, HasSubstr("action = \"copyto\""));
    // An action with an unknown name is disabled in the model when it is read. That must not find
    // its way into the file, or the action would stay off after the user corrects the spelling.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\nenabled = ")));
    EXPECT_THAT(text, HasSubstr("future_key = \"kept\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("dav-pass")));
    const AppConfiguration back = manager.load_config();
    ASSERT_EQ(back.after_download.size(), 2u);
    EXPECT_EQ(decrypt(back.after_download[1].secret_encrypted), "dav-pass");

    // And taken out again when the store keeps it.
    config.config.pin_storage_method = "keyring";
    // With the method now "keyring" the same call gives the password to the store and clears the
    // encrypted one. Left in the table, it would win over the store at the next lookup and hide a
    // password changed later.
    ASSERT_TRUE(store_handoff_secret(config, config.after_download[1], "dav-pass", store));
    ASSERT_TRUE(manager.save_config(config));
    EXPECT_THAT(sandbox.read(file), ::testing::Not(HasSubstr("password_encrypted")));
    EXPECT_THAT(sandbox.read(file), HasSubstr("action = \"copyto\""));
}

TEST(HandoffSecrets, TheirKeysAreTheKindsOwnAndReadBack) {
    HandoffAction dav;
    dav.kind = HandoffKind::webdav;
    dav.url = "https://dav.example";
    dav.username = "me";
    dav.secret_file = "dav.pass";
    HandoffAction paperless;
    paperless.kind = HandoffKind::paperless;
    paperless.url = "https://paperless.example";
    // Both kinds use the same two members for their secret, and the kind picks the key:
    // password_file and password_encrypted for webdav, token_file and token_encrypted for
    // paperless. The value is carried through as it is; nothing here decrypts it.
    paperless.secret_encrypted = "Y2lwaGVy";
    TomlTable root;
    root["after_download"] = after_download_to_toml({dav, paperless});
    const std::string text = serialize_toml(TomlValue(root));
    EXPECT_THAT(text, HasSubstr("password_file = \"dav.pass\""));
    EXPECT_THAT(text, HasSubstr("token_encrypted = \"Y2lwaGVy\""));
    const AfterDownload back = read(text);
    ASSERT_EQ(back.actions.size(), 2u);
    EXPECT_EQ(back.actions[0].secret_file, "dav.pass");
    EXPECT_EQ(back.actions[1].secret_encrypted, "Y2lwaGVy");
    // Another kind's key is no secret of this one.
    const AfterDownload other = read(
        "[[after_download]]\naction = \"webdav\"\nurl = \"https://x\"\nusername = \"u\"\n"
        "token_file = \"t\"\n");
    // The action itself is still read, hence at(0), but token_file belongs to paperless and must
    // not fill secret_file of a webdav action.
    EXPECT_EQ(other.actions.at(0).secret_file, "");
}

}  // namespace
}  // namespace pellora
