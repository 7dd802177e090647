#include "app/history_dialog.h"

#include <algorithm>
#include <cstdlib>

#include <wx/clipbrd.h>
#include <wx/sizer.h>

#include "app/message_box.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/file_manager.h"

namespace pellora {

namespace {

std::string outcome_label(const HistoryEntry& e) {
    switch (e.outcome) {
        case HistoryOutcome::saved:
            return _("Saved");
        case HistoryOutcome::failed:
            return e.failure_text.empty()
                       ? _("Failed")
                       : tr("Failed: {}", e.failure_text.substr(0, e.failure_text.find('\n')));
        case HistoryOutcome::skipped:
            return _("Skipped");
        case HistoryOutcome::offered:
            return _("Waiting to download");
        case HistoryOutcome::gone:
            return _("No longer on the device");
        case HistoryOutcome::started:
            break;
    }
    // A record left "started" by a run that ended in the middle of the download.
    return _("Not finished");
}

// A list that asks the dialog for each row it shows.
class HistoryList : public wxListCtrl {
  public:
    HistoryList(HistoryDialog* dialog)
        : wxListCtrl(dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                     wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VIRTUAL),
          dialog_(dialog) {}

    wxString OnGetItemText(long item, long column) const override {
        const HistoryEntry* e = dialog_->entry(item);
        if (e == nullptr) {
            return {};
        }
        switch (column) {
            case 0:
                return wxs(history_local_time(e->time_utc));
            case 1:
                return wxs(e->file_name);
            case 2:
                return wxs(e->box);
            case 3:
                return e->size ? wxs(history_size_text(*e->size)) : wxString();
            case 4:
                return wxs(outcome_label(*e));
            default:
                return {};
        }
    }

  private:
    HistoryDialog* dialog_;
};

}  // namespace

HistoryDialog::HistoryDialog(wxWindow* parent, const std::filesystem::path& file,
                             const Logger& logger, DownloadAgain download_again)
    : wxDialog(parent, wxID_ANY, wxs(_("Download History")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      logger_(logger),
      download_again_(std::move(download_again)) {
    SetSize(FromDIP(wxSize(720, 420)));
    opener.document = [](const std::string& path) { return open_document(path); };
    opener.folder = [](const std::string& folder, const std::string& select) {
        return open_folder(folder, select);
    };

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    list_ctrl = new HistoryList(this);
    list_ctrl->InsertColumn(0, wxs(_("Time")), wxLIST_FORMAT_LEFT, FromDIP(150));
    list_ctrl->InsertColumn(1, wxs(_("Name")), wxLIST_FORMAT_LEFT, FromDIP(200));
    list_ctrl->InsertColumn(2, wxs(_("Box")), wxLIST_FORMAT_LEFT, FromDIP(90));
    list_ctrl->InsertColumn(3, wxs(_("Size")), wxLIST_FORMAT_RIGHT, FromDIP(80));
    list_ctrl->InsertColumn(4, wxs(_("Outcome")), wxLIST_FORMAT_LEFT, FromDIP(150));
    sizer->Add(list_ctrl, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    status_text = new wxStaticText(this, wxID_ANY, "");
    sizer->Add(status_text, 0, wxEXPAND | wxALL, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    show_button = new wxButton(this, wxID_ANY, wxs(_("Show in Folder")));
    copy_button = new wxButton(this, wxID_ANY, wxs(_("Copy Path")));
    buttons->Add(show_button, 0, wxRIGHT, 5);
    buttons->Add(copy_button, 0);
    if (download_again_) {
        again_button = new wxButton(this, wxID_ANY, wxs(_("Download Again")));
        buttons->Add(again_button, 0, wxLEFT, 5);
    }
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CANCEL, wxs(_("Close"))), 0);
    sizer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);

    std::string error;
    history_ = History::read(file, logger_, error);
    std::int64_t total = 0;
    if (history_) {
        const std::optional<std::int64_t> last = history_->last_id();
        view_.max_id = last.value_or(0);
        const std::optional<std::int64_t> count =
            last ? history_->count(view_) : std::optional<std::int64_t>();
        if (!count) {
            error = "its records could not be counted";
        }
        total = count.value_or(0);
    }
    list_ctrl->SetItemCount(static_cast<long>(total));
    if (!error.empty()) {
        logger_->error("The download history {} cannot be read: {}", path_to_utf8(file), error);
        status_text->SetLabel(wxs(tr("The download history cannot be read: {}", error)));
    } else if (total == 0) {
        status_text->SetLabel(wxs(_("No downloads recorded yet.")));
    } else {
        status_text->SetLabel(
            wxs(_("Double-click a row to open the document (or its folder when it is gone).")));
    }

    list_ctrl->Bind(wxEVT_LIST_ITEM_ACTIVATED,
                    [this](wxListEvent& event) { open_row(event.GetIndex()); });
    list_ctrl->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { update_buttons(); });
    list_ctrl->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { update_buttons(); });
    show_button->Bind(wxEVT_BUTTON,
                      [this](wxCommandEvent&) { show_row_in_folder(selected_row()); });
    copy_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { copy_row_path(selected_row()); });
    if (again_button != nullptr) {
        again_button->Bind(wxEVT_BUTTON,
                           [this](wxCommandEvent&) { download_row_again(selected_row()); });
    }
    update_buttons();
    // Also when a vertical scroll bar comes or goes, which changes the list's client width.
    list_ctrl->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter(&HistoryDialog::fit_columns);
    });
    Layout();
    fit_columns();
    CentreOnParent();
}

