/*
 * Checks unpacking of zip archives, the choice of free file names, moves that leave a taken name
 * alone, removal of old temporaries, timer periods with jitter, and the texts shown when a box
 * cannot be created. The file tests work in a test::Sandbox folder and look at what is on disk
 * afterwards, not only at returned values. make_zip builds the well-formed archives for the
 * UnzipTest cases, and run_bounded puts a name search on its own thread so that an endless one
 * becomes a failure. The scheduler and registration tests touch no files and run values through
 * plain functions. Most tests are tables of cases, where a new rule usually means a new row.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "config/toml_io.h"
#include "device/box_registration.h"
#include "download/file_names.h"
#include "download/scheduler.h"
#include "download/unzip.h"
#include "support/encoding.h"
#include "support/errors.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using ::testing::HasSubstr;

// One entry for make_zip. A name that ends in "/" with empty content stands for a folder; for a
// symlink the content is the path the link points to, which is how zip archives store links.
struct Member {
    std::string name;
    std::string content;
    bool symlink = false;
};

// The Unix file type bits of a symbolic link, as archives made on Unix carry them.
constexpr zip_uint32_t UNIX_SYMLINK_MODE = 0120000;

// Returns void because the ASSERT_ macros need it. A failed one ends only this helper, and the
// calling test goes on to its own checks.
void make_zip(const fs::path& path, const std::vector<Member>& members) {
    int error = 0;
    // ZIP_TRUNCATE drops whatever an archive of that name held, so the file ends up with exactly
    // the given members.
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const Member& m : members) {
        // libzip does not copy the buffer, and the last argument 0 tells it not to free it. The
        // bytes are read only in zip_close, so `members` must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
        // The name goes in as given, ".." and leading slashes included, which the escape test
        // relies on. Names must differ within one archive: without ZIP_FL_OVERWRITE a second entry
        // of the same name gives -1. On success the archive owns the source.
        const zip_int64_t index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << m.name;
        if (m.symlink) {
            // The upper 16 bits of the attributes hold the Unix mode, here 0120777 in octal, so
            // the value is 0xA1FF0000. ZIP_OPSYS_UNIX tells a reader to take those bits as a mode;
            // without it the entry need not count as a link.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, (UNIX_SYMLINK_MODE | 0777u) << 16);
        }
    }
    // Nothing is written to disk before this call, so errors in the sources also show up here.
    ASSERT_EQ(zip_close(archive), 0);
}

class UnzipTest : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    // Members are initialised in the order they are declared, so `sandbox` has to stay above this
    // line.
    fs::path folder = sandbox.root() / "downloads";
    Logger logger = get_logger("download");
    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(UnzipTest, UnpacksBesideTheArchiveAndDeletesIt) {
    make_zip(folder / "scan (1).zip",
             {{"page1.txt", "one"}, {"inner/page2.txt", "two"}, {"empty/", ""}});
    const UnzipResult r = unzip_file((folder / "scan (1).zip").string(), logger);
    ASSERT_TRUE(r.ok) << r.error;
    // Only the last extension is cut from the archive's name. The "(1)" belongs to that name and
    // is kept, not counted on to "(2)".
    EXPECT_EQ(r.target_folder, (folder / "scan (1)").string());
    EXPECT_EQ(sandbox.read(folder / "scan (1)" / "page1.txt"), "one");
    EXPECT_EQ(sandbox.read(folder / "scan (1)" / "inner" / "page2.txt"), "two");
    EXPECT_TRUE(fs::is_directory(folder / "scan (1)" / "empty"));
    EXPECT_FALSE(fs::exists(folder / "scan (1).zip"));
}

TEST_F(UnzipTest, MembersCannotLeaveTheTargetFolder) {
    const fs::path outside = sandbox.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(folder / "scan");
    // Where links cannot be made, "door" is an ordinary folder inside the target.
    test::make_symlink(outside, folder / "scan" / "door", true);
    make_zip(folder / "scan.zip", {
                                      {"../../escape.txt", "1"},
                                      {"/abs.txt", "2"},
                                      {"C:/drive.txt", "3"},
                                      {"a/../../b.txt", "4"},
                                      {"link", std::string(outside.string()), true},
                                      {"door/through.txt", "5"},
                                  });
    // A new archive's folder is its own; a link inside it could still appear meanwhile, so the
    // members are unpacked into the prepared folder directly.
    extract_zip((folder / "scan.zip").string(), (folder / "scan").string(), logger);
    // Parts that lead outside are dropped, not resolved: "a/../../b.txt" loses both ".." and lands
    // in a/b.txt, and "C:/drive.txt" loses its drive and becomes drive.txt. The members are still
    // unpacked, only inside the target.
    const fs::path target = folder / "scan";
    EXPECT_EQ(sandbox.read(target / "escape.txt"), "1");
    EXPECT_EQ(sandbox.read(target / "abs.txt"), "2");
    EXPECT_EQ(sandbox.read(target / "drive.txt"), "3");
    EXPECT_EQ(sandbox.read(target / "a" / "b.txt"), "4");
    // symlink_status looks at the link itself, so a link would be noticed even if its target were
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
    // Covers "door/through.txt". Where "door" is an ordinary folder the member may land inside it,
    // so the test asks only that nothing came through to `outside`.
    EXPECT_TRUE(fs::is_empty(outside));
    // These two are the places plain joining would reach: downloads/scan/../../escape.txt is
    // escape.txt in the sandbox root, and downloads/scan/a/../../b.txt is downloads/b.txt.
    EXPECT_FALSE(fs::exists(sandbox.root() / "escape.txt"));
    EXPECT_FALSE(fs::exists(folder / "b.txt"));
}

TEST_F(UnzipTest, ADamagedArchiveStaysAndReportsWhy) {
    // Starts with the signature of a zip entry but has no central directory, which libzip needs to
    // open an archive. The space after \x04 also ends the hex escape, which would otherwise take
    // in any hex digits that follow.
    sandbox.write(folder / "scan.zip", "PK\x03\x04 this is not really a zip file");
    test::LogCapture log;
    const UnzipResult r = unzip_file((folder / "scan.zip").string(), logger);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(fs::exists(folder / "scan.zip"));
    EXPECT_THAT(log.all_text(), HasSubstr("Failed to unzip"));
    // The folder made for it goes again; one that was there before stays with its files.
    EXPECT_FALSE(fs::exists(folder / "scan"));
    sandbox.write(folder / "scan" / "mine.txt", "kept");
    EXPECT_FALSE(unzip_file((folder / "scan.zip").string(), logger).ok);
    EXPECT_EQ(sandbox.read(folder / "scan" / "mine.txt"), "kept");
    // With "scan" taken, the numbered folder is the one the second try would claim, so it must be
    // gone after the failure as well.
    EXPECT_FALSE(fs::exists(folder / "scan (1)"));
}

// An archive never unpacks into a folder that is there already (an earlier archive's, the
// user's, or a file of that name): it claims the next free numbered folder.
TEST_F(UnzipTest, ATakenFolderNameIsNumberedAndItsFilesStay) {
    struct Case {
        const char* label;
        std::vector<std::string> taken;  // "name/" a folder with a file in it, else a file
        const char* unpacked_into;
    };
    const Case cases[] = {
        {"an earlier archive's folder", {"scan/"}, "scan (1)"},
        {"that and the first number", {"scan/", "scan (1)/"}, "scan (2)"},
        {"a file of that name", {"scan"}, "scan (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Folders left by the case before would count as taken and shift the expected number.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const std::string& taken : c.taken) {
            if (taken.ends_with("/")) {
                // The text names its folder, for example "old scan/", so a later check can tell
                // that the file is still the one put there.
                sandbox.write(folder / taken / "page1.txt", "old " + taken);
            } else {
                sandbox.write(folder / taken, "a file");
            }
        }
        // The member has the same name as the file in the taken folders, so unpacking into one of
        // them would visibly replace "old ..." with "new".
        make_zip(folder / "scan.zip", {{"page1.txt", "new"}});
        const UnzipResult r = unzip_file((folder / "scan.zip").string(), logger);
        ASSERT_TRUE(r.ok) << r.error;
        const fs::path target = folder / c.unpacked_into;
        EXPECT_EQ(r.target_folder, target.string());
        EXPECT_EQ(r.files, std::vector<std::string>{(target / "page1.txt").string()});
        EXPECT_EQ(sandbox.read(target / "page1.txt"), "new");
        for (const std::string& taken : c.taken) {
            if (taken.ends_with("/")) {
                EXPECT_EQ(sandbox.read(folder / taken / "page1.txt"), "old " + taken);
            } else {
                EXPECT_EQ(sandbox.read(folder / taken), "a file");
            }
        }
    }
}

// Runs `work` on its own thread and gives up after `limit`: a regression that loops forever
// fails the test instead of hanging the run. A thread that never ends is left behind.
template <class F>
std::future<std::invoke_result_t<F>> run_bounded(F work) {
    // The thread's copy of the pointer keeps the task alive after this function returns. A
    // packaged_task is used because the future of std::async waits in its destructor for the work
    // to end, which would bring back the hang. An exception thrown by `work` is stored and comes
    // out of the future's get().
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(work));
    auto result = task->get_future();
    // A detached thread can outlive the test, so `work` must own everything it uses; callers
    // capture copies, not references.
    std::thread([task] { (*task)(); }).detach();
    return result;
}

constexpr auto TIME_LIMIT = std::chrono::seconds(5);

// get_unique_filename within the time limit, or nothing when it did not end.
std::optional<std::string> unique_name_within_limit(const fs::path& path) {
    auto future = run_bounded([text = path_to_utf8(path)] { return get_unique_filename(text); });
    // The wait has to come first, since get() alone would block for as long as the search runs.
    if (future.wait_for(TIME_LIMIT) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

// `times` counts units, not bytes: "스" takes three bytes in UTF-8, so 83 of them make 249.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

TEST(UniqueFileName, LongNamesAreNumberedWithinTheNameLimit) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.root() / "downloads";
    fs::create_directories(dir);
    struct Case {
        std::string name;   // exists already
        std::string ext;    // kept at the end of the numbered name
        bool second_taken;  // "(1)" is taken too, so "(2)" comes out
    };
    // The limit is 255 bytes, not characters. In the first case 249 + 4 bytes grow to 257 with "
    // (1)": two too many, yet a whole three-byte character has to go, leaving at most 246 + 4 + 4
    // = 254. In the last case the extension with its dot is 254 bytes, so even an empty stem plus
    // " (1)" would not fit, and the number comes at the very end.
    const Case cases[] = {
        {repeat("스", 83) + ".pdf", ".pdf", false},  // 253 bytes; " (1)" would make 257
        {repeat("스", 83) + ".pdf", ".pdf", true},
        {repeat("x", 251) + ".pdf", ".pdf", false},  // 255 bytes
        {repeat("문서", 41) + "a.tar.gz", ".gz", false},
        {repeat("스", 85), "", false},         // no extension, 255 bytes
        {"a." + repeat("e", 253), "", false},  // an extension that leaves no room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path original = dir / utf8_to_path(c.name);
        sandbox.write(original, "old");
        if (c.second_taken) {
            // Takes the first numbered name for real, so the next search has to pass a shortened
            // name that exists, not only the original.
            const auto first = unique_name_within_limit(original);
            ASSERT_TRUE(first.has_value()) << "numbering did not end";
            sandbox.write(utf8_to_path(*first), "taken");
        }
        const auto found = unique_name_within_limit(original);
        ASSERT_TRUE(found.has_value()) << "numbering did not end";
        const fs::path unique = utf8_to_path(*found);
        const std::string name = path_to_utf8(unique.filename());
        EXPECT_EQ(unique.parent_path(), dir);
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(is_valid_utf8(name)) << "a character was cut in half";
        EXPECT_THAT(name, ::testing::EndsWith((c.second_taken ? " (2)" : " (1)") + c.ext));
        // The search only proposes a name and creates nothing, so two callers could get the same
        // one. move_to_free_name below is the call that settles such races.
        EXPECT_FALSE(fs::exists(unique));
        sandbox.write(unique, "new");  // a name the file system takes
        EXPECT_EQ(sandbox.read(original), "old");
    }
}

TEST(UniqueFileName, AFolderThatCannotBeSearchedFailsWithAMessage) {
    test::Sandbox sandbox;
    // Every look-up through a link to itself fails (ELOOP), as every look-up in a folder
    // without search permission does.
    const fs::path loop = sandbox.root() / "loop";
    if (!test::make_symlink(loop, loop, true)) {
        GTEST_SKIP() << "this system cannot make symbolic links";
    }
    // The return type must be spelled out. Both returns are const char*, and e.what() would point
    // into an exception that is gone once the handler ends; std::string copies the text first.
    auto future = run_bounded([path = path_to_utf8(loop / "scan.pdf")]() -> std::string {
        try {
            get_unique_filename(path);
            return "returned a name";
        } catch (const UserError& e) {
            return e.what();
        }
    });
    ASSERT_EQ(future.wait_for(TIME_LIMIT), std::future_status::ready) << "numbering did not end";
    const std::string message = future.get();
    EXPECT_THAT(message, HasSubstr("Cannot look for a free file name in the folder"));
    EXPECT_THAT(message, HasSubstr(path_to_utf8(loop)));
}

// Writers racing for one name each keep their own file: the check and the move are one step, so
// a name taken between the choice and the move is numbered again instead of replaced.
TEST(MoveToFreeName, RacingWritersNeverReplaceEachOther) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.root() / "downloads";
    fs::create_directories(dir);
    const std::string desired = path_to_utf8(dir / "scan.pdf");
    constexpr int WRITERS = 4;
    constexpr int FILES = 50;
    std::vector<std::thread> writers;
    // Sized before the threads start and not resized afterwards. Each writer appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<std::string>> landed(WRITERS);
    for (int w = 0; w < WRITERS; ++w) {
        // `w` is copied because the loop changes it while threads run. The rest is taken by
        // reference, which holds because the threads are joined before those variables go away.
        writers.emplace_back([&, w] {
            for (int f = 0; f < FILES; ++f) {
                const fs::path part = dir / ("part-" + std::to_string(w) + "-" + std::to_string(f));
                // The stream is a temporary, so it is flushed and closed at the end of this
                // statement, before the file is moved.
                std::ofstream(part, std::ios::binary) << w << ":" << f;
                landed[static_cast<std::size_t>(w)].push_back(
                    move_to_free_name(path_to_utf8(part), desired));
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    std::set<std::string> names;
    for (int w = 0; w < WRITERS; ++w) {
        for (int f = 0; f < FILES; ++f) {
            const std::string& path =
                landed[static_cast<std::size_t>(w)][static_cast<std::size_t>(f)];
            names.insert(path);
            EXPECT_EQ(sandbox.read(utf8_to_path(path)), std::to_string(w) + ":" + std::to_string(f))
                << path;
        }
    }
    // 4 writers with 50 files each must give 200 different paths; a smaller set means that two
    // moves reported the same name.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(WRITERS * FILES));
    // The folder must hold the same 200 entries and nothing more, so no part file or placeholder
    // was left behind. The {} is the end iterator.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})),
              static_cast<std::size_t>(WRITERS * FILES));
}

TEST(MoveToFreeName, ATakenNameIsLeftAsItWas) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.root();
    sandbox.write(dir / "a", "mine");
    sandbox.write(dir / "b", "theirs");
    // A taken target is an ordinary result, reported as false with both files untouched. Other
    // failures, such as the missing source below, throw, so a caller that tries the next number on
    // false does not loop on an error.
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
    EXPECT_EQ(sandbox.read(dir / "a"), "mine");
    EXPECT_EQ(sandbox.read(dir / "b"), "theirs");
    EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(sandbox.read(dir / "c"), "mine");
    EXPECT_THROW(rename_no_replace(dir / "missing", dir / "d"), fs::filesystem_error);
}

TEST(StalePartialFiles, OnlyOldTemporariesOfTheTransferAreRemoved) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.root() / "downloads";
    // A folder named like a temporary, with an old matching file inside it: the clean-up must
    // neither remove the folder nor descend into it.
    fs::create_directories(dir / ".pellora-dddddddddddd.part");
    const auto now = fs::file_time_type::clock::now();
    // One hour past the 24 hours passed to the clean-up below.
    const auto old = now - std::chrono::hours(25);
    const fs::path outside = sandbox.root() / "elsewhere.part";
    sandbox.write(outside, "not ours to remove");
    // The link's target is made old, so judging the link by its target's date would make it look
    // stale.
    fs::last_write_time(outside, old);
    // False where links cannot be made. The later check compares is_symlink with this value and so
    // holds on either kind of system.
    const bool linked = test::make_symlink(outside, dir / ".pellora-eeeeeeeeeeee.part");
    sandbox.write(dir / ".pellora-dddddddddddd.part" / ".pellora-cccccccccccc.part", "inner");
    fs::last_write_time(dir / ".pellora-dddddddddddd.part" / ".pellora-cccccccccccc.part", old);
    // The C runtime cannot date a folder on Windows; a new folder must stay all the same.
    std::error_code dated;
    // Dated last, because creating the file inside would set the folder's time back to now.
    fs::last_write_time(dir / ".pellora-dddddddddddd.part", old, dated);

    struct Case {
        std::string name;
        bool is_old;
        bool removed;
    };
    // To be removed, a file must be old and its whole name must be ".pellora-", exactly 12 hex
    // digits in either case, and ".part". Each row that stays breaks one of these conditions or
    // more.
    const Case cases[] = {
        {".pellora-0123456789ab.part", false, false},  // a transfer may still write it
        {".pellora-00000000000a.part", true, true},
        {".pellora-ABCDEF012345.part", true, true},
        {".pellora-xyz.part", true, false},
        {".pellora-0123456789abc.part", true, false},  // 13 digits
        {".pellora-0123456789ag.part", true, false},   // not hex
        {".pellora-0123456789ab.part.pdf", true, false},
        {"pellora-0123456789ab.part", true, false},
        {"a.part", true, false},
        {"scan.pdf", true, false},
    };
    for (const Case& c : cases) {
        sandbox.write(dir / c.name, "x");
        // The date is set after the write, since writing makes the file new again.
        fs::last_write_time(dir / c.name, c.is_old ? old : now);
    }

    test::LogCapture log;
    const std::size_t removed =
        remove_stale_partial_files(path_to_utf8(dir), std::chrono::hours(24), get_logger());

    std::size_t expected = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
        if (c.removed) {
            ++expected;
            EXPECT_TRUE(log.contains(LogLevel::debug, c.name)) << c.name;
        }
    }
    // `expected` counts rows of the table only, so removing the link, the folder or the inner file
    // would make the two numbers differ.
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(fs::is_symlink(dir / ".pellora-eeeeeeeeeeee.part"), linked);
    EXPECT_EQ(sandbox.read(outside), "not ours to remove");
    EXPECT_TRUE(fs::exists(dir / ".pellora-dddddddddddd.part" / ".pellora-cccccccccccc.part"));

    // A folder that does not exist counts as nothing to clean: the result is 0 and no warning is
    // logged.
    EXPECT_EQ(remove_stale_partial_files(path_to_utf8(sandbox.root() / "missing"),
                                         std::chrono::hours(24), get_logger()),
              0u);
    EXPECT_FALSE(log.contains(LogLevel::warn, "missing"));
}

TEST(Scheduler, TimerPeriods) {
    struct Case {
        std::int64_t minutes;
        std::optional<std::int64_t> override_seconds;
        int jitter;
        std::optional<std::int64_t> period_ms;
        std::int64_t m, s;
    };
    // The period is the longer of the minutes and the override, plus the jitter in seconds: 5
    // minutes against 900 s with jitter 7 gives 907 s, or 907000 ms, shown as 15 min 7 s. With
    // zero or negative minutes and no override there is no timer, whatever the jitter; an override
    // alone is enough for one.
    const std::vector<Case> cases = {
        {5, std::nullopt, 0, 300000, 5, 0},
        {5, std::nullopt, 10, 310000, 5, 10},
        {5, 900, 7, 907000, 15, 7},
        {5, 100, 3, 303000, 5, 3},  // a shorter override changes nothing
        {1, std::nullopt, 59, 119000, 1, 59},
        {0, std::nullopt, 4, std::nullopt, 0, 0},
        {-2, std::nullopt, 4, std::nullopt, 0, 0},
        {0, 45, 0, 45000, 0, 45},
    };
    for (const Case& c : cases) {
        const TimerPlan plan = plan_auto_download_timer(c.minutes, c.override_seconds, c.jitter);
        EXPECT_EQ(plan.period_ms, c.period_ms) << c.minutes << " " << c.jitter;
        // Without a timer the minutes and seconds of the plan are not compared, so the zeros in
        // those rows only fill the columns.
        if (c.period_ms) {
            EXPECT_EQ(plan.minutes, c.m);
            EXPECT_EQ(plan.seconds, c.s);
        }
    }
}

TEST(Scheduler, JitterCoversZeroToTenInclusive) {
    // The fixed seed gives the same random sequence on each run. An even draw would hit each of
    // the 11 values about 454 times in 5000, so a count of zero points to a value that cannot come
    // up.
    std::mt19937 random(42);
    std::vector<int> seen(11, 0);
    for (int i = 0; i < 5000; ++i) {
        const int j = draw_jitter(random);
        // These two must stop the test rather than note a failure, because `j` is used as an index
        // into the 11 counters below.
        ASSERT_GE(j, 0);
        ASSERT_LE(j, 10);
        ++seen[static_cast<std::size_t>(j)];
    }
    for (int count : seen) {
        EXPECT_GT(count, 0);
    }
}

TEST(BoxRegistration, CreationErrorMessages) {
    using J = nlohmann::ordered_json;
    struct Case {
        J result;
        std::string message;
    };
    // Codes are matched as strings: the number 2001 falls under "Other Error" although "2001" has
    // its own text. An error that is a plain string becomes the message itself, and a missing
    // message or a null or absent error becomes "Unknown error".
    const std::vector<Case> cases = {
        {{{"status", "error"}, {"error", {{"code", "2001"}, {"message", "dup"}}}},
         "Scan box already exists: (dup)"},
        {{{"status", "error"}, {"error", {{"code", "2002"}, {"message", "m"}}}},
         "Scan box not found: (m)"},
        {{{"status", "error"}, {"error", {{"code", "2003"}, {"message", "m"}}}},
         "Scan box not empty: (m)"},
        {{{"status", "error"}, {"error", {{"code", "2010"}, {"message", "m"}}}},
         "PIN is required: (m)"},
        {{{"status", "error"}, {"error", {{"code", "2011"}, {"message", "m"}}}},
         "Incorrect PIN: (m)"},
        {{{"status", "error"}, {"error", {{"code", "2001"}}}},
         "Scan box already exists: (Unknown error)"},
        {{{"status", "error"}, {"error", {{"code", 2001}, {"message", "dup"}}}},
         "Other Error: dup"},
        {{{"status", "error"}, {"error", {{"code", "2999"}, {"message", "odd"}}}},
         "Other Error: odd"},
        {{{"status", "error"}, {"error", "Connection Error: down"}},
         "Other Error: Connection Error: down"},
        {{{"status", "error"}, {"error", nullptr}}, "Other Error: Unknown error"},
        {{{"status", "failed"}}, "Other Error: Unknown error"},
    };
    for (const Case& c : cases) {
        // Stays in place if the reply is accepted without a throw, so the comparison then fails
        // with a text that says what happened.
        std::string message = "(registered)";
        try {
            read_creation_reply(c.result);
        } catch (const DeviceRefusal& refusal) {
            message = format_creation_error(refusal);
        }
        EXPECT_EQ(message, c.message) << c.result.dump();
    }
}

}  // namespace
}  // namespace pellora
