/*
 * Edits the actions to run on each saved document: one dialog holds the ordered list, the other a
 * single action. The list dialog works on its own copy, opens the edit dialog for one entry and
 * takes back the action and, apart from it, a secret filed under an account. After entries or
 * their order change, fill rebuilds the rows and update_buttons settles what can be pressed. In
 * the edit dialog the chosen kind decides which controls count, in update_fields for display and
 * in action for reading. Tests run on a background thread and report back on the GUI thread.
 */
#include "app/handoff_dialogs.h"

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include "app/message_box.h"
#include "i18n/translation_v2.h"
#include "support/background_threads.h"
#include "support/logging_config.h"

namespace pellora {

namespace {

// The order of the entries in the kind choice: its selection index is used directly as an index
// here, so index 2 is command. A kind left out could not be picked, and an action of that kind
// would open with nothing selected and be read back as copy_to.
constexpr HandoffKind KINDS[] = {HandoffKind::copy_to, HandoffKind::move_to,
                                 HandoffKind::command, HandoffKind::ocr,
                                 HandoffKind::webdav,  HandoffKind::paperless};

std::string kind_text(HandoffKind kind) {
    switch (kind) {
        case HandoffKind::copy_to:
            return _("Copy to a folder");
        case HandoffKind::move_to:
            return _("Move to a folder");
        case HandoffKind::command:
            return _("Run a command");
        case HandoffKind::ocr:
            return _("Make searchable (OCR)");
        case HandoffKind::webdav:
            return _("Upload to WebDAV");
        case HandoffKind::paperless:
            return _("Upload to paperless-ngx");
    }
    return "";
}

// Adds the first problem only, in brackets, so that a faulty entry shows without being opened. An
// unnamed copy to the folder scans, with folder_not_full_path as its first problem, reads in
// English "Copy to a folder: scans  (The folder needs a full path.)".
std::string row_text(const HandoffAction& a) {
    std::string text = handoff_window_label(a);
    if (const auto problems = handoff_problems(a); !problems.empty()) {
        text += "  (" + handoff_problem_text(problems.front(), a.kind) + ")";
    }
    return text;
}

}  // namespace

// A name given by the user wins. Otherwise the label joins the kind and its target, and an empty
// target leaves the kind's text alone. An unnamed command with the arguments tool and -v becomes
// "Run a command: tool", while OCR, which has no target, stays "Make searchable (OCR)".
std::string handoff_window_label(const HandoffAction& a) {
    if (!a.name.empty()) {
        return a.name;
    }
    std::string target;
    switch (a.kind) {
        case HandoffKind::command:
            // Only the program, the first argument, is shown. The test comes first because front
            // on an empty vector is undefined.
            target = a.command.empty() ? "" : a.command.front();
            break;
        case HandoffKind::copy_to:
        case HandoffKind::move_to:
            target = a.folder;
            break;
        case HandoffKind::webdav:
        case HandoffKind::paperless:
            target = a.url;
            break;
        case HandoffKind::ocr:
            break;
    }
    return target.empty() ? kind_text(a.kind) : kind_text(a.kind) + ": " + target;
}

// The action's kind matters only for url_not_web, where paperless has its own wording. For an
// unknown field, detail is put between braces as the user would have typed it: pge is shown as
// {pge}. The switch has no default, so a problem kind without a case falls back to the problem's
// own text.
std::string handoff_problem_text(const HandoffProblem& p, HandoffKind kind) {
    using K = HandoffProblemKind;
    switch (p.kind) {
        case K::command_missing:
            return _("The command needs the program to run on its first line.");
        case K::unknown_field_in_command:
            return tr("The command uses the unknown field {}.", "{" + p.detail + "}");
        case K::unmatched_brace_in_command:
            return _("The command has a brace without its partner; write two for one brace.");
        case K::replaces_without_output:
            return _("To replace the file, the command needs {output} among its arguments.");
        case K::unknown_field_in_title:
            return tr("The title uses the unknown field {}.", "{" + p.detail + "}");
        case K::unmatched_brace_in_title:
            return _("The title has a brace without its partner; write two for one brace.");
        case K::bad_language:
            return _("The OCR languages must be tesseract's language codes, such as eng+kor.");
        case K::folder_not_full_path:
            return _("The folder needs a full path.");
        case K::url_not_web:
            return kind == HandoffKind::paperless
                       ? _("The server's address must start with https:// or http://.")
                       : _("The address must start with https:// or http://.");
        case K::username_missing:
            return _("The user name is missing.");
        case K::timeout_out_of_range:
            return _("The time limit must be from 1 to 86400 seconds.");
    }
    return p.text;
}

// The controls are made first, then filled, and update_fields runs last because it works on the
// finished controls and their sizer. original_ keeps the action as it came, so that what has no
// control here, such as enabled, comes back unchanged from action.
HandoffEditDialog::HandoffEditDialog(wxWindow* parent, const HandoffAction& action)
    : wxDialog(parent, wxID_ANY, wxs(_("After Download Action")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      original_(action) {
    auto* grid = new wxFlexGridSizer(2, 5, 8);
    grid->AddGrowableCol(1);
    const auto row = [&](const std::string& label, wxWindow* control) {
        auto* text = new wxStaticText(this, wxID_ANY, wxs(label));
        grid->Add(text, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 1, wxEXPAND);
        return text;
    };
    kind_choice = new wxChoice(this, wxID_ANY);
    for (std::size_t i = 0; i < std::size(KINDS); ++i) {
        kind_choice->Append(wxs(kind_text(KINDS[i])));
        if (KINDS[i] == action.kind) {
            kind_choice->SetSelection(static_cast<int>(i));
        }
    }
    row(_("Action:"), kind_choice);
    name_ctrl = new wxTextCtrl(this, wxID_ANY, wxs(action.name));
    row(_("Name:"), name_ctrl);
    // One cell for the kinds' targets; update_fields shows the one the kind takes.
    auto* target_cell = new wxBoxSizer(wxVERTICAL);
    auto* target_row = new wxBoxSizer(wxHORIZONTAL);
    target_ctrl = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(FromDIP(360), -1));
    target_row->Add(target_ctrl, 1, wxALIGN_CENTER_VERTICAL);
    browse_button = new wxButton(this, wxID_ANY, wxs(_("Browse...")));
    browse_button->Bind(wxEVT_BUTTON, &HandoffEditDialog::on_browse, this);
    target_row->Add(browse_button, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    target_cell->Add(target_row, 0, wxEXPAND);
    command_ctrl = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(360, 80)),
                                  wxTE_MULTILINE);
    target_cell->Add(command_ctrl, 1, wxEXPAND);
    // Made without row, which takes a single window, while this cell is a sizer with two
    // alternatives. The label is kept in a member because its words change with the kind.
    target_lbl = new wxStaticText(this, wxID_ANY, wxs(_("Folder:")));
    grid->Add(target_lbl, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(target_cell, 1, wxEXPAND);
    username_ctrl = new wxTextCtrl(this, wxID_ANY, wxs(action.username));
    row(_("User name:"), username_ctrl);
    secret_ctrl =
        new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    row(_("Password or token:"), secret_ctrl);
    timeout_ctrl = new wxSpinCtrl(this, wxID_ANY);
    // The range has to come before the value: a spin control starts with 0 to 100, so a limit of
    // 600 set first would not hold.
    timeout_ctrl->SetRange(1, 86400);
    timeout_ctrl->SetValue(static_cast<int>(action.timeout_seconds));
    row(_("Time limit (s):"), timeout_ctrl);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(grid, 1, wxEXPAND | wxALL, 10);
    chk_trust =
        new wxCheckBox(this, wxID_ANY, wxs(_("Trust the server's certificate on first use")));
    chk_trust->SetValue(action.trust_on_first_use);
    sizer->Add(chk_trust, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    chk_replaces =
        new wxCheckBox(this, wxID_ANY, wxs(_("What it writes to {output} replaces the file")));
    chk_replaces->SetValue(action.replaces_file);
    sizer->Add(chk_replaces, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    problems_lbl = new wxStaticText(this, wxID_ANY, "");
    problems_lbl->SetForegroundColour(*wxRED);
    sizer->Add(problems_lbl, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(this, wxID_OK, wxs(_("OK")));
    ok->SetDefault();
    ok->Bind(wxEVT_BUTTON, &HandoffEditDialog::on_ok, this);
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL, wxs(_("Cancel"))));
    buttons->Realize();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizerAndFit(sizer);

    wxString lines;
    // The reverse of the reading in action: the arguments tool and -v become two lines, and Trim
    // takes off the newline after the last one.
    for (const std::string& arg : action.command) {
        lines += wxs(arg) + "\n";
    }
    command_ctrl->SetValue(lines.Trim());
    // Folder and address share one text control, so only the field that belongs to the kind is
    // loaded. The text stays when the kind changes: an address typed for WebDAV is still there
    // after switching to paperless-ngx.
    if (action.kind == HandoffKind::copy_to || action.kind == HandoffKind::move_to) {
        target_ctrl->SetValue(wxs(action.folder));
    } else {
        target_ctrl->SetValue(wxs(action.url));
    }
    target_ctrl->SetInsertionPointEnd();
    kind_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { update_fields(); });
    // SetSelection above sends no choice event, so the first state of the fields needs this direct
    // call.
    update_fields();
    CentreOnParent();
}

// Starts from original_ and overwrites what the controls hold. The three targets are emptied first
// and at most one is filled again, so a change of kind leaves no stale target behind: a copy to
// /srv/a turned into a WebDAV upload loses its folder and gets the text as its url.
HandoffAction HandoffEditDialog::action() const {
    HandoffAction a = original_;
    const int k = kind_choice->GetSelection();
    a.kind = k >= 0 ? KINDS[k] : HandoffKind::copy_to;
    a.name = name_ctrl->GetValue().utf8_string();
    const std::string target = target_ctrl->GetValue().utf8_string();
    a.command.clear();
    a.folder.clear();
    a.url.clear();
    switch (a.kind) {
        case HandoffKind::command: {
            // One argument a line, so blanks inside an argument need no quoting.
            wxStringTokenizer lines(command_ctrl->GetValue(), "\n", wxTOKEN_STRTOK);
            // The tokenizer's strtok mode skips empty lines, so tool, a blank line and -v give two
            // arguments, not three.
            while (lines.HasMoreTokens()) {
                a.command.push_back(lines.GetNextToken().utf8_string());
            }
            break;
        }
        case HandoffKind::copy_to:
        case HandoffKind::move_to:
            a.folder = target;
            break;
        case HandoffKind::webdav:
        case HandoffKind::paperless:
            a.url = target;
            break;
        case HandoffKind::ocr:
            break;
    }
    // The control may still hold a name typed before the kind was changed; it is dropped for kinds
    // other than webdav. replaces_file below is limited to commands in the same way.
    a.username = a.kind == HandoffKind::webdav ? username_ctrl->GetValue().utf8_string() : "";
    a.trust_on_first_use = chk_trust->GetValue();
    a.replaces_file = a.kind == HandoffKind::command && chk_replaces->GetValue();
    a.timeout_seconds = timeout_ctrl->GetValue();
    return a;
}

// The field starts empty even for an existing action, as a stored secret is not handed to this
// dialog. Empty therefore means that none was typed, and the list dialog then records nothing.
std::string HandoffEditDialog::secret() const {
    return secret_ctrl->GetValue().utf8_string();
}

// Fits the dialog to the chosen kind; called once by the constructor and again at each choice.
// Controls are hidden where another takes their place in the cell and merely disabled elsewhere,
// so the other rows keep their positions. Nothing is cleared here: leaving out values that do not
// suit the kind is left to action.
void HandoffEditDialog::update_fields() {
    const int k = kind_choice->GetSelection();
    const HandoffKind kind = k >= 0 ? KINDS[k] : HandoffKind::copy_to;
    const bool web = kind == HandoffKind::webdav || kind == HandoffKind::paperless;
    target_lbl->SetLabel(wxs(kind == HandoffKind::command ? _("Command (one argument a line):")
                             : web                        ? _("Address:")
                             : kind == HandoffKind::ocr   ? _("(nothing to set)")
                                                          : _("Folder:")));
    const bool folder = kind == HandoffKind::copy_to || kind == HandoffKind::move_to;
    target_ctrl->Show(kind != HandoffKind::command);
    target_ctrl->Enable(kind != HandoffKind::ocr);
    browse_button->Show(folder);
    command_ctrl->Show(kind == HandoffKind::command);
    username_ctrl->Enable(kind == HandoffKind::webdav);
    secret_ctrl->Enable(web);
    chk_trust->Enable(web);
    chk_replaces->Enable(kind == HandoffKind::command);
    timeout_ctrl->Enable(kind == HandoffKind::command || kind == HandoffKind::ocr);
    // Grows for the command's lines, never shrinks under the user's own size.
    Layout();
    // Hidden controls take no part in this size, so it depends on the kind. Each direction is
    // widened on its own: a window of 500 by 400 that needs at least 450 by 430 becomes 500 by
    // 430.
    const wxSize least = GetSizer()->ComputeFittingWindowSize(this);
    SetMinSize(least);
    SetSize(GetSize().x < least.x ? least.x : GetSize().x,
            GetSize().y < least.y ? least.y : GetSize().y);
    Layout();
}

void HandoffEditDialog::on_browse(wxCommandEvent&) {
    wxDirDialog dialog(this, wxs(_("Select Folder")), target_ctrl->GetValue(),
                       wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    // Cancel leaves the typed path as it is. ChangeValue, unlike SetValue, sends no text event.
    if (dialog.ShowModal() == wxID_OK && !dialog.GetPath().empty()) {
        target_ctrl->ChangeValue(dialog.GetPath());
        target_ctrl->SetInsertionPointEnd();
    }
}

// Checks the action exactly as the caller would get it. With a problem the event is not skipped,
// so wx's own OK handling does not run and the dialog stays open with the first problem shown;
// Skip passes the event on and lets the dialog close.
void HandoffEditDialog::on_ok(wxCommandEvent& event) {
    const HandoffAction a = action();
    const auto problems = handoff_problems(a);
    if (!problems.empty()) {
        problems_lbl->SetLabel(wxs(handoff_problem_text(problems.front(), a.kind)));
        Layout();
        return;
    }
    event.Skip();
}

// Takes the actions by value, so edits stay in this dialog's copy. Row i of the list stands for
// actions_[i] throughout, and the handlers rely on that when they turn a row into an index.
HandoffListDialog::HandoffListDialog(wxWindow* parent, std::vector<HandoffAction> actions,
                                     std::string box, std::string device)
    : wxDialog(parent, wxID_ANY, wxs(_("After Download")), wxDefaultPosition, wxSize(560, 360),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      actions_(std::move(actions)),
      box_(std::move(box)),
      device_(std::move(device)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(
        new wxStaticText(this, wxID_ANY,
                         wxs(_("Run in this order for each saved document; ticked ones run."))),
        0, wxALL, 10);
    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    list = new wxCheckListBox(this, wxID_ANY);
    middle->Add(list, 1, wxEXPAND | wxRIGHT, 10);
    auto* side = new wxBoxSizer(wxVERTICAL);
    add_button = new wxButton(this, wxID_ANY, wxs(_("Add...")));
    edit_button = new wxButton(this, wxID_ANY, wxs(_("Edit...")));
    up_button = new wxButton(this, wxID_ANY, wxs(_("Up")));
    down_button = new wxButton(this, wxID_ANY, wxs(_("Down")));
    remove_button = new wxButton(this, wxID_ANY, wxs(_("Remove")));
    test_button = new wxButton(this, wxID_ANY, wxs(_("Test")));
    for (wxButton* b :
         {add_button, edit_button, up_button, down_button, remove_button, test_button}) {
        side->Add(b, 0, wxEXPAND | wxBOTTOM, 5);
    }
    middle->Add(side, 0);
    sizer->Add(middle, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    result_lbl = new wxStaticText(this, wxID_ANY, "");
    sizer->Add(result_lbl, 0, wxEXPAND | wxALL, 10);
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(this, wxID_OK, wxs(_("OK")));
    ok->SetDefault();
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL, wxs(_("Cancel"))));
    buttons->Realize();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizer(sizer);

    list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { update_buttons(); });
    // The tick goes into actions_ at once, because fill rebuilds the rows from there and would
    // undo a tick known only to the control.
    list->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent& e) {
        const int row = e.GetInt();
        if (row >= 0 && static_cast<std::size_t>(row) < actions_.size()) {
            actions_[static_cast<std::size_t>(row)].enabled = list->IsChecked(row);
        }
    });
    add_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        HandoffAction fresh;
        fresh.kind = HandoffKind::copy_to;
        HandoffEditDialog edit(this, fresh);
        if (edit.ShowModal() == wxID_OK) {
            add(edit.action(), edit.secret());
        }
    });
    edit_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        const int row = selected();
        if (row < 0) {
            return;
        }
        HandoffEditDialog edit(this, actions_[static_cast<std::size_t>(row)]);
        if (edit.ShowModal() == wxID_OK) {
            // Replaced in place, so the action keeps its position in the running order, and its
            // tick too, since the edit dialog carries enabled through.
            actions_[static_cast<std::size_t>(row)] = edit.action();
            if (!edit.secret().empty()) {
                secrets_.emplace_back(handoff_secret_account(edit.action()), edit.secret());
            }
            fill(row);
        }
    });
    up_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { move(selected(), -1); });
    down_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { move(selected(), 1); });
    remove_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { remove(selected()); });
    test_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { test(selected()); });
    fill(actions_.empty() ? -1 : 0);
    CentreOnParent();
}

