#pragma once
// The program's own button images, for the places where the toolkit's stock art or the
// system font cannot draw the glyph (Windows: the shell's stock icons and the emoji labels).
#include <wx/bmpbndl.h>

namespace pellora {

enum class ProgramArt { Settings, About, Search, FolderOpen };

// The image at 1× (16 × 16) and 2× (32 × 32); the toolkit picks by the window's scale.
wxBitmapBundle program_art(ProgramArt art);

// Whether the toolkit draws the emoji labels and the stock art of the main window's buttons
// itself; where it does not, the buttons carry the program's own images instead.
bool toolkit_draws_button_glyphs();

}  // namespace pellora
