// The check service as every front end sees it: starts and refusals, "busy" owned by each
// check, one client per address, the requested wait, the end of a batch, registrations and a
// bounded shutdown. The test thread plays the GUI thread and drains the dispatcher.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "download/check_service.h"
#include "download/scheduler.h"
#include "download_fixture.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/stop_token.h"

namespace pellora {
namespace {

using test::CheckHarness;
using test::FakeDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A device whose listing waits at a gate, as a slow or silent device does; like the real
// client it gives up once the check is stopped.
class GatedDevice : public FakeDevice {
  public:
    // The caller counts itself in waiting_ and signals, which is how wait_for_listing() learns
    // that a check has arrived. It then stays until open() is called or the check is stopped, and
    // takes itself off the count on both ways out.
    Listing read_new_docs(const std::string& box, const std::string& pin, std::optional<int> port,
                          const std::string& token) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        while (!open_) {
            // The stop is looked up for the calling thread, so this works only when the listing
            // runs on the check's own thread.
            if (stop_requested_on_this_thread()) {
                --waiting_;
                throw OperationStopped();
            }
            // A stop request does not signal changed_, so the wait is cut into 10 ms slices and
            // the loop looks again. With a plain wait(), a stopped check would hang here until
            // open().
            changed_.wait_for(lock, 10ms);
        }
        --waiting_;
        // The gate's lock is given up before the base class answers, so open() and
        // wait_for_listing() are not held up by the listing itself.
        lock.unlock();
        return FakeDevice::read_new_docs(box, pin, port, token);
    }
    // The gate stays open for good, since open_ is not set back; later listings pass straight
    // through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True while a listing is held at the gate, false once the timeout runs out. Call it before
    // open(), because a listing that has passed no longer counts as waiting.
    bool wait_for_listing(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
    }

  private:
    // Guards open_ and waiting_, which the check's thread and the test thread both use.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// Turns what the service tells a front end into lines of text that a test can compare in order.
// Questions are answered inside the call, overwrite with yes and a changed certificate with no, so
// a check does not stall on them. The vectors have no lock: read them only when no callback can be
// running, as after settle() or once the threads have ended.
class RecordingFrontEnd : public CheckFrontEnd {
  public:
    std::vector<std::string> events;
    // Runs after "finished" is recorded and may start another check from there.
    std::function<void()> on_finished;

    void show_progress(const std::string&) override {}
    // What a window would show of the outcome, in order, after the requested wait if any.
    void check_ended(const CheckOutcome& outcome) override {
        // Kept apart from events, so a test can tell which check an end belongs to without the
        // number showing up in the event texts.
        reported.push_back({outcome.check, outcome.status});
        if (outcome.requested_wait) {
            events.push_back("wait changed");
        }
        // check_notices() decides what is shown and in which order; this loop only writes it down.
        // A box becomes "info[caption] text", a toast "toast text" and a folder "open folder |
        // selected item".
        for (const CheckNotice& n : check_notices(outcome)) {
            switch (n.kind) {
                case CheckNotice::Kind::box: {
                    const MessageKind kind = n.notice.kind;
                    // Any kind other than info and warning is written as "error".
                    const char* k = kind == MessageKind::info      ? "info"
                                    : kind == MessageKind::warning ? "warning"
                                                                   : "error";
                    events.push_back(std::string(k) + "[" + n.notice.caption + "] " +
                                     n.notice.text);
                    break;
                }
                case CheckNotice::Kind::toast:
                    events.push_back("toast " + n.notice.text);
                    break;
                case CheckNotice::Kind::open_folder:
                    events.push_back("open " + n.folder.folder + " | " + n.folder.select);
                    break;
            }
        }
    }
    void check_finished() override {
        events.push_back("finished");
        // Most tests leave the hook unset, and calling an empty std::function throws.
        if (on_finished) {
            on_finished();
        }
    }
    std::vector<std::pair<int, CheckStatus>> reported;  // each outcome's check number and status
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::overwrite);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }
    // Each document as it was told, with how many other events had come before it.
    void document_saved(int, const SavedDocument& d) override {
        std::string files;
        for (const std::string& f : d.files) {
            files += " " + f;
        }
        // The leading number is the count of events so far: "0 saved b.pdf ..." proves that the
        // document was told before the report or any other event.
        documents.push_back(std::to_string(events.size()) + " saved " + d.name + " " + d.path +
                            files);
    }
    void document_failed(int, const FailedFile& f) override {
        documents.push_back(std::to_string(events.size()) + " failed " + f.name + " " +
                            failure_kind_name(f.failure.kind));
    }
    std::vector<std::string> documents;
};