void HistoryDialog::fit_columns() {
    const int name_column = 1;
    int others = 0;
    for (int c = 0; c < list_ctrl->GetColumnCount(); ++c) {
        if (c != name_column) {
            others += list_ctrl->GetColumnWidth(c);
        }
    }
    const int rest = list_ctrl->GetClientSize().x - others;
    list_ctrl->SetColumnWidth(name_column, std::max(rest, FromDIP(100)));
}

const HistoryEntry* HistoryDialog::entry(long row) const {
    if (!history_ || row < 0 || row >= list_ctrl->GetItemCount()) {
        return nullptr;
    }
    const std::int64_t page = row / PAGE_ROWS;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        HistoryFilter f = view_;
        f.offset = page * PAGE_ROWS;
        f.limit = PAGE_ROWS;
        std::vector<HistoryEntry> rows = history_->query(f);
        // The farthest from the rows shown go first.
        while (pages_.size() >= PAGES_KEPT) {
            const auto farthest = std::max_element(
                pages_.begin(), pages_.end(), [page](const auto& a, const auto& b) {
                    return std::abs(a.first - page) < std::abs(b.first - page);
                });
            pages_.erase(farthest);
        }
        it = pages_.emplace(page, std::move(rows)).first;
    }
    const auto index = static_cast<std::size_t>(row - page * PAGE_ROWS);
    return index < it->second.size() ? &it->second[index] : nullptr;
}

std::size_t HistoryDialog::records_held() const {
    std::size_t n = 0;
    for (const auto& [page, rows] : pages_) {
        n += rows.size();
    }
    return n;
}

// Returns -1 when no row is selected, which the callers treat as out of range. The list is
// single-selection, so the first match is the only one.
long HistoryDialog::selected_row() const {
    return list_ctrl->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

void HistoryDialog::update_buttons() {
    const HistoryEntry* e = entry(selected_row());
    const bool saved = e != nullptr && e->outcome == HistoryOutcome::saved && !e->paths.empty();
    show_button->Enable(saved);
    copy_button->Enable(saved);
    if (again_button != nullptr) {
        again_button->Enable(
            !fetching_ && e != nullptr &&
            (e->outcome == HistoryOutcome::failed || e->outcome == HistoryOutcome::offered));
    }
}

void HistoryDialog::download_row_again(long row) {
    const HistoryEntry* found = entry(row);
    if (found == nullptr || !download_again_ || fetching_) {
        return;
    }
    const HistoryEntry e = *found;
    fetching_ = true;
    update_buttons();
    status_text->SetLabel(wxs(tr("Downloading {} again...", e.file_name)));
    // The dialog may be closed before the fetch ends: then its result goes to the log only.
    download_again_(e, owner_.bind([this](const CheckOutcome& outcome) {
        fetching_ = false;
        status_text->SetLabel(wxs(outcome_line(outcome)));
        // The record changed: its page is read again.
        pages_.clear();
        list_ctrl->Refresh();
        update_buttons();
    }));
}

void HistoryDialog::open_row(long row) {
    const HistoryEntry* found = entry(row);
    if (found == nullptr) {
        return;
    }
    // A copy: opening may read other rows (and so drop this one's page).
    const HistoryEntry e = *found;
    const std::optional<HistoryPlace> place = history_place(e);
    if (!place) {
        if (e.outcome == HistoryOutcome::saved) {
            status_text->SetLabel(wxs(tr("Neither {} nor its folder is there any more.",
                                         e.paths.empty() ? e.file_name : e.paths.front())));
        }
        return;
    }
    if (place->is_file) {
        opener.document(place->open);
    } else {
        opener.folder(place->open, "");
    }
}

void HistoryDialog::show_row_in_folder(long row) {
    const HistoryEntry* found = entry(row);
    if (found == nullptr) {
        return;
    }
    const HistoryEntry e = *found;
    const std::optional<HistoryPlace> place = history_place(e);
    if (!place) {
        return;
    }
    if (place->open == e.paths.front()) {
        // The document is there: its folder, with it selected.
        opener.folder(path_to_utf8(utf8_to_path(place->open).parent_path()), place->open);
    } else {
        opener.folder(place->open, "");
    }
}

bool HistoryDialog::copy_row_path(long row) {
    const HistoryEntry* e = entry(row);
    if (e == nullptr || e->paths.empty()) {
        return false;
    }
    const std::string path = e->paths.front();
    wxClipboardLocker lock;
    if (!lock) {
        return false;
    }
    return wxTheClipboard->SetData(new wxTextDataObject(wxs(path)));
}

}  // namespace pellora
