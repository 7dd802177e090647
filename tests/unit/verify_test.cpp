#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "download/handoff.h"
#include "download/history.h"
#include "download/verify.h"
#include "support/fs_util.h"
#include "support/platform/system.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The digest in one call, apart from the streamed reading under test.
std::string one_call_sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += fmt::format("{:02x}", md[i]);
    }
    return hex;
}

std::vector<std::string> verify_child(std::vector<std::string> args) {
    const fs::path exe = executable_path().parent_path() /
                         (is_windows() ? "pellora_action_child.exe" : "pellora_action_child");
    args.insert(args.begin(), path_to_utf8(exe));
    return args;
}

// "state target file-name-of-the-place", one per file reported.
using Seen = std::vector<std::string>;

class VerifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        history = History::open(sandbox.root() / "history.sqlite3", get_logger());
        ASSERT_TRUE(history);
        request.context = {nullptr, {}, get_logger(), std::make_shared<StopToken>(), nullptr};
    }

    // A saved document as a check records it: its bytes at `paths`' first file.
    std::int64_t saved(const std::string& name, const std::vector<fs::path>& paths,
                       const std::string& arrived, const std::string& time = "") {
        HistoryEntry e;
        e.time_utc = time.empty() ? history_time_now() : time;
        e.device = "d";
        e.box = "b";
        e.trigger = "command";
        e.file_name = name;
        const auto id = history->add(e);
        EXPECT_TRUE(id);
        e.outcome = HistoryOutcome::saved;
        for (const fs::path& p : paths) {
            e.paths.push_back(path_to_utf8(p));
        }
        e.size = static_cast<std::int64_t>(arrived.size());
        e.sha256 = one_call_sha256(arrived);
        EXPECT_TRUE(history->finish(*id, e));
        return *id;
    }

    Seen verify(VerifySummary* summary = nullptr) {
        Seen seen;
        reasons.clear();
        const VerifySummary s = verify_history(*history, request, [&](const VerifyItem& item) {
            const std::string place = item.target == VerifyTarget::upload
                                          ? item.place
                                          : path_to_utf8(utf8_to_path(item.place).filename());
            seen.push_back(std::string(verify_state_name(item.state)) + " " +
                           verify_target_name(item.target) + " " + place);
            reasons[place] = item.reason;
        });
        if (summary != nullptr) {
            *summary = s;
        }
        return seen;
    }

    test::Sandbox sandbox;
    fs::path scans = sandbox.root() / "scans";
    std::unique_ptr<History> history;
    VerifyRequest request;
    std::map<std::string, std::string> reasons;
};

// A saved file is intact only with the bytes that arrived: the same size with other bytes, a
// longer file, a folder in its place and no file at all are each said; a failed document and
// one before --since are not looked at.
TEST_F(VerifyTest, EachSavedFileIsComparedWithWhatArrived) {
    const std::string arrived = "%PDF-1.4 scanned page";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> afterwards;
        const char* state;
    } cases[] = {
        {"kept.pdf", [](const fs::path&) {}, "intact"},
        {"flipped.pdf",
         [&](const fs::path& p) {
             std::string other = arrived;
             other[3] = 'X';
             sandbox.write(p, other);
         },
         "changed"},
        {"longer.pdf", [&](const fs::path& p) { sandbox.write(p, arrived + "!"); }, "changed"},
        {"removed.pdf", [](const fs::path& p) { fs::remove(p); }, "missing"},
        {"folder.pdf",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p);
         },
         "changed"},
    };
    Seen want;
    for (const auto& c : cases) {
        const fs::path p = scans / c.name;
        sandbox.write(p, arrived);
        saved(c.name, {p}, arrived);
        c.afterwards(p);
        want.push_back(std::string(c.state) + " document " + c.name);
    }
    // Outside --since: not looked at, though it is gone.
    saved("old.pdf", {scans / "old.pdf"}, arrived, "2020-01-01T00:00:00Z");
    HistoryEntry failed;
    failed.time_utc = history_time_now();
    failed.file_name = "failed.pdf";
    const auto failed_id = history->add(failed);
    ASSERT_TRUE(failed_id);
    failed.outcome = HistoryOutcome::failed;
    ASSERT_TRUE(history->finish(*failed_id, failed));

    request.since_utc = "2021-01-01T00:00:00Z";
    VerifySummary summary;
    EXPECT_EQ(verify(&summary), want);
    EXPECT_EQ(summary.documents, 5);
    EXPECT_EQ(summary.intact, 1);
    EXPECT_EQ(summary.changed, 3);
    EXPECT_EQ(summary.missing, 1);
    EXPECT_TRUE(summary.problems());
    EXPECT_THAT(reasons["longer.pdf"], HasSubstr("22 bytes, 21 arrived"));

    request.since_utc.reset();
    EXPECT_EQ(verify().back(), "missing document old.pdf");
}

