// The simulator fixture waits for the ready line only so long, so a simulator that hangs fails
// its test at once instead of holding it until the test's time limit.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "device_sim.h"

namespace pellora::test {
namespace {

class Pipe {
  public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    ~Pipe() {
        close_writer();
        close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void write_text(const std::string& text) {
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_writer() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(ReadLineWithin, ReturnsTheFirstLine) {
    Pipe p;
    p.write_text("{\"port\": 1}\nmore");
    EXPECT_EQ(read_line_within(p.reader(), std::chrono::seconds(5)), "{\"port\": 1}");
}

TEST(ReadLineWithin, GivesUpAfterTheTimeout) {
    Pipe p;
    p.write_text("half a li");  // and then nothing, as a simulator that hangs
    const auto start = std::chrono::steady_clock::now();
    try {
        read_line_within(p.reader(), std::chrono::milliseconds(300));
        ADD_FAILURE() << "no line was written, yet one was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no complete line within 300 ms"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("half a li"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadLineWithin, FailsAtOnceWhenTheWriterEndsFirst) {
    Pipe p;
    p.write_text("Traceback (most recent call last)");
    p.close_writer();  // the simulator died before it was ready
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(read_line_within(p.reader(), std::chrono::seconds(30)), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pellora::test
