// The `[[watch]]` tables: what a usable table gives, each mistake said and the table left out,
// the actions a box runs, and the file's tables kept through a save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/config.h"
#include "config/toml_io.h"
#include "support/utils.h"
#include "test_support.h"

namespace pellora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* const ACTIONS = R"(
[[after_download]]
action = "copy_to"
name = "archive"
folder = "/srv/archive"

[[after_download]]
action = "command"
command = ["lpr", "{path}"]
)";

AppConfiguration model_of(const std::string& toml_text) {
    return AppConfiguration::from_dict(parse_toml(toml_text + ACTIONS, "test.toml"));
}

TEST(WatchConfigTest, AUsableTableGivesItsBoxAndTheRestDefaults) {
    const AppConfiguration c = model_of(R"(
[[watch]]
device = " 10.0.0.7 "
box = "anna"
download_folder = "/srv/anna"
file_name_template = "{date}-{name}"
actions = ["archive"]

[[watch]]
device = "printer2.example:8443"
box = "dept"
download_folder = "/srv/dept"
pin_file = "dept.pin"
)");
    EXPECT_TRUE(c.watch_problems.empty()) << join(c.watch_problems, "\n");
    ASSERT_EQ(c.watches.size(), 2u);
    EXPECT_EQ(c.watches[0].device, "10.0.0.7");
    EXPECT_EQ(c.watches[0].box, "anna");
    EXPECT_EQ(c.watches[0].download_folder, "/srv/anna");
    EXPECT_EQ(c.watches[0].file_name_template, "{date}-{name}");
    EXPECT_FALSE(c.watches[0].subfolder_template);
    EXPECT_THAT(*c.watches[0].actions, ElementsAre("archive"));
    EXPECT_EQ(c.watches[1].device, "printer2.example:8443");
    EXPECT_FALSE(c.watches[1].actions);
    EXPECT_FALSE(c.watches[1].file_name_template);
    EXPECT_EQ(c.watches[0].pin_file, "");
    EXPECT_EQ(c.watches[1].pin_file, "dept.pin");
}

