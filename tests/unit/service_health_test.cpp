// The health record of a watched service: which checks make a box healthy or failing over
// time, what /healthz answers, and /metrics in Prometheus' text format.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/service_health.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both clocks name the same instant, the steady one for measuring ages and the wall one for times
// shown to people. The wall value is 2026-12-11T14:40:00Z, so changing it breaks the literal dates
// and the 1797000005.000 expected further down.
const HealthTime START{Steady::time_point(1000h),
                       std::chrono::system_clock::time_point(1'797'000'000s)};

// Moves both clocks by the same amount, so a case's ages and its printed times stay in step:
// at(10s) reads 14:40:10Z on the wall clock.
HealthTime at(std::chrono::seconds after_start) {
    return {START.steady + after_start, START.wall + after_start};
}

// Builds a finished check with a non-zero number. Only a failed status carries a Failure;
// box_not_found and box_not_allowed go without one, so the cases using them show that the status
// alone makes a box failing.
CheckOutcome outcome(CheckStatus status, const std::string& box = "office") {
    CheckOutcome o;
    o.check = 1;
    o.trigger = CheckTrigger::automatic;
    o.box = box;
    o.status = status;
    if (status == CheckStatus::failed) {
        o.failure = Failure{FailureKind::network, "", "Could not connect to the device"};
    }
    return o;
}

// A start that was refused because another check was running: the number goes back to 0 and the
// failure is of kind skipped. It has a failure set and yet must not count as a failed check.
CheckOutcome busy() {
    CheckOutcome o = outcome(CheckStatus::not_started);
    o.check = 0;
    o.failure = Failure{FailureKind::skipped, "", "Another check is running"};
    return o;
}

// One ended check: when it ended after START, its result, and the interval passed along with it.
// Cases fill the fields by position, so their order matters.
struct Step {
    std::chrono::seconds when;
    CheckOutcome outcome;
    // Matches the interval the box is watched with, so only the cases about a longer wait need to
    // give it.
    std::chrono::seconds interval = 60s;
};

struct HealthCase {
    const char* name;
    std::vector<Step> steps;
    // Counted from START like the steps' times, not from the last step.
    std::chrono::seconds asked_at;
    bool healthy;
};

// Each case: a box watched at START with a 60 s interval, the checks that ended, and whether
// it is healthy when asked.
TEST(ServiceHealth, ABoxIsHealthyWhileItsLastCheckSucceededWithinTwoIntervals) {
    // The limit is inclusive and runs from the last success, or from START while there is none:
    // unchecked, a box is healthy at 120 s and failing at 121 s; after a success at 10 s the edge
    // is 10 + 2 * 60 = 130 s. With a 900 s wait it moves to 10 + 2 * 900 = 1810 s, hence 1800 s
    // and 1811 s. A failure does not wait for the window: the success at 10 s would still hold at
    // 71 s, but the failure at 70 s decides.
    const std::vector<HealthCase> cases = {
        {"not checked yet, at the start", {}, 0s, true},
        {"not checked yet, two intervals on", {}, 120s, true},
        {"not checked yet, past two intervals", {}, 121s, false},
        {"succeeded just now", {{10s, outcome(CheckStatus::nothing_new)}}, 10s, true},
        {"succeeded two intervals ago", {{10s, outcome(CheckStatus::completed)}}, 130s, true},
        {"succeeded longer ago", {{10s, outcome(CheckStatus::completed)}}, 131s, false},
        {"failed at once after a success",
         {{10s, outcome(CheckStatus::completed)}, {70s, outcome(CheckStatus::failed)}},
         71s,
         false},
        {"failed in the start window", {{5s, outcome(CheckStatus::failed)}}, 6s, false},
        {"box unknown to the device", {{5s, outcome(CheckStatus::box_not_found)}}, 6s, false},
        {"box not one to download from", {{5s, outcome(CheckStatus::box_not_allowed)}}, 6s, false},
        {"succeeded again after a failure",
         {{10s, outcome(CheckStatus::failed)}, {70s, outcome(CheckStatus::nothing_new)}},
         80s,
         true},
        {"a stopped check says nothing: still failing",
         {{10s, outcome(CheckStatus::failed)}, {70s, outcome(CheckStatus::stopped)}},
         80s,
         false},
        {"a start refused as busy says nothing: still healthy",
         {{10s, outcome(CheckStatus::completed)}, {70s, busy()}},
         80s,
         true},
        {"another box's check is not this box's",
         {{10s, outcome(CheckStatus::completed, "other")}},
         121s,
         false},
        {"the device's longer wait widens the window",
         {{10s, outcome(CheckStatus::nothing_new), 900s}},
         1800s,
         true},
        {"and past two of its waits it is failing",
         {{10s, outcome(CheckStatus::nothing_new), 900s}},
         1811s,
         false},
    };
    for (const HealthCase& c : cases) {
        // A new record for each case, so no check from an earlier case can affect the next.
        ServiceHealth health;
        health.watch_box("192.0.2.5", "office", 60s, START);
        for (const Step& s : c.steps) {
            // The interval goes in with each check, which is how a longer wait replaces the 60 s
            // given to watch_box.
            health.record_check("192.0.2.5", s.outcome, s.interval, at(s.when));
        }
        const HealthSnapshot snapshot = health.snapshot();
        // Guards the index below, and also shows that a check for the unwatched box "other" adds
        // no entry. Had that check counted for "office", its success at 10 s would have kept the
        // box healthy at 121 s.
        ASSERT_EQ(snapshot.boxes.size(), 1u) << c.name;
        EXPECT_EQ(box_healthy(snapshot.boxes[0], at(c.asked_at).steady), c.healthy) << c.name;
    }
}

// Both boxes have the same name on different devices, so the device address has to be part of what
// tells them apart; otherwise the failure would land on the wrong box or on both.
TEST(ServiceHealth, HealthzIsFailingWhenAnyBoxIsAndSaysWhy) {
    ServiceHealth health;
    health.watch_box("192.0.2.5", "office", 60s, START);
    health.watch_box("192.0.2.6", "office", 60s, START);
    health.record_check("192.0.2.5", outcome(CheckStatus::completed), 60s, at(10s));
    health.record_check("192.0.2.6", outcome(CheckStatus::failed), 60s, at(12s));

    // At 20 s the first box's success is 10 s old and well within its window, so the 503 comes
    // from the second box alone.
    const StatusReply failing = health_reply(health.snapshot(), at(20s).steady);
    EXPECT_EQ(failing.status, 503);
    EXPECT_EQ(failing.content_type, "application/json");
    const auto body = nlohmann::json::parse(failing.body);
    EXPECT_EQ(body["status"], "failing");
    // The boxes are read by index below, in the order in which they were watched, so the count has
    // to hold first.
    ASSERT_EQ(body["boxes"].size(), 2u);
    EXPECT_EQ(body["boxes"][0]["status"], "ok");
    EXPECT_EQ(body["boxes"][0]["device"], "192.0.2.5");
    EXPECT_EQ(body["boxes"][0]["last_success"], "2026-12-11T14:40:10Z");
    // A healthy box has no "error" key at all, unlike "last_success" below, which is present as
    // null when no check has succeeded.
    EXPECT_FALSE(body["boxes"][0].contains("error"));
    EXPECT_EQ(body["boxes"][1]["status"], "failing");
    EXPECT_EQ(body["boxes"][1]["last_check"], "2026-12-11T14:40:12Z");
    EXPECT_TRUE(body["boxes"][1]["last_success"].is_null());
    EXPECT_EQ(body["boxes"][1]["error"], "Could not connect to the device");

    // One success is enough to recover: the overall status returns to 200 and the old error text
    // leaves the body, not just the failing status.
    health.record_check("192.0.2.6", outcome(CheckStatus::nothing_new), 60s, at(30s));
    const StatusReply ok = health_reply(health.snapshot(), at(40s).steady);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ok.body)["status"], "ok");
    EXPECT_FALSE(nlohmann::json::parse(ok.body)["boxes"][1].contains("error"));
}

