/*
 * Builds the dialog that lists printers while a search runs and turns the chosen row into an
 * address. Both show_found and update_printers hand their list to fill, which replaces
 * printers_data and the rows together, so a row's index is also its index in the vector. Selecting
 * a row copies its record into selected_printer, and get_selected_address reads that copy along
 * with the radio buttons. The functions touch windows directly and so belong on the GUI thread.
 */
#include "app/printer_search_dialog.h"

#include <wx/sizer.h>

#include "app/message_box.h"
#include "i18n/translation_v2.h"

namespace pellora {

PrinterSearchDialog::PrinterSearchDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxs(_("Search devices")), wxDefaultPosition, wxSize(550, 350),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    sizer->Add(new wxStaticText(this, wxID_ANY, wxs(_("Select a device from the list:"))), 0, wxALL,
               10);

    list_ctrl = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_HEADER);
    list_ctrl->InsertColumn(0, wxs(_("Device")), wxLIST_FORMAT_LEFT, 510);
    // The one column takes the list's whole width, so a wider dialog shows longer rows.
    list_ctrl->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // The client width leaves out the border and a vertical scroll bar, so the column fits
        // without a horizontal one.
        list_ctrl->SetColumnWidth(0, list_ctrl->GetClientSize().GetWidth());
        // Lets the list's own size handling run as well.
        event.Skip();
    });
    sizer->Add(list_ctrl, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* status_row = new wxBoxSizer(wxHORIZONTAL);
    activity_indicator = new wxActivityIndicator(this, wxID_ANY);
    status_row->Add(activity_indicator, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
    status_text = new wxStaticText(this, wxID_ANY, wxs(_("Searching for devices...")));
    status_row->Add(status_text, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(status_row, 0, wxALL, 10);

    auto* warning = new wxStaticText(
        this, wxID_ANY,
        wxs(_("Manual Input Warning",
              "Search may fail depending on the environment. In this case, please enter IP "
              "manually.")));
    warning->SetForegroundColour(wxColour(128, 128, 128));
    // Longer than the dialog is wide in English; wrapped rather than cut.
    warning->Wrap(510);
    sizer->Add(warning, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* radio_row = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP opens a new group and the next radio button joins it, so choosing one clears the
    // other.
    use_ip_radio = new wxRadioButton(this, wxID_ANY, wxs(_("Use IP Address")), wxDefaultPosition,
                                     wxDefaultSize, wxRB_GROUP);
    use_ip_radio->SetValue(true);
    use_hostname_radio = new wxRadioButton(this, wxID_ANY, wxs(_("Use Hostname")));
    radio_row->Add(use_ip_radio, 0, wxRIGHT, 15);
    radio_row->Add(use_hostname_radio, 0);
    sizer->Add(radio_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* buttons = new wxStdDialogButtonSizer();
    ok_button = new wxButton(this, wxID_OK, wxs(_("Select")));
    ok_button->Disable();
    buttons->AddButton(ok_button);
    buttons->AddButton(new wxButton(this, wxID_CANCEL, wxs(_("Cancel"))));
    buttons->Realize();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);

    SetSizer(sizer);
    // The sizer's minimum must not shrink the dialog below its intended size.
    SetSize(wxSize(550, 350));
    // Centring uses the current size, so it comes after SetSize.
    CentreOnParent();
    activity_indicator->Start();

    list_ctrl->Bind(wxEVT_LIST_ITEM_SELECTED, &PrinterSearchDialog::on_item_selected, this);
    list_ctrl->Bind(wxEVT_LIST_ITEM_ACTIVATED, &PrinterSearchDialog::on_item_activated, this);
}

PrinterSearchDialog::~PrinterSearchDialog() {
    // The destructor's body runs before the members and child windows are torn down, so the owner
    // has ended while they still exist.
    owner_.end();
}

void PrinterSearchDialog::on_item_selected(wxListEvent& event) {
    ok_button->Enable();
    const long index = event.GetIndex();
    // The bounds check keeps an index without a record, such as -1, from reading outside
    // printers_data.
    if (index >= 0 && static_cast<std::size_t>(index) < printers_data.size()) {
        selected_printer = printers_data[static_cast<std::size_t>(index)];
    }
}

void PrinterSearchDialog::on_item_activated(wxListEvent& event) {
    // Takes the record first, so that selected_printer holds the activated row by the time the
    // modal loop ends.
    on_item_selected(event);
    EndModal(wxID_OK);
}

void PrinterSearchDialog::fill(const std::vector<PrinterRecord>& printers) {
    // Stored before the rows are built: selecting a row below can raise the selected event, whose
    // handler looks its index up in printers_data.
    printers_data = printers;
    list_ctrl->DeleteAllItems();
    for (std::size_t i = 0; i < printers.size(); ++i) {
        list_ctrl->InsertItem(static_cast<long>(i), wxs(printer_row_text(printers[i])));
        // Matched by address because the position may change: a printer chosen in row 0 may come
        // back in row 2.
        if (selected_printer && printers[i].ip == selected_printer->ip) {
            list_ctrl->SetItemState(static_cast<long>(i), wxLIST_STATE_SELECTED,
                                    wxLIST_STATE_SELECTED);
        }
    }
}

void PrinterSearchDialog::show_found(const std::vector<PrinterRecord>& printers) {
    fill(printers);
}

void PrinterSearchDialog::update_printers(const std::vector<PrinterRecord>& printers) {
    activity_indicator->Stop();
    activity_indicator->Hide();
    // Hiding the indicator frees its place in the status row; the new layout moves the text into
    // it.
    Layout();
    fill(printers);
    if (printers.empty()) {
        status_text->SetLabel(wxs(_("No devices found.")));
    } else {
        status_text->SetLabel(wxs(tr("Found {count} devices", fmt::arg("count", printers.size()))));
    }
}

std::optional<std::string> PrinterSearchDialog::get_selected_address() const {
    if (!selected_printer) {
        return std::nullopt;
    }
    // The radio button is read at the time of the call, so the dialog must still exist then, even
    // if it has already closed.
    return use_ip_radio->GetValue() ? selected_printer->ip : selected_printer->hostname;
}

}  // namespace pellora
