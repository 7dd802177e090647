#pragma once
// The program's own button images, for the places where the toolkit's stock art or the
// system font cannot draw the glyph (Windows: the shell's stock icons and the emoji labels).
#include <wx/bmpbndl.h>
#include <wx/button.h>

namespace pellora {

enum class ProgramArt { Settings, About, Search, FolderOpen };

// The image at 1× (16 × 16) and 2× (32 × 32); the toolkit picks by the window's scale.
wxBitmapBundle program_art(ProgramArt art);

// Whether the toolkit draws the emoji labels and the stock art of the main window's buttons
// itself; where it does not, the buttons carry the program's own images instead.
bool toolkit_draws_button_glyphs();

// Whether the toolkit draws a labelled button's image right beside its label, the two centred
// together (GTK). Windows draws the image at the button's left edge and centres the label in
// what is left, far from the image on a wide button.
bool toolkit_pairs_image_and_label();

// Puts `image` on the labelled `button` so that image and label sit together, centred as a
// pair, at every width the sizers give the button. Where the toolkit does not do so itself,
// the label is left-aligned and the image padded on its left to where the pair is centred,
// again whenever the button's width changes; the button's minimum stays what the image and
// label need.
void set_image_beside_label(wxButton* button, const wxBitmapBundle& image);
// After a change of the label: the pair's width changed with it.
void refit_image_beside_label(wxButton* button);

}  // namespace pellora
