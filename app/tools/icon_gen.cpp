// Build step: draws the program's icons and writes them as C++ sources.
//
//   - the window icon, 256 x 256 RGBA: a rounded square in #07080A with a
//     #0090DF rim, the brand mark in #0090DF in the middle, transparent
//     corners;
//   - the four tray icons, 32 x 32 RGBA: the mark on a rounded square in
//     (7, 8, 10); three of them add a status dot in the lower right corner
//     (green, amber, red), set off from the square by a transparent ring.
//
// Edges are smoothed with 8 x 8 samples per pixel.
//
//   icon_gen <window_icon.cpp> <tray_icons.cpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int samples = 8;

struct Rgb {
    double r, g, b;
};
constexpr Rgb dark{0x07, 0x08, 0x0A};
constexpr Rgb brand{0x00, 0x90, 0xDF};

bool in_rounded_square(double x, double y, double size, double inset, double radius) {
    double lo = inset, hi = size - inset;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    double cx = std::clamp(x, lo + radius, hi - radius);
    double cy = std::clamp(y, lo + radius, hi - radius);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

// The brand mark in its 24 x 24 box, as the page draws it
// (ui/public/brand/tolvek-mark.svg): the bar and stem of a T, and a block
// beside the foot of the stem.
bool in_mark(double u, double v) {
    bool bar = u >= 3 && u <= 21 && v >= 3 && v <= 8;
    bool stem = u >= 9.5 && u <= 14.5 && v >= 8 && v <= 21;
    bool block = u >= 16.5 && u <= 21 && v >= 13.5 && v <= 21;
    return bar || stem || block;
}

// The colour at a point, none where the picture is transparent.
using Shader = std::function<std::optional<Rgb>(double x, double y)>;

std::vector<std::uint8_t> render(int size, const Shader& shade) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    auto c = shade(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples);
                    if (!c) continue;
                    r += c->r;
                    g += c->g;
                    b += c->b;
                    a += 1;
                }
            }
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            if (a > 0) {
                p[0] = static_cast<std::uint8_t>(std::lround(r / a));
                p[1] = static_cast<std::uint8_t>(std::lround(g / a));
                p[2] = static_cast<std::uint8_t>(std::lround(b / a));
            }
            p[3] = static_cast<std::uint8_t>(std::lround(a * 255 / (samples * samples)));
        }
    }
    return rgba;
}

std::vector<std::uint8_t> window_icon() {
    constexpr double size = 256;
    constexpr double mark_box = 136;  // pixels for the 24-unit box
    constexpr double mark_origin = (size - mark_box) / 2;
    return render(256, [&](double x, double y) -> std::optional<Rgb> {
        if (!in_rounded_square(x, y, size, 0, 56)) return std::nullopt;
        double u = (x - mark_origin) * 24 / mark_box, v = (y - mark_origin) * 24 / mark_box;
        return in_mark(u, v) || !in_rounded_square(x, y, size, 10, 46) ? brand : dark;
    });
}

// The tray icon with an optional status dot.
std::vector<std::uint8_t> tray_icon(std::optional<Rgb> dot) {
    constexpr double size = 32;
    constexpr double mark_box = 24;
    constexpr double mark_origin = (size - mark_box) / 2;
    constexpr double dot_x = 25.5, dot_y = 25.5, dot_radius = 5.5, ring_radius = 7.5;
    return render(32, [&](double x, double y) -> std::optional<Rgb> {
        if (dot) {
            double dx = x - dot_x, dy = y - dot_y, d2 = dx * dx + dy * dy;
            if (d2 <= dot_radius * dot_radius) return *dot;
            if (d2 <= ring_radius * ring_radius) return std::nullopt;
        }
        if (!in_rounded_square(x, y, size, 0, 7)) return std::nullopt;
        double u = (x - mark_origin) * 24 / mark_box, v = (y - mark_origin) * 24 / mark_box;
        return in_mark(u, v) ? brand : dark;
    });
}

void append_array(std::string& out, const char* name, const std::vector<std::uint8_t>& rgba) {
    out += "const std::uint8_t ";
    out += name;
    out += "[] = {\n";
    char buf[8];
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%u,", rgba[i]);
        out += buf;
        if (i % 32 == 31) out += '\n';
    }
    out += "};\n";
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: icon_gen <window_icon.cpp> <tray_icons.cpp>\n";
        return 2;
    }
    std::string window =
        "// Generated by icon_gen; do not edit.\n#include \"window_icon.hpp\"\n\nnamespace tolvek::app {\nnamespace {\n";
    append_array(window, "pixels", window_icon());
    window += "}  // namespace\n\nstd::span<const std::uint8_t> window_icon_rgba() { return pixels; }\n\n"
              "}  // namespace tolvek::app\n";

    std::string tray =
        "// Generated by icon_gen; do not edit.\n#include \"tray_icons.hpp\"\n\nnamespace tolvek::app {\nnamespace {\n";
    append_array(tray, "idle", tray_icon(std::nullopt));
    append_array(tray, "active", tray_icon(Rgb{74, 222, 128}));
    append_array(tray, "paused", tray_icon(Rgb{245, 165, 36}));
    append_array(tray, "error", tray_icon(Rgb{240, 82, 77}));
    tray += "}  // namespace\n\nstd::span<const std::uint8_t> tray_icon_rgba(TrayIconClass icon) noexcept {\n"
            "    switch (icon) {\n"
            "        case TrayIconClass::Idle: return idle;\n"
            "        case TrayIconClass::Active: return active;\n"
            "        case TrayIconClass::Paused: return paused;\n"
            "        case TrayIconClass::Error: return error;\n"
            "    }\n    return idle;\n}\n\n}  // namespace tolvek::app\n";
    return write_file(argv[1], window) && write_file(argv[2], tray) ? 0 : 1;
}
