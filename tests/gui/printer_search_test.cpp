// The printer search dialog and the search button, with a search the test controls, and (on the
// test network that tests/e2e/discovery_netns.sh builds) with the real search.
#include "gui_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/message_box.h"
#include "app/printer_search_dialog.h"

namespace pellora {
namespace {

using test::click;
using test::probe;
using test::pump_until;

// Answers the search dialog: waits (running the event loop) for the search's result, lets
// `act` choose, and ends the dialog with what it returns.
class ExpectSearch : public wxExpectModalBase<PrinterSearchDialog, ExpectSearch> {
  public:
    using Act = std::function<int(PrinterSearchDialog*)>;
    // The callback is kept for the expectation's lifetime and may capture the test's locals by
    // reference, since it runs while the statement that opens the dialog is still executing.
    explicit ExpectSearch(Act act) : act_(std::move(act)) {}

  protected:
    // The method is const, so whatever a callback gathers goes into the locals it captures, not
    // into this object. The returned id becomes the result of the modal dialog.
    int OnInvoked(PrinterSearchDialog* dialog) const override { return act_(dialog); }

  private:
    Act act_;
};

// Reads the first column only, top to bottom, so a comparison with the result checks the order of
// the rows as well as their text.
std::vector<std::string> row_texts(wxListCtrl* list) {
    std::vector<std::string> rows;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        rows.push_back(utf8(list->GetItemText(i)));
    }
    return rows;
}

// Chooses a row as a user would. ProcessEvent runs the dialog's handler before it returns, so
// callers can check the button and the chosen address at once. The row must already be in the
// list.
void select_row(PrinterSearchDialog* dialog, long row) {
    dialog->list_ctrl->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // GTK reports the selection asynchronously, if at all, for a programmatic change.
    wxListEvent event(wxEVT_LIST_ITEM_SELECTED, dialog->list_ctrl->GetId());
    event.SetEventObject(dialog->list_ctrl);
    event.m_itemIndex = row;
    dialog->list_ctrl->GetEventHandler()->ProcessEvent(event);
}

// True once the status has left its starting text, whether printers were found or not; rows that
// arrive during the search don't count. The literal must match the dialog's text exactly, or every
// wait on this would end immediately.
bool result_shown(PrinterSearchDialog* dialog) {
    return utf8(dialog->status_text->GetLabel()) != "Searching for devices...";
}

// Each record gives a different row shape: a host name and a location, neither of them, and a host
// name equal to the address, which the row shows only once.
const std::vector<PrinterRecord> PRINTERS = {
    {"HP LaserJet MFP M428fdw (1A2B3C)", "192.0.2.5", "prn.local", "Room 12"},
    {"Printer 192.0.2.6", "192.0.2.6", "", ""},
    {"HP Color", "192.0.2.7", "192.0.2.7", "None"},
};

class PrinterSearchTest : public test::WindowFixture {
  protected:
    void SetUp() override {
        // Written before open() so that the window starts with this address in its field. It
        // matches no entry of PRINTERS, so a field that was left alone can be told from one that
        // took a printer's address.
        write_config("[connection]\nlast_ip = \"198.51.100.1\"\n");
        open();
    }
    std::string field() const { return utf8(probe(window).ip_text_ctrl()->GetValue()); }
};

TEST_F(PrinterSearchTest, DialogShowsSearchingThenRowsAndGivesTheChosenAddress) {
    PrinterSearchDialog dialog(window);
    EXPECT_EQ(dialog.GetSize(), wxSize(550, 350));
    EXPECT_EQ(utf8(dialog.status_text->GetLabel()), "Searching for devices...");
    EXPECT_TRUE(dialog.activity_indicator->IsRunning());
    EXPECT_FALSE(dialog.ok_button->IsEnabled());
    EXPECT_TRUE(dialog.use_ip_radio->GetValue());
    // With no row chosen there is no value at all, unlike a chosen printer without a host name,
    // which gives an empty string (row 1 below).
    EXPECT_EQ(dialog.get_selected_address(), std::nullopt);

    dialog.update_printers(PRINTERS);
    EXPECT_FALSE(dialog.activity_indicator->IsShown());
    EXPECT_EQ(utf8(dialog.status_text->GetLabel()), "Found 3 devices");
    EXPECT_EQ(row_texts(dialog.list_ctrl),
              (std::vector<std::string>{
                  "HP LaserJet MFP M428fdw (1A2B3C) (192.0.2.5, prn.local) - Room 12",
                  "Printer 192.0.2.6 (192.0.2.6)", "HP Color (192.0.2.7) - None"}));

    struct Case {
        long row;
        bool use_hostname;
        std::string address;
    };
    // One dialog serves all cases, so each sets both the row and the radio button. Select is
    // enabled for row 1 even though its host name is empty.
    for (const Case& c : {Case{0, false, "192.0.2.5"}, Case{0, true, "prn.local"},
                          Case{1, true, ""}, Case{2, false, "192.0.2.7"}}) {
        select_row(&dialog, c.row);
        (c.use_hostname ? dialog.use_hostname_radio : dialog.use_ip_radio)->SetValue(true);
        EXPECT_TRUE(dialog.ok_button->IsEnabled());
        EXPECT_EQ(dialog.get_selected_address(), c.address) << "row " << c.row;
    }
}

// A wider dialog shows longer rows: the one column takes the list's width.
TEST_F(PrinterSearchTest, TheColumnFollowsTheDialogsWidth) {
    PrinterSearchDialog dialog(window);
    dialog.update_printers(PRINTERS);
    wxListCtrl* list = dialog.list_ctrl;
    // The toolkit resizes the list in its own time: waits until the list has its new width and
    // the column has followed it.
    auto resize = [&](int width) {
        const int before = list->GetClientSize().GetWidth();
        dialog.SetSize(wxSize(width, 400));
        dialog.Layout();
        pump_until(
            [&] {
                // The width must differ from the old one: before the resize arrives, the column
                // may still equal the old list width, and the wait would end too soon.
                const int now = list->GetClientSize().GetWidth();
                return now != before && list->GetColumnWidth(0) == now;
            },
            3000);
    };
    // Growing and then shrinking makes each call change the width; asking for the current width
    // again would only run into the time limit.
    for (const int width : {900, 600}) {
        resize(width);
        SCOPED_TRACE(width);
        EXPECT_EQ(list->GetColumnWidth(0), list->GetClientSize().GetWidth());
    }
    resize(900);
    // The equality above would also hold for a list that never grew, so this checks an actual
    // size.
    EXPECT_GT(list->GetColumnWidth(0), 700);
}

TEST_F(PrinterSearchTest, NothingFoundSaysSoAndSelectStaysDisabled) {
    PrinterSearchDialog dialog(window);
    // An empty result ends the search too, so the status changes though no row is added.
    dialog.update_printers({});
    EXPECT_EQ(utf8(dialog.status_text->GetLabel()), "No devices found.");
    EXPECT_EQ(dialog.list_ctrl->GetItemCount(), 0);
    EXPECT_FALSE(dialog.ok_button->IsEnabled());
}

TEST_F(PrinterSearchTest, SearchButtonPutsTheChosenAddressIntoTheField) {
    struct Case {
        long row;
        bool use_hostname;
        int answer;
        std::string field;
    };
    const Case cases[] = {
        {0, true, wxID_OK, "prn.local"},
        {2, false, wxID_OK, "192.0.2.7"},
        {1, true, wxID_OK, "198.51.100.1"},  // no host name: the field stays
        {0, false, wxID_CANCEL, "198.51.100.1"},
    };
    // This search ignores its progress callback, so the rows come only with the final result.
    probe(window).printer_search() = [](const PrinterFound&) { return PRINTERS; };
    for (const Case& c : cases) {
        // An accepted case changes both the field and the saved address, so both are put back
        // before the next one.
        probe(window).ip_text_ctrl()->SetValue("198.51.100.1");
        probe(window).app_config().connection.last_ip = "198.51.100.1";
        wxTEST_DIALOG(
            click(probe(window).search_printer_btn()), ExpectSearch([&](PrinterSearchDialog* d) {
                // The rows to select exist only after the result has arrived.
                EXPECT_TRUE(pump_until([&] { return result_shown(d); }));
                select_row(d, c.row);
                (c.use_hostname ? d->use_hostname_radio : d->use_ip_radio)->SetValue(true);
                return c.answer;
            }));
        EXPECT_EQ(field(), c.field) << "row " << c.row;
        // The saved address must follow the field: changed with it on OK, untouched on cancel or
        // when the host name is empty.
        EXPECT_EQ(probe(window).app_config().connection.last_ip, c.field) << "row " << c.row;
    }
}

TEST_F(PrinterSearchTest, AFailedSearchIsLoggedAndShownAsNothingFound) {
    test::LogCapture log;
    probe(window).printer_search() = [](const PrinterFound&) -> std::vector<PrinterRecord> {
        throw std::runtime_error("no network");
    };
    // Copied out while the dialog exists, because it is checked after the dialog has closed.
    std::string status;
    wxTEST_DIALOG(click(probe(window).search_printer_btn()),
                  ExpectSearch([&](PrinterSearchDialog* d) {
                      EXPECT_TRUE(pump_until([&] { return result_shown(d); }));
                      status = utf8(d->status_text->GetLabel());
                      return wxID_CANCEL;
                  }));
    EXPECT_EQ(status, "No devices found.");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Printer scan failed: no network"));
}

// Rows come as each printer is validated, in the search's order, while it still searches; a
// chosen printer stays chosen when another comes before it.
TEST_F(PrinterSearchTest, RowsAppearAsPrintersAreValidated) {
    std::mutex mutex;
    std::condition_variable cv;
    int released = 0;
    auto wait_for_step = [&](int step) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting for "at least" this step lets release(2) free both waits. The time limit keeps a
        // failed test from blocking the search forever.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released >= step; });
    };
    auto release = [&](int step) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            released = step;
        }
        cv.notify_all();
    };
    probe(window).printer_search() = [&](const PrinterFound& found) {
        found({PRINTERS[1]});
        wait_for_step(1);
        // Each call passes the whole list so far, not just the new printer. PRINTERS[0] now comes
        // first, which moves the earlier row from 0 to 1.
        found({PRINTERS[0], PRINTERS[1]});
        wait_for_step(2);
        return std::vector<PrinterRecord>{PRINTERS[0], PRINTERS[1]};
    };
    wxTEST_DIALOG(
        click(probe(window).search_printer_btn()), ExpectSearch([&](PrinterSearchDialog* d) {
            EXPECT_TRUE(pump_until([&] { return d->list_ctrl->GetItemCount() == 1; }));
            EXPECT_FALSE(result_shown(d));
            EXPECT_TRUE(d->activity_indicator->IsShown());
            // Row 0 is PRINTERS[1] at this point; the search is held at step 1 until the selection
            // is made.
            select_row(d, 0);
            release(1);
            EXPECT_TRUE(pump_until([&] { return d->list_ctrl->GetItemCount() == 2; }));
            const std::vector<std::string> rows = {printer_row_text(PRINTERS[0]),
                                                   printer_row_text(PRINTERS[1])};
            EXPECT_EQ(row_texts(d->list_ctrl), rows);
            EXPECT_FALSE(result_shown(d));
            // The selection must move with its printer to row 1, not stay at index 0 where another
            // printer now stands.
            EXPECT_EQ(d->list_ctrl->GetItemState(1, wxLIST_STATE_SELECTED), wxLIST_STATE_SELECTED);
            EXPECT_EQ(d->list_ctrl->GetItemState(0, wxLIST_STATE_SELECTED), 0);
            release(2);
            EXPECT_TRUE(pump_until([&] { return result_shown(d); }));
            EXPECT_EQ(utf8(d->status_text->GetLabel()), "Found 2 devices");
            return wxID_OK;
        }));
    release(2);  // should the dialog have ended early
    // No radio button was touched, so the default applies and the field gets the address,
    // 192.0.2.6.
    EXPECT_EQ(field(), PRINTERS[1].ip);
}

