// make_art: paints the app's images into a resources folder, at 1x and 2x.
//
//   make_art --out <folder> --glyphs <icon theme folder> [--stamp <file>]
//
// The output is deterministic: the same program gives the same bytes. The stamp lists
// every file written with its SHA-256, so two runs can be compared, and files that an
// earlier run wrote and this one no longer makes are removed.
#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "art.h"

namespace make_art {

std::vector<Entry>& Registry() {
    static std::vector<Entry> entries;
    return entries;
}

void Canvas::glyph(const std::string& name, const QRectF& target, const QColor& color) {
    // The theme ships each symbolic glyph as PNGs of several sizes; take the smallest
    // one at least as large as the target in pixels, else the largest.
    const int want = static_cast<int>(std::max(target.width(), target.height()) * scale_ + 0.5);
    static const int sizes[] = {16, 24, 32, 48, 64, 96};
    std::string path;
    for (int s : sizes) {
        std::string candidate = glyphRoot_ + "/" + std::to_string(s) + "x" + std::to_string(s) + "/" + name +
                                "-symbolic.symbolic.png";
        if (!std::filesystem::exists(candidate)) continue;
        path = candidate;
        if (s >= want) break;
    }
    if (path.empty()) throw std::runtime_error("glyph not found: " + name);
    QImage source(QString::fromStdString(path));
    if (source.isNull()) throw std::runtime_error("glyph unreadable: " + path);
    source = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Recolour: keep the glyph's coverage, paint the colour through it.
    QImage tinted(source.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter t(&tinted);
        t.drawImage(0, 0, source);
        t.setCompositionMode(QPainter::CompositionMode_SourceIn);
        t.fillRect(tinted.rect(), color);
    }
    painter_.save();
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter_.drawImage(target, tinted);
    painter_.restore();
}

void FillVertical(QPainter& p, const QRectF& rect, const QColor& top, const QColor& bottom) {
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(rect, g);
}

void PaintPill(QPainter& p, const QRectF& pill, qreal radius, const QColor& top, const QColor& bottom,
               const QColor& border) {
    QLinearGradient g(pill.topLeft(), pill.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void PaintPicturePlaceholder(Canvas& k) {
    QPainter& p = k.painter();
    const QRectF r = k.bounds();
    FillVertical(p, r, QColor(92, 100, 114), QColor(62, 68, 80));
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 206, 214));
    QPainterPath hill;
    hill.moveTo(c.x() - s * 0.45, c.y() + s * 0.28);
    hill.lineTo(c.x() - s * 0.12, c.y() - s * 0.12);
    hill.lineTo(c.x() + s * 0.08, c.y() + s * 0.08);
    hill.lineTo(c.x() + s * 0.22, c.y() - s * 0.04);
    hill.lineTo(c.x() + s * 0.45, c.y() + s * 0.28);
    hill.closeSubpath();
    p.drawPath(hill);
    p.setBrush(QColor(250, 210, 90));
    p.drawEllipse(QPointF(c.x() + s * 0.25, c.y() - s * 0.25), s * 0.09, s * 0.09);
}

std::vector<Entry> ThreeSlices(const std::string& stem, int height,
                               const std::function<void(QPainter&, const QRectF& whole)>& paintWhole) {
    const qreal whole = 2 * kSliceCap + kSliceMiddle;
    auto slice = [&](const char* suffix, int width, qreal shift) {
        return Entry{stem + suffix, width, height,
                     [=](Canvas& k) { paintWhole(k.painter(), QRectF(-shift, 0, whole, height)); }};
    };
    return {slice("_0", kSliceCap, 0), slice("_1", kSliceMiddle, kSliceCap),
            slice("_2", kSliceCap, kSliceCap + kSliceMiddle)};
}

namespace {

std::string Sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

QByteArray Paint(const Entry& e, int scale, const std::string& glyphRoot) {
    QImage image(e.width * scale, e.height * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.scale(scale, scale);
        Canvas canvas(p, e.width, e.height, scale, glyphRoot);
        e.paint(canvas);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG"))
        throw std::runtime_error("cannot encode " + e.name);
    return bytes;
}

void WriteFile(const std::filesystem::path& path, const QByteArray& bytes) {
    // Unchanged files are left alone, so what depends on them is not made again.
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old.size() == static_cast<size_t>(bytes.size()) && old == bytes.toStdString()) return;
        }
    }
    // Names may hold a folder ("QXAlertView.bundle/button-default").
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.constData(), bytes.size());
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

int Run(int argc, char** argv) {
    std::string out, glyphs, stamp;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value of " + a);
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--glyphs") glyphs = value();
        else if (a == "--stamp") stamp = value();
        else throw std::runtime_error("unknown argument " + a);
    }
    if (out.empty() || glyphs.empty())
        throw std::runtime_error("usage: make_art --out <folder> --glyphs <icon theme folder> [--stamp <file>]");
    std::filesystem::create_directories(out);

    // Registration order follows the link order; paint in name order instead.
    std::sort(Registry().begin(), Registry().end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::set<std::string> names;
    for (const auto& e : Registry()) {
        if (e.name.empty() || e.width <= 0 || e.height <= 0) throw std::runtime_error("bad entry " + e.name);
        if (!names.insert(e.name).second) throw std::runtime_error("art named twice: " + e.name);
    }

    std::set<std::string> previous;
    if (!stamp.empty()) {
        std::ifstream in(stamp);
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            if (tab != std::string::npos) previous.insert(line.substr(tab + 1));
        }
    }

    std::ostringstream listing;
    std::set<std::string> written;
    for (const auto& e : Registry()) {
        for (int scale : {1, 2}) {
            // A device suffix ("~ipad") follows the scale: "name@2x~ipad.png".
            const size_t tilde = e.name.find('~');
            const std::string stem = e.name.substr(0, tilde);
            const std::string device = tilde == std::string::npos ? std::string() : e.name.substr(tilde);
            std::string file = stem + (scale == 2 ? "@2x" : "") + device + ".png";
            QByteArray bytes = Paint(e, scale, glyphs);
            WriteFile(std::filesystem::path(out) / file, bytes);
            written.insert(file);
            listing << Sha256Hex(bytes) << '\t' << file << '\n';
        }
    }
    for (const auto& old : previous) {
        // Only plain file names of our own making are ever removed.
        if (written.count(old) || old.find('/') != std::string::npos || old.find("..") != std::string::npos) continue;
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(out) / old, ec);
    }
    if (!stamp.empty()) {
        std::string text = listing.str();
        WriteFile(stamp, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        // The stamp is the build's output: touch it even when unchanged.
        std::filesystem::last_write_time(stamp, std::filesystem::file_time_type::clock::now());
    }
    return 0;
}

}  // namespace
}  // namespace make_art

int main(int argc, char** argv) {
    try {
        return make_art::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_art: %s\n", e.what());
        return 1;
    }
}