TEST(ServiceHealth, ADevicesReasonThatIsNotUtf8StillGivesABody) {
    ServiceHealth health;
    health.watch_box("192.0.2.5", "office", 60s, START);
    CheckOutcome failed = outcome(CheckStatus::failed);
    // The failure can be reached here because outcome() sets one for the failed status. Neither
    // 0xFF nor 0xFE can occur in UTF-8, and a JSON library that insists on valid text would throw
    // while writing the body.
    failed.failure->text = "refused: \xff\xfe";
    health.record_check("192.0.2.5", failed, 60s, at(1s));
    const StatusReply reply = health_reply(health.snapshot(), at(2s).steady);
    EXPECT_EQ(reply.status, 503);
    // Declared outside the macro so that the parsed value is still there for the check after it.
    nlohmann::json body;
    EXPECT_NO_THROW(body = nlohmann::json::parse(reply.body));
    // Each bad byte becomes its own U+FFFD (EF BF BD), so two bytes give two replacement
    // characters and the readable part of the reason survives.
    EXPECT_EQ(body["boxes"][0]["error"], "refused: \xef\xbf\xbd\xef\xbf\xbd");
}

// Only these three characters change; a tab and non-ASCII text pass through. The last case is a
// backslash followed by the letter n: it becomes two backslashes and n, which keeps it distinct
// from a real line feed, written as one backslash and n.
TEST(ServiceHealth, PrometheusLabelValuesEscapeBackslashQuoteAndLineFeed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"office", "office"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"tab\tand \xed\x95\x9c", "tab\tand \xed\x95\x9c"},
        {"\\n", "\\\\n"},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(prometheus_label_value(raw), escaped) << raw;
    }
}