TEST_F(PrinterSearchTest, CancelWhileSearchingDropsTheLaterResult) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Atomic because the test polls it without holding the mutex.
    std::atomic<bool> search_ended{false};
    probe(window).printer_search() = [&](const PrinterFound&) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        search_ended = true;
        return PRINTERS;
    };
    std::function<bool()> dialog_lives;
    wxTEST_DIALOG(click(probe(window).search_printer_btn()),
                  ExpectSearch([&](PrinterSearchDialog* d) {
                      // Taken while the dialog exists; the returned function can still be called
                      // after the dialog is gone.
                      dialog_lives = d->owner().lives();
                      return wxID_CANCEL;
                  }));
    // Calling an empty std::function would throw, so this first makes sure that the callback ran.
    ASSERT_TRUE(dialog_lives);
    EXPECT_FALSE(dialog_lives());  // the dialog is gone before the result
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // The flag is set just before the search returns, so it doesn't yet mean that the result was
    // handed over; the join below covers that gap.
    ASSERT_TRUE(pump_until([&] { return search_ended.load(); }));
    ASSERT_TRUE(join_background_threads());  // the search's result is queued
    ASSERT_TRUE(run_queued_calls());         // and runs now: it must find no dialog
    EXPECT_EQ(field(), "198.51.100.1");
}

