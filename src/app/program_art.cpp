#include "app/program_art.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imagpng.h>

#include <algorithm>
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

bool toolkit_pairs_image_and_label() {
#ifdef __WXMSW__
    return false;
#else
    return true;
#endif
}

namespace {

// What a button paired by padding keeps: its own image, the padding last given, the minimum
// it was created with and what image and label need without the padding.
class PairedImage : public wxClientData {
  public:
    PairedImage(wxBitmapBundle image, wxSize asked) : image(std::move(image)), asked(asked) {}
    wxBitmapBundle image;
    wxSize asked;
    wxSize least;
    int pad = -1;  // in DIP
};

// The columns of `image` that show something (alpha above zero): [first, last], at 1x.
std::pair<int, int> shown_columns(const wxBitmapBundle& image) {
    const wxImage source = image.GetBitmap(image.GetDefaultSize()).ConvertToImage();
    int first = 0;
    int last = source.IsOk() ? source.GetWidth() - 1 : 0;
    if (source.IsOk() && source.HasAlpha()) {
        const auto opaque = [&](int x) {
            for (int y = 0; y < source.GetHeight(); ++y) {
                if (source.GetAlpha(x, y) > 0) {
                    return true;
                }
            }
            return false;
        };
        while (first < last && !opaque(first)) {
            ++first;
        }
        while (last > first && !opaque(last)) {
            --last;
        }
    }
    return {first, last};
}

// The shown columns of `image` with `pad` transparent columns on their left and `gap` on their
// right (in DIP), at 1x and 2x.
wxBitmapBundle padded(const wxBitmapBundle& image, int pad, int gap) {
    const wxSize size = image.GetDefaultSize();
    const auto [first, last] = shown_columns(image);
    wxVector<wxBitmap> bitmaps;
    for (const int scale : {1, 2}) {
        wxImage source = image.GetBitmap(size * scale).ConvertToImage();
        if (!source.IsOk()) {
            continue;
        }
        if (!source.HasAlpha()) {
            source.InitAlpha();
        }
        const int from = first * scale;
        const int shown = std::min((last + 1) * scale, source.GetWidth()) - from;
        const int left = pad * scale;
        wxImage out(left + shown + gap * scale, source.GetHeight());
        out.InitAlpha();
        std::fill_n(out.GetAlpha(), out.GetWidth() * out.GetHeight(), 0);
        for (int y = 0; y < source.GetHeight(); ++y) {
            for (int x = 0; x < shown; ++x) {
                out.SetRGB(left + x, y, source.GetRed(from + x, y), source.GetGreen(from + x, y),
                           source.GetBlue(from + x, y));
                out.SetAlpha(left + x, y, source.GetAlpha(from + x, y));
            }
        }
        bitmaps.push_back(wxBitmap(out));
    }
    return wxBitmapBundle::FromBitmaps(bitmaps);
}

// Windows draws the image a few pixels inside the button's frame and the label right after
// the image; the image carries the space before it, the gap after it and no empty columns of
// its own, so that the pair's visible left and right spaces come out equal.
void repad(wxButton* button) {
    auto* paired = dynamic_cast<PairedImage*>(button->GetClientObject());
    if (paired == nullptr) {
        return;
    }
    const auto [first, last] = shown_columns(paired->image);
    const int shown = button->FromDIP(last - first + 1);
    const int gap = button->FromDIP(4);
    const int inset = button->FromDIP(3);
    const int label = button->GetTextExtent(wxControl::RemoveMnemonics(button->GetLabel())).x;
    const int free = button->GetClientSize().x - shown - gap - label;
    const int pad = button->ToDIP(std::max(0, free / 2 - inset));
    if (pad == paired->pad) {
        return;
    }
    paired->pad = pad;
    button->SetBitmap(padded(paired->image, pad, button->ToDIP(gap)));
    // The padding follows the width, never sets it: the best size stays what the pair needs.
    button->CacheBestSize(paired->least);
}

// The button's minimum and best size from its image and label without the padding.
void fit_minimum(wxButton* button, PairedImage& paired) {
    button->SetBitmap(padded(paired.image, 0, 4));
    button->InvalidateBestSize();
    paired.least = button->GetBestSize();
    paired.pad = -1;
    button->SetMinSize(
        wxSize(std::max(paired.least.x, paired.asked.x), std::max(paired.least.y, paired.asked.y)));
}

}  // namespace

void set_image_beside_label(wxButton* button, const wxBitmapBundle& image) {
    if (toolkit_pairs_image_and_label() || !image.IsOk()) {
        button->SetBitmap(image);
        return;
    }
    if (auto* paired = dynamic_cast<PairedImage*>(button->GetClientObject())) {
        paired->image = image;
        refit_image_beside_label(button);
        return;
    }
    auto* paired = new PairedImage(image, button->GetMinSize());
    button->SetClientObject(paired);
    button->SetWindowStyleFlag(button->GetWindowStyleFlag() | wxBU_LEFT);
    fit_minimum(button, *paired);
    button->Bind(wxEVT_SIZE, [button](wxSizeEvent& event) {
        event.Skip();
        repad(button);
    });
    repad(button);
}

void refit_image_beside_label(wxButton* button) {
    if (auto* paired = dynamic_cast<PairedImage*>(button->GetClientObject())) {
        fit_minimum(button, *paired);
        repad(button);
    }
}

bool toolkit_draws_button_glyphs() {
#ifdef __WXMSW__
    return false;
#else
    return true;
#endif
}

}  // namespace pellora
