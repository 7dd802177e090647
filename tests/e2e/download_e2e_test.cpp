// The check worker with the real device client against the device simulator over real HTTPS on
// loopback: what reaches the download folder when the device is a real peer. Each check runs on
// a worker thread while the test thread serves the front end's queue, as in the program.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/pin_protection.h"
#include "device/hp_device_api.h"
#include "device_sim.h"
#include "download/check_worker.h"
#include "download_fixture.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace pellora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// EVP_Digest writes the digest and its length in one call, 32 bytes for SHA-256, and each byte
// becomes two lower-case digits (0x0a gives "0a"). The result has 64 characters and must keep the
// form of the simulator's `sha256` field, since the tests compare the two as strings.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// Each test puts documents or faults into `sim`, lets run_check() carry out one whole check with
// `request` and `ctx`, then inspects `ui`, `sleeps`, the folder and the simulator's request log.
// Tests change `request` and `ctx` between runs.
class DownloadE2ETest : public ::testing::Test {
  protected:
    DownloadE2ETest() {
        // folder_entries() iterates this directory, and directory_iterator throws when it does not
        // exist.
        fs::create_directories(folder);
        request.box_name = "scan01";
        request.pin = "1234";
        request.device_ip = sim.host();
        request.download_folder = path_to_utf8(folder);
        ctx.api = std::make_shared<HPDeviceAPI>(
            sim.host(), "client-42", "test-pc", TranslateFunc{},
            std::make_shared<KnownDevices>(sandbox.root() / "known_devices"));
        // The same two objects the tests hold: run_check() serves this dispatcher, and the
        // assertions read what this `ui` recorded.
        ctx.dispatcher = dispatcher;
        ctx.ui = ui;
        ctx.box_type = std::make_shared<BoxTypeMemory>();
        ctx.logger = get_logger("download");
        // Read only after the worker has been joined.
        ctx.sleep = [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
    }

    // Adds a document to the box; returns the simulator's reply (filePath, size, sha256).
    json scan(const std::string& name, json content) {
        // `content` is a copy, so the caller's object stays as it was. These three keys replace
        // any of the same name in it.
        content["box"] = "scan01";
        content["fileName"] = name;
        content["notify"] = false;
        return sim.admin("POST", "/scan", content);
    }

    // `between_calls` runs on this thread, the front end's, while the check is under way.
    void run_check(const std::function<void()>& between_calls = {}) {
        // Set on the worker, polled on the test thread, hence atomic. It turns true only after the
        // check has returned.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            _check_and_download_new_documents(request, ctx);
            done = true;
        });
        const bool ended = test::run_dispatcher_until(
            *dispatcher,
            [&] {
                if (between_calls) {
                    between_calls();
                }
                return done.load();
            },
            std::chrono::seconds(60));
        // EXPECT rather than ASSERT: an early return here would destroy a joinable std::thread,
        // which terminates the program.
        EXPECT_TRUE(ended) << "the check did not end within 60 s";
        worker.join();
        // Serves what was queued after the last poll. Otherwise the final events could be absent
        // from the assertions, or turn up in the next run of a test that checks several times.
        while (dispatcher->run_one()) {
        }
    }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        // directory_iterator gives no particular order, so sorting is what lets callers use
        // ElementsAre. Every entry counts, so a leftover partial file shows up as well.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string file_sha256(const std::string& name) const {
        return sha256_hex(read_file_bytes(folder / name));
    }

    // Counts GET requests in the simulator's log, one per download attempt, so a retried file
    // counts several times. The runs that fail at the box or PIN expect 0 here, so this holds only
    // while the calls before a download use another method.
    int downloads_requested() const {
        int n = 0;
        for (const auto& r : sim.requests()) {
            n += r["method"] == "GET" ? 1 : 0;
        }
        return n;
    }

    // Declared first because `folder` is initialised from it. Members are destroyed in reverse
    // order, so it also outlives the simulator and the context.
    test::Sandbox sandbox;
    fs::path folder = sandbox.root() / "downloads";
    // The box and PIN here must match the ones the constructor puts into `request`.
    test::DeviceSim sim{{"--box", "scan01:1234:PERSONAL"}};
    std::shared_ptr<QueueDispatcher> dispatcher = std::make_shared<QueueDispatcher>();
    std::shared_ptr<test::RecordingUi> ui = std::make_shared<test::RecordingUi>();
    // Seconds the check asked to wait, in order. The replacement for sleeping returns at once, so
    // waits cost no test time. The vector has no lock: joining the worker is what makes reading it
    // valid.
    std::vector<double> sleeps;
    CheckRequest request;
    CheckContext ctx;
};

