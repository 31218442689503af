// A screenshot of the About page, saved as a PNG: the banner is a grey bar with
// white text set 8 pixels in.
#include <windows.h>
#include <objidl.h>

#include <gtest/gtest.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <string>

#include "common/owned.h"
#include "support/support.h"
#include "uiplug_host.h"

namespace uiplug_test {
namespace {

namespace gp = Gdiplus::DllExports;

// The PNG encoder's class identifier.
const CLSID kPngEncoder = {
    0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// Starts GDI+ when constructed and shuts it down when destroyed, but only if startup succeeded,
// since the token is valid only then; it has to outlive every Gdip call made while it exists.
class gdiplus_session {
public:
    gdiplus_session() {
        Gdiplus::GdiplusStartupInput input;
        ok_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
    }
    ~gdiplus_session() {
        if (ok_) Gdiplus::GdiplusShutdown(token_);
    }
    bool ok() const { return ok_; }

private:
    ULONG_PTR token_ = 0;
    bool ok_ = false;
};

// Copies the window's client area, children included, into a bitmap and saves it.
bool save_screenshot(HWND window, const std::wstring& path) {
    // The client rectangle always starts at 0,0, so right and bottom are the width and height used
    // for the bitmap and the copy.
    RECT client;
    GetClientRect(window, &client);
    owned::unique_gdi bitmap;
    {
        const owned::window_dc window_dc(window);
        const owned::unique_dc memory_dc(CreateCompatibleDC(window_dc.get()));
        // The bitmap is made compatible with the window DC, not with the new memory DC, whose
        // default bitmap is monochrome; a bitmap matching the memory DC would lose all colour.
        bitmap.reset(CreateCompatibleBitmap(window_dc.get(), client.right, client.bottom));
        const owned::selection selected(memory_dc.get(), bitmap.get());
        BitBlt(memory_dc.get(), 0, 0, client.right, client.bottom, window_dc.get(), 0, 0, SRCCOPY);
    }

    Gdiplus::GpBitmap* image = nullptr;
    bool saved = gp::GdipCreateBitmapFromHBITMAP(static_cast<HBITMAP>(bitmap.get()), nullptr,
                                                 &image) == Gdiplus::Ok;
    // saved stays false if either the conversion or the save fails, and the GDI+ image is disposed
    // whether or not the save worked.
    if (saved) {
        saved = gp::GdipSaveImageToFile(image, path.c_str(), &kPngEncoder, nullptr) == Gdiplus::Ok;
        gp::GdipDisposeImage(image);
    }
    return saved;
}

// CreateDirectoryW makes only the last folder of a path, so the parent comes first; failures for
// folders that already exist are ignored, and each build bitness writes its own file.
std::wstring screenshot_path() {
    CreateDirectoryW(L"c:\\tmp", nullptr);
    CreateDirectoryW(L"c:\\tmp\\tests", nullptr);
#ifdef _WIN64
    return L"c:\\tmp\\tests\\uiplug_about_x64.png";
#else
    return L"c:\\tmp\\tests\\uiplug_about_x86.png";
#endif
}

TEST(banner, screenshot_shows_a_grey_bar_with_white_text) {
    // Declared first so that GDI+ is started before, and shut down after, every Gdip call in this
    // test.
    const gdiplus_session gdiplus;
    ASSERT_TRUE(gdiplus.ok());
    const product_key key;
    const loaded_dll dll;
    ASSERT_NE(dll.module(), nullptr);
    shown_sheet sheet(collect_pages(dll, true));
    const HWND about = sheet.show_page(1);
    ASSERT_NE(about, nullptr);
    const HWND banner = GetDlgItem(about, 1009);
    ASSERT_NE(banner, nullptr);

    const std::wstring path = screenshot_path();
    ASSERT_TRUE(save_screenshot(about, path));
    const std::string png = test_support::read_file(path);
    // A PNG signature is 8 bytes, and bytes 1 to 3 spell "PNG".
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    // The banner's place on the page, in the screenshot's pixels.
    RECT area;
    GetWindowRect(banner, &area);
    // Two points turn the banner's screen rectangle into the About page's client coordinates,
    // which are the screenshot's pixel coordinates because the copy starts at the client origin.
    MapWindowPoints(HWND_DESKTOP, about, reinterpret_cast<POINT*>(&area), 2);
    // The size floor keeps the pixel counts below from passing on a banner that is nearly empty.
    ASSERT_GT(area.right - area.left, 100);
    ASSERT_GT(area.bottom - area.top, 10);

    Gdiplus::GpBitmap* image = nullptr;
    ASSERT_EQ(gp::GdipCreateBitmapFromFile(path.c_str(), &image), Gdiplus::Ok);
    int grey = 0, white = 0, other = 0, white_in_indent = 0;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            Gdiplus::ARGB argb = 0;
            gp::GdipBitmapGetPixel(image, x, y, &argb);
            // The alpha byte is dropped; only exact red, green and blue values are compared.
            const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
            if (r == 0x80 && g == 0x80 && b == 0x80) {
                ++grey;
            } else if (r == 0xFF && g == 0xFF && b == 0xFF) {
                ++white;
                // Text set 8 pixels in leaves the first 8 columns of each row free of white.
                if (x < area.left + 8) ++white_in_indent;
            } else if (!(r == g && g == b && r > 0x80)) {
                ++other;  // smoothed glyph edges stay between grey and white
            }
        }
    }
    gp::GdipDisposeImage(image);
    const int pixels = (area.right - area.left) * (area.bottom - area.top);
    // For example, a 300 by 20 banner has 6000 pixels and needs more than 3000 of them to be the
    // bar's grey.
    EXPECT_GT(grey, pixels / 2) << "grey " << grey << " of " << pixels;
    EXPECT_GT(white, 20) << "the product name in white";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(white_in_indent, 0);
}

}  // namespace
}  // namespace uiplug_test
