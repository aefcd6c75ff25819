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
//   icon_gen --icon-set <folder>
//
// The second form writes the packager's icon set: the window icon's picture
// as PNG files 16x16.png, 24x24.png, 32x32.png, 48x48.png, 64x64.png,
// 128x128.png, 128x128@2x.png (256 pixels), 256x256.png and icon.png (512
// pixels). The program itself reads none of them.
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
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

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

// The window icon's picture, drawn for 256 pixels and scaled to `pixels`.
std::vector<std::uint8_t> window_icon(int pixels = 256) {
    constexpr double size = 256;
    constexpr double mark_box = 136;  // pixels for the 24-unit box
    constexpr double mark_origin = (size - mark_box) / 2;
    const double scale = size / pixels;
    return render(pixels, [&](double px, double py) -> std::optional<Rgb> {
        const double x = px * scale, y = py * scale;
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

void append_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_chunk(std::string& out, const char* type, const std::string& data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    append_be32(out, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG, every row unfiltered.
std::optional<std::string> png(int size, const std::vector<std::uint8_t>& rgba) {
    std::string raw;
    const std::size_t row = static_cast<std::size_t>(size) * 4;
    for (int y = 0; y < size; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(&rgba[y * row]), row);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        return std::nullopt;
    packed.resize(packed_size);
    std::string header;
    append_be32(header, static_cast<std::uint32_t>(size));
    append_be32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
    std::string out("\x89PNG\r\n\x1a\n", 8);
    append_chunk(out, "IHDR", header);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", "");
    return out;
}

int write_icon_set(const std::string& folder) {
    const std::pair<const char*, int> files[] = {
        {"16x16.png", 16},   {"24x24.png", 24},   {"32x32.png", 32},       {"48x48.png", 48}, {"64x64.png", 64},
        {"128x128.png", 128}, {"128x128@2x.png", 256}, {"256x256.png", 256}, {"icon.png", 512},
    };
    for (const auto& [name, size] : files) {
        auto file = png(size, window_icon(size));
        if (!file || !write_file((folder + "/" + name).c_str(), *file)) {
            std::cerr << "icon_gen: cannot write " << folder << "/" << name << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--icon-set") return write_icon_set(argv[2]);
    if (argc != 3) {
        std::cerr << "usage: icon_gen <window_icon.cpp> <tray_icons.cpp> | icon_gen --icon-set <folder>\n";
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