TEST_F(DownloadE2ETest, EveryDocumentArrivesWithExactlyTheDevicesBytes) {
    std::vector<unsigned char> every_byte;
    for (int i = 0; i < 512; ++i) {
        every_byte.push_back(static_cast<unsigned char>(i % 256));  // NUL, CR LF, 0xFF, ... twice
    }
    const std::vector<std::pair<std::string, json>> documents = {
        {"letter.pdf", {{"content", "%PDF-1.7 a short letter\n"}}},
        {"every-byte.bin", {{"content_base64", base64_encode(every_byte)}}},
        // Over 1 MiB and not a whole number of the client's or the device's chunks.
        {"poster.tif", {{"size", 3 * 1024 * 1024 + 5}}},
        {"blank.pdf", {{"content", ""}}},  // no body at all is still a document
    };
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : documents) {
        // The hash comes from the simulator's own reply, so the comparison below does not depend
        // on anything the client did with the bytes.
        expected[name] = scan(name, content)["sha256"];
    }

    run_check();

    EXPECT_THAT(ui->events, ElementsAre("batch"));
    ASSERT_EQ(ui->batches.size(), 1u);
    EXPECT_TRUE(ui->batches[0].failed.empty());
    std::vector<std::string> saved;
    for (const auto& f : ui->batches[0].successful) {
        saved.push_back(f.name);
    }
    // The batch keeps the order in which the documents were scanned, unlike the folder listing
    // below, which is sorted by name.
    EXPECT_THAT(saved, ElementsAre("letter.pdf", "every-byte.bin", "poster.tif", "blank.pdf"));
    // Nothing else in the folder: no temporary file stayed behind.
    EXPECT_THAT(folder_entries(),
                ElementsAre("blank.pdf", "every-byte.bin", "letter.pdf", "poster.tif"));
    for (const auto& [name, sha] : expected) {
        EXPECT_EQ(file_sha256(name), sha) << name;
    }
    EXPECT_THAT(sleeps, ElementsAre(2.0, 2.0, 2.0));  // the pauses between files, no retry waits
}

// Attempts one and two end after 250000 of 600000 bytes and the third is whole: three GETs, with
// recorded waits of 5 s and 10 s between them. A retry that kept the bytes of an earlier attempt
// would change the hash.
TEST_F(DownloadE2ETest, ADownloadDroppedPartWayIsRetriedIntoACompleteFile) {
    const std::string sha = scan("report.pdf", {{"size", 600000}})["sha256"];
    sim.admin("POST", "/faults",
              {{"match", "download"}, {"count", 2}, {"drop_after_bytes", 250000}});

    run_check();

    ASSERT_EQ(ui->batches.size(), 1u);
    EXPECT_TRUE(ui->batches[0].failed.empty());
    ASSERT_EQ(ui->batches[0].successful.size(), 1u);
    EXPECT_EQ(file_sha256("report.pdf"), sha);
    EXPECT_THAT(folder_entries(), ElementsAre("report.pdf"));
    EXPECT_EQ(downloads_requested(), 3);
    EXPECT_THAT(sleeps, ElementsAre(5.0, 10.0));
}

TEST_F(DownloadE2ETest, FailingEveryAttemptLeavesTheExistingFileIntact) {
    struct Case {
        const char* name;
        json fault;
        std::string reason;
        FailureKind kind;
        std::string code;
    };
    const Case cases[] = {
        {"dropped mid-body",
         {{"drop_after_bytes", 100000}},
         "Connection Error",
         FailureKind::network,
         ""},
        {"error status",
         {{"status", 503}, {"content_type", "text/plain"}, {"body", "busy"}},
         "Server Error (Code 503): busy",
         FailureKind::device,
         "503"},
    };
    // Two retries after the first attempt make three in all, so each fault below needs a count of
    // 3. With fewer, the last attempt would succeed.
    request.transfer.max_download_retries = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty box and request log. Without this, the second case would
        // find the first one's document and count its three downloads too.
        sim.admin("POST", "/reset");
        ui->events.clear();
        ui->batches.clear();
        sandbox.write(folder / "keep.pdf", "the only copy");
        scan("keep.pdf", {{"size", 300000}});
        // `c` is const, so the keys common to both cases are added to a copy.
        json fault = c.fault;
        fault["match"] = "download";
        fault["count"] = 3;
        sim.admin("POST", "/faults", fault);

        run_check();  // answers Overwrite

        // The overwrite question is asked once, not once per attempt.
        EXPECT_THAT(ui->events, ElementsAre("ask keep.pdf", "batch"));
        ASSERT_EQ(ui->batches.size(), 1u);
        EXPECT_TRUE(ui->batches[0].successful.empty());
        ASSERT_EQ(ui->batches[0].failed.size(), 1u);
        EXPECT_THAT(failed_entry_text(ui->batches[0].failed[0]), StartsWith("keep.pdf ("));
        EXPECT_THAT(failed_entry_text(ui->batches[0].failed[0]), HasSubstr(c.reason));
        EXPECT_THAT(failed_entry_text(ui->batches[0].failed[0]), HasSubstr("Max retries exceeded"));
        EXPECT_EQ(ui->batches[0].failed[0].failure.kind, c.kind);
        EXPECT_EQ(ui->batches[0].failed[0].failure.code, c.code);
        // The user agreed to overwrite, yet the old content must survive: the target may be
        // replaced only once a download is complete.
        EXPECT_EQ(sandbox.read(folder / "keep.pdf"), "the only copy");
        EXPECT_THAT(folder_entries(), ElementsAre("keep.pdf"));
        EXPECT_EQ(downloads_requested(), 3);
    }
}

