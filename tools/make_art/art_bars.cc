// Art of the bars and what sits on them: the bar buttons of the lists and the viewer
// (menu, share, delete, play and pause, camera, select and deselect all, back, the delete
// hint's close), the phone's tab icons, the bars' own backgrounds (the lists' and the
// settings' navigation bars, the tablet detail panel's title bar), and the icons of the
// "Open in..." activity and of the share sheet's "more". Glyphs are light on the dark
// bars they sit on.
#include "art.h"

namespace make_art {
namespace {

constexpr int kBarButtonSide = 32;
const QColor kOnBar(236, 240, 245);
// The tab icons: light on the tab's dark button, the app's green while pressed.
constexpr int kTabIconSide = 30;
const QColor kTabIcon(206, 212, 220);
const QColor kTabIconPressed(153, 204, 0);

// A bar button: the glyph in the middle of a 32-point square, a little inset.
Entry BarButton(const char* name, const char* glyph) {
    return {name, kBarButtonSide, kBarButtonSide,
            [glyph](Canvas& k) { k.glyph(glyph, QRectF(5, 5, 22, 22), kOnBar); }};
}

Entry TabIcon(const char* name, const char* glyph, const QColor& color) {
    return {name, kTabIconSide, kTabIconSide,
            [glyph, color](Canvas& k) { k.glyph(glyph, QRectF(3, 3, 24, 24), color); }};
}

// A navigation bar's background: the dark slate of the app's bars, a light top edge and a
// dark bottom edge.
void PaintBar(Canvas& k) {
    QPainter& p = k.painter();
    const QRectF r = k.bounds();
    FillVertical(p, r, QColor(70, 78, 92), QColor(36, 42, 52));
    p.fillRect(QRectF(0, 0, r.width(), 1), QColor(120, 128, 142));
    p.fillRect(QRectF(0, r.height() - 1, r.width(), 1), QColor(18, 20, 26));
}

std::vector<Entry> All() {
    return {
        // The lists' and the viewer's bar buttons.
        BarButton("function_list", "actions/open-menu"),
        BarButton("share", "actions/send-to"),
        BarButton("delete", "places/user-trash"),
        BarButton("play", "actions/media-playback-start"),
        BarButton("iPhone_MVP_pause_n", "actions/media-playback-pause"),
        BarButton("take_photo", "devices/camera-photo"),
        BarButton("img_nav_selectall", "ui/checkbox-checked"),
        BarButton("img_nav_deselectall", "ui/checkbox"),
        BarButton("img_nav_back", "actions/go-previous"),
        // The delete hint's button closes the hint.
        BarButton("ic_play", "ui/window-close"),

        // The phone's tabs: the photos, the events (albums by date) and the photo stream.
        TabIcon("iPhone_MVP_photo_tab_n", "mimetypes/image-x-generic", kTabIcon),
        TabIcon("iPhone_MVP_photo_tab_p", "mimetypes/image-x-generic", kTabIconPressed),
        TabIcon("iphone_MVP_event_tab_n", "mimetypes/x-office-calendar", kTabIcon),
        TabIcon("iphone_MVP_event_tab_p", "mimetypes/x-office-calendar", kTabIconPressed),
        TabIcon("iphone_MVP_photrail_tab_n", "devices/camera-photo", kTabIcon),
        TabIcon("iphone_MVP_photrail_tab_p", "devices/camera-photo", kTabIconPressed),

        // The bars' backgrounds: portrait and the phone's lower landscape bar, and the
        // tablet detail panel's title bar, under its white title.
        {"bg_nav_P", 320, 44, PaintBar},
        {"bg_nav_L", 480, 32, PaintBar},
        {"iPad_dialog_titlebar_bg", 600, 44, PaintBar},

        // "Open in...": a document with an arrow out of it, dark on the sheet's light tile.
        {"OpenInAppActivity", 43, 43,
         [](Canvas& k) { k.glyph("actions/document-open", QRectF(7, 7, 29, 29), QColor(60, 66, 76)); }},
        // The share sheet's "more": three dots on a round light tile.
        {"more", 57, 57,
         [](Canvas& k) {
             QPainter& p = k.painter();
             p.setPen(QPen(QColor(180, 186, 196), 1));
             p.setBrush(QColor(246, 247, 249));
             p.drawEllipse(QRectF(2.5, 2.5, 52, 52));
             k.glyph("actions/view-more-horizontal", QRectF(14, 14, 29, 29), QColor(60, 66, 76));
         }},
    };
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
