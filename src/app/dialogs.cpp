/*
 * Lays out two small dialogs in code, one describing the program and one warning with an opt-out
 * tick box. Each constructor stacks its controls in a vertical sizer and centres the dialog on its
 * parent. The controls belong to the dialog, which deletes them. The closing buttons carry wx's
 * standard ids, so a modal run ends without handlers here.
 */
#include "app/dialogs.h"

#include <wx/button.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "app/message_box.h"
#include "config/config.h"
#include "i18n/translation_v2.h"
#include "support/logging_config.h"
#include "support/utils.h"

namespace pellora {

namespace {

// A failed load ends in an empty bitmap instead of an exception, since the about box can do
// without its picture: the constructor tests IsOk and leaves the image out.
wxBitmap about_icon() {
    try {
        wxImage image;
        {
            // Silences wx's own report of a missing or unreadable file, which could otherwise pop
            // up over the dialog. The scope ends with the load, so later messages are logged
            // again.
            wxLogNull quiet;
            image.LoadFile(wxs(get_resource_path(Config::ICON_FILE)), wxBITMAP_TYPE_ICO);
        }
        if (!image.IsOk()) {
            // The program's own icon stands in for the file; it goes back through wxImage because
            // Scale below works on an image.
            wxBitmap fallback;
            fallback.CopyFromIcon(loadIcon());
            image = fallback.ConvertToImage();
        }
        if (!image.IsOk()) {
            return wxNullBitmap;
        }
        return wxBitmap(image.Scale(64, 64, wxIMAGE_QUALITY_HIGH));
    } catch (const std::exception& e) {
        get_logger()->debug("Failed to load app icon: {}", e.what());
        return wxNullBitmap;
    }
}

}  // namespace

AboutDialog::AboutDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxs(_("About")), wxDefaultPosition, wxSize(400, 400)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(20);
    if (const wxBitmap icon = about_icon(); icon.IsOk()) {
        sizer->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALIGN_CENTER | wxBOTTOM, 15);
    }
    auto* name = new wxStaticText(this, wxID_ANY, Config::APP_NAME);
    set_font(name, 14, true);
    sizer->Add(name, 0, wxALIGN_CENTER | wxBOTTOM, 5);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxs("v" + Config::APP_VERSION)), 0,
               wxALIGN_CENTER | wxBOTTOM, 20);
    auto* description = new wxStaticText(
        this, wxID_ANY,
        wxs(_("This program is a tool for downloading documents from a scanner's scan box.")),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    description->Wrap(340);
    sizer->Add(description, 0, wxALIGN_CENTER | wxLEFT | wxRIGHT, 15);
    sizer->AddStretchSpacer();
    auto* vendor = new wxStaticText(this, wxID_ANY, wxs(Config::APP_VENDOR));
    set_font(vendor, 8);
    sizer->Add(vendor, 0, wxALIGN_CENTER | wxBOTTOM, 10);
    sizer->Add(new wxButton(this, wxID_OK, wxs(_("OK"))), 0, wxALIGN_CENTER | wxALL, 10);
    SetSizer(sizer);
    CentreOnParent();
}

WarningDialog::WarningDialog(wxWindow* parent, const std::string& title, const std::string& message)
    : wxDialog(parent, wxID_ANY, wxs(title), wxDefaultPosition, wxSize(400, 220)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(this, wxID_ANY, wxs(message));
    text->Wrap(360);
    sizer->Add(text, 1, wxEXPAND | wxALL, 15);
    dont_show_again_ = new wxCheckBox(this, wxID_ANY, wxs(_("Don't show this again")));
    sizer->Add(dont_show_again_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, wxs(_("OK"))), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, wxs(_("Cancel"))), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_CENTER | wxBOTTOM, 15);
    SetSizer(sizer);
    CentreOnParent();
}

// Reads the live control, so it must be called while the dialog exists. The tick is returned
// whichever button closed the dialog.
bool WarningDialog::get_dont_show_again() const {
    return dont_show_again_->GetValue();
}

}  // namespace pellora