// A test may outlast the dialog, and its callback uses the dialog's controls. Ending the owner it
// was bound through cuts that tie before the members go.
HandoffListDialog::~HandoffListDialog() {
    owner_.end();
}

// The secret is kept apart from the action, under the account worked out from it, and only when
// both the secret and the account are non-empty. The new entry goes last, so it runs after the
// others, and is selected.
void HandoffListDialog::add(const HandoffAction& action, const std::string& secret) {
    actions_.push_back(action);
    if (!secret.empty() && !handoff_secret_account(action).empty()) {
        secrets_.emplace_back(handoff_secret_account(action), secret);
    }
    fill(static_cast<int>(actions_.size()) - 1);
}

// Swaps an entry with its neighbour; by is -1 for up and 1 for down. Without a selection row is -1
// and nothing happens, nor does it past either end: with three entries, row 2 moved down gives 3,
// which is refused. The selection follows the moved entry, so repeated presses carry it on.
// Secrets are filed by account, not by row, and need no change.
void HandoffListDialog::move(int row, int by) {
    const int to = row + by;
    if (row < 0 || to < 0 || to >= static_cast<int>(actions_.size())) {
        return;
    }
    std::swap(actions_[static_cast<std::size_t>(row)], actions_[static_cast<std::size_t>(to)]);
    fill(to);
}

