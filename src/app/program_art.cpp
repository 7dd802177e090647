/*
 * Turns PNG images compiled into the program into bitmap bundles for its buttons. program_art
 * looks up the normal and double-size data of a picture through images_of, decodes both and lets
 * the toolkit choose by display scale. No image file is read at run time.
 */
#include "app/program_art.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imagpng.h>

#include <cstddef>

namespace pellora {
namespace {

#include "program_art_data.inc"

// Points into the compiled-in arrays and owns nothing.
struct Png {
    const unsigned char* data;
    std::size_t size;
};

struct ArtImages {
    Png normal;
    Png doubled;
};

// A macro rather than a function because sizeof needs the array itself; through a pointer it would
// give the pointer's size.
#define PELLORA_ART(name)                 \
    ArtImages {                           \
        {name##_1x, sizeof(name##_1x)}, { \
            name##_2x, sizeof(name##_2x)  \
        }                                 \
    }

ArtImages images_of(ProgramArt art) {
    switch (art) {
        case ProgramArt::Settings:
            return PELLORA_ART(art_settings);
        case ProgramArt::About:
            return PELLORA_ART(art_about);
        case ProgramArt::Search:
            return PELLORA_ART(art_search);
        case ProgramArt::FolderOpen:
            // Shares the return after the switch, which also gives any value outside the
            // enumerators a picture.
            break;
    }
    return PELLORA_ART(art_folder_open);
}

#undef PELLORA_ART

}  // namespace

wxBitmapBundle program_art(ProgramArt art) {
    // Registered once, on first use; wxImage then owns the handler.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    const ArtImages images = images_of(art);
    wxVector<wxBitmap> bitmaps;
    for (const Png& png : {images.normal, images.doubled}) {
        wxBitmap bitmap = wxBitmap::NewFromPNGData(png.data, png.size);
        if (bitmap.IsOk()) {
            bitmaps.push_back(bitmap);
        }
    }
    // Without a PNG decoder the bundle is empty and the button shows its label alone.
    return wxBitmapBundle::FromBitmaps(bitmaps);
}

bool toolkit_draws_button_glyphs() {
#ifdef __WXMSW__
    return false;
#else
    return true;
#endif
}

}  // namespace pellora
