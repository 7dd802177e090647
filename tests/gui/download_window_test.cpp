// Checks and registrations from the real main window against the device simulator.
#include "gui_support.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <fstream>

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <zip.h>

#include "app/history_dialog.h"
#include "app/message_box.h"
#include "app/toast.h"
#include "config/pin_protection.h"
#include "device_sim.h"
#include "support/background_threads.h"
#include "support/encoding.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::click;
using test::ExpectMessage;
using test::probe;
using test::pump;
using test::pump_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a one-entry archive with libzip at the given path, reads its bytes back and deletes the
// file. The path is scratch space: anything already there is truncated and then removed.
std::vector<unsigned char> zip_bytes(const fs::path& where) {
    int error = 0;
    zip_t* archive = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // The source made from this string does not copy it (the last argument 0 leaves ownership
    // here), and libzip reads the data only in zip_close, so the string must live until then.
    const std::string page = "page one";
    zip_source_t* source = zip_source_buffer(archive, page.data(), page.size(), 0);
    zip_file_add(archive, "page1.txt", source, ZIP_FL_ENC_UTF_8);
    // The archive reaches the disk only at this call, so it has to come before the file is opened
    // for reading.
    zip_close(archive);
    std::ifstream in(where, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    fs::remove(where);
    return bytes;
}

class DownloadWindowTest : public test::WindowFixture {
  protected:
    static void SetUpTestSuite() {
        sim = new test::DeviceSim({"--box", "scan01:1234:PERSONAL", "--box", "shared::SHARED"});
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override {
        // The simulator outlives each test, and tests add boxes, faults and a wait time to it.
        // Without the reset these would carry over into the next test.
        sim->admin("POST", "/reset");
        folder = sandbox.root() / "downloads";
        fs::create_directories(folder);
        // A file manager that records what it was asked to open.
        const fs::path bin = sandbox.root() / "fakebin";
        // Each call appends its arguments as one line, so the log shows how many times something
        // was opened as well as what. The single quotes keep a sandbox path with spaces in one
        // piece.
        sandbox.write(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" +
                                            (sandbox.root() / "xdg-open.log").string() + "'\n");
        // Without the execute bit the PATH search would pass over this script and could reach a
        // real xdg-open.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        old_path = std::getenv("PATH");
        // The fake folder goes first so that it wins over an installed xdg-open; the old entries
        // stay behind it so other programs are still found.
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        // The window goes first, while PATH still leads to the fake, so that closing it cannot
        // start the real file manager.
        close();
        setenv("PATH", old_path.c_str(), 1);
    }

    // A window set up for box scan01 on the simulator, the PIN typed in.
    void open_for(const std::string& box = "scan01", const std::string& extra_settings = "") {
        write_config("[connection]\nlast_ip = \"" + sim->host() + "\"\nlast_box_name = \"" + box +
                     "\"\n[config]\ndelay_between_files_seconds = 0\n"
                     "[settings]\nauto_download_enabled = true\ndownload_folder = \"" +
                     folder.string() + "\"\n" + extra_settings);
        open();
        probe(window).pin_text_ctrl()->ChangeValue("1234");
    }
    void scan(const std::string& name, const std::string& content,
              const std::string& box = "scan01") {
        sim->admin("POST", "/scan", {{"box", box}, {"fileName", name}, {"content", content}});
    }
    bool idle() {
        return pump_until([this] { return !probe(window).service()->busy(); });
    }
    std::string file_manager_calls() {
        const fs::path log = sandbox.root() / "xdg-open.log";
        // The shell creates the file before it writes the line: wait for a whole line.
        const auto text = [&] { return fs::exists(log) ? sandbox.read(log) : std::string(); };
        pump_until([&] { return text().ends_with('\n'); }, 3000);
        return text();
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, which create and delete it; static
    // because those two functions are static.
    static test::DeviceSim* sim;
    fs::path folder;
    std::string old_path;
    std::vector<std::string> boxes;  // message boxes seen, "caption|message"
};

test::DeviceSim* DownloadWindowTest::sim = nullptr;

TEST_F(DownloadWindowTest, DownloadNowSavesEveryNewDocumentAndShowsTheSummary) {
    open_for();
    scan("a.pdf", "first");
    scan("b.pdf", "second");
    // The dialog expectations hold only while the first argument runs. The summary opens from the
    // event loop, so the pumping that brings it up must happen inside this block.
    wxTEST_DIALOG(
        {
            click(probe(window).manual_btn());
            EXPECT_FALSE(probe(window).manual_btn()->IsEnabled());  // locked while it runs
            pump_until([&] { return !boxes.empty(); });
        },
        ExpectMessage(wxID_OK, &boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Scan Download Complete|Successful Downloads:\n- a.pdf\n- b.pdf");
    EXPECT_EQ(sandbox.read(folder / "a.pdf"), "first");
    EXPECT_EQ(sandbox.read(folder / "b.pdf"), "second");
    // The box is recorded before the check's completion has been handled, so the unlocking needs a
    // wait of its own.
    ASSERT_TRUE(pump_until([&] { return probe(window).manual_btn()->IsEnabled(); }));
    EXPECT_EQ(probe(window).service()->last_download_path(), (folder / "b.pdf").string());
    // Two documents were saved, yet the log must hold a single line: the folder is opened once for
    // the batch, not once per file.
    EXPECT_EQ(file_manager_calls(), folder.string() + "\n");
}

TEST_F(DownloadWindowTest, AZipDocumentIsUnpackedDeletedAndItsFolderShown) {
    open_for();
    sim->admin("POST", "/scan",
               {{"box", "scan01"},
                {"fileName", "scan.zip"},
                {"content_base64", base64_encode(zip_bytes(sandbox.root() / "x.zip"))}});
    probe(window).on_check_and_download(true);  // automatic: no summary box
    ASSERT_TRUE(idle());
    ASSERT_TRUE(pump_until([&] { return fs::exists(folder / "scan" / "page1.txt"); }));
    EXPECT_EQ(sandbox.read(folder / "scan" / "page1.txt"), "page one");
    EXPECT_FALSE(fs::exists(folder / "scan.zip"));
    // The files are there before the batch's end reaches the window: wait for the check's end.
    ASSERT_TRUE(pump_until([&] { return !probe(window).service()->busy(); }));
    // Opened once, for the archive; not a second time for the batch.
    EXPECT_EQ(file_manager_calls(), folder.string() + "\n");
}

TEST_F(DownloadWindowTest, UnknownBoxIsShownInManualRunsOnly) {
    open_for("nobox");
    wxTEST_DIALOG(
        {
            click(probe(window).manual_btn());
            pump_until([&] { return !boxes.empty(); });
        },
        ExpectMessage(wxID_OK, &boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0], HasSubstr("Scan Box Not Found|The scan box 'nobox' does not exist."));
    ASSERT_TRUE(idle());

    test::LogCapture log;
    probe(window).on_check_and_download(true);  // any dialog now fails the test
    ASSERT_TRUE(idle());
    pump(100);  // no box may follow the check's end either
    EXPECT_THAT(log.all_text(), HasSubstr("Scan box 'nobox' not found during automatic check."));
}

TEST_F(DownloadWindowTest, AutomaticServiceChecksAtOnceAndRearmsTheTimer) {
    open_for();
    scan("a.pdf", "A");
    click(probe(window).start_btn());
    EXPECT_TRUE(probe(window).auto_download_status_on());
    EXPECT_FALSE(probe(window).manual_btn()->IsEnabled());
    ASSERT_TRUE(pump_until([&] { return fs::exists(folder / "a.pdf"); }));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(pump_until([&] { return probe(window).auto_download_timer().IsRunning(); }));
    // wxTimer intervals are in milliseconds: the period is at least 300 s, and up to 10 s more is
    // accepted.
    EXPECT_GE(probe(window).auto_download_timer().GetInterval(), 300000);
    EXPECT_LE(probe(window).auto_download_timer().GetInterval(), 310000);
    EXPECT_FALSE(
        probe(window).manual_btn()->IsEnabled());  // inputs stay locked while the service runs

    // The device asks for a longer wait: the next period follows it.
    sim->admin("POST", "/config", {{"wait_seconds_for_next_request", 900}});
    probe(window).on_check_and_download(true);
    ASSERT_TRUE(idle());
    // Until the timer is re-armed it still reports the old interval of at most 310000, so the wait
    // is for the new value. 900 s requested gives 900000, with the same 10 s of tolerance.
    pump_until([&] { return probe(window).auto_download_timer().GetInterval() >= 900000; });
    EXPECT_GE(probe(window).auto_download_timer().GetInterval(), 900000);
    EXPECT_LE(probe(window).auto_download_timer().GetInterval(), 910000);

    // A stop while a check runs stops the timer; the check still completes.
    sim->admin("POST", "/faults", {{"match", "read"}, {"delay", 1}});
    probe(window).on_check_and_download(true);
    EXPECT_TRUE(probe(window).service()->busy());
    click(probe(window).start_btn());
    EXPECT_FALSE(probe(window).auto_download_timer().IsRunning());
    ASSERT_TRUE(idle());
    // Unlocked by the check's end, which would re-arm a timer in the same step.
    pump_until([&] { return probe(window).manual_btn()->IsEnabled(); });
    EXPECT_FALSE(probe(window).auto_download_timer().IsRunning());
    EXPECT_TRUE(probe(window).manual_btn()->IsEnabled());
    EXPECT_FALSE(probe(window).auto_download_status_on());
    ASSERT_TRUE(pump_until(
        [&] { return !toml::find<bool>(saved(), "settings", "auto_download_status_on"); }));
}

TEST_F(DownloadWindowTest, ServerTriggeredRunUsesTheNamedBoxWithThePinField) {
    sim->admin("POST", "/boxes", {{"name", "other"}, {"pin", "1234"}, {"boxType", "PERSONAL"}});
    open_for();
    scan("mine.pdf", "for other", "other");
    // The window is set up for scan01, so a document from "other" can arrive only if the box named
    // here replaces the configured one. The PIN still comes from the field, which is why the new
    // box was given 1234.
    probe(window).on_check_and_download(true, "other", true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(sandbox.read(folder / "mine.pdf"), "for other");
    const auto requests = sim->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["body"]["boxName"], "other");
    EXPECT_EQ(requests[0]["body"]["pin"], "1234");
}

TEST_F(DownloadWindowTest, AnOldCompletionDoesNotUnlockANewCheck) {
    open_for();
    scan("a.pdf", "A");
    // While the summary box of the first check is open, a second check starts and is slow.
    auto start_second = [this] {
        sim->admin("POST", "/faults", {{"match", "read"}, {"delay", 2}});
        probe(window).on_check_and_download(true);
    };
    wxTEST_DIALOG(
        {
            click(probe(window).manual_btn());
            pump_until([&] { return !boxes.empty(); });
            // The first check's completion, and must not unlock the second: once the first's
            // worker has ended its end is queued, and a call queued after it runs after it.
            ASSERT_TRUE(pump_until([] { return background_threads().running() <= 1; }));
            bool queued_after_it_ran = false;
            wxTheApp->CallAfter([&] { queued_after_it_ran = true; });
            ASSERT_TRUE(pump_until([&] { return queued_after_it_ran; }));
        },
        ExpectMessage(wxID_OK, &boxes, start_second));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(probe(window).service()->busy());
    EXPECT_FALSE(probe(window).manual_btn()->IsEnabled());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(pump_until([&] { return probe(window).manual_btn()->IsEnabled(); }));
}

// The device stops sending in the middle of a check: closing the window still ends everything
// promptly, and no partial file stays behind.
TEST_F(DownloadWindowTest, ClosingDuringAStalledDownloadEndsWithinThreeSeconds) {
    open_for();
    scan("big.pdf", "never arrives");
    sim->admin("POST", "/faults", {{"match", "download"}, {"delay", 60}});
    probe(window).on_check_and_download(true);
    ASSERT_TRUE(pump_until([&] {
        for (const auto& r : sim->requests()) {
            if (r["method"] == "GET") {
                return true;
            }
        }
        return false;
    }));
    // The download waits in its read: its request has gone out and its part file is there.
    ASSERT_TRUE(pump_until([&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".part") {
                return true;
            }
        }
        return false;
    }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(window->Close());
    window = nullptr;  // the close destroyed it
    EXPECT_TRUE(join_background_threads());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(DownloadWindowTest, OverwriteQuestionSkipKeepsTheFile) {
    open_for();
    sandbox.write(folder / "a.pdf", "mine");
    scan("a.pdf", "device copy");
    scan("b.pdf", "B");
    // Expectations are used up in order: the first box is the question, answered No, and the
    // second is the summary. The pump therefore waits for two boxes.
    wxTEST_DIALOG(
        {
            click(probe(window).manual_btn());
            pump_until([&] { return boxes.size() >= 2; });
        },
        ExpectMessage(wxID_NO, &boxes), ExpectMessage(wxID_OK, &boxes));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0],
              "Overwrite Confirmation|'a.pdf' file already exists.\nDo you want to overwrite it?");
    // A skipped document is listed among the failures with its reason, and the remaining document
    // is still downloaded.
    EXPECT_EQ(boxes[1],
              "Scan Download Complete|Successful Downloads:\n- b.pdf\n\nFailed Downloads:\n- "
              "a.pdf (Skipped by user)");
    EXPECT_EQ(sandbox.read(folder / "a.pdf"), "mine");
}

TEST_F(DownloadWindowTest, MissingInputsStopTheServiceOnAnAutomaticCheck) {
    open_for("", "auto_download_status_on = true\n");
    // The check at start finds no box name.
    EXPECT_TRUE(pump_until([&] { return !probe(window).auto_download_status_on(); }));
    ASSERT_TRUE(pump_until(
        [&] { return !toml::find<bool>(saved(), "settings", "auto_download_status_on"); }));
    // There is no pumping here, so the box must open within the click handler itself. The
    // automatic check above had to stop the service without any box.
    wxTEST_DIALOG(click(probe(window).manual_btn()), ExpectMessage(wxID_OK, &boxes));
    EXPECT_THAT(boxes, ElementsAre("Missing Input|Device IP and Scan Box Name are required for "
                                   "document check."));
}

// The texts of the error toasts on screen.
std::vector<std::string> error_toasts(wxWindow* window) {
    return test::toast_texts(window, true);
}

TEST_F(DownloadWindowTest, RegistrationSavesTheBoxOrShowsTheDeviceError) {
    open_for();
    probe(window).scan_box_name_text_ctrl()->ChangeValue("newbox");
    probe(window).pin_text_ctrl()->ChangeValue("4321");
    test::LogCapture log;
    // Holding back the reply lets the edit below land while the registration is still pending.
    sim->admin("POST", "/faults", {{"match", "create"}, {"delay", 1}});
    click(probe(window).register_box_btn());
    probe(window).scan_box_name_text_ctrl()->ChangeValue("typed meanwhile");
    ASSERT_TRUE(pump_until([&] {
        return log.all_text().find("Scan Box registered successfully.") != std::string::npos;
    }));
    // Typed while the request ran: the registered values win.
    EXPECT_EQ(utf8(probe(window).scan_box_name_text_ctrl()->GetValue()), "newbox");
    ASSERT_TRUE(pump_until([&] { return saved_text("connection", "last_box_name") == "newbox"; }));
    EXPECT_EQ(saved_text("connection", "last_ip"), sim->host());
    // The PIN is stored apart from the configuration, so the saved box name does not prove that it
    // has been written; wait before reading the store.
    ASSERT_TRUE(probe(window).wait_for_pin_store(std::chrono::seconds(5)));
    // The entry is keyed by device and box, as host, hyphen, box name, so equal box names on two
    // devices keep separate PINs.
    EXPECT_EQ(store->read("Pellora", sim->host() + "-newbox"), std::optional<std::string>("4321"));

    // scan01 exists since the suite's setup, so the simulator refuses to create it again.
    probe(window).scan_box_name_text_ctrl()->ChangeValue("scan01");
    click(probe(window).register_box_btn());
    ASSERT_TRUE(pump_until([&] { return !error_toasts(window).empty(); }));
    EXPECT_THAT(error_toasts(window)[0], ::testing::StartsWith("Scan box already exists: ("));
    EXPECT_THAT(log.all_text(),
                HasSubstr("Failed to register scan box: Scan box already exists: ("));
}

// A document whose download failed stays pending; the history's "Download Again" fetches it
// through the window's check service, on a worker, and says how it went in the dialog.
TEST_F(DownloadWindowTest, TheHistoryDownloadsAFailedDocumentAgain) {
    write_config("[connection]\nlast_ip = \"" + sim->host() +
                 "\"\nlast_box_name = \"scan01\"\n[config]\ndelay_between_files_seconds = 0\n"
                 "max_download_retries = 0\n[settings]\ndownload_folder = \"" +
                 folder.string() + "\"\nopen_download_folder_on_complete = false\n");
    open();
    probe(window).pin_text_ctrl()->ChangeValue("1234");
    scan("again.pdf", "fetched again");
    sim->admin("POST", "/faults",
               {{"match", "download"}, {"count", 1}, {"status", 500}, {"body", "busy"}});
    probe(window).on_check_and_download(true);
    ASSERT_TRUE(idle());
    ASSERT_FALSE(fs::exists(folder / "again.pdf"));

    HistoryDialog dialog(window, sandbox.user_data() / "history.sqlite3", get_logger(),
                         [&](const HistoryEntry& e, std::function<void(const CheckOutcome&)> done) {
                             probe(window).download_again(e, std::move(done));
                         });
    ASSERT_NE(dialog.again_button, nullptr);
    ASSERT_EQ(dialog.list_ctrl->GetItemCount(), 1);
    EXPECT_EQ(utf8(dialog.list_ctrl->GetItemText(0, 4)), "Waiting to download");
    dialog.list_ctrl->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    ASSERT_TRUE(dialog.again_button->IsEnabled());
    click(dialog.again_button);
    EXPECT_FALSE(dialog.again_button->IsEnabled());  // one fetch at a time
    const std::string saved = "Saved: " + (folder / "again.pdf").string();
    ASSERT_TRUE(pump_until([&] { return utf8(dialog.status_text->GetLabel()) == saved; }))
        << utf8(dialog.status_text->GetLabel());
    EXPECT_EQ(sandbox.read(folder / "again.pdf"), "fetched again");
    EXPECT_EQ(utf8(dialog.list_ctrl->GetItemText(0, 4)), "Saved");
    EXPECT_FALSE(dialog.again_button->IsEnabled());
}

}  // namespace
}  // namespace pellora