// Each test gets its own service, fake devices and queue. Work runs on the service's threads,
// while its callbacks wait in the dispatcher until the test thread drains it, usually through
// settle().
class CheckServiceTest : public ::testing::Test {
  protected:
    CheckServiceTest() {
        // No pause between files and no folder opening, which keeps the tests quick and the
        // expected event lists short. The tests about folders switch the opening on themselves.
        config.config.delay_between_files_seconds = 0;
        config.settings.open_download_folder_on_complete = false;
    }
    // The stop must come before the members go away: a running check could still use the front
    // end, the devices and the maker's captured this.
    ~CheckServiceTest() override { service.shutdown(5s); }

    // The device is made on first use and shared afterwards, so a test can set its listing before
    // the check starts. A test may also put its own device, such as a gated one, in the map first
    // and the service will be given that one.
    std::shared_ptr<FakeDevice> device_for(const std::string& address) {
        if (!devices.count(address)) {
            devices[address] = std::make_shared<FakeDevice>();
        }
        return devices[address];
    }
    CheckService::StartResult start(CheckTrigger trigger, const std::string& address = "10.0.0.5",
                                    const std::string& box = "scan01") {
        // The address and box can vary, but the PIN is fixed at four characters, and the download
        // folder is the harness's.
        return service.start_check({address, box, "1234"}, trigger, config,
                                   harness.folder.string());
    }
    // Drains the dispatcher, as the GUI thread's event loop does, until every thread has ended.
    void settle() {
        // Joining the threads without draining would not do, because a worker may be waiting for
        // an answer that only a queued call can give. The ten seconds turn a hang into a failure.
        if (!test::run_dispatcher_until(
                *dispatcher, [&] { return threads.running() == 0; }, 10s)) {
            ADD_FAILURE() << "the check did not end";
        }
    }

    CheckHarness harness;
    AppConfiguration config;
    std::map<std::string, std::shared_ptr<FakeDevice>> devices;
    // Counts calls to the service's client maker, not devices: a second client for the same
    // address gets the same fake.
    int clients_made = 0;
    std::shared_ptr<QueueDispatcher> dispatcher = std::make_shared<QueueDispatcher>();
    RecordingFrontEnd front;
    BackgroundThreads threads;
    // Declared last on purpose. It takes the dispatcher, the front end and the threads declared
    // above it, so it is built after them and destroyed before them.
    CheckService service{dispatcher, front, get_logger("download"),
                         [this](const std::string& address, const std::string&) {
                             ++clients_made;
                             return device_for(address);
                         },
                         &threads};
};

TEST(CheckInputValidation, MissingAndShortInputs) {
    // One set of inputs, whether the PIN rules are enforced, and the two texts expected: a general
    // one for the user, and one for the log that names the missing fields.
    struct Case {
        CheckInputs inputs;
        bool enforce;
        std::string message;  // empty: accepted
        std::string log_line;
    };
    // Enforcing makes the PIN required and at least four characters long. Blanks around a value
    // are ignored, so a box name of one space counts as missing. Without enforcing, an empty PIN
    // and the two-character "12" both pass.
    const Case cases[] = {
        {{"10.0.0.5", "scan01", ""}, false, "", ""},
        {{" 10.0.0.5 ", "\tscan01 ", "12"}, false, "", ""},  // no length rule without enforcing
        {{"", " ", ""},
         false,
         "Device IP and Scan Box Name are required for document check.",
         "Automatic download failed: Required configuration is missing (IP, Scan Box Name)"},
        {{"10.0.0.5", "", ""},
         true,
         "Device IP, Scan Box Name, and PIN are required for document check.",
         "Automatic download failed: Required configuration is missing (Scan Box Name, PIN)"},
        {{"10.0.0.5", "scan01", "123"},
         true,
         "PIN must be at least 4 characters long.",
         "Automatic download failed: PIN is too short (min 4)"},
        {{"10.0.0.5", "scan01", "1234"}, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs.device_ip + "|" + c.inputs.box_name + "|" + c.inputs.pin);
        const auto problem = validate_check_inputs(c.inputs, c.enforce);
        if (c.message.empty()) {
            EXPECT_FALSE(problem.has_value());
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->message, c.message);
        EXPECT_EQ(problem->log_line, c.log_line);
    }
    // Registration applies the same kind of check but has its own wording, here with the PIN named
    // because it is enforced.
    const auto registration = validate_registration_inputs({"10.0.0.5", "", ""}, true);
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->message, "Please enter IP, Scan Box Name, and PIN.");
    EXPECT_EQ(registration->caption, "Missing Input");
}