// A history longer than a page is read whole, each document once, in the order recorded.
TEST_F(VerifyTest, EveryDocumentOfALongHistoryIsCheckedOnce) {
    constexpr int DOCUMENTS = 600;
    for (int i = 0; i < DOCUMENTS; ++i) {
        const fs::path p = scans / (std::to_string(i) + ".pdf");
        sandbox.write(p, std::to_string(i));
        saved(p.filename().string(), {p}, std::to_string(i));
    }
    for (const int gone : {0, 255, 256, 257, 599}) {
        fs::remove(scans / (std::to_string(gone) + ".pdf"));
    }
    VerifySummary summary;
    std::vector<std::string> missing;
    for (const std::string& seen : verify(&summary)) {
        if (seen.starts_with("missing")) {
            missing.push_back(seen);
        }
    }
    EXPECT_EQ(summary.documents, DOCUMENTS);
    EXPECT_EQ(summary.intact, DOCUMENTS - 5);
    EXPECT_THAT(missing, ElementsAre("missing document 0.pdf", "missing document 255.pdf",
                                     "missing document 256.pdf", "missing document 257.pdf",
                                     "missing document 599.pdf"));
}

// An unpacked archive's files have no hash of their own: each is there or missing; its folder
// is not a file of its own.
TEST_F(VerifyTest, AnUnpackedArchivesFilesAreCheckedForPresence) {
    const fs::path folder = scans / "batch";
    sandbox.write(folder / "p1.jpg", "one");
    sandbox.write(folder / "p2.jpg", "two");
    saved("batch.zip", {folder, folder / "p1.jpg", folder / "p2.jpg"}, "PK zip bytes");
    fs::remove(folder / "p2.jpg");
    // One that held no files: its folder is all there is.
    fs::create_directories(scans / "empty");
    saved("empty.ZIP", {scans / "empty"}, "PK");
    VerifySummary summary;
    EXPECT_THAT(verify(&summary),
                ElementsAre("present archive_file p1.jpg", "missing archive_file p2.jpg",
                            "present document empty"));
    EXPECT_THAT(reasons["p1.jpg"], HasSubstr("only its presence"));
    EXPECT_EQ(summary.present, 2);
    EXPECT_EQ(summary.missing, 1);
    fs::remove(scans / "empty");
    EXPECT_EQ(verify().back(), "missing document empty");
}

// Through the real actions: a copy of the downloaded bytes is hashed; once an action replaced
// the file, the file and the copies made after it can only be there or not; a move is followed
// by the document's record. A changed copy is said.
TEST_F(VerifyTest, TheActionsCopiesAreCheckedAsTheyWereMade) {
    const fs::path first = sandbox.root() / "first";
    const fs::path second = sandbox.root() / "second";
    const fs::path archive = sandbox.root() / "archive";
    fs::create_directories(first);
    fs::create_directories(second);
    fs::create_directories(archive);
    const fs::path file = scans / "a.pdf";
    sandbox.write(file, "scan");
    const std::int64_t id = saved("a.pdf", {file}, "scan");

    HandoffAction copy_first;
    copy_first.kind = HandoffKind::copy_to;
    copy_first.folder = path_to_utf8(first);
    HandoffAction upper;
    upper.command = verify_child({"upper", "{path}", "{output}"});
    upper.replaces_file = true;
    HandoffAction copy_second = copy_first;
    copy_second.folder = path_to_utf8(second);
    HandoffAction move;
    move.kind = HandoffKind::move_to;
    move.folder = path_to_utf8(archive);
    const std::vector<HandoffResult> ran =
        run_handoffs({copy_first, upper, copy_second, move}, {path_to_utf8(file), "b", "d"},
                     request.context, history.get(), id);
    ASSERT_EQ(ran.size(), 4u);
    for (const HandoffResult& r : ran) {
        ASSERT_EQ(r.outcome, HandoffResult::Outcome::done) << r.text;
    }
    ASSERT_EQ(sandbox.read(archive / "a.pdf"), "SCAN");

    EXPECT_THAT(verify(),
                ElementsAre("present document a.pdf", "intact copy a.pdf", "present copy a.pdf"));
    sandbox.write(first / "a.pdf", "scam");
    fs::remove(second / "a.pdf");
    VerifySummary summary;
    EXPECT_THAT(verify(&summary),
                ElementsAre("present document a.pdf", "changed copy a.pdf", "missing copy a.pdf"));
    EXPECT_TRUE(summary.problems());
}

