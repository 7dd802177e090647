// GoogleTest main for the window tests: a real wx application under Xvfb.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "app/background.h"
#include "app/message_box.h"
#include "gui_support.h"

namespace pellora::test {
namespace {

// The harness itself: a dialog that nobody expects fails the test at once instead of blocking.
// (EXPECT_NONFATAL_FAILURE takes statements without local variables, hence the statics.)
int g_answer = 0;

void show_unexpected_box() {
    g_answer = show_message_box("Nobody expects this box.", "Surprise");
}

void show_box_other_than_expected() {
    wxTEST_DIALOG(g_answer = show_message_box("Nobody expects this box.", "Surprise"),
                  wxExpectModal<wxFileDialog>("/nowhere/file.txt"));
}

TEST(DialogHook, UnexpectedMessageBoxFailsTheTestAndIsEnded) {
    g_answer = 0;
    EXPECT_NONFATAL_FAILURE(show_unexpected_box(), "Surprise|Nobody expects this box.");
    EXPECT_EQ(g_answer, wxID_CANCEL);
}

TEST(DialogHook, BoxOtherThanTheExpectedOneIsReportedOnceAndEnded) {
    g_answer = 0;
    EXPECT_NONFATAL_FAILURE(show_box_other_than_expected(), "was shown unexpectedly");
    EXPECT_EQ(g_answer, wxID_CANCEL);
}

TEST(DialogHook, ExpectedBoxIsAnsweredByItsExpectation) {
    int answer = 0;
    wxTEST_DIALOG(answer = show_message_box("Really?", "Question", wxYES_NO),
                  wxExpectModal<wxMessageDialog>(wxNO));
    EXPECT_EQ(answer, wxID_NO);
}

}  // namespace
}  // namespace pellora::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it to register them) needs no display.
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        return 1;
    }
    int rc = 0;
    {
        UnexpectedDialogHook unexpected_dialogs;
        rc = RUN_ALL_TESTS();
    }
    pellora::join_background_threads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
