#pragma once

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/background.h"
#include "config/handoff_config.h"
#include "download/handoff.h"
#include "support/owner_bound.h"

namespace pellora {

// One after-download action: its kind and the fields that kind takes. A password or token
// typed here goes to the credential store on OK, never into the file.
// What the window calls an action: its name, else its kind's name with its folder, address or
// program, translated.
std::string handoff_window_label(const HandoffAction& action);

// One problem of an action as the window says it, translated.
std::string handoff_problem_text(const HandoffProblem& problem, HandoffKind kind);

class HandoffEditDialog : public wxDialog {
  public:
    HandoffEditDialog(wxWindow* parent, const HandoffAction& action);

    // The action as the fields say.
    HandoffAction action() const;
    // The secret typed (empty: unchanged).
    std::string secret() const;

    wxChoice* kind_choice = nullptr;
    wxTextCtrl* name_ctrl = nullptr;
    wxStaticText* target_lbl = nullptr;
    wxTextCtrl* target_ctrl = nullptr;   // the folder or the address, one line
    wxButton* browse_button = nullptr;   // a folder kind: the directory chooser
    wxTextCtrl* command_ctrl = nullptr;  // a command: one argument a line
    wxTextCtrl* username_ctrl = nullptr;
    wxTextCtrl* secret_ctrl = nullptr;
    wxCheckBox* chk_trust = nullptr;
    wxCheckBox* chk_replaces = nullptr;
    wxSpinCtrl* timeout_ctrl = nullptr;
    wxStaticText* problems_lbl = nullptr;

  private:
    void update_fields();
    void on_ok(wxCommandEvent& event);
    void on_browse(wxCommandEvent& event);

    HandoffAction original_;
};

// The list of after-download actions: add, edit, order, switch on and off, remove, and try one
// on a sample file (on a worker; the result is shown when it ends).
class HandoffListDialog : public wxDialog {
  public:
    HandoffListDialog(wxWindow* parent, std::vector<HandoffAction> actions, std::string box,
                      std::string device);
    ~HandoffListDialog() override;

    const std::vector<HandoffAction>& actions() const { return actions_; }
    // Secrets typed in the edit dialog, to store on OK: account -> secret.
    const std::vector<std::pair<std::string, std::string>>& secrets() const { return secrets_; }

    // What the buttons do, for the tests.
    void add(const HandoffAction& action, const std::string& secret = "");
    void move(int row, int by);
    void remove(int row);
    void test(int row);

    wxCheckListBox* list = nullptr;
    wxButton* add_button = nullptr;
    wxButton* edit_button = nullptr;
    wxButton* up_button = nullptr;
    wxButton* down_button = nullptr;
    wxButton* remove_button = nullptr;
    wxButton* test_button = nullptr;
    wxStaticText* result_lbl = nullptr;

  private:
    void fill(int selected);
    int selected() const;
    void update_buttons();

    std::vector<HandoffAction> actions_;
    std::vector<std::pair<std::string, std::string>> secrets_;
    std::string box_;
    std::string device_;
    // Ends with the dialog: a test's result arriving later is dropped.
    OwnerBound owner_;
};

}  // namespace pellora
