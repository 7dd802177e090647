// GoogleTest main for the window tests: a real wx application under Xvfb.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "app/background.h"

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
    const int rc = RUN_ALL_TESTS();
    pellora::join_background_threads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
