#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "download/check_outcome.h"
#include "download/history.h"
#include "support/logging_config.h"
#include "support/owner_bound.h"

namespace pellora {

// The download history, newest first: time, name, box, size, outcome. Double-click opens the
// document (or its folder when it is gone); buttons show it in its folder and copy its path.
// Reads the database only; the checks' worker is its one writer. The list is virtual: it
// holds a few pages of records around the rows shown, read as they come into view, so that
// it opens as fast with a hundred thousand records as with ten and can reach the oldest; the
// records added after it opened are left for the next time.
class HistoryDialog : public wxDialog {
  public:
    // What the dialog's actions open; the system's file manager and default program unless a
    // test puts its own here.
    struct Opener {
        std::function<bool(const std::string& file)> document;
        std::function<bool(const std::string& folder, const std::string& select)> folder;
    };

    // Fetches a pending or failed record again on a worker; `done` hears its outcome on the GUI
    // thread (a refused start's too, at once).
    using DownloadAgain = std::function<void(const HistoryEntry& entry,
                                             std::function<void(const CheckOutcome&)> done)>;

    // Without `download_again` the dialog has no "Download Again" button.
    HistoryDialog(wxWindow* parent, const std::filesystem::path& file, const Logger& logger,
                  DownloadAgain download_again = {});

    // The row's document (or its nearest folder) as a double-click does.
    void open_row(long row);
    // The row's folder with the document selected.
    void show_row_in_folder(long row);
    // The row's saved path on the clipboard; false when it has none or the clipboard is busy.
    bool copy_row_path(long row);
    // Fetches the row's document again (a pending or failed one); its result in the status.
    void download_row_again(long row);

    // The row's record (read with its page when it is not held), or nothing past the end or
    // when it cannot be read.
    const HistoryEntry* entry(long row) const;
    // How many records the dialog holds now.
    std::size_t records_held() const;

    // How many records a page holds, and how many pages are kept.
    static constexpr std::int64_t PAGE_ROWS = 500;
    static constexpr std::size_t PAGES_KEPT = 6;

    Opener opener;
    wxListCtrl* list_ctrl = nullptr;
    wxStaticText* status_text = nullptr;
    wxButton* show_button = nullptr;
    wxButton* copy_button = nullptr;
    wxButton* again_button = nullptr;  // null without a way to download again

  private:
    long selected_row() const;
    void update_buttons();
    // The Name column takes what the others leave of the list's width: no horizontal bar.
    void fit_columns();

    Logger logger_;
    DownloadAgain download_again_;
    bool fetching_ = false;
    std::unique_ptr<History> history_;
    HistoryFilter view_;  // every record up to the latest at opening
    mutable std::map<std::int64_t, std::vector<HistoryEntry>> pages_;
    OwnerBound owner_;
};

}  // namespace pellora