// Each mistake is said with the table's number, and that table is not watched; the others are.
TEST(WatchConfigTest, MistakesAreSaidAndTheirTableIsLeftOut) {
    struct Case {
        const char* name;
        std::string table;
        const char* said;
    };
    const Case cases[] = {
        {"no device", "box = 'b'\ndownload_folder = '/d'", "'device' is missing"},
        {"no box", "device = '10.0.0.1'\ndownload_folder = '/d'", "'box' is missing"},
        {"no folder", "device = '10.0.0.1'\nbox = 'b'", "'download_folder' is missing"},
        {"unknown action",
         "device = '10.0.0.1'\nbox = 'b'\ndownload_folder = '/d'\nactions = ['archiv']",
         "'archiv' names no [[after_download]] action"},
        {"wrong type", "device = '10.0.0.1'\nbox = 5\ndownload_folder = '/d'",
         "'box' has the wrong type"},
        {"misspelt key", "device = '10.0.0.1'\nbox = 'b'\ndownload_folder = '/d'\nfolder = '/x'",
         "'folder' is no key of a [[watch]] table"},
        {"bad template",
         "device = '10.0.0.1'\nbox = 'b'\ndownload_folder = '/d'\nsubfolder_template = '../up'",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppConfiguration m = model_of(
            "[[watch]]\ndevice = '10.0.0.9'\nbox = 'ok'\ndownload_folder = '/ok'\n"
            "[[watch]]\n" +
            c.table + "\n");
        ASSERT_EQ(m.watches.size(), 1u);
        EXPECT_EQ(m.watches[0].box, "ok");
        ASSERT_FALSE(m.watch_problems.empty());
        EXPECT_THAT(m.watch_problems[0], HasSubstr("watch #2: "));
        EXPECT_THAT(m.watch_problems[0], HasSubstr(c.said));
    }
}

TEST(WatchConfigTest, TheSameDeviceAndBoxTwiceKeepsTheFirst) {
    const AppConfiguration c = model_of(R"(
[[watch]]
device = "Printer.example"
box = "dept"
download_folder = "/one"

[[watch]]
device = "printer.example "
box = "dept"
download_folder = "/two"

[[watch]]
device = "printer.example"
box = "Dept"
download_folder = "/three"
)");
    ASSERT_EQ(c.watches.size(), 2u);
    EXPECT_EQ(c.watches[0].download_folder, "/one");
    EXPECT_EQ(c.watches[1].download_folder, "/three");  // box names are not folded
    ASSERT_EQ(c.watch_problems.size(), 1u);
    EXPECT_THAT(c.watch_problems[0], HasSubstr("watch #2: "));
    EXPECT_THAT(c.watch_problems[0], HasSubstr("watch #1 already"));
}

TEST(WatchConfigTest, NotAnArrayOfTablesIsSaid) {
    const AppConfiguration c = model_of("watch = 'anna'\n");
    EXPECT_TRUE(c.watches.empty());
    EXPECT_THAT(c.watch_problems, ElementsAre(HasSubstr("[[watch]] table")));
}

// Every action keeps its place; those the table does not name are off for this box; no list
// means all as configured, an empty one none.
TEST(WatchConfigTest, ABoxRunsTheActionsItNames) {
    const AppConfiguration c = model_of(R"(
[[watch]]
device = "a"
box = "named"
download_folder = "/a"
actions = ["lpr"]

[[watch]]
device = "a"
box = "all"
download_folder = "/a"

[[watch]]
device = "a"
box = "none"
download_folder = "/a"
actions = []
)");
    ASSERT_EQ(c.watches.size(), 2u) << join(c.watch_problems, "\n");
    // "lpr" is no action's name or label ("command lpr" is the label).
    EXPECT_THAT(c.watch_problems, ElementsAre(HasSubstr("'lpr' names no")));

    const AppConfiguration d = model_of(R"(
[[watch]]
device = "a"
box = "named"
download_folder = "/a"
actions = ["command lpr"]

[[watch]]
device = "a"
box = "all"
download_folder = "/a"

[[watch]]
device = "a"
box = "none"
download_folder = "/a"
actions = []
)");
    ASSERT_EQ(d.watches.size(), 3u) << join(d.watch_problems, "\n");
    const auto enabled = [&](const WatchConfig& w) {
        std::vector<bool> on;
        for (const HandoffAction& a : actions_for_watch(w, d.after_download)) {
            on.push_back(a.enabled);
        }
        return on;
    };
    EXPECT_THAT(enabled(d.watches[0]), ElementsAre(false, true));
    EXPECT_THAT(enabled(d.watches[1]), ElementsAre(true, true));
    EXPECT_THAT(enabled(d.watches[2]), ElementsAre(false, false));
}

TEST(WatchConfigTest, ASaveKeepsTheFilesTables) {
    test::Sandbox sandbox;
    const auto file = sandbox.user_data() / Config::CONFIG_FILE_NAME;
    sandbox.write(file,
                  "[[watch]]\ndevice = \"10.0.0.7\"\nbox = \"anna\"\ndownload_folder = "
                  "\"/srv/anna\"\nactions = []\n");
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger());
    AppConfiguration config = manager.load_config();
    ASSERT_EQ(config.watches.size(), 1u);
    config.settings.http_server_port = 6001;
    ASSERT_TRUE(manager.save_config(config));
    const AppConfiguration again = manager.load_config();
    EXPECT_EQ(again.settings.http_server_port, 6001);
    ASSERT_EQ(again.watches.size(), 1u);
    EXPECT_EQ(again.watches[0].box, "anna");
    ASSERT_TRUE(again.watches[0].actions);
    EXPECT_TRUE(again.watches[0].actions->empty());
}

}  // namespace
}  // namespace pellora
