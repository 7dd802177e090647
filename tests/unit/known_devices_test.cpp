// A damaged known_devices file: the client must neither crash nor start trusting every key.
#include <gtest/gtest.h>

#include "device/known_devices.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace pellora {
namespace {

class KnownDevicesTest : public ::testing::Test {
  protected:
    fs::path file() const { return sandbox.root() / "known_devices"; }

    test::Sandbox sandbox;
};

// Lines that cannot be read are passed over; every readable line keeps its pin, whatever
// surrounds it. A key cut short stays a pin (it matches no device, so the connection is
// refused, not trusted).
TEST_F(KnownDevicesTest, DamagedLinesDoNotUnpinTheOthers) {
    const std::string content =
        "# devices\n"
        "\x00\xff\xfe\x01\n"
        "10.0.0.1 sha256//AAAA=\r\n"
        "\n"
        "   \t \n"
        "{\"10.0.0.9\": \"sha256//ZZZ=\"}\n"
        "\x00garbage\x00\n"
        "printer.local sha256//BBBB=\n"
        "10.0.0.3 sha256//CC"s;  // cut off in the middle of the key
    sandbox.write(file(), content);
    const KnownDevices known(file());
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"10.0.0.1", "sha256//AAAA="},
        {"printer.local", "sha256//BBBB="},
        {"10.0.0.3", "sha256//CC"},
        {"10.0.0.2", std::nullopt},
    };
    for (const auto& [address, key] : cases) {
        std::optional<std::string> pinned;
        EXPECT_NO_THROW(pinned = known.pinned_key(address)) << address;
        EXPECT_EQ(pinned, key) << address;
    }
}

// Recording a device over a damaged file keeps every readable pin and drops the damage.
TEST_F(KnownDevicesTest, RememberRewritesADamagedFileKeepingItsPins) {
    sandbox.write(file(), "\x00\x01junk\n10.0.0.1 sha256//AAAA=\nno-key-here\n"s);
    KnownDevices known(file());
    known.remember("10.0.0.2", "sha256//NEW=");
    EXPECT_EQ(sandbox.read(file()), "10.0.0.1 sha256//AAAA=\n10.0.0.2 sha256//NEW=\n");
    EXPECT_FALSE(test::is_readable_by_others(file()));
}

// A file that is there but cannot be read must not read as "no device known": that would
// trust whatever key the next connection presents. Tests run as root here, so unreadable
// means a folder in the file's place or a link that never ends rather than missing rights.
TEST_F(KnownDevicesTest, AFileThatCannotBeReadIsAnErrorNotAnEmptyList) {
    struct Case {
        const char* name;
        bool (*make)(const fs::path&);  // false: this system cannot make it
    };
    const Case cases[] = {
        {"a folder in its place",
         [](const fs::path& p) { return fs::create_directories(p / "x"); }},
        {"a link to itself", [](const fs::path& p) { return test::make_symlink(p.filename(), p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(file(), ec);
        if (!c.make(file())) {
            continue;
        }
        KnownDevices known(file());
        EXPECT_THROW(known.pinned_key("10.0.0.1"), std::runtime_error);
        EXPECT_THROW(known.remember("10.0.0.1", "sha256//AAAA="), std::runtime_error);
    }
}

TEST_F(KnownDevicesTest, NoFileMeansNoDeviceKnownYet) {
    KnownDevices known(sandbox.root() / "missing" / "known_devices");
    EXPECT_EQ(known.pinned_key("10.0.0.1"), std::nullopt);
}

}  // namespace
}  // namespace pellora
