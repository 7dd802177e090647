/*
 * Runs single document checks against a fake device that answers with prepared JSON, and compares
 * what the user would see with what is only logged. A test sets the reply and the request's flags
 * on a CheckHarness, calls run(), and then reads the recorded UI events, the captured log and the
 * device's own record of calls. Much of it turns on whether the run is manual or automatic, as
 * failures are shown in the first and logged in the second. The last two tests put the worker on
 * its own thread and drain its dispatcher on the test thread, to exercise questions that block the
 * worker.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/check_worker.h"
#include "download_fixture.h"

namespace pellora {
namespace {

using test::CheckHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps the data in the envelope of a device's successful reply.
Json success(Json data) {
    return Json{{"status", "success"}, {"data", std::move(data)}};
}

// The documents member of a device's listing reply.
Json documents_json(const std::vector<std::string>& names) {
    Json docs = Json::array();
    // The harness chooses the paths, "/box/a.pdf" for "a.pdf", and the tests use that same path as
    // the key for the file's content.
    for (const OfferedDocument& d : CheckHarness::documents(names)) {
        docs.push_back({{"fileName", d.name}, {"filePath", d.path}});
    }
    return docs;
}

TEST(CheckWorker, DeviceErrorsAreReportedByRunKind) {
    // One device error and its expected result in both kinds of run. The status and the failure
    // record must be the same in both; only where the text goes differs.
    struct Case {
        const char* name;
        Json error;
        std::string manual_event;   // what a manual run shows
        std::string automatic_log;  // what an automatic run logs instead
        CheckStatus status;         // how the check ends, in both
        std::string code;           // the device's code in its failure
    };
    // A known code selects its own message, but only when sent as a string: the number 2011 gets
    // the general text, while the failure still records "2011". A missing box is an information
    // box and ends as box_not_found, not as failed.
    const std::vector<Case> cases = {
        {"box not found",
         {{"code", "2002"}, {"message", "no box"}},
         "info[Scan Box Not Found] The scan box 'scan01' does not exist. Please use the "
         "'Register Scan Box' button to register it first.",
         "Scan box 'scan01' not found during automatic check. Skipping.",
         CheckStatus::box_not_found,
         "2002"},
        {"PIN required",
         {{"code", "2010"}, {"message", "pin?"}},
         "error[Error] PIN is required: scan01",
         "Automatic download failed: PIN is required: scan01",
         CheckStatus::failed,
         "2010"},
        {"wrong PIN",
         {{"code", "2011"}, {"message", "bad pin"}},
         "error[Error] Incorrect PIN for scan box 'scan01'.",
         "Automatic download failed: Incorrect PIN for scan box 'scan01'.",
         CheckStatus::failed,
         "2011"},
        {"numeric code falls through",
         {{"code", 2011}, {"message", "bad pin"}},
         "error[Error] Failed to get document list: bad pin",
         "Automatic download failed: Failed to get document list: bad pin",
         CheckStatus::failed,
         "2011"},
        {"other code",
         {{"code", "2099"}, {"message", "busy"}},
         "error[Error] Failed to get document list: busy",
         "Automatic download failed: Failed to get document list: busy",
         CheckStatus::failed,
         "2099"},
        {"no error record", nullptr,
         "error[Error] Failed to get document list: Unknown response from device.",
         "Automatic download failed: Failed to get document list: Unknown response from "
         "device.",
         CheckStatus::failed, ""},
    };
    for (const Case& c : cases) {
        for (const bool automatic : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (automatic ? " (automatic)" : " (manual)"));
            CheckHarness h;
            Json reply = Json{{"status", "error"}};
            // For the null case the error member is left out entirely, which leads to the "Unknown
            // response" text and an empty code.
            if (!c.error.is_null()) {
                reply["error"] = c.error;
            }
            h.device->reply_with(reply);
            h.request.is_automatic = automatic;
            test::LogCapture log;
            h.run();
            if (automatic) {
                EXPECT_THAT(h.ui->events, ElementsAre("task_complete"));
                EXPECT_TRUE(log.all_text().find(c.automatic_log) != std::string::npos)
                    << log.all_text();
            } else {
                EXPECT_THAT(h.ui->events, ElementsAre(c.manual_event, "task_complete"));
            }
            // However the check goes wrong, its end is reported once and carries the failure, so a
            // front end need not read it out of the message.
            ASSERT_EQ(h.ui->ends.size(), 1u);
            EXPECT_EQ(h.ui->ends[0].status, c.status);
            ASSERT_TRUE(h.ui->ends[0].failure.has_value());
            EXPECT_EQ(h.ui->ends[0].failure->kind, FailureKind::device);
            EXPECT_EQ(h.ui->ends[0].failure->code, c.code);
        }
    }
}

TEST(CheckWorker, ListingSendsPortTokenAndInputs) {
    CheckHarness h;
    h.request.subscription_port = 5055;
    // The reply offers no documents, so the run ends after the listing and only the values sent
    // with it matter.
    h.device->reply_with(success({{"boxType", "PERSONAL"}}));
    h.run();
    EXPECT_EQ(h.device->last_box, "scan01");
    EXPECT_EQ(h.device->last_pin, "1234");
    EXPECT_EQ(h.device->last_port, 5055);
    EXPECT_EQ(h.device->last_token, "token");
}

TEST(CheckWorker, ScheduledRunsOnlyDownloadPersonalBoxesAndTheKindIsKept) {
    // One harness serves all the steps, because the box kind learned in one run must still hold in
    // the next. A new one per step would lose it.
    CheckHarness h;
    h.device->bodies["/box/a.pdf"] = "A";
    const Json docs = documents_json({"a.pdf"});
    struct Step {
        Json box_type;  // null: the reply carries none
        bool automatic;
        bool personal_only;
        bool downloads;
    };
    const std::vector<Step> steps = {
        {nullptr, true, true, false},    // no kind known yet: refused
        {nullptr, false, false, true},   // manual runs are not subject to the rule
        {nullptr, true, false, true},    // nor a command's, which asks nothing either
        {"SHARED", true, true, false},   // another kind
        {nullptr, true, true, false},    // the earlier kind stays in force
        {"SHARED", true, false, true},   // a command's check takes it
        {"PERSONAL", true, true, true},  // now allowed
        {nullptr, true, true, true},     // and stays allowed
    };
    // The order of the steps matters. SHARED in step 3 is what refuses step 4, whose reply names
    // no kind; PERSONAL in step 6 is what lets step 7 through.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        Json data = {{"documents", docs}};
        // A step without a kind sends no boxType member at all, which is different from sending
        // null.
        if (!steps[i].box_type.is_null()) {
            data["boxType"] = steps[i].box_type;
        }
        h.device->reply_with(success(data));
        h.request.is_automatic = steps[i].automatic;
        h.request.personal_only = steps[i].personal_only;
        h.request.transfer.delay_between_files_seconds = 0;
        // The device's list of downloads grows over the steps, so each step compares against its
        // length beforehand.
        const std::size_t before = h.device->downloads.size();
        test::LogCapture log;
        h.run();
        EXPECT_EQ(h.device->downloads.size() > before, steps[i].downloads);
        if (!steps[i].downloads) {
            EXPECT_THAT(log.all_text(),
                        HasSubstr("Automatic download is only allowed for PERSONAL scan boxes."));
            EXPECT_THAT(h.ui->events.back(), "task_complete");
        }
    }
}

TEST(CheckWorker, EmptySuccessReply) {
    for (const bool automatic : {false, true}) {
        CheckHarness h;
        // A success without a data member. The manual run reads it as nothing new; the automatic
        // one is stopped by the rule on box kinds.
        h.device->reply_with(Json{{"status", "success"}, {"message", "ok"}});
        h.request.is_automatic = automatic;
        h.request.personal_only = automatic;
        test::LogCapture log;
        h.run();
        if (automatic) {
            EXPECT_THAT(h.ui->events, ElementsAre("task_complete"));
            // No kind is known, so the place for it in the log line is empty.
            EXPECT_THAT(log.all_text(), HasSubstr("This box is ."));
        } else {
            EXPECT_THAT(h.ui->events,
                        ElementsAre("toast No new documents found.", "task_complete"));
        }
    }
}

TEST(CheckWorker, RequestedWaitLongerThanTheIntervalAsksForAnOverride) {
    struct Case {
        // A JSON value, so that texts and fractions can be sent as well as whole numbers.
        Json wait;
        std::int64_t interval_minutes;
        std::vector<std::string> events;
    };
    // The wait is in seconds and the interval in minutes, and the wait must be strictly longer:
    // 900 exceeds 5 * 60 = 300, while 300 does not. A wait of 0 does not exceed an interval of 0,
    // a negative one is ignored too, and 900.5 comes out as 901 and is not cut to 900.
    const std::vector<Case> cases = {
        {900, 5, {"override 900", "task_complete"}},
        {300, 5, {"task_complete"}},  // not longer than the interval
        {120, 1, {"override 120", "task_complete"}},
        {0, 0, {"task_complete"}},
        {-5, 0, {"task_complete"}},
        {"900", 5, {"task_complete"}},  // not a number
        {900.5, 5, {"override 901", "task_complete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait.dump());
        CheckHarness h;
        h.device->reply_with(
            success({{"boxType", "PERSONAL"}, {"wait_seconds_for_next_request", c.wait}}));
        h.request.is_automatic = true;
        h.request.auto_download_interval_minutes = c.interval_minutes;
        h.run();
        EXPECT_EQ(h.ui->events, c.events);
    }
}

TEST(CheckWorker, ClientFailuresAreLoggedAndShownOnlyInManualRuns) {
    for (const bool automatic : {false, true}) {
        CheckHarness h;
        // A reply that is not an object fails as an exception, not as an error named by the
        // device. It is logged in both kinds of run and has its own caption in the manual one.
        h.device->reply_with(Json::array());  // not an object
        h.request.is_automatic = automatic;
        test::LogCapture log;
        h.run();
        EXPECT_THAT(log.all_text(), HasSubstr("Download failed with exception:"));
        if (automatic) {
            EXPECT_THAT(h.ui->events, ElementsAre("task_complete"));
        } else {
            EXPECT_THAT(h.ui->events,
                        ElementsAre("error[Error during document check] Unknown response from "
                                    "device.",
                                    "task_complete"));
        }
    }
}

TEST(CheckWorker, ChangedCertificate) {
    struct Case {
        bool automatic;
        bool trust;
        bool downloads;
        std::vector<std::string> first_events;
    };
    // In the third case the answer would be yes, yet the run is automatic: nobody is asked,
    // nothing is trusted and nothing is downloaded.
    const std::vector<Case> cases = {
        {false, true, true, {"trust? 10.0.0.5"}},
        {false, false, false, {"trust? 10.0.0.5", "task_complete"}},
        {true, true, false, {"task_complete"}},  // never asked: only logged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.automatic) + std::to_string(c.trust));
        CheckHarness h;
        h.device->certificate_changed = true;
        h.device->reply_with(
            success({{"boxType", "PERSONAL"}, {"documents", documents_json({"a.pdf"})}}));
        h.device->bodies["/box/a.pdf"] = "A";
        h.ui->trust_answer = c.trust;
        h.request.is_automatic = c.automatic;
        test::LogCapture log;
        h.run();
        EXPECT_EQ(h.device->trusted, c.trust && !c.automatic);
        EXPECT_EQ(!h.device->downloads.empty(), c.downloads);
        // Must hold before the comparison below, which would otherwise step past the end of the
        // events.
        ASSERT_GE(h.ui->events.size(), c.first_events.size());
        // Only the beginning is compared, because a trusted device goes on to download and adds
        // further events.
        EXPECT_EQ(std::vector<std::string>(h.ui->events.begin(),
                                           h.ui->events.begin() + c.first_events.size()),
                  c.first_events);
        if (c.automatic) {
            EXPECT_THAT(log.all_text(), HasSubstr("Certificate Error"));
        }
    }
}

// The real handshake: the worker on its own thread, the questions answered on this one, as the
// GUI thread does.
TEST(CheckWorker, OverwriteQuestionBlocksTheWorkerUntilAnswered) {
    CheckHarness h;
    auto dispatcher = std::make_shared<QueueDispatcher>();
    // Replaces the harness's dispatcher with a queue, so a question is shown only when this thread
    // runs it.
    h.ctx.dispatcher = dispatcher;
    // The file already in the folder is what makes the worker ask.
    h.put("a.pdf", "old");
    h.device->reply_with(success({{"documents", documents_json({"a.pdf"})}}));
    h.device->bodies["/box/a.pdf"] = "new";
    h.ui->overwrite_answers = {OverwriteAnswer::overwrite};
    // Set by the worker and read by this thread while it drains the queue, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        _check_and_download_new_documents(h.request, h.ctx);
        done = true;
    });
    // Draining has to come before join(): the worker waits for an answer that only this thread can
    // give, so joining first would block both.
    EXPECT_TRUE(test::run_dispatcher_until(
        *dispatcher, [&] { return done.load(); }, std::chrono::seconds(10)));
    worker.join();
    // Calls queued just before the worker set done may still be waiting, and the batch report
    // expected below can be among them.
    while (dispatcher->run_one()) {
    }
    EXPECT_THAT(h.ui->events, ElementsAre("ask a.pdf", "batch"));
    EXPECT_EQ(h.get("a.pdf"), "new");
}

TEST(CheckWorker, StoppingReleasesAnOpenQuestionAsCancel) {
    CheckHarness h;
    auto dispatcher = std::make_shared<QueueDispatcher>();
    h.ctx.dispatcher = dispatcher;
    h.put("a.pdf", "old");
    // Only a.pdf exists already, so b.pdf needs no question and shows what becomes of a document
    // not yet begun.
    h.device->reply_with(success({{"documents", documents_json({"a.pdf", "b.pdf"})}}));
    h.ui->answer_questions = false;  // the dialog stays open
    std::thread worker([&] { _check_and_download_new_documents(h.request, h.ctx); });
    // Waits until the question has reached the UI, so the stop below meets a worker with an open
    // question.
    EXPECT_TRUE(test::run_dispatcher_until(
        *dispatcher, [&] { return !h.ui->events.empty(); }, std::chrono::seconds(10)));
    h.ctx.stop->request_stop();  // the program exits
    // The queue is not drained during this join, so the worker must get from the stop to its end
    // without any answer from this thread. Its report is picked up by the loop that follows.
    worker.join();
    while (dispatcher->run_one()) {
    }
    ASSERT_EQ(h.ui->batches.size(), 1u);
    // The open question counts as cancel, and cancel covers the rest of the batch: b.pdf is listed
    // as failed too, nothing is fetched and the old a.pdf is kept.
    EXPECT_THAT(test::entry_texts(h.ui->batches[0].failed),
                ElementsAre("a.pdf (Cancelled by user)", "b.pdf (Cancelled by user)"));
    EXPECT_TRUE(h.device->downloads.empty());
    EXPECT_EQ(h.get("a.pdf"), "old");
}

}  // namespace
}  // namespace pellora