// Runs only inside the test network of tests/e2e/discovery_netns.sh, which announces a device
// simulator over mDNS and names its address in PELLORA_TEST_PRINTER_IP.
TEST_F(PrinterSearchTest, FindsTheAnnouncedSimulatorOnTheTestNetwork) {
    const char* expected_ip = std::getenv("PELLORA_TEST_PRINTER_IP");
    if (expected_ip == nullptr) {
        GTEST_SKIP() << "runs only in the test network of tests/e2e/discovery_netns.sh";
    }
    std::vector<std::string> rows;
    wxTEST_DIALOG(click(probe(window).search_printer_btn()),
                  ExpectSearch([&](PrinterSearchDialog* d) {
                      // A real search on the network gets a much longer limit than the controlled
                      // ones.
                      EXPECT_TRUE(pump_until([&] { return result_shown(d); }, 60000));
                      rows = row_texts(d->list_ctrl);
                      // Uses the index in printers_data as the row number, which relies on both
                      // being in the same order.
                      for (std::size_t i = 0; i < d->printers_data.size(); ++i) {
                          if (d->printers_data[i].ip == expected_ip) {
                              select_row(d, static_cast<long>(i));
                          }
                      }
                      return wxID_OK;
                  }));
    // If the simulator wasn't listed, no row was selected above, and the rows printed here show
    // what the search did find.
    EXPECT_EQ(field(), expected_ip) << "rows: " << ::testing::PrintToString(rows);
}

}  // namespace
}  // namespace pellora