void HandoffListDialog::remove(int row) {
    if (row < 0 || row >= static_cast<int>(actions_.size())) {
        return;
    }
    actions_.erase(actions_.begin() + row);
    // Selects the entry that moved up into the gap, or the new last one: removing row 2 of three
    // selects row 1. When the only entry goes, the result is -1 and nothing is selected.
    fill(std::min(row, static_cast<int>(actions_.size()) - 1));
}

void HandoffListDialog::test(int row) {
    if (row < 0 || row >= static_cast<int>(actions_.size())) {
        return;
    }
    // A copy, because the entry may be edited, moved or removed while the test is still running.
    const HandoffAction action = actions_[static_cast<std::size_t>(row)];
    result_lbl->SetLabel(wxs(tr("Testing {}...", handoff_window_label(action))));
    test_button->Disable();
    // A test may upload or run a program for a while: never on the GUI thread.
    auto show = owner_.bind([this](const HandoffResult& r) {
        result_lbl->SetLabel(wxs(r.outcome == HandoffResult::Outcome::failed
                                     ? tr("Test failed: {}", r.shown_text)
                                     : tr("Test passed: {}", r.shown_text)));
        test_button->Enable();
        Layout();
    });
    // The thread gets copies of all it needs and no pointer to the dialog, which may be closed in
    // the meantime; show is only handed through here, not called.
    background_threads().start([show, action, row, box = box_, device = device_] {
        const HandoffResult r =
            test_handoff(action, static_cast<std::size_t>(row), "", box, device, get_logger());
        // wx controls may be touched only on the GUI thread, so the result is queued there and
        // show runs from the event loop.
        wxTheApp->CallAfter([show, r] { show(r); });
    });
}