TEST_F(CheckServiceTest, RefusalsAreShownInManualRunsAndOnlyLoggedInAutomaticOnes) {
    EXPECT_EQ(service.start_check({"", "scan01", ""}, CheckTrigger::manual, config, "/tmp"),
              CheckService::StartResult::invalid);
    // The capture begins after the manual refusal, so the line found below comes from the
    // automatic one.
    test::LogCapture log;
    EXPECT_EQ(service.start_check({"", "scan01", ""}, CheckTrigger::automatic, config, "/tmp"),
              CheckService::StartResult::invalid);
    EXPECT_THAT(log.all_text(), HasSubstr("Required configuration is missing (IP)"));

    auto gated = std::make_shared<GatedDevice>();
    // The gated device has to be in the map before the first start, as that is when the service
    // asks for its client.
    devices["10.0.0.5"] = gated;
    gated->listing = CheckHarness::listing_of({});
    ASSERT_EQ(start(CheckTrigger::automatic), CheckService::StartResult::started);
    // From here the check is held in its listing, so the two starts below meet a check that is
    // certainly running.
    ASSERT_TRUE(gated->wait_for_listing(5s));
    EXPECT_TRUE(service.busy());
    EXPECT_EQ(start(CheckTrigger::manual), CheckService::StartResult::busy);
    // Refused like the manual start but without a box: the events below hold a single "already
    // running" message, the manual one's.
    EXPECT_EQ(start(CheckTrigger::server), CheckService::StartResult::busy);
    gated->open();
    settle();
    EXPECT_FALSE(service.busy());
    EXPECT_THAT(front.events,
                ElementsAre("error[Missing Input] Device IP and Scan Box Name are required for "
                            "document check.",
                            "info[Info] A download task is already running.", "finished"));
}

// A front end that starts the next check as soon as one finishes, with calls run on the
// worker's own thread: the end of the first check must not release or stop the second.
TEST(CheckServiceOwnership, TheEndOfOneCheckCannotReleaseTheNext) {
    CheckHarness harness;
    auto first = std::make_shared<FakeDevice>();
    first->listing = CheckHarness::listing_of({});
    auto second = std::make_shared<GatedDevice>();
    second->listing = CheckHarness::listing_of({});
    AppConfiguration config;
    RecordingFrontEnd front;
    // Declared before the service so that it outlives it, as in the fixture.
    BackgroundThreads threads;
    int made = 0;
    CheckService service(
        std::make_shared<InlineDispatcher>(), front, get_logger("download"),
        [&](const std::string&, const std::string&) -> std::shared_ptr<DocumentSource> {
            return ++made == 1 ? std::shared_ptr<DocumentSource>(first) : second;
        },
        &threads);
    // The hook runs on worker threads, hence the atomic. Only the first finish finds 0 and starts
    // a check; without the count the second finish would start a third, and so on.
    std::atomic<int> started_second{0};
    front.on_finished = [&] {
        if (started_second.fetch_add(1) == 0) {
            service.start_check({"10.0.0.6", "scan01", ""}, CheckTrigger::automatic, config,
                                harness.folder.string());
        }
    };
    ASSERT_EQ(service.start_check({"10.0.0.5", "scan01", ""}, CheckTrigger::automatic, config,
                                  harness.folder.string()),
              CheckService::StartResult::started);
    ASSERT_TRUE(second->wait_for_listing(5s));
    // The first worker is past its end; the second check is still listing.
    ASSERT_TRUE(test::wait_until([&] { return threads.running() == 1; }, 5s));
    // With one thread left, the first worker can no longer change anything, so a service still
    // busy shows that the second check kept its own claim.
    EXPECT_TRUE(service.busy());
    EXPECT_EQ(service.start_check({"10.0.0.6", "scan01", ""}, CheckTrigger::automatic, config,
                                  harness.folder.string()),
              CheckService::StartResult::busy);
    second->open();
    // Also makes the plain reads of the front end's records below sound, since no worker is left
    // to write them.
    ASSERT_TRUE(threads.wait_for(5s));
    EXPECT_FALSE(service.busy());
    EXPECT_EQ(second->listings, 1);  // the second check ran to its end, it was not stopped
    // The running check was the second one: its report, the last, carries number 2.
    ASSERT_FALSE(front.reported.empty());
    EXPECT_EQ(front.reported.back(), std::make_pair(2, CheckStatus::nothing_new));
}