// What a scraper reads of one box with a name that needs escaping and one not checked yet.
TEST(ServiceHealth, MetricsAreTheTextFormatWithEveryFamilyOnce) {
    ServiceHealth health;
    // Holds all three characters that need escaping: quotes, a backslash and a real line feed.
    const std::string odd = "Mr \"B\"\\scans\nhere";
    health.watch_box("192.0.2.5", odd, 300s, START);
    health.watch_box("[2001:db8::1]:443", "new", 60s, START);
    CheckOutcome done = outcome(CheckStatus::completed, odd);
    // Each list feeds one counter: two saved documents give 2, one failed file gives 1, and of the
    // three handoffs the two failed ones give 2 failed actions.
    done.saved = {SavedDocument{"a.pdf", "/d/a.pdf", {}}, SavedDocument{"b.pdf", "/d/b.pdf", {}}};
    done.failed = {FailedFile{"c.pdf", Failure{FailureKind::network, "", "reset"}}};
    HandoffResult copied;
    copied.outcome = HandoffResult::Outcome::done;
    HandoffResult upload;
    upload.outcome = HandoffResult::Outcome::failed;
    done.handoffs = {copied, upload, upload};
    health.record_check("192.0.2.5", done, 300s, at(5s));
    // Four different values, so that a mixed-up pair of receiver metrics would show in the text.
    auto counters = std::make_shared<ReceiverCounters>();
    counters->notifications_received = 7;
    counters->notifications_refused = 2;
    counters->connections_accepted = 9;
    counters->connections_open = 1;
    health.set_receiver(counters);
    HealthSnapshot snapshot = health.snapshot();
    // Set on the snapshot itself, not through the health record. The second box keeps its pending
    // count unset, and so gets no pending line.
    snapshot.boxes[0].pending = 3;

    const StatusReply reply = metrics_reply(snapshot);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // Raw strings: the backslashes are in the expected text as they stand, and \n here is two
    // characters, not a line break.
    const std::string b0 = R"({device="192.0.2.5",box="Mr \"B\"\\scans\nhere"})";
    const std::string b1 = R"({device="[2001:db8::1]:443",box="new"})";
    // The whole body is compared, so wording, order and line ends all count. For the unchecked box
    // the counters appear as 0 and the interval as the watched 60, but pending and both timestamps
    // are left out instead of showing a made-up 0. The first box's time is START's 1797000000 plus
    // 5 s.
    EXPECT_EQ(reply.body,
              "# HELP pellora_documents_saved_total Documents the box's checks saved.\n"
              "# TYPE pellora_documents_saved_total counter\n"
              "pellora_documents_saved_total" +
                  b0 +
                  " 2\n"
                  "pellora_documents_saved_total" +
                  b1 +
                  " 0\n"
                  "# HELP pellora_documents_failed_total Documents the box's checks did not save "
                  "(each failed try).\n"
                  "# TYPE pellora_documents_failed_total counter\n"
                  "pellora_documents_failed_total" +
                  b0 +
                  " 1\n"
                  "pellora_documents_failed_total" +
                  b1 +
                  " 0\n"
                  "# HELP pellora_documents_pending Documents the device offered that no check has "
                  "saved or is fetching now.\n"
                  "# TYPE pellora_documents_pending gauge\n"
                  "pellora_documents_pending" +
                  b0 +
                  " 3\n"
                  "# HELP pellora_last_check_timestamp_seconds When the box's last check ended, in "
                  "seconds since 1970.\n"
                  "# TYPE pellora_last_check_timestamp_seconds gauge\n"
                  "pellora_last_check_timestamp_seconds" +
                  b0 +
                  " 1797000005.000\n"
                  "# HELP pellora_last_success_timestamp_seconds When the box's last successful "
                  "check ended, in seconds since 1970.\n"
                  "# TYPE pellora_last_success_timestamp_seconds gauge\n"
                  "pellora_last_success_timestamp_seconds" +
                  b0 +
                  " 1797000005.000\n"
                  "# HELP pellora_check_interval_seconds The box's interval between checks (the "
                  "device's longer wait when it asked for one).\n"
                  "# TYPE pellora_check_interval_seconds gauge\n"
                  "pellora_check_interval_seconds" +
                  b0 +
                  " 300\n"
                  "pellora_check_interval_seconds" +
                  b1 +
                  " 60\n"
                  "# HELP pellora_actions_failed_total After-download actions that failed for the "
                  "box's documents.\n"
                  "# TYPE pellora_actions_failed_total counter\n"
                  "pellora_actions_failed_total" +
                  b0 +
                  " 2\n"
                  "pellora_actions_failed_total" +
                  b1 +
                  " 0\n"
                  "# HELP pellora_notifications_received_total Scan notifications (POST requests) "
                  "the receiver handled.\n"
                  "# TYPE pellora_notifications_received_total counter\n"
                  "pellora_notifications_received_total 7\n"
                  "# HELP pellora_notifications_refused_total Scan notifications the receiver "
                  "refused (any answer but 200).\n"
                  "# TYPE pellora_notifications_refused_total counter\n"
                  "pellora_notifications_refused_total 2\n"
                  "# HELP pellora_receiver_connections_total Connections the notification receiver "
                  "accepted.\n"
                  "# TYPE pellora_receiver_connections_total counter\n"
                  "pellora_receiver_connections_total 9\n"
                  "# HELP pellora_receiver_connections_open Connections the notification receiver "
                  "serves now.\n"
                  "# TYPE pellora_receiver_connections_open gauge\n"
                  "pellora_receiver_connections_open 1\n");
}

}  // namespace
}  // namespace pellora
