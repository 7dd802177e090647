// The reference for the start-up benchmark: the smallest wx program that shows a frame of the
// main window's size with the same title. Pellora's start-up is measured against it.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>

class HelloApp : public wxApp {
  public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Pellora");
        new wxPanel(frame);
        frame->SetSize(wxSize(480, 400));
        frame->Centre();
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(HelloApp);