TEST_F(CheckServiceTest, KeepsOneClientPerAddress) {
    for (const char* address : {"10.0.0.5", "10.0.0.5", "10.0.0.7", "10.0.0.5"}) {
        device_for(address)->listing = CheckHarness::listing_of({});
        ASSERT_EQ(start(CheckTrigger::automatic, address), CheckService::StartResult::started);
        // Without waiting for the end, the next start would be refused as busy.
        settle();
    }
    EXPECT_EQ(clients_made, 3);  // .5, .7, then .5 again
    // Both clients for .5 share one fake, so its count covers all three of its checks.
    EXPECT_EQ(devices["10.0.0.5"]->listings, 3);
}

TEST_F(CheckServiceTest, RequestedWaitSetsTheNextPeriodUntilTheNextCheck) {
    auto device = device_for("10.0.0.5");
    device->listing = CheckHarness::listing_of({});
    device->listing.wait_seconds = 900;
    device->listing.wait_text = "900";
    ASSERT_EQ(start(CheckTrigger::automatic), CheckService::StartResult::started);
    settle();
    EXPECT_THAT(front.events, ElementsAre("wait changed", "finished"));
    // The next period as the automatic download plans it from the service's requested wait.
    const auto next_period = [&] {
        // The 5 is the configured interval in minutes. The requested wait is read anew on each
        // call, so the same lambda shows the plan before and after the second check.
        return plan_auto_download_timer(5, service.requested_wait(), draw_jitter());
    };
    const TimerPlan longer = next_period();
    ASSERT_TRUE(longer.period_ms.has_value());
    // The device's 900 seconds win over the interval's 300. The plan adds a random extra, allowed
    // here to be up to ten seconds, so a range is tested and not one value.
    EXPECT_GE(*longer.period_ms, 900000);
    EXPECT_LE(*longer.period_ms, 910000);

    // A fresh listing without a wait. After this check the plan is back at 5 minutes, 300000 ms
    // plus the extra, so the earlier request does not linger.
    device->listing = CheckHarness::listing_of({});
    ASSERT_EQ(start(CheckTrigger::automatic), CheckService::StartResult::started);
    settle();
    const TimerPlan normal = next_period();
    EXPECT_GE(*normal.period_ms, 300000);
    EXPECT_LE(*normal.period_ms, 310000);
}

TEST_F(CheckServiceTest, BatchEndReportsThenShowsUnzipFailuresThenTheFolder) {
    config.settings.open_download_folder_on_complete = true;
    auto device = device_for("10.0.0.5");
    device->listing = CheckHarness::listing_of({"scan.zip", "b.pdf"});
    // The download itself works and only the unpacking fails, so scan.zip is listed among the
    // successful downloads and also gets an error box of its own.
    device->bodies["/box/scan.zip"] = "not an archive";
    device->bodies["/box/b.pdf"] = "B";
    ASSERT_EQ(start(CheckTrigger::manual), CheckService::StartResult::started);
    settle();
    const std::string folder = harness.folder.string();
    // An assertion that ends the test here, because the lines below index the vector.
    ASSERT_EQ(front.events.size(), 4u) << ::testing::PrintToString(front.events);
    EXPECT_EQ(front.events[0],
              "info[Scan Download Complete] Successful Downloads:\n- scan.zip\n- b.pdf");
    EXPECT_THAT(front.events[1], HasSubstr("error[Error] Failed to unzip scan.zip: "));
    // Built through the path type, so the separator is the platform's own, as in the path the
    // service reports.
    const std::string b_pdf = path_to_utf8(utf8_to_path(folder) / "b.pdf");
    EXPECT_EQ(front.events[2], "open " + folder + " | " + b_pdf);
    EXPECT_EQ(front.events[3], "finished");
    EXPECT_EQ(harness.get("scan.zip"), "not an archive");  // a damaged archive stays
    EXPECT_EQ(service.last_download_path(), b_pdf);
}

