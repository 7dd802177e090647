#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "download/history.h"
#include "support/logging_config.h"

namespace pellora {

// The download history, newest first: time, name, box, size, outcome. Double-click opens the
// document (or its folder when it is gone); buttons show it in its folder and copy its path.
// Reads the database only; the checks' worker is its one writer.
class HistoryDialog : public wxDialog {
  public:
    // What the dialog's actions open; the system's file manager and default program unless a
    // test puts its own here.
    struct Opener {
        std::function<bool(const std::string& file)> document;
        std::function<bool(const std::string& folder, const std::string& select)> folder;
    };

    HistoryDialog(wxWindow* parent, const std::filesystem::path& file, const Logger& logger);

    // The row's document (or its nearest folder) as a double-click does.
    void open_row(long row);
    // The row's folder with the document selected.
    void show_row_in_folder(long row);
    // The row's saved path on the clipboard; false when it has none or the clipboard is busy.
    bool copy_row_path(long row);

    Opener opener;
    std::vector<HistoryEntry> entries;
    wxListCtrl* list_ctrl = nullptr;
    wxStaticText* status_text = nullptr;
    wxButton* show_button = nullptr;
    wxButton* copy_button = nullptr;

  private:
    long selected_row() const;
    void update_buttons();
    // The Name column takes what the others leave of the list's width: no horizontal bar.
    void fit_columns();

    Logger logger_;
};

}  // namespace pellora
