#pragma once

#include <optional>
#include <string>
#include <vector>

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include "app/background.h"
#include "discovery/printer_scanner.h"
#include "support/owner_bound.h"

namespace pellora {

// Lists the printers a search finds; the chosen row gives the device address. Searching (busy
// indicator, Select disabled until a row is chosen) until update_printers delivers the result;
// meanwhile rows appear as each printer is validated.
class PrinterSearchDialog : public wxDialog {
  public:
    explicit PrinterSearchDialog(wxWindow* parent);
    ~PrinterSearchDialog() override;

    // GUI thread. Shows the printers found so far; the search goes on.
    void show_found(const std::vector<PrinterRecord>& printers);
    // GUI thread. Ends the searching state and shows `printers`.
    void update_printers(const std::vector<PrinterRecord>& printers);
    // Nothing when no row was chosen; else the IP address or the host name (maybe empty), as
    // the radio buttons say.
    std::optional<std::string> get_selected_address() const;

    // Ends when the dialog is destroyed, so that a search ending later drops its result.
    const OwnerBound& owner() const { return owner_; }

    std::vector<PrinterRecord> printers_data;
    std::optional<PrinterRecord> selected_printer;

    wxListCtrl* list_ctrl = nullptr;
    wxActivityIndicator* activity_indicator = nullptr;
    wxStaticText* status_text = nullptr;
    wxRadioButton* use_ip_radio = nullptr;
    wxRadioButton* use_hostname_radio = nullptr;
    wxButton* ok_button = nullptr;

  private:
    // The rows of `printers`, keeping the chosen printer chosen where its row moved to.
    void fill(const std::vector<PrinterRecord>& printers);
    void on_item_selected(wxListEvent& event);
    void on_item_activated(wxListEvent& event);

    OwnerBound owner_;
};

}  // namespace pellora