// A ZIP archive holding one file, as a device would send it.
std::string zip_holding(const std::filesystem::path& scratch, const std::string& name,
                        const std::string& content) {
    int error = 0;
    // Truncating drops whatever an earlier file at this path held, so the archive has just the one
    // entry.
    zip_t* archive = zip_open(path_to_utf8(scratch).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the
    // archive is closed, so content must live until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    // Nothing is written to disk before this call; the bytes can be read only after it.
    zip_close(archive);
    std::string bytes = read_file_bytes(scratch);
    std::filesystem::remove(scratch);
    return bytes;
}

// The end of a batch: the report, each unpacked archive's folder (as it would have opened while
// unpacking), then the unzip failures.
TEST_F(CheckServiceTest, BatchEndOpensUnpackedFoldersBeforeTheUnzipFailures) {
    config.settings.open_download_folder_on_complete = true;
    auto device = device_for("10.0.0.5");
    device->listing = CheckHarness::listing_of({"a.zip", "scan.zip", "c.zip", "b.pdf"});
    // Next to the download folder, not in it, so the scratch file cannot be mistaken for a
    // download. Both archives can use the same path because zip_holding() removes the file after
    // reading it.
    const std::filesystem::path scratch = harness.folder.parent_path() / "scratch.zip";
    device->bodies["/box/a.zip"] = zip_holding(scratch, "a.txt", "A");
    device->bodies["/box/scan.zip"] = "not an archive";
    device->bodies["/box/c.zip"] = zip_holding(scratch, "c.txt", "C");
    device->bodies["/box/b.pdf"] = "B";
    ASSERT_EQ(start(CheckTrigger::manual), CheckService::StartResult::started);
    settle();
    const std::string folder = harness.folder.string();
    const auto in_folder = [&](const char* name) {
        return path_to_utf8(utf8_to_path(folder) / name);
    };
    // Unpacked archives take the place of the download folder.
    ASSERT_EQ(front.events.size(), 5u) << ::testing::PrintToString(front.events);
    EXPECT_EQ(front.events[0],
              "info[Scan Download Complete] Successful Downloads:\n- a.zip\n- "
              "scan.zip\n- c.zip\n- b.pdf");
    // Each archive that unpacked opens the download folder with its own new folder selected. The
    // damaged scan.zip between them has none to open and appears only as the error that follows.
    EXPECT_EQ(front.events[1], "open " + folder + " | " + in_folder("a"));
    EXPECT_EQ(front.events[2], "open " + folder + " | " + in_folder("c"));
    EXPECT_THAT(front.events[3], HasSubstr("error[Error] Failed to unzip scan.zip: "));
    EXPECT_EQ(front.events[4], "finished");
    EXPECT_EQ(harness.get("scan.zip"), "not an archive");  // a damaged archive stays
    EXPECT_EQ(service.last_download_path(), in_folder("b.pdf"));
}

// An automatic run's failed action is said in a toast in the program's language, the reason
// too.
TEST_F(CheckServiceTest, AFailedActionsToastIsInTheProgramsLanguage) {
    auto device = device_for("10.0.0.5");
    device->listing = CheckHarness::listing_of({"b.pdf"});
    device->bodies["/box/b.pdf"] = "B";
    // This folder is never created, so the copy fails for a known reason whose text the toast must
    // carry.
    const std::string missing = path_to_utf8(harness.folder.parent_path() / "missing");
    HandoffAction copy;
    copy.name = "archive";
    copy.kind = HandoffKind::copy_to;
    copy.folder = missing;
    config.after_download = {copy};
    // The language is a setting of the whole program, so it is put back to English after settle(),
    // when the toast has been recorded and before later tests compare English texts.
    init_locale(std::string("ko"));
    ASSERT_EQ(start(CheckTrigger::automatic), CheckService::StartResult::started);
    settle();
    init_locale(std::string("en"));
    // Looks for the one toast and leaves the other events open, since the order is not the subject
    // here.
    EXPECT_THAT(front.events, ::testing::Contains("toast 다운로드 후 작업 archive이(가) b.pdf에서 "
                                                  "실패했습니다: " +
                                                  missing + " 폴더가 없습니다"))
        << ::testing::PrintToString(front.events);
}

// Each document is told as it is done, before the batch's report: a file once written, a
// failure once given up, an archive once unpacked (as its folder and files).
TEST_F(CheckServiceTest, EachDocumentIsToldAsItIsDone) {
    // With no retries, the one failure set for c.pdf below is final and is told as such.
    config.config.max_download_retries = 0;
    auto device = device_for("10.0.0.5");
    device->listing = CheckHarness::listing_of({"a.zip", "b.pdf", "c.pdf"});
    const std::filesystem::path scratch = harness.folder.parent_path() / "scratch.zip";
    device->bodies["/box/a.zip"] = zip_holding(scratch, "a.txt", "A");
    device->bodies["/box/b.pdf"] = "B";
    device->bodies["/box/c.pdf"] = "CCCC";
    device->failures["/box/c.pdf"] = 1;
    ASSERT_EQ(start(CheckTrigger::automatic), CheckService::StartResult::started);
    settle();
    const auto in_folder = [&](const char* name) {
        return path_to_utf8(harness.folder / utf8_to_path(name));
    };
    // a.zip is first in the listing but told last: it counts as done only once unpacked, after the
    // other documents were handled. Its line gives the new folder and then the file inside.
    EXPECT_THAT(front.documents,
                ElementsAre("0 saved b.pdf " + in_folder("b.pdf"), "0 failed c.pdf other",
                            "0 saved a.zip " + in_folder("a") + " " +
                                path_to_utf8(harness.folder / "a" / "a.txt")));
}

TEST_F(CheckServiceTest, ShutdownStopsAListingInFlightAndSilencesTheFrontEnd) {
    auto gated = std::make_shared<GatedDevice>();
    devices["10.0.0.5"] = gated;
    ASSERT_EQ(start(CheckTrigger::manual), CheckService::StartResult::started);
    ASSERT_TRUE(gated->wait_for_listing(5s));
    const auto before = std::chrono::steady_clock::now();
    // True means that the worker ended within the limit. The check on the elapsed time shows that
    // the stop reached the listing, which looks for it every 10 ms, and that the limit was not
    // simply used up.
    EXPECT_TRUE(service.shutdown(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // Runs whatever the stopped check had queued. None of it may reach the front end after
    // shutdown.
    while (dispatcher->run_one()) {
    }
    EXPECT_TRUE(front.events.empty());
    // A service that was shut down takes no new checks and answers as if busy.
    EXPECT_EQ(start(CheckTrigger::manual), CheckService::StartResult::busy);
}

TEST_F(CheckServiceTest, RegistrationReportsTheDevicesAnswer) {
    std::vector<RegistrationResult> results;
    // Answers come through this callback and not through the front end, which stays without events
    // to the end of the test.
    auto done = [&](const RegistrationResult& r) { results.push_back(r); };
    auto device = device_for("10.0.0.5");
    ASSERT_TRUE(service.register_box({" 10.0.0.5 ", " newbox ", "4321"}, config, done));
    settle();
    // Both texts say "Unknown error", so the "already exists" message expected below cannot have
    // been taken from them.
    device->create_refusal =
        DeviceRefusal(RefusalReason::box_exists, "2001", "Unknown error", "Unknown error");
    ASSERT_TRUE(service.register_box({"10.0.0.5", "scan01", ""}, config, done));
    settle();
    // Inputs that fail validation are refused in the return value at once: nothing runs, the
    // callback is not called and results stays at two.
    const CallStart refused = service.register_box({"10.0.0.5", "", ""}, config, done);
    EXPECT_FALSE(refused);
    ASSERT_TRUE(refused.refused.has_value());
    EXPECT_EQ(refused.refused->caption, "Missing Input");
    EXPECT_EQ(refused.refused->text, "Please enter IP and Scan Box Name.");
    EXPECT_EQ(refused.refused->kind, MessageKind::warning);

    // Each entry is box/PIN. The blanks around " newbox " are gone, and the second registration
    // went through with an empty PIN.
    EXPECT_THAT(device->created, ElementsAre("newbox/4321", "scan01/"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].message, "Scan Box registered successfully.");
    EXPECT_EQ(results[0].registered.device_ip, "10.0.0.5");
    EXPECT_EQ(results[0].registered.box_name, "newbox");
    EXPECT_FALSE(results[1].ok);
    EXPECT_THAT(results[1].message, HasSubstr("Scan box already exists"));
    EXPECT_THAT(front.events, ::testing::IsEmpty());
}

}  // namespace
}  // namespace pellora