// An upload is looked at through its action (found by its record's place and label): what the
// server says of it, its size and a SHA-256 it offers, against what arrived.
TEST_F(VerifyTest, AnUploadIsComparedWithWhatTheServerHolds) {
    const std::string arrived = "uploaded bytes";
    const std::string sha = one_call_sha256(arrived);
    HandoffAction dav;
    dav.kind = HandoffKind::webdav;
    dav.url = "https://dav.example/scans";
    dav.username = "u";
    const std::string url = "https://dav.example/scans/a.pdf";
    const auto size = static_cast<std::int64_t>(arrived.size());
    const struct {
        const char* name;
        RemoteFileState reply;
        bool configured;
        const char* state;
        const char* reason;
    } cases[] = {
        {"no checksum", {200, size, "\"5-abc\"", "", ""}, true, "intact", "checked by its size"},
        {"its hash", {200, size, "", sha, ""}, true, "intact", ""},
        {"an ETag that is its hash", {200, size, sha, "", ""}, true, "intact", ""},
        {"other bytes",
         {200, size, "", one_call_sha256("other bytes!!!"), ""},
         true,
         "changed",
         "SHA-256"},
        {"shorter", {200, size - 1, "", "", ""}, true, "changed", "13 bytes, 14 arrived"},
        {"no size, no checksum", {200, std::nullopt, "", "", ""}, true, "present", "neither"},
        {"gone", {404, std::nullopt, "", "", ""}, true, "missing", ""},
        {"refused", {401, std::nullopt, "", "", ""}, true, "not_checked", "HTTP 401"},
        {"no answer",
         {0, std::nullopt, "", "", "Couldn't connect"},
         true,
         "not_checked",
         "Couldn't connect"},
        {"the action removed",
         {200, size, "", sha, ""},
         false,
         "not_checked",
         "no longer configured"},
    };
    const fs::path file = scans / "a.pdf";
    sandbox.write(file, arrived);
    const std::int64_t id = saved("a.pdf", {file}, arrived);
    HandoffRecord row;
    row.document_id = id;
    row.path = path_to_utf8(file);
    row.action_index = 0;
    row.action = handoff_label(dav);
    row.outcome = "done";
    row.text = "uploaded to " + url;
    row.detail = url;
    row.time_utc = history_time_now_ms();
    ASSERT_TRUE(history->record_handoff(row));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asked;
        request.actions =
            c.configured ? std::vector<HandoffAction>{dav} : std::vector<HandoffAction>{};
        request.remote_state = [&](const HandoffAction& a, const std::string& at,
                                   const HandoffContext&) {
            asked = a.username + " " + at;
            return c.reply;
        };
        EXPECT_THAT(verify(),
                    ElementsAre("intact document a.pdf", std::string(c.state) + " upload " + url));
        EXPECT_THAT(reasons[url], HasSubstr(c.reason));
        EXPECT_EQ(asked, c.configured ? "u " + url : "");
    }
}

// The checksums servers offer, in the headers' forms; only the last reply after a redirect
// counts.
TEST(RemoteFileHeaders, TheChecksumAServerOffersIsRead) {
    const std::string sha = one_call_sha256("x");  // its bytes in base64 below
    const std::string b64 = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE=";
    ASSERT_EQ(sha, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
    const struct {
        std::vector<std::string> lines;
        const char* etag;
        std::string sha256;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "ETag: W/\"abc-123\"\r\n"}, "abc-123", ""},
        {{"HTTP/1.1 200 OK\r\n", "digest: MD5=abc, SHA-256=" + b64 + "\r\n"}, "", sha},
        {{"HTTP/1.1 200 OK\r\n", "Repr-Digest: sha-512=:AAAA:, sha-256=:" + b64 + ":\r\n"},
         "",
         sha},
        {{"HTTP/1.1 200 OK\r\n", "OC-Checksum: SHA1:0a0a MD5:0b0b SHA256:" + sha + "\r\n"},
         "",
         sha},
        {{"HTTP/1.1 200 OK\r\n", "Digest: sha-256=AAAA\r\n"}, "", ""},
        {{"HTTP/1.1 301 Moved\r\n", "ETag: \"old\"\r\n", "Digest: sha-256=" + b64 + "\r\n",
          "HTTP/1.1 200 OK\r\n", "ETag: \"new\"\r\n"},
         "new",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        RemoteFileState state;
        read_remote_file_headers(c.lines, state);
        EXPECT_EQ(state.etag, c.etag);
        EXPECT_EQ(state.sha256, c.sha256);
    }
}

// Read in pieces, a file larger than the buffer gives the one-call digest; a stop ends it with
// no result and no error, a file that is not there with an error.
TEST_F(VerifyTest, AFileIsHashedInPieces) {
    std::string big;
    for (int i = 0; big.size() < 700 * 1024; ++i) {
        big += std::to_string(i * 7919) + ',';
    }
    const fs::path file = sandbox.root() / "big.bin";
    sandbox.write(file, big);
    std::string error;
    const auto digest = file_sha256(file, error);
    ASSERT_TRUE(digest) << error;
    EXPECT_EQ(digest->sha256, one_call_sha256(big));
    EXPECT_EQ(digest->size, static_cast<std::int64_t>(big.size()));

    StopToken stop;
    stop.request_stop();
    EXPECT_FALSE(file_sha256(file, error, &stop));
    EXPECT_THAT(error, IsEmpty());
    EXPECT_FALSE(file_sha256(sandbox.root() / "none", error));
    EXPECT_THAT(error, Not(IsEmpty()));

    saved("big.bin", {file}, big);
    request.context.stop->request_stop();
    VerifySummary summary;
    EXPECT_THAT(verify(&summary), IsEmpty());
    EXPECT_TRUE(summary.stopped);
}

}  // namespace
}  // namespace pellora