TEST_F(DownloadE2ETest, StoppingDuringADownloadEndsTheCheckAtOnceAndLeavesNothing) {
    // About 13 s for the whole body: a stop that did not abort the transfer would wait for it.
    scan("slow.pdf", {{"size", 2 * 1024 * 1024}});
    scan("next.pdf", {{"content", "never fetched"}});
    sim.admin("POST", "/faults", {{"match", "download"}, {"chunk_delay", 0.05}});
    std::optional<std::chrono::steady_clock::time_point> stopped;

    run_check([&] {
        // This runs on every poll, so `!stopped` keeps the stop and its timestamp to a single
        // time. Waiting for progress makes sure the stop lands inside a transfer, not before it.
        if (!stopped && !ui->progress.empty()) {  // the body has begun
            stopped = std::chrono::steady_clock::now();
            ctx.stop->request_stop();  // the program exits
        }
    });

    // Guards the dereference below: the optional stays empty if no progress was ever seen.
    ASSERT_TRUE(stopped.has_value());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *stopped).count(),
              5.0);
    ASSERT_EQ(ui->batches.size(), 1u);
    // Both the interrupted document and the one never begun are reported. The single GET below
    // shows that the second was not even requested.
    EXPECT_THAT(test::entry_texts(ui->batches[0].failed),
                ElementsAre("slow.pdf (User cancelled)", "next.pdf (User cancelled)"));
    EXPECT_TRUE(folder_entries().empty());
    EXPECT_EQ(downloads_requested(), 1);
    EXPECT_TRUE(sleeps.empty());
}

// A device that stops answering: the client gives up as soon as the check is stopped, not
// when the device's time limits run out (tens of seconds), so exit is never held up.
TEST_F(DownloadE2ETest, StoppingEndsAStalledListingOrDownloadAtOnce) {
    scan("stalled.pdf", {{"content", "never sent"}});
    for (const char* stage : {"read", "download"}) {
        SCOPED_TRACE(stage);
        ui->events.clear();
        ui->batches.clear();
        // The first stage's token has already been told to stop, so the second needs a fresh one
        // to get as far as its download.
        ctx.stop = std::make_shared<StopToken>();
        sim.admin("POST", "/faults", {{"match", stage}, {"delay", 60}});
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> stopped;
        run_check([&] {
            // A stalled reply brings no progress to wait for, so elapsed time triggers the stop:
            // 700 ms lets the check reach the request that hangs for 60 s.
            if (!stopped &&
                std::chrono::steady_clock::now() - start > std::chrono::milliseconds(700)) {
                stopped = std::chrono::steady_clock::now();
                ctx.stop->request_stop();  // the program exits
            }
        });
        ASSERT_TRUE(stopped.has_value());
        EXPECT_LT(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *stopped).count(),
            2.0);
        EXPECT_TRUE(folder_entries().empty());
        // The next stage must get its listing before it can stall in the download, so no "read"
        // fault may remain.
        sim.admin("DELETE", "/faults");
    }
    ASSERT_EQ(ui->batches.size(), 1u);  // the download stage: the document is listed as cancelled
    EXPECT_THAT(test::entry_texts(ui->batches[0].failed),
                ElementsAre("stalled.pdf (User cancelled)"));
}

TEST_F(DownloadE2ETest, DeviceErrorsOfAManualRun) {
    struct Case {
        std::string box;
        std::string pin;
        std::string event;
    };
    const Case cases[] = {
        {"nobox", "1234",
         "info[Scan Box Not Found] The scan box 'nobox' does not exist. Please use the "
         "'Register Scan Box' button to register it first."},
        {"scan01", "9999", "error[Error] Incorrect PIN for scan box 'scan01'."},
        {"scan01", "", "error[Error] PIN is required: scan01"},
    };
    // A document is waiting, so the zero downloads at the end mean the errors stopped the check,
    // not that there was nothing to fetch.
    scan("unseen.pdf", {{"content", "x"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box + "/" + c.pin);
        ui->events.clear();
        request.box_name = c.box;
        request.pin = c.pin;
        run_check();
        // Exactly one message and then the end of the task: a run that fails before its listing
        // reports no batch.
        EXPECT_THAT(ui->events, ElementsAre(c.event, "task_complete"));
    }
    EXPECT_EQ(downloads_requested(), 0);
    EXPECT_TRUE(folder_entries().empty());
}

}  // namespace
}  // namespace pellora