// Rebuilds all rows, which also refreshes their labels and problems after an edit. Clear loses the
// selection, so the caller names the row to select; -1 or a row out of range selects none.
// SetSelection sends no event, so the buttons are updated by hand at the end.
void HandoffListDialog::fill(int select) {
    list->Clear();
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        list->Append(wxs(row_text(actions_[i])));
        list->Check(static_cast<unsigned>(i), actions_[i].enabled);
    }
    if (select >= 0 && select < static_cast<int>(actions_.size())) {
        list->SetSelection(select);
    }
    update_buttons();
}

// Gives -1 (wxNOT_FOUND) when no row is selected; callers test for a negative row before they use
// it as an index.
int HandoffListDialog::selected() const {
    return list->GetSelection();
}

// The first entry cannot go up, nor the last one down: with three entries, row 2 fails 2 + 1 < 3.
// Without a selection, as in an empty list, row is -1 and everything but Add is disabled.
void HandoffListDialog::update_buttons() {
    const int row = selected();
    const int n = static_cast<int>(actions_.size());
    edit_button->Enable(row >= 0);
    up_button->Enable(row > 0);
    down_button->Enable(row >= 0 && row + 1 < n);
    remove_button->Enable(row >= 0);
    test_button->Enable(row >= 0);
}

}  // namespace pellora
